/*
 * Filters records by stream state and source kind before handing them to the connection, with
 * life-cycle hooks that have nothing to prepare or release.
 */
#include "stream/OutStream.h"

#include "host/core/Log.h"
#include "stream/OutputConnection.h"
#include "stream/StreamData.h"

namespace Quellmar
{
	OutStream::OutStream(OutputConnection& connection, const std::string& name)
		: Stream(name)
		, m_connection(connection)
	{
	}

	OutStream::~OutStream()
	{
		// Covers the base part only: overrides of derived classes can no longer be reached from
		// here.
		closeForDestruction();
	}

	void OutStream::sendStreamData(const StreamData& data) const
	{
		if (currentState() != Running)
			return;
		const Stream* source = data.stream();
		// The kind tested is that of the record's source stream, not this out-stream's own
		// `kind()`.
		if (source && m_connection.isCompatible(source->kind()))
		{
			m_connection.sendStreamData(data);
			return;
		}
		// a record without a stream has no kind a connection could support
		if (Log::isAccepted(Log::Debug, ""))
			Log::log(Log::Debug, "", "OutputConnection does not support " + name() + "'s StreamData kind.", "", -1);
	}

	bool OutStream::openImpl()
	{
		return true;
	}

	bool OutStream::closeImpl()
	{
		return true;
	}

	bool OutStream::startImpl()
	{
		return true;
	}

	bool OutStream::stopImpl()
	{
		return true;
	}

	Stream::WorkResult OutStream::doWork()
	{
		return WorkResult();
	}
}
