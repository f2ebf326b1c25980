#include "processing/StreamAlgorithmBase.h"

#include "host/core/Data.h"
#include "stream/Stream.h"

namespace Quellmar
{
	StreamAlgorithmBase::StreamAlgorithmBase() = default;

	StreamAlgorithmBase::~StreamAlgorithmBase() = default;

	DataGroup* StreamAlgorithmBase::dataGroup() { return nullptr; }

	OwningDataList StreamAlgorithmBase::takeOutput()
	{
		if (m_outputTaken)
			return OwningDataList();
		m_outputTaken = true;
		Stream* handedOut = stream();
		if (!handedOut)
			return OwningDataList();

		// Every stream handed out gets its own connection, which lives as long as the stream or
		// this algorithm. The deleted stream is compared with the stream held at that moment as a
		// plain `Stream*`, taken while both were alive: deleting an earlier stream must leave the
		// current one alone.
		handedOut->signalDeleted.connect(this, [this, handedOut](const Data*) {
			if (stream() == handedOut)
				resetStream();
		});

		OwningDataList output;
		output.add(std::unique_ptr<Data>(handedOut));
		return output;
	}
}
