#include "host/core/SignalBase.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quellmar
{
	static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
				  "the futex waits on the atomic's own storage");

	void SignalLock::lockContended(int state)
	{
		// Marks the lock as contended before every wait, so that the releasing thread wakes one.
		// A release that looked before the mark stores "free" without waking anyone (see the
		// class): the waits are timed, short at first (that is when the race can happen) and
		// longer while the lock stays taken.
		long waitNs = 50'000;
		constexpr long longestWaitNs = 4'000'000;
		if (state != contended)
			state = m_state.exchange(contended, std::memory_order_acquire);
		while (state != free)
		{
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
