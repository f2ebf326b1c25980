#include "recording/StreamRecorderAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/DateTime.h"
#include "host/core/ImageInfoDataComponent.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/BackgroundExporter.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/TrackingStream.h"

#include <Eigen/Core>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamRecorderAlgorithmCategory = "Stream.StreamRecorderAlgorithm";
		const char* const kRestartWithoutStop = "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is true.";
		const char* const kRuleA = "Not keeping all frames in memory during recording requires compression to be off. Compression is disabled. ";
		const char* const kRuleB = "Enabled recording limits requires compression to be off. Compression is disabled. ";
		const char* const kLiveAsyncWarning =
			"While saving the output of stream recorder to the disk on the fly with a limited number of images and asynchronous file "
			"save of the  .qlm file, the final output given by this algorithm might change after being retrieved. To avoid this, call "
			"saveRecordingsAsync(false), this will block the algorithm output until the returned data is guaranteed to match the one "
			"saved to disk.";

		std::future<void> readyFuture()
		{
			std::promise<void> done;
			done.set_value();
			return done.get_future();
		}

		bool limitsActive(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes)
		{
			return time > 0.0 || memory > 0.0 || imageSamples > 0 || trackingSamples > 0 || bytes != 0;
		}
	}

	/// The set a trim command works on, and whether it is still there.
	struct StreamRecorderAlgorithm::TrimTarget
	{
		std::mutex mutex;
		SharedImageSet* set = nullptr;
		bool gone = false;
	};

	// ---------------------------------------------------------------- pending outputs

	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync()
		: completion(readyFuture())
	{
	}

	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync(OwningDataList list, std::future<void> done)
		: data(std::move(list))
		, completion(std::move(done))
	{
	}

	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync(OwningDataListAsync&&) noexcept = default;
	StreamRecorderAlgorithm::OwningDataListAsync& StreamRecorderAlgorithm::OwningDataListAsync::operator=(OwningDataListAsync&& other) noexcept
	{
		if (this == &other)
			return *this;
		if (completion.valid())
			completion.wait();
		data = std::move(other.data);
		completion = std::move(other.completion);
		saves = std::move(other.saves);
		return *this;
	}

	StreamRecorderAlgorithm::OwningDataListAsync::~OwningDataListAsync()
	{
		if (completion.valid())
			completion.wait();
	}

	// ---------------------------------------------------------------- construction

	StreamRecorderAlgorithm::StreamRecorderAlgorithm(std::vector<Stream*> streams)
		: m_exporter(std::make_unique<BackgroundExporter>())
	{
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

	// ---------------------------------------------------------------- configuration

	void StreamRecorderAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);

		std::unique_lock<std::mutex> lock(m_settingsMutex);
		p->param("useDeviceTracking", m_useDeviceTimestampsTracking);
		p->param("useDeviceImages", m_useDeviceTimestampsImages);
		std::string path;
		const bool hasPath = p->param("savePath", path);
		p->param("saveToFile", m_saveToFile);
		p->param("saveAsDicom", m_saveAsDicom);
		lock.unlock();
		if (hasPath)
			setSavePath(path);

		int probe = 0;
		if (!p->param("numberOfDataToKeepLimit", probe))
		{
			int v = 1;
			if (!p->param("numberOfDataToKeep", v))
				p->param("nSweepsData", v);
			m_dataToKeep.setValue(v != 0 ? std::optional<int>(v) : std::nullopt);
		}

		lock.lock();
		p->param("compress", m_compress);
		p->param("autoSave", m_saveToFile);
		const auto readNonNegative = [&](const char* key, auto& member) {
			auto value = member;
			if (!p->param(key, value))
				return;
			if (value < 0)
			{
				QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, std::string("Negative \"") + key + "\" means no limit; stored as 0");
				value = 0;
			}
			member = value;
		};
		readNonNegative("timeLimit", m_timeLimit);
		p->param("systemMemLimit", m_systemMemLimit);
		readNonNegative("imageSamplesLimit", m_imageSamplesLimit);
		readNonNegative("trackingSamplesLimit", m_trackingSamplesLimit);
		p->param("recordedBytesLimit", m_recordedBytesLimit);
		p->param("dataCombinationMode", m_dataCombinationMode);
		p->param("trackingQualityThreshold", m_trackingQualityThreshold);
		p->param("stopOnImageSizeChanged", m_stopOnImageSizeChanged);
		p->param("stopOnDeviceListChanged", m_stopOnDeviceListChanged);
		p->param("recordBothTimestamps", m_recordBothTimestamps);
		int captureMode = 0;
		if (p->param("captureMode", captureMode))
		{
			if (captureMode == 0 || captureMode == 1)
				m_captureMode = static_cast<StreamRecorder::CaptureMode>(captureMode);
			else
				QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, "Unknown capture mode " + std::to_string(captureMode) + "; the capture mode stays unchanged");
		}
		p->param("patientName", m_patientName);
		p->param("saveRecordingsAsync", m_saveRecordingsAsync);
		p->param("liveStreamRecording", m_liveStreamRecording);
		p->param("limitRestartRecording", m_restartOnLimit);
		if (!p->param("restartRecordingOnImageDescriptorsChanged", m_restartOnImageSizeChanged))
			p->param("restartRecordingOnImageSizeChanged", m_restartOnImageSizeChanged);
		p->param("keepMinimalFramesOnStreamRecording", m_framesKeptInMemory);

		if (m_framesKeptInMemory >= 0 && m_compress)
		{
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kRuleA);
			m_compress = false;
		}
		else if (limitsActive(m_timeLimit, m_systemMemLimit, m_imageSamplesLimit, m_trackingSamplesLimit, m_recordedBytesLimit) && m_compress)
		{
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kRuleB);
			m_compress = false;
		}
	}

	void StreamRecorderAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		Algorithm::configuration(p);
		const int combinationDefault = numRecorders() == 1 ? Individual : AllTrackings;
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		p->setParam("useDeviceTracking", m_useDeviceTimestampsTracking, false);
		p->setParam("useDeviceImages", m_useDeviceTimestampsImages, false);
		p->setParam("savePath", m_savePath, std::string("/var/tmp/QuellmarRecordings"));
		p->setParam("saveToFile", m_saveToFile, true);
		p->setParam("saveAsDicom", m_saveAsDicom, false);
		p->setParam("compress", m_compress, false);
		p->setParam("autoSave", m_saveToFile, true);
		p->setParam("timeLimit", m_timeLimit, 0.0);
		p->setParam("systemMemLimit", m_systemMemLimit, 0.0);
		p->setParam("imageSamplesLimit", m_imageSamplesLimit, 0);
		p->setParam("trackingSamplesLimit", m_trackingSamplesLimit, 0);
		p->setParam("recordedBytesLimit", m_recordedBytesLimit, std::uint64_t(0));
		p->setParam("dataCombinationMode", m_dataCombinationMode, combinationDefault);
		p->setParam("trackingQualityThreshold", m_trackingQualityThreshold, 0.2);
		p->setParam("stopOnImageSizeChanged", m_stopOnImageSizeChanged, true);
		p->setParam("stopOnDeviceListChanged", m_stopOnDeviceListChanged, true);
		p->setParam("recordBothTimestamps", m_recordBothTimestamps, false);
		p->setParam("captureMode", static_cast<int>(m_captureMode), 0);
		p->setParam("patientName", m_patientName, std::string("Patient-01"));
		p->setParam("patientNameSuffix", m_patientNameSuffix, std::string());
		p->setParam("saveRecordingsAsync", m_saveRecordingsAsync, true);
		p->setParam("liveStreamRecording", m_liveStreamRecording, false);
		p->setParam("keepMinimalFramesOnStreamRecording", m_framesKeptInMemory, -1);
		p->setParam("limitRestartRecording", m_restartOnLimit, false);
		p->setParam("restartRecordingOnImageSizeChanged", m_restartOnImageSizeChanged, false);
	}

	// ---------------------------------------------------------------- recording control

	void StreamRecorderAlgorithm::compute()
	{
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
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		m_stoppedByCaller = false;
		startRecorders();
	}

	void StreamRecorderAlgorithm::stop()
	{
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		m_stoppedByCaller = true;
		stopRecorders();
	}

	void StreamRecorderAlgorithm::startRecorders()
	{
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
		if (!m_restarting.load())
		{
			// Outputs not taken are dropped once saved; a recording whose save failed stays
			// for `takeOutput`, it exists nowhere else.
			std::vector<OwningDataListAsync> kept;
			for (OwningDataListAsync& output : m_pendingOutputs)
			{
				settle(output.completion, output.saves);
				bool failed = false;
				for (const auto& save : output.saves)
					failed = failed || save->state.load() == SaveResult::Failed;
				if (failed)
					kept.push_back(std::move(output));
			}
			m_pendingOutputs = std::move(kept);
		}
		m_restarting.store(false);
		for (auto& recorder : m_recorders)
			recorder->start();
	}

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
		m_stoppedByCaller = false;
		restartRecorders();
	}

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

	void StreamRecorderAlgorithm::stopOrRestartAtLimit(bool memoryLimit, const StreamRecorder* reporter)
	{
		if (automaticLimitRestart() && !memoryLimit)
			restartFromListener(reporter);
		else
			stopAndNotify(nullptr, reporter);
	}

	void StreamRecorderAlgorithm::onLimitReached(StreamRecorder* recorder)
	{
		stopOrRestartAtLimit(recorder && recorder->hasReachedMemoryLimit(), recorder);
	}

	void StreamRecorderAlgorithm::onRecordedBytesChanged()
	{
		const std::uint64_t limit = recordedBytesLimit();
		if (limit != 0 && recordedBytes() >= limit)
		{
			stopOrRestartAtLimit(false, nullptr);
			return;
		}
		std::lock_guard<std::mutex> stopLock(m_stopMutex);
		signalParametersChanged.emitSignal();
	}

	void StreamRecorderAlgorithm::onImageDescriptorsChanged()
	{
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

	// ---------------------------------------------------------------- output

	OwningDataList StreamRecorderAlgorithm::outputInternal(std::function<std::unique_ptr<TrackedSharedImageSet>()> factory)
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataList result;
		const int mode = dataCombinationMode();
		if (mode == Individual)
		{
			for (auto& recorder : m_recorders)
			{
				if (recorder->recordedSamples() <= 0)
					continue;
				OwningDataList output = recorder->takeOutput();
				for (auto& item : output.takeAll())
					result.add(std::move(item));
			}
			return result;
		}

		// Everything the recorders hold, split into image sets and tracking sequences (each in
		// list order); anything else is dropped.
		std::vector<std::unique_ptr<Data>> collected;
		for (auto& recorder : m_recorders)
		{
			OwningDataList output = recorder->takeOutput();
			for (auto& item : output.takeAll())
				collected.push_back(std::move(item));
		}
		std::vector<std::unique_ptr<SharedImageSet>> images;
		std::vector<std::unique_ptr<TrackingSequence>> sequences;
		for (auto& item : collected)
			if (dynamic_cast<SharedImageSet*>(item.get()))
				images.emplace_back(static_cast<SharedImageSet*>(item.release()));
		for (auto& item : collected)
			if (dynamic_cast<TrackingSequence*>(item.get()))
				sequences.emplace_back(static_cast<TrackingSequence*>(item.release()));
		if (images.size() + sequences.size() != collected.size())
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Recorders output type is incorrect.");

		std::vector<TrackedSharedImageSet*> trackedSets;
		const auto tracked = [&](std::unique_ptr<SharedImageSet>& set) {
			std::unique_ptr<TrackedSharedImageSet> result = factory ? factory() : nullptr;
			if (!result)
				result = std::make_unique<TrackedSharedImageSet>();
			result->swapWithImageSet(*set);
			result->setUseTimestamps(true);
			trackedSets.push_back(result.get());
			return result;
		};
		const auto add = [&](auto&& data) { result.add(std::unique_ptr<Data>(data.release())); };

		if (mode == AllTrackings || sequences.empty())
		{
			std::vector<std::unique_ptr<TrackedSharedImageSet>> sets;
			for (auto& set : images)
				sets.push_back(tracked(set));
			// Later sets get copies, the first set the sequences themselves.
			for (std::size_t i = 1; i < sets.size(); ++i)
				for (const auto& sequence : sequences)
					sets[i]->addTracking(sequence->clone());
			if (!sets.empty())
				for (auto& sequence : sequences)
					sets[0]->addTracking(std::move(sequence));
			for (auto& set : sets)
			{
				if (set->numTracking() == 0)
				{
					// A set without tracking stays at the origin, frame by frame.
					auto identity = std::make_unique<TrackingSequence>("");
					for (int j = 0; j < set->size(); ++j)
						identity->add(Eigen::Matrix4d::Identity(), set->timestamp(j));
					set->addTracking(std::move(identity));
				}
				add(set);
			}
			if (sets.empty())
				for (auto& sequence : sequences)
					add(sequence);
		}
		else if (mode == FirstTracking)
		{
			std::vector<std::unique_ptr<TrackedSharedImageSet>> sets;
			for (auto& set : images)
				sets.push_back(tracked(set));
			for (std::size_t i = 1; i < sets.size(); ++i)
				sets[i]->addTracking(sequences[0]->clone());
			if (!sets.empty())
				sets[0]->addTracking(std::move(sequences[0]));
			for (auto& set : sets)
				add(set);
			for (auto& sequence : sequences)
				if (sequence)
					add(sequence);
		}
		else if (mode == OneOnOne)
		{
			const std::size_t n = std::min(images.size(), sequences.size());
			for (std::size_t i = 0; i < n; ++i)
			{
				std::unique_ptr<TrackedSharedImageSet> set = tracked(images[i]);
				set->addTracking(std::move(sequences[i]));
				add(set);
			}
			for (std::size_t i = n; i < images.size(); ++i)
				add(images[i]);
			for (std::size_t i = n; i < sequences.size(); ++i)
				add(sequences[i]);
		}
		else
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Unknown data combination mode.");
			for (auto& set : images)
				add(set);
			for (auto& sequence : sequences)
				add(sequence);
		}

		const DateTime::TimePoint now;
		for (TrackedSharedImageSet* set : trackedSets)
		{
			auto& info = set->components().getOrCreate<ImageInfoDataComponent>();
			info.setModality(set->modality());
			info.setDate(now.formatDateDicom());
			info.setTime(now.formatTimeDicom());
			info.setTimezone(now.timezone());
		}
		return result;
	}

	void StreamRecorderAlgorithm::extractRecordedData()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataList data = outputInternal([] { return std::make_unique<TrackedSharedImageSet>(); });
		m_pendingOutputs.emplace_back(std::move(data), readyFuture());
	}

	bool StreamRecorderAlgorithm::settle(std::future<void>& completion, const std::vector<std::shared_ptr<SaveResult>>& saves)
	{
		if (completion.valid())
		{
			try
			{
				completion.get();
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, std::string("Saving data failed: ") + e.what());
			}
		}
		bool full = !saves.empty();
		for (const auto& save : saves)
		{
			// A save whose future is ready without having reported success has failed.
			int expected = SaveResult::Pending;
			save->state.compare_exchange_strong(expected, SaveResult::Failed);
			full = full && save->state.load() == SaveResult::Saved;
		}
		return full;
	}

	StreamRecorderAlgorithm::OwningDataListAsync StreamRecorderAlgorithm::takeOutputAsync()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataListAsync result;
		if (m_pendingOutputs.empty())
			return result;
		if (m_pendingOutputs.size() == 1)
		{
			result = std::move(m_pendingOutputs.front());
			m_pendingOutputs.clear();
			return result;
		}
		std::vector<std::future<void>> completions;
		for (auto it = m_pendingOutputs.rbegin(); it != m_pendingOutputs.rend(); ++it)
		{
			for (auto& item : it->data.takeAll())
				result.data.add(std::move(item));
			completions.push_back(std::move(it->completion));
			result.saves.insert(result.saves.end(), it->saves.begin(), it->saves.end());
		}
		m_pendingOutputs.clear();
		// One thread of its own waits for all saves, newest first, so the caller needs none.
		std::packaged_task<void()> task([completions = std::move(completions)]() mutable {
			for (auto& completion : completions)
				settle(completion, {});
		});
		result.completion = task.get_future();
		std::thread(std::move(task)).detach();
		return result;
	}

	OwningDataList StreamRecorderAlgorithm::takeOutput()
	{
		OwningDataListAsync output = takeOutputAsync();
		const bool full = settle(output.completion, output.saves);
		m_lastOutputSavedInFull.store(full && !output.data.empty());
		return std::move(output.data);
	}

	// ---------------------------------------------------------------- saving

	void StreamRecorderAlgorithm::saveRecordedData(const OwningDataList& data)
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		const DataList view = data.dataListView();
		std::string path;
		std::string patient;
		bool async = true;
		{
			std::lock_guard<std::mutex> settings(m_settingsMutex);
			path = m_savePath;
			patient = m_patientName;
			async = m_saveRecordingsAsync;
		}
		// The live set-up of this recording named its files; any other recording gets fresh
		// names, so no earlier recording's file is overwritten.
		const std::vector<std::string> names = !m_fileNames.empty() ? m_fileNames : m_exporter->preparePatientFilenames(path, patient, "", false);
		if (names.empty())
			return;
		for (const std::string& name : names)
			if (name.empty())
				return;

		OwningDataListAsync* owner = nullptr;
		for (auto& output : m_pendingOutputs)
			if (&output.data == &data)
				owner = &output;
		m_currentSave = std::make_shared<SaveResult>();
		m_currentSave->state.store(SaveResult::Pending);
		if (owner)
			owner->saves.push_back(m_currentSave);
		// The file is written by the exporter alone: nothing opens it before.
		if (async)
		{
			std::future<void> done = saveRecordedDataAsync(view, names);
			if (owner)
				owner->completion = std::move(done);
			else
				settle(done, {m_currentSave});
		}
		else
		{
			saveRecordedDataBlocking(view, names);
		}
		m_currentSave.reset();
	}

	std::future<void> StreamRecorderAlgorithm::saveRecordedDataAsync(const DataList& data, const std::vector<std::string>& fileNames)
	{
		if (fileNames.empty() || fileNames.front().empty())
			return readyFuture();
		std::shared_ptr<SaveResult> result;
		{
			std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
			result = m_currentSave;
		}
		const int kept = saveStreamingFramesKeptInMemory();
		const bool live = liveStreamRecording();
		std::shared_ptr<TrimTarget> target;
		if (kept >= 0 && live)
			target = watchForTrim(data);
		return m_exporter->saveAsync(data, fileNames.front(), [result, target, kept](const DataList&) {
			QLM_LOG_INFO(kStreamRecorderAlgorithmCategory, "Saving data completed.");
			if (result)
				result->state.store(SaveResult::Saved);
			if (!target)
				return;
			// The frames beyond those kept in memory are in the saved file and the frame file;
			// the GUI thread removes them from the set unless the set is gone by then.
			QtHelpers::runOnMainThread([target, kept] {
				std::lock_guard<std::mutex> guard(target->mutex);
				if (target->gone || !target->set)
					return;
				const int frames = target->set->size();
				if (kept < frames)
					target->set->remove(0, frames - kept);
			}, QtHelpers::NoWait);
		});
	}

	void StreamRecorderAlgorithm::saveRecordedDataBlocking(const DataList& data, const std::vector<std::string>& fileNames)
	{
		if (fileNames.empty() || fileNames.front().empty())
			return;
		QLM_LOG_INFO(kStreamRecorderAlgorithmCategory, "Saving recordings in blocking fashion.");
		std::shared_ptr<SaveResult> result;
		{
			std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
			result = m_currentSave;
		}
		std::string error;
		if (!m_exporter->saveBlocking(data, fileNames.front(), &error))
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Saving data failed: " + error);
			if (result)
				result->state.store(SaveResult::Failed);
			return;
		}
		if (result)
			result->state.store(SaveResult::Saved);
		const int kept = saveStreamingFramesKeptInMemory();
		if (kept < 0 || !liveStreamRecording())
			return;
		if (SharedImageSet* set = data.getFirstOf<SharedImageSet>())
		{
			const int frames = set->size();
			if (kept < frames)
				set->remove(0, frames - kept);
		}
	}

	std::shared_ptr<StreamRecorderAlgorithm::TrimTarget> StreamRecorderAlgorithm::watchForTrim(const DataList& data)
	{
		auto target = std::make_shared<TrimTarget>();
		SharedImageSet* set = data.getFirstOf<SharedImageSet>();
		if (!set)
			return nullptr;
		target->set = set;
		// Made while the set is still a pending output of this algorithm, before anyone else
		// can reach it; the set may be deleted (by its new owner) before the trim runs.
		set->signalDeleted.connect([target](const Data*) {
			std::lock_guard<std::mutex> guard(target->mutex);
			target->gone = true;
			target->set = nullptr;
		});
		return target;
	}

	void StreamRecorderAlgorithm::setUpLiveRecording()
	{
		std::string path;
		std::string patient;
		std::string suffix;
		bool compress = false;
		int kept = -1;
		{
			std::lock_guard<std::mutex> settings(m_settingsMutex);
			path = m_savePath;
			patient = m_patientName;
			suffix = m_patientNameSuffix;
			compress = m_compress;
			kept = m_framesKeptInMemory;
		}
		std::vector<std::string> names = m_exporter->preparePatientFilenames(path, patient, suffix, true);
		if (names.size() < 2)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Live recording needs two file names; recording without frame files");
			return;
		}
		m_fileNames = names;
		const std::string& second = names[1];
		const std::string base = second.size() > 4 ? second.substr(0, second.size() - 4) : second;
		int k = 0;
		for (auto& recorder : m_recorders)
		{
			if (auto* image = dynamic_cast<ImageStreamRecorder*>(recorder.get()))
			{
				++k;
				image->setNextAsyncRecordingOptions(base + "-R" + std::to_string(k), compress);
				image->setMaxImagesKeptInMemory(kept);
			}
		}
	}

	// ---------------------------------------------------------------- queries

	int StreamRecorderAlgorithm::numRecorders() const { return static_cast<int>(m_recorders.size()); }

	StreamRecorder* StreamRecorderAlgorithm::recorder(int i) const
	{
		return i >= 0 && i < numRecorders() ? m_recorders[static_cast<std::size_t>(i)].get() : nullptr;
	}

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

	bool StreamRecorderAlgorithm::isRecording() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			if (recorder->isRecording())
				return true;
		return false;
	}

	bool StreamRecorderAlgorithm::limitReached() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			if (recorder->hasReachedLimit())
				return true;
		return false;
	}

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

	int StreamRecorderAlgorithm::numberOfDataToKeep() const
	{
		const std::optional<int>& limit = m_dataToKeep.value();
		if (!limit)
			return 0;
		return *limit <= 0 ? -1 : *limit;
	}

	bool StreamRecorderAlgorithm::lastOutputSavedInFull() const { return m_lastOutputSavedInFull.load(); }

	// ---------------------------------------------------------------- settings

#define QLM_RECORDER_SETTING(Type, getter, member)        \
	Type StreamRecorderAlgorithm::getter() const           \
	{                                                      \
		std::lock_guard<std::mutex> lock(m_settingsMutex); \
		return member;                                     \
	}

	QLM_RECORDER_SETTING(bool, saveToFile, m_saveToFile)
	QLM_RECORDER_SETTING(bool, saveAsDicom, m_saveAsDicom)
	QLM_RECORDER_SETTING(bool, compressSave, m_compress)
	QLM_RECORDER_SETTING(bool, imageTimeUseDevice, m_useDeviceTimestampsImages)
	QLM_RECORDER_SETTING(bool, trackingTimeUseDevice, m_useDeviceTimestampsTracking)
	QLM_RECORDER_SETTING(bool, recordBothTimestamps, m_recordBothTimestamps)
	QLM_RECORDER_SETTING(bool, isStopOnImageSizeChanged, m_stopOnImageSizeChanged)
	QLM_RECORDER_SETTING(bool, isStopOnDeviceListChanged, m_stopOnDeviceListChanged)
	QLM_RECORDER_SETTING(bool, automaticLimitRestart, m_restartOnLimit)
	QLM_RECORDER_SETTING(bool, automaticImageChangeRestart, m_restartOnImageSizeChanged)
	QLM_RECORDER_SETTING(StreamRecorder::CaptureMode, captureMode, m_captureMode)
	QLM_RECORDER_SETTING(double, trackingQualityThreshold, m_trackingQualityThreshold)
	QLM_RECORDER_SETTING(bool, saveRecordingsAsync, m_saveRecordingsAsync)
	QLM_RECORDER_SETTING(bool, liveStreamRecording, m_liveStreamRecording)
	QLM_RECORDER_SETTING(std::string, patientName, m_patientName)
	QLM_RECORDER_SETTING(std::string, patientNameSuffix, m_patientNameSuffix)
	QLM_RECORDER_SETTING(std::string, savePath, m_savePath)
	QLM_RECORDER_SETTING(double, timeLimit, m_timeLimit)
	QLM_RECORDER_SETTING(double, systemMemLimit, m_systemMemLimit)
	QLM_RECORDER_SETTING(int, imageSamplesLimit, m_imageSamplesLimit)
	QLM_RECORDER_SETTING(int, trackingSamplesLimit, m_trackingSamplesLimit)
	QLM_RECORDER_SETTING(std::uint64_t, recordedBytesLimit, m_recordedBytesLimit)
	QLM_RECORDER_SETTING(int, saveStreamingFramesKeptInMemory, m_framesKeptInMemory)
#undef QLM_RECORDER_SETTING

	StreamRecorderAlgorithm::DataCombinationMode StreamRecorderAlgorithm::dataCombinationMode() const
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return static_cast<DataCombinationMode>(m_dataCombinationMode);
	}

#define QLM_RECORDER_SETTER(setter, Type, member)          \
	void StreamRecorderAlgorithm::setter(Type value)       \
	{                                                      \
		std::lock_guard<std::mutex> lock(m_settingsMutex); \
		member = std::move(value);                         \
	}

	QLM_RECORDER_SETTER(setSaveToFile, bool, m_saveToFile)
	QLM_RECORDER_SETTER(setSaveAsDicom, bool, m_saveAsDicom)
	QLM_RECORDER_SETTER(setCompressSave, bool, m_compress)
	QLM_RECORDER_SETTER(setRecordBothTimestamps, bool, m_recordBothTimestamps)
	QLM_RECORDER_SETTER(setStopOnImageSizeChanged, bool, m_stopOnImageSizeChanged)
	QLM_RECORDER_SETTER(setStopOnDeviceListChanged, bool, m_stopOnDeviceListChanged)
	QLM_RECORDER_SETTER(setAutomaticLimitRestart, bool, m_restartOnLimit)
	QLM_RECORDER_SETTER(setAutomaticImageChangeRestart, bool, m_restartOnImageSizeChanged)
	QLM_RECORDER_SETTER(setCaptureMode, StreamRecorder::CaptureMode, m_captureMode)
	QLM_RECORDER_SETTER(setTrackingQualityThreshold, double, m_trackingQualityThreshold)
	QLM_RECORDER_SETTER(setSaveRecordingsAsync, bool, m_saveRecordingsAsync)
	QLM_RECORDER_SETTER(setLiveStreamRecording, bool, m_liveStreamRecording)
	QLM_RECORDER_SETTER(setPatientName, std::string, m_patientName)
	QLM_RECORDER_SETTER(setPatientNameSuffix, std::string, m_patientNameSuffix)
#undef QLM_RECORDER_SETTER

	void StreamRecorderAlgorithm::setDataCombinationMode(DataCombinationMode mode)
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_dataCombinationMode = static_cast<int>(mode);
	}

	void StreamRecorderAlgorithm::setTimestampSource(bool images, bool tracking)
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_useDeviceTimestampsImages = images;
		m_useDeviceTimestampsTracking = tracking;
	}

	void StreamRecorderAlgorithm::setSavePath(std::string path)
	{
		if (path.empty())
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, "The saving path is empty. This could lead to the inability to save the recorded stream.");
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_savePath = std::move(path);
	}

	void StreamRecorderAlgorithm::setLimits(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_timeLimit = time;
		m_systemMemLimit = memory;
		m_imageSamplesLimit = imageSamples;
		m_trackingSamplesLimit = trackingSamples;
		m_recordedBytesLimit = bytes;
		if (limitsActive(time, memory, imageSamples, trackingSamples, bytes) && m_compress)
		{
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kRuleB);
			m_compress = false;
		}
	}

	void StreamRecorderAlgorithm::setSaveStreamingFramesKeptInMemory(int frames)
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		if (frames >= 0 && m_compress)
		{
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kRuleA);
			m_compress = false;
		}
		m_framesKeptInMemory = frames;
	}

	void StreamRecorderAlgorithm::setNumberOfDataToKeep(int n)
	{
		m_dataToKeep.setValue(n != 0 ? std::optional<int>(n) : std::nullopt);
	}

	void StreamRecorderAlgorithm::setCaptureNextSample()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			recorder->setCaptureNextSample();
	}
}
