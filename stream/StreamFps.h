#pragma once

#include "host/core/SignalReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	class Stream;
	class StreamData;

	/// Frame-rate meter: the rate over the last `numberOfFrames` frame intervals (the time
	/// stamps of the last `numberOfFrames` + 1 frames), rounded to a number of decimals,
	/// recomputed at most once per update interval and cleared by every state change of the
	/// connected stream.
	///
	/// Time stamps are read as milliseconds: the arrival time stamp of each record, or its
	/// device time stamp when told so. The per-frame slot runs on the producing thread, inside
	/// the emission of the stream's `signalNewData`, which runs one emission at a time; it
	/// records without taking a lock, so it is for one thread at a time (a meter measures one
	/// stream). Everything else is thread-safe, also against the recording: reading the rate
	/// (`fps`, `changed`) takes no lock, and the settings and `reset` take none the recording
	/// shares (a clear they ask for is done by the recording thread at the next frame, while
	/// the rate reads 0 from the moment they return).
	class StreamFps : public SignalReceiver
	{
	public:
		StreamFps();
		~StreamFps() override;

		StreamFps(const StreamFps&) = delete;
		StreamFps& operator=(const StreamFps&) = delete;

		/// Frames per measurement (values below 1 become 1). A new value clears the meter.
		void setNumberOfFrames(int frames);
		int numberOfFrames() const;

		/// Decimals to round to; values outside 0 to 10 turn rounding off. Nothing is recomputed.
		void setRounding(int decimals);
		int rounding() const;

		/// Least time between recomputations, in seconds; 0 or less recomputes on every frame.
		void setUpdateInterval(double seconds);

		/// Reads the device time stamp of each record instead of its arrival time stamp.
		/// A new value clears the meter.
		void setUseDeviceTimestamp(bool useDeviceTimestamp);
		bool useDeviceTimestamp() const;

		/// The last computed rate in frames per second; clears the changed flag.
		double fps();

		/// Whether the rate changed at its last recomputation and nobody has read it since.
		bool changed() const;

		/// Measures `stream`: every new record is counted and every state change clears the meter.
		void connect(Stream* stream);
		/// Ends this meter's connections to the stream's data and state signals.
		void disconnect(Stream* stream);

		/// The per-frame slot; takes the record by reference (the signal copies nothing for it).
		void onStreamData(const std::shared_ptr<const StreamData>& data);

		/// Starts over, as a state change of the connected stream does.
		void reset();

	private:
		/// Asks the recording to clear its ring; the rate reads 0 from now on. Called with
		/// `m_settingsMutex` held.
		void requestClear();
		/// Both run on the recording thread. `update` is inline (defined where it is used), as
		/// it runs on every frame.
		void clearRing();
		inline void update();

		/// Serialises the settings and `reset` among themselves; the recording never takes it.
		mutable std::mutex m_settingsMutex;
		std::atomic<int> m_numberOfFrames{10};
		std::atomic<int> m_rounding{0};
		std::atomic<double> m_updateIntervalMs{0.0};
		std::atomic<bool> m_useDeviceTimestamp{false};
		/// Counts the clears asked for; the recording clears its ring when it sees a new count.
		std::atomic<unsigned> m_clearRequests{0};
		std::atomic<bool> m_changedFlag{false};
		std::atomic<double> m_currentFps{0.0};

		/// The recording thread's own.
		std::vector<std::uint64_t> m_timestamps;
		unsigned m_clearsSeen = 0;
		int m_ringFrames = 10;
		int m_ringIndex = 0;
		std::uint64_t m_lastUpdateTimestamp = 0;
	};
}
