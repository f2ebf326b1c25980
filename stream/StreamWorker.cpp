#include "stream/StreamEntries.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/ThreadName.h"
#include "host/gl/ContextManager.h"
#include "stream/StreamUtils.h"

#include <algorithm>
#include <exception>
#include <vector>

// The worker thread of a stream: its start, its loop of transitions and `doWork` calls, and its
// timed waits.
namespace Quellmar
{
	namespace
	{
		const char* const kStreamWorkerCategory = "Stream";

		/// The text of the exception being handled, or nothing when it is no standard exception.
		/// Only to be called inside a handler.
		std::optional<std::string> currentExceptionText()
		{
			try
			{
				throw;
			}
			catch (const std::exception& e)
			{
				return std::string(e.what());
			}
			catch (...)
			{
				return std::nullopt;
			}
		}

		/// Clock offsets beyond this are treated as this far away (keeps the arithmetic in range).
		constexpr std::chrono::hours maximumScheduleDelay{24 * 365};

		/// See `Stream::setWorkerPassHookForTesting`.
		std::atomic<void (*)(Stream&)> g_workerPassHookForTesting{nullptr};
	}

	void Stream::setWorkerPassHookForTesting(void (*hook)(Stream& stream))
	{
		g_workerPassHookForTesting.store(hook, std::memory_order_release);
	}

	void Stream::startThreadIfNeeded()
	{
		std::lock_guard<std::mutex> lock(m_threadMutex);
		if (m_workerStarted || m_workerEnded || threadingMode() != WorkerThread)
			return;
		m_workerStarted = true;
		m_workerAlive = std::make_shared<std::atomic<bool>>(true);
		// The name and the wish for OpenGL are taken here, by the requesting thread: the new
		// thread may begin only after the owner has started to destroy the stream, and must
		// then not ask the object anything.
		m_callbacks.startThread([this, alive = m_workerAlive, threadName = name(), withOpenGl = workerThreadRequiresOpenGl()] {
			struct Ended
			{
				std::atomic<bool>& alive;
				~Ended() { alive.store(false); }
			} ended{*alive};
			workerMain(threadName, withOpenGl);
		});
	}

	bool Stream::transitionsWaitForCallingThread() const
	{
		if (m_callbacks.isOwnThread())
			return true;
		// Along the chain of streams that pass their requests on (a processing stream over another).
		const Stream* passedOnTo = transitionsPassedOnTo();
		for (int depth = 0; passedOnTo && depth < 16; ++depth)
		{
			if (passedOnTo->m_callbacks.isOwnThread())
				return true;
			passedOnTo = passedOnTo->transitionsPassedOnTo();
		}
		return false;
	}

	void Stream::waitServingPassedOn(const std::shared_future<bool>& underWay, bool giveUpWhenDestroyed)
	{
		// The streams along the chain whose worker is this thread: their queued requests run here.
		const std::vector<Stream*> served = servedHere();
		if (served.empty() && !giveUpWhenDestroyed)
		{
			underWay.wait();
			return;
		}
		// A request that joined it stops waiting once the destruction has begun on another thread:
		// the destruction answers it, and may wait for this very thread.
		while (underWay.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
		{
			// The destroying thread is written before the mark is set.
			if (giveUpWhenDestroyed && m_entries->destroyingMark.load(std::memory_order_acquire) &&
				m_entries->destroyer != std::this_thread::get_id())
				return;
			for (Stream* stream : served)
				stream->runPendingTransitionHere();
		}
	}

	bool Stream::runPendingTransitionHere()
	{
		std::optional<std::function<void()>> task;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (!m_pendingTransition)
				return false;
			task = std::move(m_pendingTransition);
			m_pendingTransition.reset();
			publishWorkerViewLocked();
		}
		(*task)();
		return true;
	}

	bool Stream::hasRunningWorker() const
	{
		std::lock_guard<std::mutex> lock(m_threadMutex);
		return m_workerStarted && !m_workerEnded && m_workerAlive && m_workerAlive->load();
	}

	void Stream::workerMain(const std::string& threadName, bool withOpenGl)
	{
		Threading::setCurrentThreadName(threadName);
		// The thread's own: its timed waits keep the schedule of the records it produces.
		StreamUtils::useFineTimerSlack();
		if (withOpenGl)
		{
			// Current on this thread until it goes, also when the loop ends by an exception.
			auto context = GL::ContextManager::get().createContext();
			workThread();
		}
		else
			workThread();
	}

	bool Stream::workerShouldWake() const
	{
		return m_stopWorker || m_pendingTransition.has_value();
	}

	void Stream::publishWorkerViewLocked()
	{
		m_workerView.store(static_cast<int>(m_state) | (workerShouldWake() ? workerAttention : 0), std::memory_order_release);
	}

	void Stream::workerSleepUntil(std::chrono::steady_clock::time_point deadline, bool precise)
	{
		// A precise sleep waits up to the thread's spin margin before the deadline (how late
		// its waits have woken so far, at most 200 µs) and spins the rest.
		const auto wakeAt = precise ? deadline - StreamUtils::spinMargin() : deadline;
		bool interrupted;
		bool waited = false;
		{
			std::unique_lock<std::mutex> lock(m_stateMutex);
			if (std::chrono::steady_clock::now() < wakeAt)
			{
				m_workerWake.wait_until(lock, wakeAt, [this] { return workerShouldWake(); });
				waited = true;
			}
			interrupted = workerShouldWake();
		}
		if (precise && !interrupted)
		{
			// A wait that ran out its time tells the margin how late this thread wakes.
			if (waited)
				StreamUtils::noteWakeUp(wakeAt, std::chrono::steady_clock::now());
			StreamUtils::spinUntil(deadline);
		}
	}

	void Stream::workFailed()
	{
		if (Log::isAccepted(Log::Error, kStreamWorkerCategory))
		{
			const std::optional<std::string> what = currentExceptionText();
			Log::log(Log::Error, kStreamWorkerCategory,
					 "Stream '" + name() + "': doWork threw " +
						 (what ? "an exception; the stream is stopped: " + *what : std::string("an unknown exception; the stream is stopped.")),
					 "", -1);
		}
		m_workResult = WorkResult();
		m_nextCallSteady.reset();
	}

	void Stream::workThread()
	{
		bool stopAfterFailure = false;
		// The thread's own stop flag, looked up once (it lives as long as the thread's body).
		auto stopRequested = [flag = Threading::StoppableThread::currentStopFlag()] { return flag && flag->load(); };
		// The hook for tests, looked up once per worker: the loop reads no shared word for it.
		void (*const passHook)(Stream&) = g_workerPassHookForTesting.load(std::memory_order_acquire);
		while (true)
		{
			// The count of starts first, then the view, both acquired, so that the pass acts on one
			// consistent pair: a start counts after its transition has published a state other than
			// Running (Starting, or Opening and Open from Closed) and publishes Running only after
			// counting. A view of Running read after the count is therefore that start's run or a
			// later one, never the run before it (a later one moved the count, which the check after
			// doWork sees). Read the other way round, a stop and a start between the two reads (on
			// a processing stream's input's thread) would pair the new count with the old run's
			// Running: doWork would run in the middle of the start, its result kept as the new
			// run's schedule.
			const std::uint64_t starts = m_starts.load(std::memory_order_acquire);
			if (passHook)
				passHook(*this);
			// One load in the usual case; the lock only when a transition is queued or the
			// worker is to end.
			int view = m_workerView.load(std::memory_order_acquire);
			if ((view & workerAttention) || stopRequested())
			{
				std::optional<std::function<void()>> task;
				{
					std::lock_guard<std::mutex> lock(m_stateMutex);
					if (m_stopWorker || stopRequested())
					{
						QLM_LOG_DEBUG(kStreamWorkerCategory, "Stopping stream worker thread");
						return;
					}
					if (m_pendingTransition)
					{
						task = std::move(m_pendingTransition);
						m_pendingTransition.reset();
						publishWorkerViewLocked();
					}
					view = m_workerView.load(std::memory_order_relaxed);
				}
				if (task)
				{
					(*task)();
					// A slot of a state change may have destroyed the stream.
					if (Threading::CallbackGate::threadEnded())
						return;
					workerSleepUntil(std::chrono::steady_clock::now() + m_idleSleep, false);
					continue;
				}
			}

			// The subclass is asked only when it matters: a stream that is neither running nor
			// paused may be in the middle of its destruction.
			const State state = static_cast<State>(view & ~workerAttention);
			const bool producing = state == Running || (state == Paused && worksWhilePaused());

			if (stopAfterFailure)
			{
				// Wait until the stream leaves any transition in progress, then stop it.
				if (state == Running || state == Paused)
				{
					stopAfterFailure = false;
					stopAfterWorkFailure();
					continue;
				}
				if (!isTransitional(state))
					stopAfterFailure = false;
			}

			if (!producing)
			{
				workerSleepUntil(std::chrono::steady_clock::now() + m_idleSleep, false);
				continue;
			}
			// A start since the last pass: its schedule begins now (the start only counted).
			if (starts != m_startsSeen)
			{
				m_startsSeen = starts;
				m_workResult = WorkResult();
				m_workResult.keepWorking = true;
				m_nextCallSteady.reset();
			}
			if (!m_workResult.keepWorking)
			{
				workerSleepUntil(std::chrono::steady_clock::now() + m_idleSleep, false);
				continue;
			}
			if (m_nextCallSteady && std::chrono::steady_clock::now() < *m_nextCallSteady)
			{
				// Woken early (a transition was queued meanwhile): wait for the rest of the time.
				workerSleepUntil(*m_nextCallSteady, true);
				continue;
			}

			// The call is made here, not in a function of its own, so that the loop's usual
			// path is one virtual call (a member function of an exported class would be
			// called through the library's symbol table).
			WorkResult result;
			try
			{
				result = doWork();
			}
			catch (const Threading::StoppableThread::StopException&)
			{
				throw;
			}
			catch (...)
			{
				// A slot that threw may have destroyed the stream first.
				if (Threading::CallbackGate::threadEnded())
					return;
				workFailed();
				stopAfterFailure = true;
				continue;
			}
			// A slot of a record emitted by doWork may have destroyed the stream.
			if (Threading::CallbackGate::threadEnded())
				return;
			// A slot stopped and started the stream again (or restarted it), on this thread or on
			// the input's: the emission was refused, and the start's schedule holds, not the result
			// of the refusal (taken up at the next pass).
			if (m_starts.load(std::memory_order_acquire) != starts)
				continue;
			m_workResult = result;
			if (GL::ContextManager::hasCurrent())
				GL::flush();

			if (m_workResult.keepWorking && m_workResult.nextCall)
			{
				// The wanted time is on the system clock; the wait runs on the steady clock, so
				// that setting the system clock neither stalls nor bursts the schedule.
				auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*m_workResult.nextCall - std::chrono::system_clock::now());
				delay = std::clamp<std::chrono::steady_clock::duration>(delay, std::chrono::steady_clock::duration::zero(), maximumScheduleDelay);
				m_nextCallSteady = std::chrono::steady_clock::now() + delay;
				workerSleepUntil(*m_nextCallSteady, true);
			}
			else
				m_nextCallSteady.reset();
		}
	}
}
