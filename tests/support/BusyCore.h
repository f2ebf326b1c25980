#pragma once

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	/// Pins the calling thread to one of the cores it may run on (or to the first `cores` of them)
	/// and keeps them busy with `busyThreads` spinning threads while it lives: threads started
	/// meanwhile from the calling thread (a stream's worker, a timer, a server's I/O threads) inherit
	/// the pin and share the cores, as on a machine whose cores are all busy. The busy threads run at
	/// the idle policy (`SCHED_IDLE`), as does a thread that `yieldToOthers` lowers: any other thread
	/// of the cores takes over as soon as it is ready. At `Spin::Normal` they keep the normal
	/// policy and take their share of the time, as other programs' busy loops do.
	/// The calling thread gets its former cores back at the end; the busy threads are joined.
	class BusyCore
	{
	public:
		enum class Spin
		{
			Idle,
			Normal
		};

		explicit BusyCore(int busyThreads = 2, int cores = 1, Spin spin = Spin::Idle)
		{
			m_pinned = sched_getaffinity(0, sizeof(m_former), &m_former) == 0;
			if (m_pinned)
			{
				cpu_set_t taken;
				CPU_ZERO(&taken);
				for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&taken) < cores; ++cpu)
					if (CPU_ISSET(cpu, &m_former))
						CPU_SET(cpu, &taken);
				m_pinned = sched_setaffinity(0, sizeof(taken), &taken) == 0;
				m_core = taken;
			}
			for (int i = 0; i < busyThreads; ++i)
				m_busy.emplace_back([this, spin] {
					if (spin == Spin::Idle)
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
