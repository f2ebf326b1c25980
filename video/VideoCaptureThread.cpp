#include "video/VideoCaptureThread.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"

#include <exception>


namespace Quellmar
{
	VideoCaptureThread::VideoCaptureThread(Stream& stream, std::string name, std::string category)
		: m_stream(stream)
		, m_category(std::move(category))
		, m_gate(std::move(name))
	{
		m_stateConnection = stream.signalStateChanged.connect([this](Stream::StateChange) {
			std::lock_guard<std::mutex> lock(m_waitMutex);
			// The first announcement after `start` is the outcome of the start.
			m_startPending = false;
			m_waitCondition.notify_all();
		});
	}

	VideoCaptureThread::~VideoCaptureThread()
	{
		if (m_stateConnection)
			m_stateConnection->disconnect();
		endForDestruction();
	}

	void VideoCaptureThread::endForDestruction()
	{
		m_gate.endThreads();
		wake();
		m_gate.joinEndedForDestruction();
	}

	void VideoCaptureThread::start(std::function<void()> body)
	{
		{
			// A start from `Closed` runs the start hook in `Open` (after the open's own states), so
			// the thread cannot tell a start in progress from the state alone.
			std::lock_guard<std::mutex> lock(m_waitMutex);
			m_startPending = true;
		}
		// The thread touches nothing of this object once the body has returned: the stream may have
		// been destroyed in a slot of its frames.
		m_gate.startThread([body = std::move(body), category = m_category] {
			try
			{
				body();
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR(category.c_str(), std::string("Capture thread ended by an exception: ") + e.what());
			}
			catch (...)
			{
				QLM_LOG_ERROR(category.c_str(), "Capture thread ended by an unknown exception");
			}
		});
	}

	void VideoCaptureThread::end()
	{
		// Its passes are refused from now on.
		m_gate.endThreads();
		wake();
		m_gate.joinEnded();
	}

	void VideoCaptureThread::setHookForTesting(TestHook hook)
	{
		std::lock_guard<std::mutex> lock(m_testHookMutex);
		m_hasTestHook.store(static_cast<bool>(hook), std::memory_order_release);
		m_testHook = std::move(hook);
	}

	void VideoCaptureThread::callTestHook(int record)
	{
		TestHook hook;
		{
			std::lock_guard<std::mutex> lock(m_testHookMutex);
			hook = m_testHook;
		}
		if (hook)
			hook(record);
	}

	void VideoCaptureThread::wake()
	{
		// The thread tests its end under this lock before it waits: it misses no wake-up.
		std::lock_guard<std::mutex> lock(m_waitMutex);
		m_waitCondition.notify_all();
	}

	bool VideoCaptureThread::mayCapture() const
	{
		return !Threading::CallbackGate::threadEnded() && m_stream.currentState() == Stream::Running;
	}

	bool VideoCaptureThread::waitUntilRunning()
	{
		std::unique_lock<std::mutex> lock(m_waitMutex);
		m_waitCondition.wait(lock, [this] { return !m_startPending || Threading::CallbackGate::threadEnded(); });
		return mayCapture();
	}
}
