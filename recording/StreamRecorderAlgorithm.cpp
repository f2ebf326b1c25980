// The stream recorder algorithm: one recorder per image or tracking stream and its listeners,
// starting, stopping and restarting them together, and the queries (see
// StreamRecorderAlgorithmDetail.h for the other parts).
#include "recording/StreamRecorderAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/io/BackgroundExporter.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithmDetail.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/TrackingStream.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace Quellmar
{
	using StreamRecorderAlgorithmDetail::kStreamRecorderAlgorithmCategory;

	namespace
	{
		const char* const kRestartWithoutStop = "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is true.";
		const char* const kLiveAsyncWarning =
			"While saving the output of stream recorder to the disk on the fly with a limited number of images and asynchronous file "
			"save of the  .qlm file, the final output given by this algorithm might change after being retrieved. To avoid this, call "
			"saveRecordingsAsync(false), this will block the algorithm output until the returned data is guaranteed to match the one "
			"saved to disk.";
	}

	// ---------------------------------------------------------------- construction

	StreamRecorderAlgorithm::StreamRecorderAlgorithm(std::vector<Stream*> streams)
		: m_exporter(std::make_unique<BackgroundExporter>())
	{
		// A stream that gets no recorder is left out of both lists, so entry i of
		// m_recordedStreams stays the stream of m_recorders[i].
		for (Stream* stream : streams)
		{
			if (auto recorder = createRecorderForStream(stream))
			{
				m_recordedStreams.push_back(stream);
				m_recorders.push_back(std::move(recorder));
			}
		}
		m_dataCombinationMode = m_recorders.size() == 1 ? Individual : AllTrackings;
		m_savePath = "/var/tmp/QuellmarRecordings";
	}

	StreamRecorderAlgorithm::~StreamRecorderAlgorithm()
	{
		// No listener may run into a half-destroyed algorithm, and no save may run into a
		// destroyed exporter: the connections go first, then the pending outputs (each waits for
		// its save), and only then the exporter.
		disconnectAll();
		{
			std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
			m_pendingOutputs.clear();
		}
		m_exporter.reset();
	}

	// Accepts the input only when every entry is a stream; an empty list is refused. A null `out`
	// merely asks the question. A stream of a kind that cannot be recorded passes here and is left
	// out by the constructor.
	bool StreamRecorderAlgorithm::createCompatible(const DataList& input, Algorithm** out)
	{
		if (input.empty())
			return false;
		std::vector<Stream*> streams;
		for (Data* data : input)
		{
			auto* stream = dynamic_cast<Stream*>(data);
			if (!stream)
				return false;
			streams.push_back(stream);
		}
		if (out)
			*out = new StreamRecorderAlgorithm(streams);
		return true;
	}

	// Chooses the recorder by the stream's run-time type and connects the listeners before handing
	// it back. Returns null, after logging, for a null stream or one that is neither an image nor
	// a tracking stream.
	std::unique_ptr<StreamRecorder> StreamRecorderAlgorithm::createRecorderForStream(Stream* stream)
	{
		if (!stream)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Input stream is nullptr and cannot be recorded");
			return nullptr;
		}
		std::unique_ptr<StreamRecorder> recorder;
		if (auto* image = dynamic_cast<ImageStream*>(stream))
			recorder = std::make_unique<ImageStreamRecorder>(*image);
		else if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
			recorder = std::make_unique<TrackingStreamRecorder>(*tracking);
		else
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Unknown input stream cannot be recorded");
			return nullptr;
		}
		addEventListenersToRecorder(recorder.get());
		return recorder;
	}

	// Limits and byte counts are reported by every recorder, descriptor changes only by image
	// recorders, instrument changes only by tracking recorders. The limit listener is passed the
	// reporting recorder, since isStaleReport needs it.
	void StreamRecorderAlgorithm::addEventListenersToRecorder(StreamRecorder* recorder)
	{
		if (!recorder)
			return;
		recorder->signalLimitReached.connect(this, [this](StreamRecorder* which) { onLimitReached(which); });
		recorder->signalRecordedBytesChanged.connect(this, [this](StreamRecorder*, unsigned long) { onRecordedBytesChanged(); });
		if (auto* image = dynamic_cast<ImageStreamRecorder*>(recorder))
			image->signalImageDescriptorsChanged.connect(this, [this](std::vector<ImageDescriptor>) { onImageDescriptorsChanged(); });
		if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(recorder))
			tracking->signalInstrumentListChanged.connect(this, [this](TrackingStreamRecorder*) { onInstrumentListChanged(); });
	}

	// ---------------------------------------------------------------- recording control

	void StreamRecorderAlgorithm::compute()
	{
		// Nothing is recorded here: only the settings and the presence of recorders are checked
		// and turned into a status. Recording begins with start.
		bool stopOff = false;
		{
			std::lock_guard<std::mutex> lock(m_settingsMutex);
			stopOff = !m_stopOnImageSizeChanged && m_restartOnImageSizeChanged;
		}
		if (stopOff)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, kRestartWithoutStop);
			setStatus(StatusFailed);
			return;
		}
		if (numRecorders() == 0)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "No input streams found, cannot record anything.");
			setStatus(StatusMissingInput);
			return;
		}
		setStatus(StatusSuccess);
	}

	void StreamRecorderAlgorithm::start()
	{
		// m_stopMutex puts whole starts, stops and listener reactions in order, and guards
		// m_stoppedByCaller. Clearing the flag lets the reports of the new recording through.
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		m_stoppedByCaller = false;
		startRecorders();
	}

	void StreamRecorderAlgorithm::stop()
	{
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		// Set before the recorders stop, so a report waiting for the mutex finds it and is
		// discarded.
		m_stoppedByCaller = true;
		stopRecorders();
	}

	void StreamRecorderAlgorithm::startRecorders()
	{
		// The settings are copied in one go under their mutex, so the recorders get one consistent
		// set, and the mutex is released before the waiting below. The caller holds m_stopMutex.
		std::unique_lock<std::mutex> settings(m_settingsMutex);
		const bool save = m_saveToFile;
		const bool live = m_liveStreamRecording && save && !m_saveAsDicom;
		if (save && m_saveRecordingsAsync && m_liveStreamRecording && m_framesKeptInMemory >= 0)
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kLiveAsyncWarning);
		if (!m_stopOnImageSizeChanged && m_restartOnImageSizeChanged)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, kRestartWithoutStop);
			return;
		}
		const double timeLimit = m_timeLimit;
		const double memoryLimit = m_systemMemLimit;
		const bool bothTimestamps = m_recordBothTimestamps;
		const StreamRecorder::CaptureMode captureMode = m_captureMode;
		const std::uint64_t bytesLimit = m_recordedBytesLimit;
		const int imageSamples = m_imageSamplesLimit;
		const int trackingSamples = m_trackingSamplesLimit;
		const bool deviceImages = m_useDeviceTimestampsImages;
		const bool deviceTracking = m_useDeviceTimestampsTracking;
		const double quality = m_trackingQualityThreshold;
		const bool dicom = m_saveAsDicom;
		const bool compress = m_compress;
		settings.unlock();

		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		// A recorder that stopped itself at a limit may still be finishing that stop on its
		// producing thread (its report then waits for the stop mutex): it is idle in a moment.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		// The deadline is shared: all recorders together are waited for at most ten seconds. One
		// still stopping after that refuses the limits below and ignores its start.
		for (auto& recorder : m_recorders)
			while (recorder->isStopping() && std::chrono::steady_clock::now() < deadline)
				std::this_thread::yield();
		// The names of the recording that starts now; none unless this start prepares them.
		m_fileNames.clear();
		if (live)
			setUpLiveRecording();
		for (std::size_t i = 0; i < m_recorders.size(); ++i)
		{
			StreamRecorder& recorder = *m_recorders[i];
			// Only the first recorder watches time and system memory; the others get 0, which is
			// off. Its report makes the listener stop or restart all recorders.
			// StreamRecorder::start starts an idle stream only when a time limit is set, so that
			// step can apply to the first stream alone.
			recorder.setTimeLimit(i == 0 ? timeLimit : 0.0);
			recorder.setSystemMemoryLimit(i == 0 ? memoryLimit : 0.0);
			recorder.setRecordBothTimestamps(bothTimestamps);
			recorder.setCaptureMode(captureMode);
			recorder.setRecordedBytesLimit(bytesLimit);
			if (dynamic_cast<ImageStreamRecorder*>(&recorder))
			{
				recorder.setSamplesLimit(imageSamples);
				recorder.setUseDeviceTimestamp(deviceImages);
			}
			else if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(&recorder))
			{
				recorder.setSamplesLimit(trackingSamples);
				recorder.setUseDeviceTimestamp(deviceTracking);
				tracking->setQualityThreshold(quality);
			}
		}
		m_exporter->setFileType(dicom ? BackgroundExporter::Dicom : BackgroundExporter::NativeFile);
		m_exporter->setCompression(compress);
		// On a restart the output just stopped is still pending and must remain available, so this
		// cleanup is only for a fresh start.
		if (!m_restarting.load())
		{
			// Outputs not taken are dropped once saved; a recording whose save failed stays
			// for `takeOutput`, it exists nowhere else.
			std::vector<OwningDataListAsync> kept;
			for (OwningDataListAsync& output : m_pendingOutputs)
			{
				settle(output.completion, output.saves);
				bool failed = false;
				// An output without saves has none that failed, so it is dropped as well.
				for (const auto& save : output.saves)
					failed = failed || save->state.load() == SaveResult::Failed;
				if (failed)
					kept.push_back(std::move(output));
			}
			m_pendingOutputs = std::move(kept);
		}
		m_restarting.store(false);
		// Comes last because a recorder refuses new limits from the moment it starts.
		for (auto& recorder : m_recorders)
			recorder->start();
	}

	// Stops every recorder, then takes over the data; callers hold m_stopMutex. A recorder that
	// already stopped at its limit ignores the call. StreamRecorder::stop returns after finalize,
	// so what is stopped here is complete before the extraction.
	void StreamRecorderAlgorithm::stopRecorders()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			recorder->stop();
		extractRecordedData();
		// Only the newest output is saved here; an older output without data (a second stop
		// that found the recorders idle) must not keep a later recording from being saved.
		const bool save = saveToFile();
		if (save && !m_pendingOutputs.empty() && !m_pendingOutputs.back().data.empty())
			saveRecordedData(m_pendingOutputs.back().data);
		// The names belonged to the recording that just ended.
		m_fileNames.clear();
	}

	void StreamRecorderAlgorithm::restart()
	{
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		// An explicit call counts as a new start, hence the cleared flag; restartFromListener
		// needs no such step, because its stale check has already found the flag false.
		m_stoppedByCaller = false;
		restartRecorders();
	}

	// The order matters: the old data is extracted first, then m_restarting is set, so slots of
	// signalOutputChanged can tell from isRestarting that recording goes on, and startRecorders
	// keeps the pending outputs.
	void StreamRecorderAlgorithm::restartRecorders()
	{
		stopRecorders();
		m_restarting.store(true);
		signalOutputChanged.emitSignal();
		startRecorders();
	}

	// ---------------------------------------------------------------- listeners

	// A listener acts for the recording that was running when its recorder reported. Once the
	// caller has stopped, a report that waited for the stop mutex meanwhile neither restarts the
	// recording nor adds an empty output.

	bool StreamRecorderAlgorithm::isStaleReport(const StreamRecorder* recorder) const
	{
		// The recording the report belongs to has been stopped by the caller, or the recorder was
		// started again since it stopped at its limit (a restart took its data already).
		return m_stoppedByCaller || (recorder && recorder->isRecording() && !recorder->hasReachedLimit());
	}

	// A null reason stops without a log line. Staleness is tested once the mutex is held, because
	// a stop or restart may have finished while this thread waited.
	void StreamRecorderAlgorithm::stopAndNotify(const char* reason, const StreamRecorder* reporter)
	{
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		if (isStaleReport(reporter))
			return;
		if (reason)
			QLM_LOG_INFO(kStreamRecorderAlgorithmCategory, reason);
		stopRecorders();
		signalOutputChanged.emitSignal();
	}

	void StreamRecorderAlgorithm::restartFromListener(const StreamRecorder* reporter)
	{
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		if (isStaleReport(reporter))
			return;
		restartRecorders();
	}

	// A memory limit leads to a stop even with automatic restart on, since a new recording would
	// probably meet the same usage.
	void StreamRecorderAlgorithm::stopOrRestartAtLimit(bool memoryLimit, const StreamRecorder* reporter)
	{
		if (automaticLimitRestart() && !memoryLimit)
			restartFromListener(reporter);
		else
			stopAndNotify(nullptr, reporter);
	}

	void StreamRecorderAlgorithm::onLimitReached(StreamRecorder* recorder)
	{
		// The recorder set its memory flag before it stopped, so the cause can still be read here;
		// a null recorder is handled as an ordinary limit.
		stopOrRestartAtLimit(recorder && recorder->hasReachedMemoryLimit(), recorder);
	}

	void StreamRecorderAlgorithm::onRecordedBytesChanged()
	{
		const std::uint64_t limit = recordedBytesLimit();
		// The sum over all recorders counts here, and reaching the limit is enough: with a limit
		// of 1000, totals of 600 and 400 stop both recorders, though neither exceeds the limit
		// alone.
		if (limit != 0 && recordedBytes() >= limit)
		{
			stopOrRestartAtLimit(false, nullptr);
			return;
		}
		// Waiting for the mutex keeps this notice from going out in the middle of a start or stop
		// on another thread.
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		signalParametersChanged.emitSignal();
	}

	void StreamRecorderAlgorithm::onImageDescriptorsChanged()
	{
		// With this setting off, recording simply continues; with it on, the restart setting
		// decides whether a new recording follows.
		if (!isStopOnImageSizeChanged())
			return;
		if (automaticImageChangeRestart())
			restartFromListener(nullptr);
		else
			stopAndNotify("Stopping stream recording. Input image structure changed");
	}

	void StreamRecorderAlgorithm::onInstrumentListChanged()
	{
		if (!isStopOnDeviceListChanged())
			return;
		stopAndNotify("Stopping stream recording. Instrument list changed");
	}

	// ---------------------------------------------------------------- queries

	int StreamRecorderAlgorithm::numRecorders() const { return static_cast<int>(m_recorders.size()); }

	// Counts over all recorders in stream order; a negative or too large index gives null. The
	// algorithm keeps ownership.
	StreamRecorder* StreamRecorderAlgorithm::recorder(int i) const
	{
		return i >= 0 && i < numRecorders() ? m_recorders[static_cast<std::size_t>(i)].get() : nullptr;
	}

	// Counts image recorders only: for an image, a tracking and an image stream, index 1 gives the
	// third recorder. Null when there is no such recorder.
	ImageStreamRecorder* StreamRecorderAlgorithm::imageRecorder(int i) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		int n = 0;
		for (auto& recorder : m_recorders)
			if (auto* image = dynamic_cast<ImageStreamRecorder*>(recorder.get()))
				if (n++ == i)
					return image;
		return nullptr;
	}

	TrackingStreamRecorder* StreamRecorderAlgorithm::trackingRecorder(int i) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		int n = 0;
		for (auto& recorder : m_recorders)
			if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(recorder.get()))
				if (n++ == i)
					return tracking;
		return nullptr;
	}

	// Unlike imageRecorder, an index out of range throws here instead of giving null.
	ImageStream* StreamRecorderAlgorithm::imageStream(int i) const
	{
		ImageStreamRecorder* recorder = imageRecorder(i);
		if (!recorder)
			throw std::out_of_range("Index exceeds range of available image streams");
		return recorder->stream();
	}

	TrackingStream* StreamRecorderAlgorithm::trackingStream(int i) const
	{
		TrackingStreamRecorder* recorder = trackingRecorder(i);
		if (!recorder)
			throw std::out_of_range("Index exceeds range of available tracking streams");
		return recorder->stream();
	}

	std::vector<Stream*> StreamRecorderAlgorithm::recordedStreams() const { return m_recordedStreams; }

	// One active recorder is enough, and one still starting or finalizing counts as active.
	bool StreamRecorderAlgorithm::isRecording() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			if (recorder->isRecording())
				return true;
		return false;
	}

	// True as soon as one recorder's flag is set; the flag outlasts the stop at a limit and is
	// cleared by that recorder's next start.
	bool StreamRecorderAlgorithm::limitReached() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			if (recorder->hasReachedLimit())
				return true;
		return false;
	}

	// The first recorder's clock stands for all, as it is the one that carries the time limit; 0
	// without recorders.
	double StreamRecorderAlgorithm::passedTime() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		return m_recorders.empty() ? 0.0 : m_recorders.front()->passedTime();
	}

	int StreamRecorderAlgorithm::recordedFrames() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		int sum = 0;
		for (auto& recorder : m_recorders)
			if (dynamic_cast<ImageStreamRecorder*>(recorder.get()))
				sum += recorder->recordedSamples();
		return sum;
	}

	int StreamRecorderAlgorithm::recordedTrackingData() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		// A recorded tracking sample counts once, however many instruments it carries.
		int sum = 0;
		for (auto& recorder : m_recorders)
			if (dynamic_cast<TrackingStreamRecorder*>(recorder.get()))
				sum += recorder->recordedSamples();
		return sum;
	}

	std::uint64_t StreamRecorderAlgorithm::recordedBytes() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		std::uint64_t sum = 0;
		for (auto& recorder : m_recorders)
			sum += recorder->recordedBytes();
		return sum;
	}

	// Asks the streams at the moment of the call, recording or not, in recorder order; an
	// instrument present in two streams appears twice.
	std::vector<TrackingInstrument> StreamRecorderAlgorithm::allTrackingInstruments() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		std::vector<TrackingInstrument> all;
		for (auto& recorder : m_recorders)
			if (auto* tracking = dynamic_cast<TrackingStreamRecorder*>(recorder.get()))
				for (const TrackingInstrument& instrument : tracking->stream()->instruments())
					all.push_back(instrument);
		return all;
	}

	std::vector<TrackingInstrument> StreamRecorderAlgorithm::allTrackingDevices() { return allTrackingInstruments(); }

	bool StreamRecorderAlgorithm::isDataBeingSaved(const Data* data) const { return m_exporter && m_exporter->isBeingSaved(data); }

	bool StreamRecorderAlgorithm::isRestarting() const { return m_restarting.load(); }

	// Folds the optional setting into one number: unset gives 0, a value of 0 or less gives -1,
	// and a positive value such as 5 is returned as it is. A result of 0 thus means no setting,
	// not a limit of zero.
	int StreamRecorderAlgorithm::numberOfDataToKeep() const
	{
		const std::optional<int>& limit = m_dataToKeep.value();
		if (!limit)
			return 0;
		return *limit <= 0 ? -1 : *limit;
	}

	bool StreamRecorderAlgorithm::lastOutputSavedInFull() const { return m_lastOutputSavedInFull.load(); }
}
