#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Quellmar::Threading
{
	/// A thread with a cooperative stop flag.
	///
	/// The constructor starts a thread that binds the object's stop flag to itself
	/// (`setSignalRef`), runs the callable with its arguments and catches everything that
	/// escapes it: a `StopException` is logged at debug level as "Thread interrupted.", a
	/// standard exception at error level as "Caught unhandled exception in thread: " + what(),
	/// anything else at error level as "Caught unhandled exception in thread.", all under
	/// "Core.Threading.StoppableThread". The body polls `isStopRequested()` or calls the
	/// interruptible waits below, which throw `StopException` when they notice the stop.
	///
	/// Destroying the object requests the stop and waits for the thread to end. Destroyed on its
	/// own thread, it cannot: the thread ends on its own, and is joined by the process once it has
	/// finished (at the next such thread, or in `awaitEndingThreads`).
	///
	/// A thread asked to stop is ending until it has finished. `awaitEndingThreads` waits for the
	/// ending threads; a program calls it before it returns from `main` (the demo host does, once,
	/// at most 10 s), so that no thread still runs its last steps (a GL context released, its
	/// thread-specific data freed) while the exit destroys the static objects and libraries they
	/// use. The library adds no wait of its own to the exit: a program that does not call it exits
	/// at once, its stopped threads ending with the process wherever they are. A program may ask for
	/// one wait at its exit instead (`awaitEndingThreadsAtExit`, as the test programs do), bounded by
	/// the limit it gives. A forked child waits for none of its parent's threads: it starts with an
	/// empty list of ending threads.
	class StoppableThread
	{
	public:
		/// Thrown by host waits that notice a stop request of the calling thread.
		class StopException : public std::exception
		{
		public:
			const char* what() const noexcept override { return "Thread stop requested"; }
		};

		/// Starts a thread running `f(args...)`. Arguments are copied or moved into the thread
		/// like with `std::thread`; a member function takes the object pointer as first argument.
		template <typename F, typename... Args, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StoppableThread>>>
		explicit StoppableThread(F&& f, Args&&... args)
			: m_state(std::make_shared<State>())
		{
			auto call = [fn = std::decay_t<F>(std::forward<F>(f)), bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
				std::apply([&fn](auto&... a) { std::invoke(std::move(fn), std::move(a)...); }, bound);
			};
			m_thread = std::thread([state = m_state, call = std::move(call)]() mutable {
				threadBody(*state, [&call]() { call(); });
				// What the body holds goes before the thread counts as finished (see `State`).
				{
					[[maybe_unused]] auto done = std::move(call);
				}
				finished(*state);
			});
		}

		/// Requests the stop and waits for the thread to end.
		~StoppableThread();

		StoppableThread(const StoppableThread&) = delete;
		StoppableThread& operator=(const StoppableThread&) = delete;

		/// Sets (or clears) this thread's stop flag.
		void requestStop(bool stop = true);
		/// The state of this thread's stop flag.
		bool stopRequested() const;
		/// True from construction until the thread body has ended.
		bool isRunning() const;

		/// Waits until the thread has ended. Does nothing when called on the thread itself or twice.
		void join();
		bool joinable() const;
		std::thread::id id() const;

		/// Makes `flag` the stop flag of the calling thread.
		static void setSignalRef(std::atomic<bool>& flag);
		/// True when the calling thread has a stop flag and it is set.
		static bool isStopRequested();
		/// The stop flag of the calling thread, or null; it stays valid while the thread's body runs.
		static const std::atomic<bool>* currentStopFlag();
		/// Throws `StopException` when the calling thread's stop is requested.
		static void interruptionPoint();
		/// Waits until every thread asked to stop (and not asked to go on) has finished, at most
		/// `limit`, and joins those whose object was destroyed on them; false when one is still
		/// ending then. Not to be called on such a thread.
		static bool awaitEndingThreads(std::chrono::milliseconds limit);
		/// Asks the process to wait at its exit (`std::atexit`) for the ending threads, as
		/// `awaitEndingThreads(limit)` does: the one way a program adds that wait. Registered on the
		/// first call; a later call only changes the limit (the exit waits once, at most the last
		/// limit given).
		static void awaitEndingThreadsAtExit(std::chrono::milliseconds limit);
		/// Sleeps for `duration`, waking early and throwing `StopException` when the calling
		/// thread's stop is requested (checked at least every 5 ms).
		static void sleepFor(std::chrono::nanoseconds duration);

	private:
		struct State
		{
			std::atomic<bool> stopRequestedFlag{false};
			std::atomic<bool> runningFlag{true};
			/// Set as the thread's last step: what is left to it is the system's end of a thread.
			std::atomic<bool> finishedFlag{false};
			bool listedAsEnding = false;   // under the ending threads' lock
		};

		/// The threads asked to stop and those destroyed on themselves (see the class comment).
		struct EndingThreads;
		/// Lists the thread as ending (`stop`) or no longer (see `awaitEndingThreads`).
		static void noteEnding(const std::shared_ptr<State>& state, bool stop);
		/// The thread's last step.
		static void finished(State& state);
		/// Hands a thread destroyed on itself to the process (see the class comment).
		static void adoptEndingThread(std::thread thread, std::shared_ptr<State> state);

		static void threadBody(State& state, const std::function<void()>& body);

		std::shared_ptr<State> m_state;    // shared with the thread, so a thread may outlive an owner destroyed on it
		std::thread m_thread;
	};
}
