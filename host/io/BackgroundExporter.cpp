/*
 * Saves data lists to files on one worker thread, with a blocking variant on the calling thread
 * and a helper that reserves unused file names. saveAsync() marks the objects as being saved and
 * queues a job; workerLoop() takes jobs in order, and runJob() writes, runs the completion,
 * removes the marks and then settles the future. m_mutex guards the queue, the marks and the
 * settings, and is free during writing and completions. Destruction first runs the waiting jobs,
 * and a completion may itself destroy the exporter.
 */
#include "host/io/BackgroundExporter.h"

#include "host/core/DateTime.h"
#include "host/core/Log.h"
#include "host/core/ThreadName.h"
#include "host/io/QuellmarFile.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Quellmar
{
	namespace
	{
		const char* const kBackgroundExporterCategory = "BackgroundExporter";

		/// A name part that stays one plain file name part.
		std::string safeNamePart(const std::string& text)
		{
			std::string out;
			for (std::size_t i = 0; i < text.size(); ++i)
			{
				// As a signed char, the bytes of non-ASCII UTF-8 text would be negative and be
				// replaced by the < 0x20 test below.
				const unsigned char c = static_cast<unsigned char>(text[i]);
				// A pair of dots turns into one underscore while a single dot stays: "a/b..c"
				// becomes "a_b_c".
				if (c == '.' && i + 1 < text.size() && text[i + 1] == '.')
				{
					out += '_';
					++i;
				}
				else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
					out += '_';
				else
					out += static_cast<char>(c);
			}
			return out;
		}

		/// Stems handed out by any exporter of the process.
		std::mutex g_stemMutex;
		// Entries are full paths, so the same stem in two folders does not clash, and they stay
		// for the life of the process. Callers hold g_stemMutex.
		std::set<std::string>& handedOutStems()
		{
			static std::set<std::string> stems;
			return stems;
		}

		// A folder that cannot be read counts as having no match. The test is by prefix, so an
		// existing X_20.bin also rules out the stem X_2.
		bool folderHasFileStartingWith(const std::filesystem::path& folder, const std::string& stem)
		{
			std::error_code error;
			for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
				if (it->path().filename().string().compare(0, stem.size(), stem) == 0)
					return true;
			return false;
		}
	}

	BackgroundExporter::BackgroundExporter() { m_gate.startThread([this] { workerLoop(); }); }

	BackgroundExporter::~BackgroundExporter()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Set under the mutex so that the worker cannot miss it between testing its wait
			// condition and going to sleep.
			m_stop = true;
		}
		m_cv.notify_all();
		if (!m_gate.isOwnThread())
		{
			// The worker runs the jobs still waiting (their completions included), then leaves;
			// only then is it ended and joined.
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_cv.wait(lock, [this] { return m_workerDone; });
			}
			m_gate.endThreads();
			m_gate.joinEndedForDestruction();
			return;
		}
		// Destroyed by a completion function, on the worker: it cannot wait for itself. The jobs
		// still waiting run here; the gate leaves the worker to end by itself once the completion
		// returns.
		for (;;)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			if (m_jobs.empty())
				break;
			Job job = std::move(m_jobs.front());
			m_jobs.pop_front();
			lock.unlock();
			runJob(job);
		}
	}

	void BackgroundExporter::setFileType(ExportFileType type)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_fileType = type;
	}

	BackgroundExporter::ExportFileType BackgroundExporter::fileType() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_fileType;
	}

	void BackgroundExporter::setCompression(bool compress)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_compress = compress;
	}

	bool BackgroundExporter::compression() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_compress;
	}

	std::vector<std::string> BackgroundExporter::preparePatientFilenames(std::string savePath, const std::string& patientName,
		const std::string& suffix, bool live)
	{
		if (savePath.empty())
		{
			QLM_LOG_ERROR(kBackgroundExporterCategory, "No folder given to save the recording of " + patientName + " in");
			return {};
		}
		const std::filesystem::path folder(savePath);
		std::error_code error;
		std::filesystem::create_directories(folder, error);
		if (error || !std::filesystem::is_directory(folder))
		{
			QLM_LOG_ERROR(kBackgroundExporterCategory, "Cannot create the folder " + savePath + ": " +
				(error ? error.message() : std::string("it is not a folder")));
			return {};
		}

		const std::string base = safeNamePart(patientName) + safeNamePart(suffix) + "_" + DateTime::TimePoint().formatFileStamp();
		// Held from the search to the insert, so two exporters cannot pick the same stem; the
		// insert is needed because no file exists yet. With base and base_2 taken, the result is
		// base_3.
		std::lock_guard<std::mutex> lock(g_stemMutex);
		std::string stem = base;
		for (int n = 2; handedOutStems().count((folder / stem).string()) > 0 || folderHasFileStartingWith(folder, stem); ++n)
			stem = base + "_" + std::to_string(n);
		handedOutStems().insert((folder / stem).string());

		std::vector<std::string> names{(folder / (stem + "." + QuellmarFile::kExtension)).string()};
		if (live)
			names.push_back((folder / (stem + ".bin")).string());
		return names;
	}

	std::future<void> BackgroundExporter::saveAsync(DataList data, const std::string& fileName,
		const std::function<void(const DataList&)>& completion)
	{
		Job job{std::move(data), fileName, completion, std::promise<void>()};
		// Fetched now because the promise moves away with the job. Dropping this future does not
		// wait for the save, unlike one from std::async.
		std::future<void> future = job.done.get_future();
		if (fileType() == Dicom)
		{
			// refused at once: nothing is queued, no file is touched
			job.done.set_exception(std::make_exception_ptr(std::runtime_error(write(job.data, fileName))));
			return future;
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_jobs.size() < static_cast<std::size_t>(kMaxWaitingJobs))
			{
				// Marked under the same lock as the queueing, so the worker cannot unmark first. A
				// job already running has left the queue and does not count towards the limit.
				markSaving(job.data);
				m_jobs.push_back(std::move(job));
				m_cv.notify_all();
				return future;
			}
		}
		const std::string message = "Too many saves are waiting; " + fileName + " was not saved";
		QLM_LOG_ERROR(kBackgroundExporterCategory, message);
		job.done.set_exception(std::make_exception_ptr(std::runtime_error(message)));
		return future;
	}

	bool BackgroundExporter::saveBlocking(DataList data, const std::string& fileName, std::string* error)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			markSaving(data);
		}
		// Runs outside the lock because write() calls fileType(), which locks m_mutex.
		const std::string failure = write(data, fileName);
		std::lock_guard<std::mutex> lock(m_mutex);
		unmarkSaving(data);
		if (error)
			*error = failure;
		return failure.empty();
	}

	bool BackgroundExporter::isBeingSaved(const Data* data) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return data && m_saving.count(data) > 0;
	}

	std::string BackgroundExporter::write(const DataList& data, const std::string& fileName)
	{
		if (fileType() == Dicom)
		{
			const std::string message = "Saving as DICOM is not available in this host";
			QLM_LOG_ERROR(kBackgroundExporterCategory, message);
			return message;
		}
		if (fileName.empty())
		{
			const std::string message = "No file name given; nothing saved";
			QLM_LOG_ERROR(kBackgroundExporterCategory, message);
			return message;
		}
		std::string error;
		// Callers read an empty string as success, so a failure that comes without a message is
		// given one.
		if (!QuellmarFile::writeFile(data, fileName, &error))
			return error.empty() ? std::string("Cannot write '" + fileName + "'") : error;
		return {};
	}

	void BackgroundExporter::workerLoop()
	{
		Threading::setCurrentThreadName("BackgroundExport");
		std::unique_lock<std::mutex> lock(m_mutex);
		for (;;)
		{
			m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
			// Emptiness decides here, not m_stop, so jobs waiting at shutdown still run before the
			// worker reports itself done.
			if (m_jobs.empty())
			{
				m_workerDone = true;
				m_cv.notify_all();
				break;
			}
			Job job = std::move(m_jobs.front());
			m_jobs.pop_front();
			lock.unlock();
			// False means the completion destroyed the exporter: leave without touching a member.
			// `lock` is not held at this point, so its destructor does not touch the mutex either.
			if (!runJob(job))
				return;
			lock.lock();
		}
	}

	bool BackgroundExporter::runJob(Job& job)
	{
		const auto failure = [&job](const char* what) {
			const std::string error = std::string("Saving ") + job.fileName + " failed" + what;
			QLM_LOG_ERROR(kBackgroundExporterCategory, error);
			return error;
		};
		std::string error;
		try
		{
			error = write(job.data, job.fileName);
		}
		catch (const std::exception& e)
		{
			error = failure((std::string(": ") + e.what()).c_str());
		}
		catch (...)
		{
			error = failure("");
		}
		bool alive = true;
		// Runs only after a successful write. A completion that throws makes the future fail
		// although the file has been written.
		if (error.empty() && job.completion)
		{
			// The completion may destroy the exporter, also when it throws afterwards.
			Threading::CallbackGate::Pass pass(m_gate);
			try
			{
				if (pass)
					job.completion(job.data);
			}
			catch (const std::exception& e)
			{
				error = failure((std::string(": ") + e.what()).c_str());
			}
			catch (...)
			{
				error = failure("");
			}
			// Without a pass the completion was skipped and the exporter counts as alive; with
			// one, it counts as gone once the pass is no longer open.
			alive = !pass || pass.open();
		}
		if (alive)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			unmarkSaving(job.data);
		}
		// Settled last, so whoever waits on the future no longer meets this job's marks. The job
		// is a local of runJob()'s caller, so this also works once the exporter is gone.
		if (error.empty())
			job.done.set_value();
		else
			job.done.set_exception(std::make_exception_ptr(std::runtime_error(error)));
		return alive;
	}

	void BackgroundExporter::markSaving(const DataList& data)
	{
		for (const Data* item : data)
			if (item)
				m_saving.insert(item);
	}

	void BackgroundExporter::unmarkSaving(const DataList& data)
	{
		for (const Data* item : data)
		{
			const auto it = item ? m_saving.find(item) : m_saving.end();
			// Erasing by iterator takes out one entry; erasing by key would take out every equal
			// one.
			if (it != m_saving.end())
				m_saving.erase(it);
		}
	}
}
