#pragma once

#include <atomic>
#include <memory>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define QUELLMAR_HAS_SINGLE_THREADED 1
#endif

namespace Quellmar
{
	class SignalConnection;

	/// What turns an emission away while it waits for another thread's hold of the signal's lock
	/// (`SignalImpl::emitSignalUnless`): a stream's announcement beside its destruction.
	struct EmissionTurnAway
	{
		/// Once set, a wait for the lock gives up. Looked at before every wait, after every timed
		/// wait and after `SignalLock::wakeWaiters`.
		const std::atomic<bool>* flag = nullptr;
		/// Called once on the emitting thread, before it begins to wait for another thread's hold,
		/// with `context`; for tests, which hold a window open there. May be null.
		void (*beforeWait)(const void* context) = nullptr;
		const void* context = nullptr;
	};

	/// The recursive lock of thread-safe signals.
	///
	/// Taking it uncontended costs one atomic read-modify-write, inline; releasing it when
	/// nobody waits costs a load and a store. A thread that finds it taken by another sleeps
	/// on a futex until it is released. The owner is told by the thread pointer, which no two
	/// live threads share.
	///
	/// The release looks whether anyone waits and then stores "free"; a waiter that marks the
	/// lock contended between that look and the store is not woken. Waiters therefore sleep
	/// with a time-out and look again: such a waiter loses at most its first, short wait (the
	/// race needs it to arrive just as the lock is released), and a lock held for long costs
	/// its waiters a wake-up every few milliseconds at most.
	///
	/// While the process has a single thread (as the C library tells, the test the standard
	/// library's shared pointers make too) nobody else can hold or wait for the lock, so it is
	/// taken and released with plain stores. A thread started while the lock is held sees it
	/// taken (thread creation orders the store before everything the new thread does), and
	/// from then on the releasing thread uses the atomic exchange that wakes waiters.
	///
	/// Most signals are emitted over and over by one thread (a stream's worker) and touched by
	/// others only now and then (connecting, disconnecting). The first thread that takes the
	/// lock for an emission becomes its favoured thread, which from then on takes and releases
	/// it with plain stores and loads (`lockFavoured`): it marks itself inside, then looks
	/// whether anyone wants the lock. Any other thread first takes the shared lock and then
	/// withdraws the favour for good (`withdrawFavour`): it marks the withdrawal, makes every
	/// thread of the process pass a full memory barrier (membarrier's expedited command), and
	/// waits until the favoured thread is no longer inside. The barrier closes the window in
	/// which neither side's store is yet seen by the other: after it, either the withdrawing
	/// thread sees the favoured thread inside and waits for it, or the favoured thread sees the
	/// withdrawal and takes the shared lock like everybody else. Favour is only given while the
	/// shared lock is held and never again once withdrawn, so at most one thread ever uses the
	/// plain path and never while another holds the lock. Without the expedited barrier (an old
	/// kernel, a sandbox, a thread sanitizer that cannot see it) no thread is ever favoured.
	class SignalLock
	{
	public:
		SignalLock() = default;
		SignalLock(const SignalLock&) = delete;
		SignalLock& operator=(const SignalLock&) = delete;

		void lock() { lockAs(false); }

		/// As `lock`, for an emission: the first emitting thread becomes the favoured thread.
		void lockForEmission() { lockAs(true); }

		/// As `lockForEmission`, for an emission that may be turned away: while another thread
		/// holds the lock (or is inside it the favoured way) the wait gives up as soon as
		/// `turnAway.flag` is set. False, with nothing taken, when it gave up.
		bool lockForEmissionUnless(const EmissionTurnAway& turnAway);

		/// Wakes every thread that waits for the lock, so that one to be turned away sees its flag
		/// at once rather than after its timed wait.
		void wakeWaiters();

		void unlock()
		{
			if (--m_depth > 0)
				return;
			m_owner.store(nullptr, std::memory_order_relaxed);
			if (m_heldFavoured)
			{
				m_heldFavoured = false;
				// Looked at before leaving: once "outside" is stored, a withdrawing thread may
				// go on and destroy the lock. A withdrawal not yet seen here finds "outside" on
				// its first look or its next timed one.
				const bool withdrawing = m_withdrawing.load(std::memory_order_relaxed) != 0;
				m_favouredInside.store(0, std::memory_order_release);
				if (withdrawing)
					wakeWithdrawer();
				return;
			}
			if (singleThreaded())
				m_state.store(free, std::memory_order_relaxed);
			else if (m_state.load(std::memory_order_relaxed) == locked)
				m_state.store(free, std::memory_order_release);
			else if (m_state.exchange(free, std::memory_order_release) == contended)
				wakeOne();
		}

	private:
		void lockAs(bool emission)
		{
			void* const self = currentThread();
			if (m_owner.load(std::memory_order_relaxed) == self)
			{
				++m_depth;
				return;
			}
			if (m_favoured.load(std::memory_order_relaxed) == self && lockFavoured())
				m_heldFavoured = true;
			else
			{
				if (singleThreaded())
					m_state.store(locked, std::memory_order_relaxed);
				else
				{
					int expected = free;
					if (!m_state.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed))
						lockContended(expected);
				}
				// Only a thread holding the shared lock gives or withdraws the favour.
				if (!m_favourWithdrawn && (m_favoured.load(std::memory_order_relaxed) != nullptr || emission))
					settleFavour(self);
			}
			m_owner.store(self, std::memory_order_relaxed);
			m_depth = 1;
		}

		/// The favoured thread's way in: false when the favour is being withdrawn.
		bool lockFavoured()
		{
			m_favouredInside.store(1, std::memory_order_relaxed);
			// The compiler keeps the store before the load; the withdrawing thread's barrier
			// does the processor's part.
			std::atomic_signal_fence(std::memory_order_seq_cst);
			if (!m_withdrawing.load(std::memory_order_relaxed))
			{
				std::atomic_signal_fence(std::memory_order_seq_cst);
				return true;
			}
			m_favouredInside.store(0, std::memory_order_release);
			wakeWithdrawer();
			return false;
		}

		static void* currentThread() { return __builtin_thread_pointer(); }
		static bool singleThreaded()
		{
#ifdef QUELLMAR_HAS_SINGLE_THREADED
			return __libc_single_threaded != 0;
#else
			return false;
#endif
		}
		/// Waits until the lock is free and takes it, marked as contended. Inside
		/// `lockForEmissionUnless` the wait gives up (and throws to it) once it is turned away.
		void lockContended(int state);
		void wakeOne();
		/// With the shared lock held: favours `self` for an emission of a lock nobody is
		/// favoured for, or withdraws another thread's favour and waits until it is outside. Inside
		/// `lockForEmissionUnless` the wait gives up once it is turned away: it gives the shared lock
		/// back and leaves the withdrawal to the next thread that takes the shared lock (the
		/// favoured thread meanwhile takes the shared way).
		void settleFavour(void* self);
		void wakeWithdrawer();

		static constexpr int free = 0;
		static constexpr int locked = 1;
		/// Locked, and another thread may be waiting.
		static constexpr int contended = 2;

		std::atomic<int> m_state{free};
		std::atomic<void*> m_owner{nullptr};
		/// Nesting depth of the owner; touched by the owner only.
		int m_depth = 0;
		/// Whether the owner took the lock the favoured way; touched by the owner only.
		bool m_heldFavoured = false;
		/// Touched with the shared lock held only.
		bool m_favourWithdrawn = false;
		std::atomic<void*> m_favoured{nullptr};
		std::atomic<int> m_favouredInside{0};
		std::atomic<int> m_withdrawing{0};
	};

	/// Non-template interface of every signal and signal adapter.
	///
	/// `SignalConnection::disconnect` and `SignalBlocker` reach a signal through this
	/// interface only. Copying a signal never copies its connections: a copy starts out
	/// as a new, unconnected signal, and assigning one signal to another leaves the
	/// target's connections as they are.
	class SignalBase
	{
	public:
		SignalBase() = default;
		SignalBase(const SignalBase&) {}
		SignalBase& operator=(const SignalBase&) { return *this; }
		virtual ~SignalBase();

		/// Disconnects one connection made by this signal.
		/// Returns whether the connection was connected until now; false for a null
		/// connection or one made by another signal.
		virtual bool disconnect(SignalConnection* connection) const = 0;

		/// Blocks or unblocks the whole signal; returns the previous value.
		virtual bool setBlocked(bool blocked) = 0;

	protected:
		/// One emission of a signal, living on the emitting thread's stack.
		///
		/// The running emissions of a signal form a chain through the signal itself
		/// (innermost first; they are nested emissions of one thread, since an emission
		/// holds the signal's lock). A signal destroyed from inside one of its own slots
		/// walks the chain to tell the emissions that still walk it: they stop touching
		/// the signal, keep the released slots alive until they unwind and leave the
		/// (already released) lock alone.
		struct EmissionFrame
		{
			/// The next outer emission of the same signal, or null.
			EmissionFrame* outer = nullptr;
			/// Set when the signal was destroyed while this emission ran.
			bool destroyed = false;
			/// The released slot lists, kept until the emission has unwound.
			std::shared_ptr<void> releasedSlots;
		};

		/// Called by a signal's destructor with its lock held: marks every running
		/// emission of this signal as destroyed, hands each the released slot lists and
		/// returns how many there were.
		int detachFromEmissions(const std::shared_ptr<void>& releasedSlots) const;

		/// The innermost running emission of this signal; changed with the lock held.
		mutable EmissionFrame* innermostEmission = nullptr;
	};
}
