#include "host/core/StoppableThread.h"

#include "host/core/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <vector>

namespace Quellmar::Threading
{
	namespace
	{
		const char* const kStoppableThreadCategory = "Core.Threading.StoppableThread";
		thread_local std::atomic<bool>* t_stopFlag = nullptr;
	}

	/// The threads asked to stop that have not finished, and the finished or ending ones whose
	/// object was destroyed on them, not joined yet. Never destroyed: the exit handler may run after
	/// every other static object. A forked child starts with a list of its own, empty: the parent's
	/// threads are not in it, and the parent's list may have been locked by one of them.
	struct StoppableThread::EndingThreads
	{
		std::mutex mutex;
		std::condition_variable finished;
		std::vector<std::shared_ptr<State>> ending;
		std::vector<std::pair<std::thread, std::shared_ptr<State>>> adopted;
		/// In a forked child: the parent's list, kept as it was.
		const EndingThreads* const parent = nullptr;

		EndingThreads() = default;
		explicit EndingThreads(const EndingThreads* inherited)
			: parent(inherited)
		{
		}

		static std::atomic<EndingThreads*>& current()
		{
			static std::atomic<EndingThreads*> threads{nullptr};
			return threads;
		}
		static EndingThreads& instance()
		{
			static const bool once = [] {
				current().store(new EndingThreads);
				// In the child, the parent's list (and the threads it names) is left as it was.
				pthread_atfork(nullptr, nullptr, [] { current().store(new EndingThreads(current().load())); });
				return true;
			}();
			(void)once;
			return *current().load();
		}

		/// Under `mutex`: the adopted threads that have finished, taken out to be joined.
		std::vector<std::thread> takeFinishedAdopted()
		{
			std::vector<std::thread> done;
			for (auto it = adopted.begin(); it != adopted.end();)
			{
				if (it->second->finishedFlag.load() && it->first.get_id() != std::this_thread::get_id())
				{
					done.push_back(std::move(it->first));
					it = adopted.erase(it);
				}
				else
					++it;
			}
			return done;
		}
	};

	namespace
	{
		/// The wait at the exit that the host asked for (`awaitEndingThreadsAtExit`); its limit.
		std::atomic<long long> g_atExitLimitMs{0};
		std::once_flag g_atExitRegistered;

		void waitAtExit() { (void)StoppableThread::awaitEndingThreads(std::chrono::milliseconds(g_atExitLimitMs.load())); }
	}

	void StoppableThread::awaitEndingThreadsAtExit(std::chrono::milliseconds limit)
	{
		g_atExitLimitMs.store(std::max<long long>(0, limit.count()));
		// Registered once: a second call changes the limit, it adds no second wait.
		std::call_once(g_atExitRegistered, [] { std::atexit(&waitAtExit); });
	}

	void StoppableThread::noteEnding(const std::shared_ptr<State>& state, bool stop)
	{
		auto& threads = EndingThreads::instance();
		std::lock_guard<std::mutex> lock(threads.mutex);
		if (stop == state->listedAsEnding || state->finishedFlag.load())
			return;
		state->listedAsEnding = stop;
		if (stop)
			threads.ending.push_back(state);
		else if (auto listed = std::find(threads.ending.begin(), threads.ending.end(), state); listed != threads.ending.end())
			threads.ending.erase(listed);   // (in a forked child, a thread of its parent is not listed)
	}

	void StoppableThread::finished(State& state)
	{
		auto& threads = EndingThreads::instance();
		std::lock_guard<std::mutex> lock(threads.mutex);
		state.finishedFlag.store(true);
		if (state.listedAsEnding)
		{
			state.listedAsEnding = false;
			auto& ending = threads.ending;
			auto listed = std::find_if(ending.begin(), ending.end(), [&state](const std::shared_ptr<State>& s) { return s.get() == &state; });
			if (listed != ending.end())
				ending.erase(listed);
		}
		threads.finished.notify_all();
	}

	void StoppableThread::adoptEndingThread(std::thread thread, std::shared_ptr<State> state)
	{
		auto& threads = EndingThreads::instance();
		std::vector<std::thread> done;
		{
			std::lock_guard<std::mutex> lock(threads.mutex);
			// The ones finished meanwhile are joined here (after the lock: they only end), so that
			// the list stays as short as the threads still ending.
			done = threads.takeFinishedAdopted();
			threads.adopted.emplace_back(std::move(thread), std::move(state));
		}
		for (std::thread& t : done)
			t.join();
	}

	bool StoppableThread::awaitEndingThreads(std::chrono::milliseconds limit)
	{
		auto& threads = EndingThreads::instance();
		std::vector<std::thread> done;
		bool allFinished = false;
		{
			std::unique_lock<std::mutex> lock(threads.mutex);
			// An adopted thread is among the ending ones until it has finished: its destruction asked
			// for its stop.
			allFinished = threads.finished.wait_for(lock, limit, [&threads] { return threads.ending.empty(); });
			done = threads.takeFinishedAdopted();
		}
		for (std::thread& t : done)
			t.join();
		return allFinished;
	}

	void StoppableThread::threadBody(State& state, const std::function<void()>& body)
	{
		setSignalRef(state.stopRequestedFlag);
		state.runningFlag.exchange(true);
		try
		{
			body();
		}
		catch (const StopException&)
		{
			if (Log::isAccepted(Log::Debug, kStoppableThreadCategory))
				Log::log(Log::Debug, kStoppableThreadCategory, "Thread interrupted.", "", -1);
		}
		catch (const std::exception& e)
		{
			if (Log::isAccepted(Log::Error, kStoppableThreadCategory))
				Log::log(Log::Error, kStoppableThreadCategory, std::string("Caught unhandled exception in thread: ") + e.what(), "", -1);
		}
		catch (...)
		{
			if (Log::isAccepted(Log::Error, kStoppableThreadCategory))
				Log::log(Log::Error, kStoppableThreadCategory, "Caught unhandled exception in thread.", "", -1);
		}
		state.runningFlag.exchange(false);
		t_stopFlag = nullptr;
	}

	StoppableThread::~StoppableThread()
	{
		requestStop(true);
		if (!m_thread.joinable())
			return;
		if (m_thread.get_id() == std::this_thread::get_id())
		{
			// Destroyed by its own thread: it cannot wait for itself. The thread keeps the shared
			// state and ends on its own once the body returns; the process joins it then.
			if (Log::isAccepted(Log::Debug, kStoppableThreadCategory))
				Log::log(Log::Debug, kStoppableThreadCategory, "Thread object destroyed from its own thread; it is joined once it has finished.", "", -1);
			adoptEndingThread(std::move(m_thread), m_state);
			return;
		}
		m_thread.join();
	}

	void StoppableThread::requestStop(bool stop)
	{
		m_state->stopRequestedFlag.store(stop);
		noteEnding(m_state, stop);
	}

	bool StoppableThread::stopRequested() const { return m_state->stopRequestedFlag.load(); }

	bool StoppableThread::isRunning() const { return m_state->runningFlag.load(); }

	void StoppableThread::join()
	{
		if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
			m_thread.join();
	}

	bool StoppableThread::joinable() const { return m_thread.joinable(); }

	std::thread::id StoppableThread::id() const { return m_thread.get_id(); }

	void StoppableThread::setSignalRef(std::atomic<bool>& flag) { t_stopFlag = &flag; }

	bool StoppableThread::isStopRequested() { return t_stopFlag && t_stopFlag->load(); }

	const std::atomic<bool>* StoppableThread::currentStopFlag() { return t_stopFlag; }

	void StoppableThread::interruptionPoint()
	{
		if (isStopRequested())
			throw StopException();
	}

	void StoppableThread::sleepFor(std::chrono::nanoseconds duration)
	{
		const auto deadline = std::chrono::steady_clock::now() + duration;
		while (true)
		{
			interruptionPoint();
			const auto now = std::chrono::steady_clock::now();
			if (now >= deadline)
				return;
			std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5)));
		}
	}
}
