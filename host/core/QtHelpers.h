#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace Quellmar::QtHelpers
{
	/// Options of `runOnMainThread`.
	enum RunOnMainThreadOption
	{
		NoWait = 0,               ///< return at once; the command runs when the GUI thread gets to it
		WaitForCompletion = 1     ///< return only after the command has run (or was dropped)
	};

	/// Handle of a command handed to the GUI thread. Destroying the handle does not cancel the command.
	class ScheduledMainThreadCommand
	{
	public:
		struct SharedState;

		explicit ScheduledMainThreadCommand(std::shared_ptr<SharedState> state);
		~ScheduledMainThreadCommand();
		ScheduledMainThreadCommand(const ScheduledMainThreadCommand&) = delete;
		ScheduledMainThreadCommand& operator=(const ScheduledMainThreadCommand&) = delete;

		/// True once the command has run, or was dropped because the application went away first.
		bool isFinished() const;
		/// True once the command has run (also when it ended with an exception).
		bool hasRun() const;
		/// Waits until the command is finished or the time-out passes; returns `isFinished()`.
		/// Must not be called on the GUI thread while the command is still pending.
		bool wait(std::chrono::milliseconds timeout) const;
		/// Waits without time-out.
		void wait() const;

	private:
		std::shared_ptr<SharedState> m_state;
	};

	/// True when the calling thread is the thread of the `QCoreApplication` (the GUI thread);
	/// false when there is no application object.
	bool isMainThread();

	/// Runs `command` on the GUI thread. On the GUI thread itself it runs at once; on any other
	/// thread it is posted to the application object with a queued call and runs when the GUI
	/// thread processes its events. With `WaitForCompletion` the call returns only after the
	/// command ran (a caller that waits must not hold what the GUI thread may be waiting for).
	/// Without an application object there is no GUI thread: the command runs on the calling
	/// thread. An exception escaping the command is caught and logged under "QtHelpers".
	std::unique_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()>&& command, int options = NoWait);
}
