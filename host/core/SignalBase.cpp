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

	bool SignalLock::turnedAway(const EmissionTurnAway* turnAway, bool& told)
	{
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

	bool SignalLock::lockContended(int state, const EmissionTurnAway* turnAway)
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
			if (turnedAway(turnAway, told))
				return false;
			const timespec timeout{0, waitNs};
			syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAIT_PRIVATE, contended, &timeout, nullptr, 0);
			waitNs = std::min(waitNs * 2, longestWaitNs);
			state = m_state.exchange(contended, std::memory_order_acquire);
		}
		return true;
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

	bool SignalLock::settleFavour(void* self, const EmissionTurnAway* turnAway)
	{
		void* const favoured = m_favoured.load(std::memory_order_relaxed);
		if (!favoured)
		{
			if (Threading::processBarrierAvailable())
				m_favoured.store(self, std::memory_order_relaxed);
			return true;
		}
		if (favoured == self)
			return true;
		m_withdrawing.store(1, std::memory_order_relaxed);
		// Every running thread of the process passes a full barrier: from here on either the
		// favoured thread's "inside" is seen below, or it sees the withdrawal before it enters.
		Threading::processWideBarrier();
		long waitNs = 50'000;
		constexpr long longestWaitNs = 4'000'000;
		bool told = false;
		while (m_favouredInside.load(std::memory_order_acquire) != 0)
		{
			if (turnedAway(turnAway, told))
				return false;
			const timespec timeout{0, waitNs};
			syscall(SYS_futex, reinterpret_cast<int*>(&m_favouredInside), FUTEX_WAIT_PRIVATE, 1, &timeout, nullptr, 0);
			waitNs = std::min(waitNs * 2, longestWaitNs);
		}
		m_favourWithdrawn = true;
		m_favoured.store(nullptr, std::memory_order_relaxed);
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
