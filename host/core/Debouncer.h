#pragma once

#include <functional>
#include <memory>

namespace Quellmar
{
	/// Calls a function on the GUI thread at a limited rate, however often it is asked to.
	///
	/// `run` may be called from any thread. Every request is followed by a call that starts after
	/// the request; requests made while a call is pending (asked for but not yet started) coalesce
	/// into that call. Two calls start at least 1/`callsPerSecond` seconds apart. A request made
	/// while the function runs schedules the next call.
	///
	/// Destroy the debouncer on the GUI thread: calls still pending are cancelled, and a call in
	/// progress is the caller's own (the destructor cannot run while it runs on the same thread).
	/// Without an application object there is no GUI thread: every request calls the function at
	/// once on the requesting thread.
	class Debouncer
	{
	public:
		/// `function` is what the requests call; `callsPerSecond` the most calls per second (must
		/// be finite and positive); `mainThread` must be true: this host calls only on the GUI thread
		/// (false is refused with a logged error and handled as true).
		Debouncer(std::function<void()> function, double callsPerSecond, bool mainThread = true);
		~Debouncer();
		Debouncer(const Debouncer&) = delete;
		Debouncer& operator=(const Debouncer&) = delete;

		/// Requests a call. With `immediately` false the rate limit applies; with true the call is
		/// made without waiting for the limit (at once when asked on the GUI thread, else as soon as
		/// the GUI thread gets to it), and a call pending by the limit is taken into it.
		void run(bool immediately = false);

		/// Changes the limit; a call already pending is rescheduled by the new limit. A value that
		/// is not finite or not positive is refused: the limit stays and an error is logged.
		void setFpsLimit(double callsPerSecond);
		double fpsLimit() const;

		/// True while a requested call has not started yet.
		bool isPending() const;

		struct State;

	private:
		std::shared_ptr<State> m_state;
	};
}
