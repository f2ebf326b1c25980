#pragma once

#include "host/core/OwningDataList.h"
#include "host/core/SignalImpl.h"
#include "host/core/Timer.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Quellmar
{
	class ElementwiseDataComponentList;
	class SignalConnection;
	class Stream;
	class StreamData;

	/// Base of the recorders that turn the samples of one live stream into host data.
	///
	/// The recorder attaches itself to the stream's `signalNewData` at construction and sees
	/// every sample on the producing thread (`onStreamData`). It decides whether a sample is
	/// recorded (state, capture mode, memory and byte limits), hands it to the concrete
	/// recorder (`processStreamData`), keeps the statistics and stops the recording at a limit.
	///
	/// `start`, `stop` and the setters are called from the GUI thread; `stop` also runs on the
	/// producing thread when a limit was reached. The mutex is held only for short reads and
	/// writes, never while `init`, `finalize`, `processStreamData` or a signal runs, so listeners
	/// may call back into the recorder (restart it from `signalLimitReached`, for instance).
	///
	/// The stream must outlive the recorder. A concrete recorder calls `disconnectStream()` first
	/// in its destructor, so no sample reaches it while its members go.
	class StreamRecorder
	{
	public:
		enum class CaptureMode
		{
			All = 0,        ///< every sample
			OnRequest = 1   ///< only a sample asked for with `setCaptureNextSample`
		};

		explicit StreamRecorder(Stream& stream);
		/// Disconnects from the stream; neither stops nor finalizes a recording in progress.
		virtual ~StreamRecorder();
		StreamRecorder(const StreamRecorder&) = delete;
		StreamRecorder& operator=(const StreamRecorder&) = delete;

		/// Hands the recorded data over to the caller.
		virtual OwningDataList takeOutput() = 0;
		/// The recorded stream.
		virtual Stream* stream() const;

		/// Appends per-frame components for the frames of a container that have none yet:
		/// `count` is the number of frames the container holds after the new frame was added.
		virtual void recordFrameDataComponents(ElementwiseDataComponentList& list, const StreamData& data, int count);

		/// Emitted after the recording was stopped at a limit (on the thread that stopped it).
		SignalImpl<true, StreamRecorder*> signalLimitReached;
		/// Emitted after each recorded sample with the total of recorded bytes.
		SignalImpl<true, StreamRecorder*, unsigned long> signalRecordedBytesChanged;

		/// True while recording, starting or stopping.
		bool isRecording() const;
		/// True while a stop finalizes the recording.
		bool isStopping() const;
		/// True when the stream is running.
		bool allStreamsRunning() const;
		/// Seconds since the recording started (up to its stop once stopped).
		double passedTime() const;
		int recordedSamples() const;
		std::uint64_t recordedBytes() const;
		bool hasReachedLimit() const;
		bool hasReachedMemoryLimit() const;
		std::uint64_t recordedBytesLimit() const { return m_recordedBytesLimit; }
		bool usesDeviceTimestamps() const { return m_useDeviceTimestamps; }
		bool recordBothTimestamps() const { return m_recordBothTimestamps; }
		CaptureMode captureMode() const;
		double timeLimit() const { return m_timeLimit; }
		double systemMemoryLimit() const { return m_systemMemoryLimit; }
		int samplesLimit() const { return static_cast<int>(m_samplesLimit); }

		/// Refused (logged) while recording.
		void setTimeLimit(double seconds);
		void setSystemMemoryLimit(double ratio);
		void setSamplesLimit(int samples);
		void setRecordedBytesLimit(std::uint64_t bytes);
		void setUseDeviceTimestamp(bool use);
		void setRecordBothTimestamps(bool both);
		/// Accepted at any time.
		void setCaptureMode(CaptureMode mode);
		void setCaptureNextSample();

		/// Begins a recording; ignored unless idle.
		void start();
		/// Ends the recording; ignored unless recording.
		void stop();
		/// Sets recorded samples and bytes to 0 and clears the reached-limit flag.
		void resetRecordingStatistics();
		/// The time stamp stored for a sample, in seconds: device or arrival time stamp / 1000;
		/// 0 for null.
		double extractTimestamp(const StreamData* data) const;

	protected:
		/// Prepares the concrete recorder; called by `start` before the statistics are reset.
		virtual void init() = 0;
		/// Closes the recording; called once by `stop`.
		virtual void finalize() = 0;
		/// Records one sample; returns the bytes recorded, 0 when nothing was recorded.
		virtual std::uint64_t processStreamData(const StreamData& data) = 0;

		/// Runs for every sample on the producing thread.
		void onStreamData(const std::shared_ptr<const StreamData>& data);
		/// Ends the connection to the stream's data, waiting for a sample being recorded.
		void disconnectStream();

	private:
		/// Stops, then announces the limit.
		void stopAtLimit();

		Stream& m_stream;
		std::shared_ptr<SignalConnection> m_dataConnection;
		mutable std::mutex m_mutex;
		double m_timeLimit = 0.0;
		double m_systemMemoryLimit = 0.0;
		double m_samplesLimit = 0.0;
		std::uint64_t m_recordedBytesLimit = 0;
		bool m_useDeviceTimestamps = false;
		bool m_recordBothTimestamps = false;
		CaptureMode m_captureMode = CaptureMode::All;
		bool m_captureNextSample = false;
		std::unique_ptr<Timer> m_timer;
		bool m_recording = false;
		bool m_starting = false;
		bool m_stopping = false;
		int m_recordedSamples = 0;
		std::uint64_t m_recordedBytes = 0;
		bool m_reachedLimit = false;
		bool m_reachedMemoryLimit = false;
	};
}
