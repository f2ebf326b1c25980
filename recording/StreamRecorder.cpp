/*
 * Decides sample by sample what is recorded from one live stream, and ends the recording when a
 * limit is met. Samples enter through the connection made in the constructor; onStreamData filters
 * them by capture mode and state, tests memory and bytes before processing a sample, and time and
 * sample count afterwards. Three flags under the mutex (recording, starting, stopping) form the
 * life cycle: start and stop each raise one, run the subclass hook unlocked, then move on. Apart
 * from the capture mode, settings can change only while the recorder is idle.
 */
#include "recording/StreamRecorder.h"

#include "host/core/ElementwiseDataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/core/SignalConnection.h"
#include "host/core/TimestampDataComponent.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"

#include <new>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamRecorderCategory = "Stream";
		const char* const kRecorderCategory = "RecorderAlgorithm";
	}

	StreamRecorder::StreamRecorder(Stream& stream)
		: m_stream(stream)
		, m_timer(std::make_unique<Timer>(false))
	{
		m_dataConnection = m_stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
	}

	StreamRecorder::~StreamRecorder()
	{
		disconnectStream();
	}

	void StreamRecorder::disconnectStream()
	{
		// Waits for a running emission of the stream: the signal holds its lock while slots run.
		if (m_dataConnection)
			m_dataConnection->disconnect();
	}

	Stream* StreamRecorder::stream() const
	{
		return &m_stream;
	}

	bool StreamRecorder::isRecording() const
	{
		// Starting and stopping count too, so the setters also refuse while init or finalize runs.
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_recording || m_starting || m_stopping;
	}

	bool StreamRecorder::isStopping() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_stopping;
	}

	bool StreamRecorder::allStreamsRunning() const
	{
		return m_stream.currentState() == Stream::State::Running;
	}

	double StreamRecorder::passedTime() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_timer->getPassedMs() / 1000.0;
	}

	int StreamRecorder::recordedSamples() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_recordedSamples;
	}

	std::uint64_t StreamRecorder::recordedBytes() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_recordedBytes;
	}

	bool StreamRecorder::hasReachedLimit() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_reachedLimit;
	}

	bool StreamRecorder::hasReachedMemoryLimit() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_reachedMemoryLimit;
	}

	StreamRecorder::CaptureMode StreamRecorder::captureMode() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_captureMode;
	}

	namespace
	{
		/// Stores `value` in `target` unless the recorder records; then logs `refusal`.
		template <typename T>
		void setUnlessRecording(const StreamRecorder& recorder, std::mutex& mutex, T& target, T value, const char* refusal)
		{
			// isRecording locks the same mutex, which is not recursive, so it has to return before
			// the lock below is taken.
			if (recorder.isRecording())
			{
				QLM_LOG_ERROR(kStreamRecorderCategory, refusal);
				return;
			}
			std::lock_guard<std::mutex> lock(mutex);
			target = value;
		}
	}

	void StreamRecorder::setTimeLimit(double seconds)
	{
		setUnlessRecording(*this, m_mutex, m_timeLimit, seconds, "StreamRecorder: Cannot change the time limit while recording");
	}

	void StreamRecorder::setSystemMemoryLimit(double ratio)
	{
		setUnlessRecording(*this, m_mutex, m_systemMemoryLimit, ratio,
		                   "StreamRecorder: Cannot change the system memory limit while recording");
	}

	void StreamRecorder::setSamplesLimit(int samples)
	{
		setUnlessRecording(*this, m_mutex, m_samplesLimit, static_cast<double>(samples),
		                   "StreamRecorder: Cannot change the samples limit while recording");
	}

	void StreamRecorder::setRecordedBytesLimit(std::uint64_t bytes)
	{
		setUnlessRecording(*this, m_mutex, m_recordedBytesLimit, bytes, "StreamRecorder: Cannot change the bytes limit while recording");
	}

	void StreamRecorder::setUseDeviceTimestamp(bool use)
	{
		setUnlessRecording(*this, m_mutex, m_useDeviceTimestamps, use, "StreamRecorder: Cannot change the timestamp type while recording");
	}

	void StreamRecorder::setRecordBothTimestamps(bool both)
	{
		setUnlessRecording(*this, m_mutex, m_recordBothTimestamps, both,
		                   "StreamRecorder: Cannot change the timestamp type while recording");
	}

	void StreamRecorder::setCaptureMode(CaptureMode mode)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_captureMode = mode;
	}

	void StreamRecorder::setCaptureNextSample()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The request stays set until a sample has been recorded; one for which processStreamData
		// returns 0 does not use it up.
		m_captureNextSample = true;
	}

	void StreamRecorder::start()
	{
		double timeLimit = 0.0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_recording || m_starting || m_stopping)
				return;
			// Claims the recorder before the mutex is released: a second start returns early while
			// init runs, and samples are still turned away because m_recording is false.
			m_starting = true;
			timeLimit = m_timeLimit;
		}
		init();
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_recordedSamples = 0;
			m_recordedBytes = 0;
			m_reachedLimit = false;
		}
		if (timeLimit != 0.0 && m_stream.currentState() != Stream::State::Running)
			// Not awaited: the time limit counts from now. A start the stream refuses hands over no
			// record, and the limit ends the recording all the same.
			(void)m_stream.startAsync();
		std::lock_guard<std::mutex> lock(m_mutex);
		m_timer->start();
		m_recording = true;
		m_starting = false;
		// A request made before the recording began is dropped; only one made from now on captures
		// a sample.
		if (m_captureMode == CaptureMode::OnRequest)
			m_captureNextSample = false;
	}

	void StreamRecorder::stop()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_recording || m_starting || m_stopping)
				return;
			// Clearing m_recording while raising m_stopping lets only one caller reach finalize,
			// and keeps start out until finalize has returned.
			m_stopping = true;
			m_recording = false;
			m_timer->stop();
		}
		finalize();
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = false;
	}

	void StreamRecorder::resetRecordingStatistics()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_recordedSamples = 0;
		m_recordedBytes = 0;
		m_reachedLimit = false;
	}

	double StreamRecorder::extractTimestamp(const StreamData* data) const
	{
		if (!data)
			return 0.0;
		bool device = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			device = m_useDeviceTimestamps;
		}
		// The stream counts in milliseconds, the recording in seconds: 12345 becomes 12.345.
		const unsigned long long ms = device ? data->timestampDevice() : data->timestampArrival();
		return static_cast<double>(ms) / 1000.0;
	}

	void StreamRecorder::recordFrameDataComponents(ElementwiseDataComponentList& list, const StreamData& data, int count)
	{
		if (list.size() > count)
		{
			QLM_LOG_WARN(kRecorderCategory, "Cannot add elementwise data components, already too many for current container size.");
			return;
		}
		bool both = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			both = m_recordBothTimestamps;
		}
		// While no frame had anything to store, the list stays empty. Once it has entries, frames
		// without components get one too, so entry i keeps belonging to frame i.
		if (data.components().empty() && list.empty() && !both)
			return;
		// Fills up to the frame count: with no entries yet and a count of 3, entries 0, 1 and 2
		// all take the components of this sample.
		for (int i = list.size(); i < count; ++i)
		{
			list.add(data.components());
			if (both)
				list.element(i).add(std::make_unique<TimestampDataComponent>(data.timestampDevice(), data.timestampArrival()));
		}
	}

	void StreamRecorder::stopAtLimit()
	{
		// Stopping first lets a listener start the next recording. The signal goes out even when
		// stop had nothing left to do.
		stop();
		signalLimitReached.emitSignal(this);
	}

	void StreamRecorder::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		if (!data)
			return;
		std::unique_lock<std::mutex> lock(m_mutex);
		if (m_captureMode == CaptureMode::OnRequest && !m_captureNextSample)
			return;
		lock.unlock();
		lock.lock();
		if (!m_recording)
			return;

		const double usage = Platform::memoryInfo().usageRatio();
		bool limitBeforeRecording = false;
		// A ratio of 0.001 or less turns the memory test off. With 0.9, a usage of 0.93 ends the
		// recording before this sample is processed.
		if (m_systemMemoryLimit > 0.001 && usage > m_systemMemoryLimit)
		{
			m_reachedMemoryLimit = true;
			limitBeforeRecording = true;
		}
		else
		{
			m_reachedMemoryLimit = false;
			// 0 means no byte limit. The comparison is strict: with a limit of 1000, a total of
			// 1000 still admits one more sample, 1001 does not.
			limitBeforeRecording = m_recordedBytesLimit != 0 && m_recordedBytes > m_recordedBytesLimit;
		}
		if (limitBeforeRecording)
		{
			m_reachedLimit = true;
			QLM_LOG_WARN(kRecorderCategory, "Reached system memory usage limit or recording memory limit, stopping stream capture");
			// stop locks the mutex itself and listeners may call back, so the lock has to go
			// first.
			lock.unlock();
			stopAtLimit();
			return;
		}

		m_reachedLimit = false;
		lock.unlock();
		try
		{
			const std::uint64_t bytes = processStreamData(*data);
			// A sample that recorded nothing changes no statistics, sends no signal and skips the
			// limit tests below.
			if (bytes == 0)
				return;
			std::uint64_t total = 0;
			{
				std::lock_guard<std::mutex> guard(m_mutex);
				++m_recordedSamples;
				m_recordedBytes += bytes;
				if (m_captureMode == CaptureMode::OnRequest)
					m_captureNextSample = false;
				total = m_recordedBytes;
			}
			signalRecordedBytesChanged.emitSignal(this, static_cast<unsigned long>(total));
		}
		catch (const std::bad_alloc&)
		{
			QLM_LOG_ERROR(kRecorderCategory, "OUT OF MEMORY: Aborting stream grab");
			stop();
		}

		lock.lock();
		// A limit of 0 is off. At 2.5 seconds, the first recorded sample at or after 2500 ms ends
		// the recording; a samples limit of 10 ends it with the tenth.
		const bool timeReached = m_timeLimit != 0.0 && m_timer->getPassedMs() >= 1000.0 * m_timeLimit;
		const bool samplesReached = m_samplesLimit != 0.0 && static_cast<double>(m_recordedSamples) >= m_samplesLimit;
		if (timeReached || samplesReached)
		{
			m_reachedLimit = true;
			lock.unlock();
			stopAtLimit();
			return;
		}
		m_reachedLimit = false;
	}
}
