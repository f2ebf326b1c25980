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
	/// Destroying the object requests the stop and waits for the thread to end.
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
			m_thread = std::thread([state = m_state, call = std::move(call)]() mutable { threadBody(*state, [&call]() { call(); }); });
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
		/// Sleeps for `duration`, waking early and throwing `StopException` when the calling
		/// thread's stop is requested (checked at least every 5 ms).
		static void sleepFor(std::chrono::nanoseconds duration);

	private:
		struct State
		{
			std::atomic<bool> stopRequestedFlag{false};
			std::atomic<bool> runningFlag{true};
		};

		static void threadBody(State& state, const std::function<void()>& body);

		std::shared_ptr<State> m_state;    // shared with the thread, so a thread may outlive a detaching owner
		std::thread m_thread;
	};
}
