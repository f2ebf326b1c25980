#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Quellmar::Test
{
	/// A flag that one thread opens and others wait for, with a time-out: what makes an order
	/// between threads on purpose (a callback held open until the test has done its part).
	class TestLatch
	{
	public:
		void open()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_open = true;
			m_changed.notify_all();
		}
		/// True once open; false when `timeout` passed first.
		bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30))
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [this] { return m_open; });
		}
		bool isOpen() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_open;
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		bool m_open = false;
	};
}
