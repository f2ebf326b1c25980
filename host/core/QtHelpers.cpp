#include "host/core/QtHelpers.h"

#include "host/core/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace Quellmar::QtHelpers
{
	struct ScheduledMainThreadCommand::SharedState
	{
		mutable std::mutex mutex;
		mutable std::condition_variable finishedCondition;
		bool finished = false;
		bool ran = false;

		void finish(bool hasRun)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (finished)
					return;
				finished = true;
				ran = hasRun;
			}
			finishedCondition.notify_all();
		}
	};

	namespace
	{
		const char* const kCategory = "QtHelpers";

		void runGuarded(const std::function<void()>& command)
		{
			try
			{
				if (command)
					command();
			}
			catch (const std::exception& e)
			{
				if (Log::isAccepted(Log::Error, kCategory))
					Log::log(Log::Error, kCategory, std::string("Unhandled exception in main thread command: ") + e.what(), "", -1);
			}
			catch (...)
			{
				if (Log::isAccepted(Log::Error, kCategory))
					Log::log(Log::Error, kCategory, "Unhandled exception in main thread command.", "", -1);
			}
		}

		/// The posted command; marks the shared state finished when it runs or is dropped unrun.
		struct PostedCommand
		{
			PostedCommand(std::function<void()>&& c, std::shared_ptr<ScheduledMainThreadCommand::SharedState> s)
				: command(std::move(c))
				, state(std::move(s))
			{
			}
			PostedCommand(const PostedCommand&) = delete;
			PostedCommand& operator=(const PostedCommand&) = delete;

			std::function<void()> command;
			std::shared_ptr<ScheduledMainThreadCommand::SharedState> state;

			void run()
			{
				runGuarded(command);
				command = nullptr;    // release what the command holds on the GUI thread
				state->finish(true);
			}

			~PostedCommand() { state->finish(false); }
		};
	}

	ScheduledMainThreadCommand::ScheduledMainThreadCommand(std::shared_ptr<SharedState> state)
		: m_state(std::move(state))
	{
	}

	ScheduledMainThreadCommand::~ScheduledMainThreadCommand() = default;

	bool ScheduledMainThreadCommand::isFinished() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->finished;
	}

	bool ScheduledMainThreadCommand::hasRun() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->ran;
	}

	bool ScheduledMainThreadCommand::wait(std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> lock(m_state->mutex);
		return m_state->finishedCondition.wait_for(lock, timeout, [this] { return m_state->finished; });
	}

	void ScheduledMainThreadCommand::wait() const
	{
		std::unique_lock<std::mutex> lock(m_state->mutex);
		m_state->finishedCondition.wait(lock, [this] { return m_state->finished; });
	}

	bool isMainThread()
	{
		QCoreApplication* app = QCoreApplication::instance();
		return app && QThread::currentThread() == app->thread();
	}

	std::unique_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()>&& command, int options)
	{
		auto state = std::make_shared<ScheduledMainThreadCommand::SharedState>();
		auto handle = std::make_unique<ScheduledMainThreadCommand>(state);
		QCoreApplication* app = QCoreApplication::instance();
		if (!app || QThread::currentThread() == app->thread())
		{
			if (!app && Log::isAccepted(Log::Debug, kCategory))
				Log::log(Log::Debug, kCategory, "No application object: running the command on the calling thread.", "", -1);
			runGuarded(command);
			command = nullptr;
			state->finish(true);
			return handle;
		}

		auto posted = std::make_shared<PostedCommand>(std::move(command), state);
		QMetaObject::invokeMethod(
			app, [posted]() { posted->run(); }, Qt::QueuedConnection);
		posted.reset();    // the queued call now holds the only reference
		if (options & WaitForCompletion)
			handle->wait();
		return handle;
	}
}
