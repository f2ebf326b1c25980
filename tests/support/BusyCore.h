#pragma once

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	/// Pins the calling thread to one of the cores it may run on and keeps that core busy with
	/// `busyThreads` spinning threads while it lives: threads started meanwhile from the calling
	/// thread (a stream's worker, a timer) inherit the pin and share the core, as on a machine whose
	/// cores are all busy. The busy threads run at the idle policy (`SCHED_IDLE`), as does a thread
	/// that `yieldToOthers` lowers: any other thread of the core takes it over as soon as it is ready.
	/// The calling thread gets its former cores back at the end; the busy threads are joined.
	class BusyCore
	{
	public:
		explicit BusyCore(int busyThreads = 2)
		{
			m_pinned = sched_getaffinity(0, sizeof(m_former), &m_former) == 0;
			if (m_pinned)
			{
				cpu_set_t one;
				CPU_ZERO(&one);
				for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
					if (CPU_ISSET(cpu, &m_former))
					{
						CPU_SET(cpu, &one);
						break;
					}
				m_pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
				m_core = one;
			}
			for (int i = 0; i < busyThreads; ++i)
				m_busy.emplace_back([this] {
					lowerCallingThread();
					while (!m_stop.load(std::memory_order_relaxed))
					{
					}
				});
		}
		~BusyCore()
		{
			m_stop = true;
			for (auto& thread : m_busy)
				thread.join();
			if (m_pinned)
				sched_setaffinity(0, sizeof(m_former), &m_former);
		}
		/// Pins the calling thread to the core and lowers it to the idle policy: a thread of the
		/// core's that is ready takes over at once (wherever it is, as a loaded core does at times).
		void yieldToOthers() const
		{
			if (m_pinned)
				sched_setaffinity(0, sizeof(m_core), &m_core);
			lowerCallingThread();
		}
		static void lowerCallingThread()
		{
			sched_param none{};
			sched_setscheduler(0, SCHED_IDLE, &none);
		}
		BusyCore(const BusyCore&) = delete;
		BusyCore& operator=(const BusyCore&) = delete;

	private:
		cpu_set_t m_former;
		cpu_set_t m_core;
		bool m_pinned = false;
		std::atomic<bool> m_stop{false};
		std::vector<std::thread> m_busy;
	};
}
