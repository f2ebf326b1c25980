#include "host/core/SignalBase.h"

#include "host/core/ProcessBarrier.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include <exception>

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quellmar
{
	static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
				  "the futex waits on the atomic's own storage");

	namespace
	{
		/// What may turn away the calling thread's wait for a lock (`lockForEmissionUnless`), or null.
		thread_local const EmissionTurnAway* t_turnAway = nullptr;

		/// Thrown by a wait that gives up, to `lockForEmissionUnless`: so `lockAs`, the code of every
		/// lock and emission, stays as it is.
		struct TurnedAway
		{
		};

		/// Whether the calling thread's wait is to give up now; the first call before a wait tells
		/// `beforeWait`.
		bool turnedAway(bool& told)
		{
			const EmissionTurnAway* const turnAway = t_turnAway;
			if (!turnAway)
				return false;
			if (!told)
			{
				told = true;
				if (turnAway->beforeWait)
					turnAway->beforeWait(turnAway->context);
			}
			return turnAway->flag && turnAway->flag->load(std::memory_order_acquire);
		}
	}

	void SignalLock::lockContended(int state)
	{
		// Marks the lock as contended before every wait, so that the releasing thread wakes one.
		// A release that looked before the mark stores "free" without waking anyone (see the
		// class): the waits are timed, short at first (that is when the race can happen) and
		// longer while the lock stays taken.
		long waitNs = 50'000;
		constexpr long longestWaitNs = 4'000'000;
		bool told = false;
		if (state != contended)
			state = m_state.exchange(contended, std::memory_order_acquire);
		while (state != free)
		{
			// Given up with the lock left marked contended: its release then wakes one waiter more.
			if (turnedAway(told))
				throw TurnedAway{};
			const timespec timeout{0, waitNs};
			syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAIT_PRIVATE, contended, &timeout, nullptr, 0);
			waitNs = std::min(waitNs * 2, longestWaitNs);
			state = m_state.exchange(contended, std::memory_order_acquire);
		}
	}

	void SignalLock::wakeOne()
	{
		syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	}

	void SignalLock::wakeWaiters()
	{
		syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
		syscall(SYS_futex, reinterpret_cast<int*>(&m_favouredInside), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
	}

	void SignalLock::settleFavour(void* self)
	{
		void* const favoured = m_favoured.load(std::memory_order_relaxed);
		if (!favoured)
		{
			if (Threading::processBarrierAvailable())
				m_favoured.store(self, std::memory_order_relaxed);
			return;
		}
		if (favoured == self)
			return;
		m_withdrawing.store(1, std::memory_order_relaxed);
		// Every running thread of the process passes a full barrier: from here on either the
		// favoured thread's "inside" is seen below, or it sees the withdrawal before it enters.
		Threading::processWideBarrier();
		long waitNs = 50'000;
		constexpr long longestWaitNs = 4'000'000;
		bool told = false;
		while (m_favouredInside.load(std::memory_order_acquire) != 0)
		{
			if (turnedAway(told))
			{
				// The shared lock taken is given back; the favoured thread keeps the shared way.
				if (m_state.exchange(free, std::memory_order_release) == contended)
					wakeOne();
				throw TurnedAway{};
			}
			const timespec timeout{0, waitNs};
			syscall(SYS_futex, reinterpret_cast<int*>(&m_favouredInside), FUTEX_WAIT_PRIVATE, 1, &timeout, nullptr, 0);
			waitNs = std::min(waitNs * 2, longestWaitNs);
		}
		m_favourWithdrawn = true;
		m_favoured.store(nullptr, std::memory_order_relaxed);
	}

	bool SignalLock::lockForEmissionUnless(const EmissionTurnAway& turnAway)
	{
		struct Scope
		{
			explicit Scope(const EmissionTurnAway& turnAway) { t_turnAway = &turnAway; }
			~Scope() { t_turnAway = nullptr; }
		} scope(turnAway);
		try
		{
			lockAs(true);
		}
		catch (const TurnedAway&)
		{
			return false;
		}
		return true;
	}

	void SignalLock::wakeWithdrawer()
	{
		syscall(SYS_futex, reinterpret_cast<int*>(&m_favouredInside), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
	}

	SignalBase::~SignalBase() = default;

	int SignalBase::detachFromEmissions(const std::shared_ptr<void>& releasedSlots) const
	{
		int count = 0;
		for (EmissionFrame* frame = innermostEmission; frame; frame = frame->outer)
		{
			frame->destroyed = true;
			frame->releasedSlots = releasedSlots;
			++count;
		}
		innermostEmission = nullptr;
		return count;
	}
}
