#include "host/algorithm/DataModel.h"
#include "processing/StreamAlgorithm.h"
#include "processing/StreamIoAlgorithm.h"
#include "stream/Stream.h"

#include "support/PassiveStream.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quellmar;

namespace
{
	class IdleStream : public Quellmar::Test::PassiveStream<Stream>
	{
	public:
		IdleStream()
			: PassiveStream("Idle")
		{
		}
		~IdleStream() override { closeForDestruction(); }
		Data::Kind kind() const override { return Data::Kind::Stream; }
	};

	/// The simplest stream algorithm: holds one stream and counts resets.
	class HoldingAlgorithm : public StreamAlgorithm
	{
	public:
		void compute() override
		{
			// The reset comes first: it deletes an earlier stream nobody took and clears the taken
			// flag, so the new one can be handed out.
			resetStream();
			m_stream = new IdleStream();
			setStatus(StatusSuccess);
		}
		Stream* stream() override { return m_stream; }
		OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
		void resetStream() override
		{
			++resets;
			// A stream that was taken belongs to its taker, so only the pointer is dropped;
			// deleting it here would free it twice.
			if (m_stream && !m_outputTaken)
				delete m_stream;
			m_stream = nullptr;
			m_outputTaken = false;
		}
		~HoldingAlgorithm() override
		{
			// Connections are cut before the stream is deleted, so its end cannot call back into a
			// half-destroyed algorithm.
			disconnectAll();
			if (!m_outputTaken)
				delete m_stream;
		}
		int resets = 0;

	private:
		Stream* m_stream = nullptr;
	};

	class HoldingIoAlgorithm : public StreamIoAlgorithm
	{
	public:
		void compute() override {}
		Stream* stream() override { return nullptr; }
		OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
		void resetStream() override {}
	};
}

TEST(StreamAlgorithmBase, TakeOutputOnceAndResetOnDeletion)
{
	DataModel model;
	HoldingAlgorithm algorithm;
	EXPECT_FALSE(algorithm.isOutputTaken());
	EXPECT_EQ(algorithm.dataGroup(), nullptr);

	// Through the host's Algorithm part, as the host calls it.
	Algorithm& host = algorithm;
	// Taking with no stream yields nothing but still sets the flag; compute() below clears it
	// through resetStream().
	EXPECT_TRUE(host.takeOutput().empty());
	EXPECT_TRUE(algorithm.isOutputTaken());

	algorithm.compute();
	// compute() has already counted a reset of its own, so the count is noted after it.
	const int resetsBefore = algorithm.resets;
	OwningDataList output = host.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	Stream* stream = algorithm.stream();
	EXPECT_EQ(output.get(0), stream);
	EXPECT_TRUE(host.takeOutput().empty());
	model.add(std::move(output));
	EXPECT_EQ(model.size(), 1u);

	model.remove(stream);
	EXPECT_EQ(algorithm.resets, resetsBefore + 1);
	EXPECT_EQ(algorithm.stream(), nullptr);
}

TEST(StreamAlgorithmBase, IoBaseIsAnInputAlgorithmWithoutLocation)
{
	HoldingIoAlgorithm algorithm;
	EXPECT_EQ(algorithm.ioMode(), IoAlgorithm::Input);
	EXPECT_EQ(algorithm.locationFlags(), 16);
	EXPECT_TRUE(algorithm.location().empty());
	EXPECT_TRUE(static_cast<Algorithm&>(algorithm).takeOutput().empty());
	EXPECT_TRUE(algorithm.isOutputTaken());
}
