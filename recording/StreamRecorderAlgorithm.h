#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/OwningDataList.h"
#include "host/core/Parameter.h"
#include "host/core/SignalReceiver.h"
#include "recording/StreamRecorder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quellmar
{
	class BackgroundExporter;
	class DataList;
	class ImageStream;
	class ImageStreamRecorder;
	class Stream;
	class TrackedSharedImageSet;
	struct TrackingInstrument;
	class TrackingStream;
	class TrackingStreamRecorder;

	/// Records several live streams at once ("Record Stream").
	///
	/// One recorder per image or tracking stream; `start` and `stop` act on all of them together.
	/// Every stop takes the recorders' data out, combines image sets and tracking sequences into
	/// tracked image sets (the data combination mode), keeps the result as a pending output and,
	/// when saving is on, saves it through the exporter (in the background or blocking).
	/// `takeOutput` hands every pending output over as one list, the newest first.
	///
	/// The recorders report on the streams' producing threads: a limit reached, the recorded
	/// bytes, a change of the image structure or of the instrument list. The listeners stop or
	/// restart all recorders from there and emit `signalOutputChanged` (after each stop they
	/// make) and `signalParametersChanged` (after each recorded sample) on that thread.
	///
	/// Locks: the stop mutex (`start`, `stop`, `restart` and the listeners) is always taken
	/// before the recorders mutex (recorders, pending outputs), and the recorders mutex before a
	/// recorder's own. A listener that reports after the caller's `stop` changes nothing.
	/// Connect to the two notifications before `start` and disconnect after `stop`.
	class StreamRecorderAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		enum DataCombinationMode
		{
			Individual = 0,      ///< every recorder's output unchanged
			AllTrackings = 1,    ///< every image set carries all tracking sequences
			FirstTracking = 2,   ///< every image set carries the first sequence; the others stand alone
			OneOnOne = 3         ///< image set i carries sequence i; the rest stand alone
		};

		/// Outcome of the save of one recording.
		struct SaveResult
		{
			enum State
			{
				NotSaved = 0,   ///< saving was off, or there were no file names
				Pending = 1,    ///< handed to the exporter, not finished
				Saved = 2,
				Failed = 3
			};
			std::atomic<int> state{NotSaved};
		};

		/// A recording waiting to be taken, with the completion of its save.
		struct OwningDataListAsync
		{
			OwningDataList data;
			/// Ready when the save has finished (or at once when nothing was saved).
			std::future<void> completion;
			/// The saves this record stands for (one per recording merged into it).
			std::vector<std::shared_ptr<SaveResult>> saves;

			OwningDataListAsync();
			OwningDataListAsync(OwningDataList list, std::future<void> done);
			OwningDataListAsync(OwningDataListAsync&&) noexcept;
			OwningDataListAsync& operator=(OwningDataListAsync&&) noexcept;
			/// Waits for the completion, then destroys the data.
			~OwningDataListAsync();
		};

		explicit StreamRecorderAlgorithm(std::vector<Stream*> streams);
		/// Cuts the listeners, waits for the pending outputs' saves, then stops the exporter.
		/// The recording is not stopped here: the caller stops it first.
		~StreamRecorderAlgorithm() override;

		/// True (and the algorithm in `out`) when every item of a non-empty list is a stream.
		static bool createCompatible(const DataList& input, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override;
		OwningDataList takeOutput() override;

		virtual void start();
		virtual void stop();
		virtual std::uint64_t recordedBytes() const;
		/// Takes every recorder's output and combines it by the data combination mode.
		virtual OwningDataList outputInternal(std::function<std::unique_ptr<TrackedSharedImageSet>()> factory);
		/// Hands the save to the exporter's background thread; the future is ready once written.
		virtual std::future<void> saveRecordedDataAsync(const DataList& data, const std::vector<std::string>& fileNames);
		/// Saves on the calling thread.
		virtual void saveRecordedDataBlocking(const DataList& data, const std::vector<std::string>& fileNames);
		/// Appends the recorders' combined output as a new pending output.
		virtual void extractRecordedData();

		/// Stops, then starts again keeping the stopped part's output pending.
		void restart();
		/// Every pending output merged into one record, the newest first.
		OwningDataListAsync takeOutputAsync();
		/// Saves one recording (the newest pending output's list).
		void saveRecordedData(const OwningDataList& data);

		// Queries.
		int numRecorders() const;
		StreamRecorder* recorder(int i) const;
		ImageStreamRecorder* imageRecorder(int i) const;
		TrackingStreamRecorder* trackingRecorder(int i) const;
		/// Throws std::out_of_range without such a recorder.
		ImageStream* imageStream(int i) const;
		TrackingStream* trackingStream(int i) const;
		std::vector<Stream*> recordedStreams() const;
		bool isRecording() const;
		bool limitReached() const;
		double passedTime() const;
		int recordedFrames() const;
		int recordedTrackingData() const;
		std::vector<TrackingInstrument> allTrackingInstruments() const;
		std::vector<TrackingInstrument> allTrackingDevices();
		bool isDataBeingSaved(const Data* data) const;
		bool isRestarting() const;
		/// 0 without a limit, -1 for a limit of 0 or less, else the limit.
		int numberOfDataToKeep() const;
		/// Whether every recording of the last `takeOutput` was saved completely (false when
		/// saving was off, a save failed or had no file name).
		bool lastOutputSavedInFull() const;

		// Settings.
		void setSaveToFile(bool save);
		bool saveToFile() const;
		void setSaveAsDicom(bool dicom);
		bool saveAsDicom() const;
		void setCompressSave(bool compress);
		void setCompression(bool compress) { setCompressSave(compress); }
		bool compressSave() const;
		void setTimestampSource(bool images, bool tracking);
		bool imageTimeUseDevice() const;
		bool trackingTimeUseDevice() const;
		void setRecordBothTimestamps(bool both);
		bool recordBothTimestamps() const;
		void setStopOnImageSizeChanged(bool stop);
		bool isStopOnImageSizeChanged() const;
		void setStopOnDeviceListChanged(bool stop);
		void setStopOnInstrumentsChanged(bool stop) { setStopOnDeviceListChanged(stop); }
		bool isStopOnDeviceListChanged() const;
		bool stopOnInsturmentsChanged() const { return isStopOnDeviceListChanged(); }
		void setAutomaticLimitRestart(bool restart);
		bool automaticLimitRestart() const;
		void setAutomaticImageChangeRestart(bool restart);
		bool automaticImageChangeRestart() const;
		void setDataCombinationMode(DataCombinationMode mode);
		void setDataCombinationMode(int mode) { setDataCombinationMode(static_cast<DataCombinationMode>(mode)); }
		DataCombinationMode dataCombinationMode() const;
		void setCaptureMode(StreamRecorder::CaptureMode mode);
		StreamRecorder::CaptureMode captureMode() const;
		void setTrackingQualityThreshold(double threshold);
		double trackingQualityThreshold() const;
		void setSaveRecordingsAsync(bool async);
		bool saveRecordingsAsync() const;
		void setLiveStreamRecording(bool live);
		bool liveStreamRecording() const;
		void setPatientName(std::string name);
		std::string patientName() const;
		void setPatientNameSuffix(std::string suffix);
		std::string patientNameSuffix() const;
		void setSavePath(std::string path);
		std::string savePath() const;
		void setLimits(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes);
		double timeLimit() const;
		double systemMemLimit() const;
		int imageSamplesLimit() const;
		int trackingSamplesLimit() const;
		std::uint64_t recordedBytesLimit() const;
		void setSaveStreamingFramesKeptInMemory(int frames);
		int saveStreamingFramesKeptInMemory() const;
		void setNumberOfDataToKeep(int n);
		void setCaptureNextSample();

		/// The data-to-keep limit (for the panel).
		Parameter<std::optional<int>>& dataToKeepParameter() { return m_dataToKeep; }

	protected:
		std::unique_ptr<StreamRecorder> createRecorderForStream(Stream* stream);
		void addEventListenersToRecorder(StreamRecorder* recorder);

	private:
		/// Keeps which saved set a trim command may still reach.
		struct TrimTarget;

		/// `start`, `stop` and `restart` without the stop mutex (the caller holds it).
		void startRecorders();
		void stopRecorders();
		void restartRecorders();
		/// Whether a recorder's report (null: a report of all recorders) came too late to act on.
		/// Needs the stop mutex.
		bool isStaleReport(const StreamRecorder* reporter) const;
		/// A listener's restart: none for a stale report.
		void restartFromListener(const StreamRecorder* reporter);
		void onLimitReached(StreamRecorder* recorder);
		void onRecordedBytesChanged();
		void onImageDescriptorsChanged();
		void onInstrumentListChanged();
		/// Restart or stop after a limit, as the listeners do (the stop mutex not held).
		void stopOrRestartAtLimit(bool memoryLimit, const StreamRecorder* reporter);
		/// Stops under the stop mutex and announces the new output (none for a stale report).
		void stopAndNotify(const char* reason, const StreamRecorder* reporter = nullptr);
		/// The live-recording set-up of one `start` (file names and the recorders' options).
		void setUpLiveRecording();
		/// Watches the first image set of a list being saved, for the trim after the save.
		std::shared_ptr<TrimTarget> watchForTrim(const DataList& data);
		/// Rule B of the compression rules for these limits.
		void applyLimitsCompressionRule(double time, double memory, int imageSamples, int trackingSamples, std::uint64_t bytes);
		/// Waits for a completion, logs a failed save and records the saves' outcomes; true when
		/// every one of `saves` (at least one) was saved.
		static bool settle(std::future<void>& completion, const std::vector<std::shared_ptr<SaveResult>>& saves);

		Parameter<std::optional<int>> m_dataToKeep{"numberOfDataToKeepLimit", std::optional<int>(1), this};
		std::vector<Stream*> m_recordedStreams;
		std::vector<std::unique_ptr<StreamRecorder>> m_recorders;
		mutable std::recursive_mutex m_recordersMutex;
		std::mutex m_stopMutex;
		/// Settings: written by the GUI thread, read by the listeners on producing threads.
		mutable std::mutex m_settingsMutex;
		int m_dataCombinationMode = AllTrackings;
		std::string m_savePath = "/var/tmp/QuellmarRecordings";
		std::string m_patientName = "Patient-01";
		std::string m_patientNameSuffix;
		bool m_saveToFile = true;
		bool m_saveAsDicom = false;
		bool m_compress = false;
		bool m_useDeviceTimestampsTracking = false;
		bool m_useDeviceTimestampsImages = false;
		double m_timeLimit = 0.0;
		double m_systemMemLimit = 0.0;
		int m_imageSamplesLimit = 0;
		int m_trackingSamplesLimit = 0;
		std::uint64_t m_recordedBytesLimit = 0;
		double m_trackingQualityThreshold = 0.2;
		bool m_stopOnImageSizeChanged = true;
		bool m_restartOnImageSizeChanged = false;
		bool m_stopOnDeviceListChanged = true;
		bool m_restartOnLimit = false;
		bool m_recordBothTimestamps = false;
		StreamRecorder::CaptureMode m_captureMode = StreamRecorder::CaptureMode::All;
		bool m_saveRecordingsAsync = true;
		bool m_liveStreamRecording = false;
		int m_framesKeptInMemory = -1;
		std::unique_ptr<BackgroundExporter> m_exporter;
		/// Names of the live set-up of the recording in progress; empty when it has none.
		std::vector<std::string> m_fileNames;
		std::vector<OwningDataListAsync> m_pendingOutputs;
		/// The outcome of the save `saveRecordedData` is making (under the recorders mutex).
		std::shared_ptr<SaveResult> m_currentSave;
		std::atomic<bool> m_restarting{false};
		/// The caller's `stop` ended the recording (guarded by the stop mutex).
		bool m_stoppedByCaller = true;
		std::atomic<bool> m_lastOutputSavedInFull{false};
	};
}
