#pragma once

#include "host/core/CallbackGate.h"
#include "host/gl/Context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// The record that travels through a `BackgroundThreadQueue`: a work item with the time
	/// stamps of the frame it came from. The payload is shared, never copied.
	template <typename T>
	struct TimestampedPayload
	{
		/// Device time stamp of the frame, milliseconds.
		std::uint64_t deviceTimestamp = 0;
		/// Arrival time stamp of the frame, milliseconds.
		std::uint64_t arrivalTimestamp = 0;
		/// The work item.
		std::shared_ptr<T> payload;
	};

	/// The object that does the work of a `BackgroundThreadQueue`.
	template <typename T>
	class BackgroundThreadConsumer
	{
	public:
		virtual ~BackgroundThreadConsumer() = default;
		/// Runs on the queue's processing thread, one task at a time, oldest first.
		virtual void process(TimestampedPayload<T> payload) = 0;
	};

	/// Non-template helpers of the queue, kept out of the header's instantiations.
	namespace BackgroundThreadQueueDetail
	{
		/// A new OpenGL context current on the calling thread; null without OpenGL (logged by the
		/// context manager).
		std::unique_ptr<GL::Context> createContext();
		/// Flushes the calling thread's OpenGL commands.
		void flush();
		/// Logs an exception caught on the processing thread; null for one that is not a
		/// standard exception.
		void logException(const std::exception* exception);
		/// Logs that `stop` waits for the processing thread.
		void logWaitingForThread();
		/// Logs that a start from the consumer was refused: another thread starts or stops the queue.
		void logStartRefused();
		/// Fulfils the promise; a promise fulfilled before is left as it is.
		void fulfil(const std::shared_ptr<std::promise<void>>& promise);
	}

	/// A bounded task queue with one processing thread of its own.
	///
	/// Producers push time-stamped payloads from any thread; the processing thread hands them,
	/// oldest first, to the consumer. When producers are faster than the consumer the oldest
	/// waiting tasks are dropped, so at most the maximum size of tasks wait beside the one in
	/// flight. Every task carries a promise that is fulfilled when the task was processed or
	/// dropped; `push` hands out its future.
	///
	/// A consumer that throws does not end the thread: the error is logged, the task counts as
	/// done and the queue goes on. A stop, from any thread (the consumer's own included), whether a
	/// thread ever ran or not, drops the waiting tasks at once with their promises kept, and so does
	/// a thread that ends by itself (an error outside the consumer): a caller waiting for `isEmpty`
	/// always gets there, and a later start begins with the tasks pushed after it (a push between a
	/// stop and the next start is dropped). Tasks pushed before the first start wait for it. A
	/// thread that ended by itself no longer counts as running: the next `start` starts a new one.
	///
	/// The processing thread can own an OpenGL context, made current on it for its whole life and
	/// flushed after every task.
	///
	/// The consumer runs through the queue's callback gate, which owns the thread
	/// (docs/architecture.md, "Ending an owner from its own callback"): the consumer may stop the
	/// queue or destroy it (and itself with it), whatever other threads did to the queue meanwhile
	/// (a start made while that `process` still runs, with tasks the new thread already waits to
	/// hand over). Destroyed there, the queue releases what is left and waits for every other
	/// thread of its own (a thread waiting at the gate is refused by the destruction at once); the
	/// calling thread then ends by itself, touching nothing of the queue.
	template <typename T>
	class BackgroundThreadQueue
	{
	public:
		/// One queued unit. Destroying it releases the promise first, then the payload.
		struct Task
		{
			TimestampedPayload<T> payload;
			std::shared_ptr<std::promise<void>> promise;
		};

		/// A queue without thread; a maximum size below 1 is taken as 1. Without a consumer no
		/// thread is ever started.
		BackgroundThreadQueue(BackgroundThreadConsumer<T>* consumer, int maxSize)
			: m_consumer(consumer)
			, m_maxSize(std::max(maxSize, 1))
		{
		}

		BackgroundThreadQueue(const BackgroundThreadQueue&) = delete;
		BackgroundThreadQueue& operator=(const BackgroundThreadQueue&) = delete;

		/// Stops the thread; tasks never processed are released with their promises fulfilled.
		/// Destroyed by the consumer on the processing thread, the thread's OpenGL context is
		/// released by that thread as it leaves, on the thread it is current on.
		~BackgroundThreadQueue()
		{
			stop();
			std::vector<Task> left;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_running = false;
				dropAllWaiting(left);
			}
			// The gate, declared last, goes first: it waits for every other thread of the queue's
			// while the members still exist (one waiting at the gate behind the consumer that
			// destroys the queue is refused there at once).
		}

		/// Launches the processing thread when a consumer is set and no thread runs; with
		/// `withOpenGl` the thread makes an OpenGL context of its own. A thread that the consumer
		/// stopped may still be inside its `process`: the new one starts beside it without waiting
		/// for that call, and the old one processes nothing more. Called by the consumer while
		/// another thread starts or stops the queue (which may be waiting for this very call), it
		/// starts nothing and returns at once, with an error that names the rule.
		void start(bool withOpenGl)
		{
			std::unique_lock<std::mutex> threadLock(m_threadMutex, std::defer_lock);
			if (!m_gate.isOwnThread())
				threadLock.lock();
			else if (!threadLock.try_lock())
			{
				BackgroundThreadQueueDetail::logStartRefused();
				return;
			}
			if (!m_consumer)
				return;
			std::uint64_t run = 0;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_running && !m_stopFlag)
					return;
				m_stopFlag = false;
				m_running = true;
				m_currentInFlight = 0;
				run = ++m_run;
			}
			// A thread that ended by itself, or that a stop left, is set aside (and joined where it may).
			m_gate.endThreads();
			m_wake.notify_all();
			m_gate.startThread([this, withOpenGl, run] { this->run(withOpenGl, run); });
		}

		/// Queues the payload; never waits for processing. While the queue is full the oldest
		/// waiting task is dropped (never the one in flight). A push after `stop` or with an empty
		/// payload is dropped. The future is ready once the task was processed or dropped.
		std::shared_future<void> push(TimestampedPayload<T> payload)
		{
			auto promise = std::make_shared<std::promise<void>>();
			std::shared_future<void> done = promise->get_future().share();
			std::vector<Task> dropped;   // released after the mutex
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_stopFlag || !payload.payload)
				{
					promise->set_value();
					return done;
				}
				while (waitingCount() >= m_maxSize && dropOldestWaiting(dropped))
					++m_droppedCount;
				m_tasks.push_back(Task{std::move(payload), std::move(promise)});
			}
			m_wake.notify_one();
			return done;
		}

		/// Changes the bound on the waiting tasks (below 1 becomes 1). Waiting tasks beyond the new
		/// bound are dropped oldest first with their promises fulfilled; the task in flight stays.
		void setMaxSize(int maxSize)
		{
			std::vector<Task> dropped;
			std::lock_guard<std::mutex> lock(m_mutex);
			if (maxSize == m_maxSize)
				return;
			m_maxSize = std::max(maxSize, 1);
			while (waitingCount() > m_maxSize && dropOldestWaiting(dropped))
				++m_droppedCount;
		}

		int maxSize() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_maxSize;
		}

		/// Number of waiting tasks and the task in flight of the current thread (a stopped thread's
		/// last task, still in its consumer, is not counted).
		int size() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return waitingCount() + m_currentInFlight;
		}

		/// Number of waiting tasks dropped so far to keep within the bound (by `push` and
		/// `setMaxSize`); tasks abandoned when the thread ends are not counted.
		std::uint64_t droppedCount() const { return m_droppedCount.load(); }

		/// The gate of the consumer's calls, which owns the processing thread; for tests and
		/// diagnostics (`threadsWaiting`, `threadCount`).
		const Threading::CallbackGate& gate() const { return m_gate; }

		/// True when every pushed task was processed or dropped (every task in flight counts).
		bool isEmpty() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_tasks.empty() && m_inFlight == 0;
		}

		/// True from a start until a stop, or until the thread ended by itself.
		bool isRunning() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_running && !m_stopFlag;
		}

		/// Drops the waiting tasks unprocessed, with their promises fulfilled, also when no thread
		/// was ever started; pushes are dropped from then on until the next `start`. Ends the
		/// processing thread after the task in flight and waits for it. Called on the processing
		/// thread itself (from the consumer), it only asks the thread to end after the current task;
		/// the next `start`, `stop` or the destructor from another thread joins it.
		void stop()
		{
			if (m_gate.isOwnThread())
			{
				// From the consumer: an owner may be joining this very thread under m_threadMutex.
				endRun();
				return;
			}
			std::lock_guard<std::mutex> threadLock(m_threadMutex);
			endRun();
			if (!m_gate.hasThreads() && m_gate.threadCount() == 0)
				return;
			BackgroundThreadQueueDetail::logWaitingForThread();
			m_gate.joinEnded();
		}

	private:
		/// Tasks waiting to be processed (the one in flight is off the list). Needs m_mutex.
		int waitingCount() const { return static_cast<int>(m_tasks.size()); }

		/// Drops the oldest waiting task, fulfilling its promise first; false when none waits.
		/// Needs m_mutex.
		bool dropOldestWaiting(std::vector<Task>& dropped)
		{
			if (m_tasks.empty())
				return false;
			BackgroundThreadQueueDetail::fulfil(m_tasks.front().promise);
			dropped.push_back(std::move(m_tasks.front()));
			m_tasks.pop_front();
			return true;
		}

		/// Whether the thread of `run` is to end: the queue was stopped, or started again since
		/// (the consumer stopped it and another thread started it while that `process` ran).
		/// Needs m_mutex.
		bool runEnded(std::uint64_t run) const { return m_stopFlag || m_run != run; }

		/// Drops every task that is not in flight. Needs m_mutex.
		void dropAllWaiting(std::vector<Task>& dropped)
		{
			while (dropOldestWaiting(dropped))
			{
			}
		}

		/// A stop: the waiting tasks are dropped at once, the threads are ended (their passes are
		/// refused from now on) and woken.
		void endRun()
		{
			std::vector<Task> dropped;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_stopFlag = true;
				dropAllWaiting(dropped);
			}
			m_wake.notify_all();
			m_gate.endThreads();
		}

		/// Takes a task off the list (`run`) and gives it back: while it lives, the task counts as in
		/// flight, whatever leaves the loop. `forget()` for the way out after the consumer destroyed
		/// the queue, which touches nothing of it.
		class InFlight
		{
		public:
			InFlight(BackgroundThreadQueue& queue, std::uint64_t run)
				: m_queue(&queue)
				, m_run(run)
			{
				++queue.m_inFlight;
				if (queue.m_run == run)
					++queue.m_currentInFlight;
			}
			~InFlight()
			{
				if (!m_queue)
					return;
				std::lock_guard<std::mutex> lock(m_queue->m_mutex);
				--m_queue->m_inFlight;
				if (m_queue->m_run == m_run)
					--m_queue->m_currentInFlight;
			}
			InFlight(const InFlight&) = delete;
			InFlight& operator=(const InFlight&) = delete;
			/// The queue is gone: nothing of it is touched.
			void forget() { m_queue = nullptr; }

		private:
			BackgroundThreadQueue* m_queue;
			std::uint64_t m_run;
		};

		/// What became of a task handed to the consumer.
		enum class Outcome
		{
			Processed,
			/// The pass was refused: the thread was ended (or the queue is being destroyed, which
			/// waits for this thread), its run is over.
			Refused,
			/// The consumer destroyed the queue: nothing of it may be touched.
			Gone
		};

		/// Hands one task to the consumer. Called with m_mutex locked; returns with it unlocked.
		Outcome processOne(Task& task, std::uint64_t run, bool withContext)
		{
			InFlight inFlight(*this, run);
			m_mutex.unlock();
			bool entered = true;
			{
				Threading::CallbackGate::Pass pass(m_gate);
				try
				{
					if (pass)
						m_consumer->process(task.payload);
				}
				catch (const std::exception& e)
				{
					BackgroundThreadQueueDetail::logException(&e);
				}
				catch (...)
				{
					BackgroundThreadQueueDetail::logException(nullptr);
				}
				if (pass && !pass.open())
				{
					// Destroyed by the consumer: its destructor released what was left.
					inFlight.forget();
					return Outcome::Gone;
				}
				entered = static_cast<bool>(pass);
			}
			if (!entered)
				return Outcome::Refused;
			if (withContext)
				BackgroundThreadQueueDetail::flush();
			return Outcome::Processed;
		}

		/// The thread of one start (`run` counts the starts). Once ended it processes nothing more;
		/// once a newer start has come it also leaves the list and the flags to that start's thread.
		void run(bool withOpenGl, std::uint64_t run)
		{
			std::unique_ptr<GL::Context> context;
			// The task in flight, whose promise is kept whatever leaves the loop.
			Task task;
			std::unique_lock<std::mutex> lock(m_mutex);
			try
			{
				if (withOpenGl)
				{
					lock.unlock();
					context = BackgroundThreadQueueDetail::createContext();
					lock.lock();
				}
				while (true)
				{
					if (m_tasks.empty())
						m_wake.wait(lock, [this, run] { return runEnded(run) || !m_tasks.empty(); });
					if (runEnded(run))
						break;
					// Off the list while in flight: a thread of a newer start never takes it.
					task = std::move(m_tasks.front());
					m_tasks.pop_front();
					// In flight until it returns (which unlocks). The promise is kept after the count
					// went down, so a waiter woken by it sees isEmpty().
					lock.release();
					const Outcome outcome = processOne(task, run, context != nullptr);
					BackgroundThreadQueueDetail::fulfil(task.promise);
					if (outcome == Outcome::Gone)
						return;
					task = Task{};   // the payload goes outside the mutex
					lock = std::unique_lock<std::mutex>(m_mutex);
					if (outcome == Outcome::Refused)
						break;
				}
			}
			catch (const std::exception& e)
			{
				BackgroundThreadQueueDetail::fulfil(task.promise);
				if (!lock.owns_lock())
					lock = std::unique_lock<std::mutex>(m_mutex);
				BackgroundThreadQueueDetail::logException(&e);
			}
			catch (...)
			{
				BackgroundThreadQueueDetail::fulfil(task.promise);
				if (!lock.owns_lock())
					lock = std::unique_lock<std::mutex>(m_mutex);
				BackgroundThreadQueueDetail::logException(nullptr);
			}

			// Ending. A thread that ends by itself (an error outside the consumer) leaves nothing to
			// process what is left: that run is over, its tasks are dropped with their promises kept.
			std::vector<Task> dropped;
			if (m_run == run)
			{
				m_stopFlag = true;   // nothing would process later pushes
				dropAllWaiting(dropped);
				m_running = false;
			}
			lock.unlock();
			dropped.clear();
			task = Task{};
			context.reset();   // released on the thread it is current on
		}

		BackgroundThreadConsumer<T>* m_consumer = nullptr;
		int m_maxSize = 1;
		/// Waiting tasks; the one in flight is off the list.
		std::deque<Task> m_tasks;
		/// Tasks in flight: one, and one more while a stopped thread's last `process` still runs.
		int m_inFlight = 0;
		/// The task in flight of the current start's thread (0 or 1).
		int m_currentInFlight = 0;
		bool m_stopFlag = false;
		bool m_running = false;
		/// The number of starts: the thread of the latest one owns the list's ending.
		std::uint64_t m_run = 0;
		std::condition_variable m_wake;
		std::atomic<std::uint64_t> m_droppedCount{0};
		mutable std::mutex m_mutex;     ///< guards the tasks, the counts, the flags and the bound
		std::mutex m_threadMutex;       ///< serialises start and stop over the thread
		/// The gate of the consumer's calls; owns the processing thread.
		Threading::CallbackGate m_gate{"Background thread queue"};
	};
}
