#pragma once

#include "host/core/CallbackGate.h"
#include "host/core/DataList.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	/// Saves data lists to files on a background thread of its own (recordings, exports).
	///
	/// Files are written in the native data file format (`QuellmarFile`, ".qlm"): first under a
	/// temporary name beside the target, renamed to the target once complete, so an interrupted
	/// or failed save leaves no partial file and an existing file as it was. Image sets whose
	/// pixels live in a frame file (property "liveRecordingPath") refer to that file; see
	/// docs/native-file-format.md.
	///
	/// Jobs of `saveAsync` run one after the other in the order they were given, on one worker
	/// thread; at most 64 wait at a time. A job's completion function runs on the worker thread
	/// after the file was written and before the job's future becomes ready; a failed job calls
	/// no completion and readies its future with the error (`get()` throws it, `wait()` never
	/// throws). The data of a job must stay alive and unchanged until its future is ready.
	///
	/// Completion functions run through the exporter's callback gate (docs/architecture.md,
	/// "Ending an owner from its own callback"). A completion may destroy the exporter: the jobs
	/// still waiting then run right there (on the worker, as always), and the worker ends by
	/// itself once the completion returns, touching nothing of the exporter.
	class BackgroundExporter
	{
	public:
		enum ExportFileType
		{
			NativeFile = 0,   ///< the native data file (".qlm")
			Dicom = 1         ///< DICOM, which this host cannot write: saves fail at once
		};

		static constexpr int kMaxWaitingJobs = 64;

		BackgroundExporter();
		/// Runs every job still waiting, then stops the worker.
		~BackgroundExporter();
		BackgroundExporter(const BackgroundExporter&) = delete;
		BackgroundExporter& operator=(const BackgroundExporter&) = delete;

		void setFileType(ExportFileType type);
		ExportFileType fileType() const;
		/// Kept for the caller's frame files; the native data file itself is not compressed.
		void setCompression(bool compress);
		bool compression() const;

		/// File names for a new recording of a patient, in `savePath` (created when missing):
		/// "<savePath>/<patient><suffix>_yyyyMMdd_HHmmss.qlm" and, with `live`, the same stem with
		/// ".bin" for its frame file. The stem never collides: when a file in the folder starts
		/// with it, or it was handed out before, "_2", "_3", ... is appended. "/", "\\", ".." and
		/// control characters in the patient name and suffix become "_". An empty path or a
		/// folder that cannot be created gives an empty list and a logged error.
		std::vector<std::string> preparePatientFilenames(std::string savePath, const std::string& patientName,
			const std::string& suffix, bool live);

		/// Queues the save of `data` to `fileName`; see the class text.
		std::future<void> saveAsync(DataList data, const std::string& fileName,
			const std::function<void(const DataList&)>& completion = {});
		/// Saves on the calling thread; false (logged, and the reason in `error` when given) on
		/// failure.
		bool saveBlocking(DataList data, const std::string& fileName, std::string* error = nullptr);
		/// True while a queued or running save holds `data`.
		bool isBeingSaved(const Data* data) const;

	private:
		struct Job
		{
			DataList data;
			std::string fileName;
			std::function<void(const DataList&)> completion;
			std::promise<void> done;
		};

		/// Writes the file; empty on success, else the error message (logged).
		std::string write(const DataList& data, const std::string& fileName);
		void workerLoop();
		/// Writes a job's file, runs its completion (through the gate) and readies its future, on
		/// the worker. False when the completion destroyed the exporter: nothing of it was touched
		/// after.
		bool runJob(Job& job);
		void markSaving(const DataList& data);
		void unmarkSaving(const DataList& data);

		mutable std::mutex m_mutex;
		std::condition_variable m_cv;
		std::deque<Job> m_jobs;
		std::multiset<const Data*> m_saving;
		bool m_stop = false;
		/// Set by the worker as it leaves (no job waits and the exporter stops).
		bool m_workerDone = false;
		ExportFileType m_fileType = NativeFile;
		bool m_compress = false;
		/// The gate of the completions; owns the worker.
		Threading::CallbackGate m_gate{"Background exporter"};
	};
}
