// The configuration and the settings of the stream recorder algorithm, with the rules that turn
// compression off.
#include "recording/StreamRecorderAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "recording/StreamRecorderAlgorithmDetail.h"

#include <optional>
#include <string>

namespace Quellmar
{
	using StreamRecorderAlgorithmDetail::kStreamRecorderAlgorithmCategory;

	namespace
	{
		// Logged by configure() and setSaveStreamingFramesKeptInMemory() when a frame count of 0
		// or more meets compression that is on.
		const char* const kRuleA = "Not keeping all frames in memory during recording requires compression to be off. Compression is disabled. ";
		// Logged by configure() and setLimits() when at least one limit is active while
		// compression is on.
		const char* const kRuleB = "Enabled recording limits requires compression to be off. Compression is disabled. ";

		// One active limit is enough. Zero means off, and a negative time, memory or sample count
		// is off too; bytes is unsigned, so a test against zero covers it. For example, (0.0, 0.0,
		// 100, 0, 0) is active through its 100 image samples.
		bool limitsActive(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes)
		{
			return time > 0.0 || memory > 0.0 || imageSamples > 0 || trackingSamples > 0 || bytes != 0;
		}
	}

	// ---------------------------------------------------------------- configuration

	void StreamRecorderAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);

		// The mutex is not recursive, so a unique_lock is used that can be released around calls
		// which take the mutex themselves.
		std::unique_lock<std::mutex> lock(m_settingsMutex);
		p->param("useDeviceTracking", m_useDeviceTimestampsTracking);
		p->param("useDeviceImages", m_useDeviceTimestampsImages);
		std::string path;
		const bool hasPath = p->param("savePath", path);
		p->param("saveToFile", m_saveToFile);
		p->param("saveAsDicom", m_saveAsDicom);
		lock.unlock();
		// setSavePath() locks m_settingsMutex itself, so calling it before the unlock would
		// deadlock. Going through it also gives the warning for an empty path.
		if (hasPath)
			setSavePath(path);

		// The probe only tells whether the key is there; its value is not used. With the key
		// present, m_dataToKeep is left alone here. Without it, numberOfDataToKeep is tried first,
		// then nSweepsData, and with none of the three the count becomes 1.
		int probe = 0;
		if (!p->param("numberOfDataToKeepLimit", probe))
		{
			int v = 1;
			if (!p->param("numberOfDataToKeep", v))
				p->param("nSweepsData", v);
			// Zero is stored as an empty optional, which the controller's passData() takes as no
			// limit; 3 is stored as 3.
			m_dataToKeep.setValue(v != 0 ? std::optional<int>(v) : std::nullopt);
		}

		lock.lock();
		p->param("compress", m_compress);
		// This is the same member that saveToFile was read into, so when the properties hold both
		// keys, this later read decides.
		p->param("autoSave", m_saveToFile);
		// Works on a copy, so a negative number never reaches the member, and a missing key leaves
		// the member as it was. The auto& parameter lets it serve the double and the int limits
		// alike: a timeLimit of -5.0 ends as 0.0 after a warning.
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
			// The cast would accept other integers too, so the range is tested first; a 2 is only
			// logged and the earlier mode remains.
			if (captureMode == 0 || captureMode == 1)
				m_captureMode = static_cast<StreamRecorder::CaptureMode>(captureMode);
			else
				QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, "Unknown capture mode " + std::to_string(captureMode) + "; the capture mode stays unchanged");
		}
		p->param("patientName", m_patientName);
		p->param("saveRecordingsAsync", m_saveRecordingsAsync);
		p->param("liveStreamRecording", m_liveStreamRecording);
		p->param("limitRestartRecording", m_restartOnLimit);
		// The second key is a fallback, read only when the first is missing. configuration()
		// writes the second one.
		if (!p->param("restartRecordingOnImageDescriptorsChanged", m_restartOnImageSizeChanged))
			p->param("restartRecordingOnImageSizeChanged", m_restartOnImageSizeChanged);
		p->param("keepMinimalFramesOnStreamRecording", m_framesKeptInMemory);

		// Both rules run after the last key has been read, so they judge the final values. A frame
		// count of 0 already means that not all frames stay in memory; only a negative count
		// passes this rule. The frame rule goes first, so at most one of the two warnings is
		// logged.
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
		// A single recorder has nothing to combine, so its default is Individual; with several,
		// and also with none, it is AllTrackings. The count is fetched before the settings mutex
		// is taken.
		const int combinationDefault = numRecorders() == 1 ? Individual : AllTrackings;
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		p->setParam("useDeviceTracking", m_useDeviceTimestampsTracking, false);
		p->setParam("useDeviceImages", m_useDeviceTimestampsImages, false);
		p->setParam("savePath", m_savePath, std::string("/var/tmp/QuellmarRecordings"));
		p->setParam("saveToFile", m_saveToFile, true);
		p->setParam("saveAsDicom", m_saveAsDicom, false);
		p->setParam("compress", m_compress, false);
		// Written from the same member as saveToFile, so the two keys agree and configure() gets
		// the same result from either.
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
		// Written as a number because configure() reads an int and checks its range before casting
		// it back.
		p->setParam("captureMode", static_cast<int>(m_captureMode), 0);
		p->setParam("patientName", m_patientName, std::string("Patient-01"));
		p->setParam("patientNameSuffix", m_patientNameSuffix, std::string());
		p->setParam("saveRecordingsAsync", m_saveRecordingsAsync, true);
		p->setParam("liveStreamRecording", m_liveStreamRecording, false);
		p->setParam("keepMinimalFramesOnStreamRecording", m_framesKeptInMemory, -1);
		p->setParam("limitRestartRecording", m_restartOnLimit, false);
		p->setParam("restartRecordingOnImageSizeChanged", m_restartOnImageSizeChanged, false);
	}

	// ---------------------------------------------------------------- settings

#define QLM_RECORDER_SETTING(Type, getter, member)        \
	Type StreamRecorderAlgorithm::getter() const           \
	{                                                      \
		std::lock_guard<std::mutex> lock(m_settingsMutex); \
		return member;                                     \
	}

	// Each getter returns a copy made under the lock, so a returned string stays valid when
	// another thread sets a new one. Each call locks on its own: two getters in a row may see
	// values from before and after a setter.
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
		// The member is an int so that configure() can read the property straight into it; the
		// cast back happens here.
		return static_cast<DataCombinationMode>(m_dataCombinationMode);
	}

// The argument is taken by value and moved in, which spares the strings a second copy; for bool,
// double and enum settings the move is a plain copy.
#define QLM_RECORDER_SETTER(setter, Type, member)          \
	void StreamRecorderAlgorithm::setter(Type value)       \
	{                                                      \
		std::lock_guard<std::mutex> lock(m_settingsMutex); \
		member = std::move(value);                         \
	}

	// These setters store what they get without applying the compression rules.
	// setCompressSave(true) therefore has to come before setLimits() and
	// setSaveStreamingFramesKeptInMemory(), which switch compression off again where their rule
	// demands it.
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
		// One lock covers both flags, so another writer cannot slip in between them.
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_useDeviceTimestampsImages = images;
		m_useDeviceTimestampsTracking = tracking;
	}

	void StreamRecorderAlgorithm::setSavePath(std::string path)
	{
		// An empty path is only warned about; it is stored all the same.
		if (path.empty())
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, "The saving path is empty. This could lead to the inability to save the recorded stream.");
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_savePath = std::move(path);
	}

	void StreamRecorderAlgorithm::setLimits(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes)
	{
		// The five limits change under one lock, so the rule judges the complete new set. It only
		// turns compression off: a later call with all zeros does not bring it back. Negative
		// numbers are stored unclamped, unlike in configure(), but limitsActive() counts them as
		// off.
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
		// A count of -1 leaves compression alone, while 0 or 50 switches it off. The count itself
		// is stored in either case.
		if (frames >= 0 && m_compress)
		{
			QLM_LOG_WARN(kStreamRecorderAlgorithmCategory, kRuleA);
			m_compress = false;
		}
		m_framesKeptInMemory = frames;
	}

	void StreamRecorderAlgorithm::setNumberOfDataToKeep(int n)
	{
		// 0 becomes the empty optional, as in configure(). The controller writes the parameter
		// directly instead and uses -1 of its spin box for the same state.
		m_dataToKeep.setValue(n != 0 ? std::optional<int>(n) : std::nullopt);
	}

	void StreamRecorderAlgorithm::setCaptureNextSample()
	{
		// Held for the whole loop so that the recorder list stays stable against others who take
		// this mutex. It is separate from the settings mutex, which is not needed here.
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		for (auto& recorder : m_recorders)
			recorder->setCaptureNextSample();
	}
}
