#include "host/core/Timer.h"

namespace Quellmar
{
	Timer::Timer(bool startNow)
	{
		if (startNow)
			start();
	}

	void Timer::start()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_start = Clock::now();
		m_stop = m_start;
		m_running = true;
	}

	void Timer::stop()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_running)
			return;
		m_stop = Clock::now();
		m_running = false;
	}

	bool Timer::isRunning() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_running;
	}

	double Timer::getPassedMs() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const Clock::time_point end = m_running ? Clock::now() : m_stop;
		return std::chrono::duration<double, std::milli>(end - m_start).count();
	}
}
