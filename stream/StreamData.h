#pragma once

#include "host/core/DataComponentList.h"

#include <chrono>
#include <memory>

namespace Quellmar
{
	class Stream;

	/// One frame or packet of a stream.
	///
	/// A producer builds a record, stamps it and emits it once on its stream's
	/// `signalNewData` as a `std::shared_ptr<const StreamData>`; from then on the record is
	/// shared by all receivers and never changed (receivers that need changes clone it).
	/// The record keeps a plain pointer to its stream: it never keeps the stream alive, and
	/// holders that outlive the stream must not follow it.
	class StreamData
	{
	public:
		/// A record of `stream` with both time stamps 0 and an empty component list.
		explicit StreamData(Stream* stream);
		virtual ~StreamData();

		StreamData& operator=(const StreamData&) = delete;

		/// A new record of the same type; what it copies is each typed record's own rule.
		virtual std::unique_ptr<StreamData> clone() const = 0;

		/// The stream that produced the record (not owned; may be gone by now).
		virtual Stream* stream() const;

		/// The time stamp the source device gave the frame, in the device's clock.
		virtual unsigned long long timestampDevice() const;
		virtual void setTimestampDevice(unsigned long long timestamp);

		/// When the frame arrived: milliseconds since the epoch of the system clock.
		virtual unsigned long long timestampArrival() const;
		/// Stores the time point as whole milliseconds since the clock's epoch, truncated
		/// toward zero (a time point before the epoch wraps around as two's complement).
		virtual void setTimestampArrival(std::chrono::system_clock::time_point timestamp);
		/// Stores the value unchanged (milliseconds).
		virtual void setTimestampArrival(unsigned long long timestamp);

		/// The record's own data components: typed metadata that travels with this one frame.
		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

	protected:
		/// Copies the stream, both time stamps and the component list (the components are cloned).
		StreamData(const StreamData& other);

	private:
		Stream* m_sourceStream;
		unsigned long long m_deviceTimestamp = 0;
		unsigned long long m_arrivalTimestamp = 0;
		DataComponentList m_components;
	};
}
