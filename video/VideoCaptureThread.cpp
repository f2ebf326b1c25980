#include "video/VideoCaptureThread.h"

#include "host/core/SignalConnection.h"


namespace Quellmar
{
	VideoCaptureThread::VideoCaptureThread(Stream& stream, std::string name)
		: m_stream(stream)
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
		m_gate.startThread(std::move(body));
	}

	void VideoCaptureThread::end()
	{
		// Its passes are refused from now on.
		m_gate.endThreads();
		wake();
		m_gate.joinEnded();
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
