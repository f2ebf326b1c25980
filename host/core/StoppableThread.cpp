#include "host/core/StoppableThread.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar::Threading
{
	namespace
	{
		const char* const kStoppableThreadCategory = "Core.Threading.StoppableThread";
		thread_local std::atomic<bool>* t_stopFlag = nullptr;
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
			// state and ends on its own once the body returns.
			if (Log::isAccepted(Log::Debug, kStoppableThreadCategory))
				Log::log(Log::Debug, kStoppableThreadCategory, "Thread object destroyed from its own thread; detaching.", "", -1);
			m_thread.detach();
			return;
		}
		m_thread.join();
	}

	void StoppableThread::requestStop(bool stop) { m_state->stopRequestedFlag.store(stop); }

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
