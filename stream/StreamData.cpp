/*
 * Keeps a record's source pointer, time stamps and components in plain fields without a lock, so a
 * producer must finish setting them before other threads see the record.
 */
#include "stream/StreamData.h"

#include <cstdint>

namespace Quellmar
{
	StreamData::StreamData(Stream* stream)
		: m_sourceStream(stream)
	{
	}

	// A field added to the class must be listed here too, or copies get its default.
	StreamData::StreamData(const StreamData& other)
		: m_sourceStream(other.m_sourceStream)
		, m_deviceTimestamp(other.m_deviceTimestamp)
		, m_arrivalTimestamp(other.m_arrivalTimestamp)
		, m_components(other.m_components)
	{
	}

	StreamData::~StreamData() = default;

	Stream* StreamData::stream() const
	{
		return m_sourceStream;
	}

	unsigned long long StreamData::timestampDevice() const
	{
		return m_deviceTimestamp;
	}

	void StreamData::setTimestampDevice(unsigned long long timestamp)
	{
		m_deviceTimestamp = timestamp;
	}

	unsigned long long StreamData::timestampArrival() const
	{
		return m_arrivalTimestamp;
	}

	void StreamData::setTimestampArrival(std::chrono::system_clock::time_point timestamp)
	{
		const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
		// For example, 1999999 ns gives 1, and -1999999 ns gives -1, which the cast turns into
		// 2^64 - 1.
		const std::int64_t milliseconds = nanoseconds / 1000000;
		m_arrivalTimestamp = static_cast<unsigned long long>(milliseconds);
	}

	void StreamData::setTimestampArrival(unsigned long long timestamp)
	{
		m_arrivalTimestamp = timestamp;
	}
}
