#include "host/core/CallbackGate.h"

#include "host/core/Log.h"
#include "host/core/ProcessBarrier.h"
#include "host/core/StoppableThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

namespace Quellmar::Threading
{
	namespace GateThread
	{
		__thread CallbackGate::Pass* innermost __attribute__((tls_model("initial-exec"))) = nullptr;
		__thread bool ended __attribute__((tls_model("initial-exec"))) = false;
	}

	namespace
	{
		const char* const kCallbackGateCategory = "Core.Threading.CallbackGate";

		/// Set in `holder` while a thread waits for the holder to leave.
		constexpr std::uintptr_t kWaiters = 1;

		/// Waits at the gate are timed and look again (a lost wake-up costs this much at most).
		constexpr std::chrono::milliseconds kRecheck{2};

		using GateThread::self;
	}

	/// One thread started by a gate, as the thread and its owner see it.
	struct ThreadRecord
	{
		explicit ThreadRecord(const CallbackGate::State* owner)
			: state(owner)
		{
		}
		const CallbackGate::State* const state;
		std::atomic<bool> ended{false};
		std::atomic<bool> finished{false};
		/// The thread (`self()`), once it runs.
		std::atomic<std::uintptr_t> thread{0};
		/// The thread's own `GateThread::ended` while it runs the body; under the state's mutex.
		bool* threadEnded = nullptr;
		/// The gate at which the thread waits for the thread inside to leave, or null.
		std::atomic<const CallbackGate::State*> waitingAt{nullptr};
	};

	namespace
	{
		/// The threads waiting at any gate for the thread inside to leave (`threadsWaitingAtGates`).
		std::atomic<std::size_t> waitersOfAllGates{0};

		/// Counts the calling thread among the waiting ones while it lives.
		class WaitCount
		{
		public:
			explicit WaitCount(std::atomic<std::size_t>& count)
				: m_count(count)
			{
				m_count.fetch_add(1, std::memory_order_relaxed);
			}
			~WaitCount() { m_count.fetch_sub(1, std::memory_order_relaxed); }
			WaitCount(const WaitCount&) = delete;
			WaitCount& operator=(const WaitCount&) = delete;

		private:
			std::atomic<std::size_t>& m_count;
		};

		/// The record of the calling thread when a gate started it.
		__thread ThreadRecord* t_record __attribute__((tls_model("initial-exec"))) = nullptr;
		/// The end the calling thread is carrying out (`EndScope`), or null.
		__thread const void* t_carryingOut __attribute__((tls_model("initial-exec"))) = nullptr;

		/// Tells, while it lives, at which gate the calling thread (when a gate started it) waits.
		class WaitingAt
		{
		public:
			explicit WaitingAt(const CallbackGate::State* gate)
			{
				if (t_record)
					t_record->waitingAt.store(gate);
			}
			~WaitingAt()
			{
				if (t_record)
					t_record->waitingAt.store(nullptr);
			}
			WaitingAt(const WaitingAt&) = delete;
			WaitingAt& operator=(const WaitingAt&) = delete;
		};
	}

	/// The gate's shared state: the lock and the epoch (`Core`), the waits, and the threads.
	struct CallbackGate::State
		: Core
		, std::enable_shared_from_this<State>
	{
		explicit State(std::string name)
			: owner(std::move(name))
		{
		}

		struct Entry
		{
			std::unique_ptr<StoppableThread> thread;
			std::shared_ptr<ThreadRecord> record;
		};

		const std::string owner;
		/// Touched with the shared lock held only.
		bool favourWithdrawn = false;
		/// The thread holding the shared lock is favoured as it leaves; touched by it only.
		bool pendingFavour = false;
		/// Set when the owner is destroyed inside a pass: the state keeps itself until that thread
		/// has left the gate.
		std::shared_ptr<State> selfKeep;
		/// The end the thread inside may be waiting for (`markWaiting`); read with `holderWaits` set.
		std::atomic<const void*> awaitedEnd{nullptr};

		/// Guards what follows; the slow paths wait on `changed`.
		std::mutex mutex;
		std::condition_variable changed;
		/// Threads (enterers and closers) waiting for the thread inside to leave.
		int waiting = 0;
		/// The threads waiting at this gate to enter (`threadsWaiting`).
		std::atomic<std::size_t> enterersWaiting{0};
		/// The threads inside calls of the owner (`Call`), once per call.
		std::vector<std::uintptr_t> calls;
		std::vector<Entry> current;
		std::vector<Entry> ended;
		/// Threads of a gate destroyed by one of them or inside its callback: they end by
		/// themselves and go with the last share of this state.
		std::vector<Entry> orphans;

		/// The thread inside (`self()`), or 0.
		std::uintptr_t inside() const
		{
			if (favouredDepth.load(std::memory_order_seq_cst) != 0)
				return favoured.load(std::memory_order_relaxed);
			return holder.load(std::memory_order_seq_cst) & ~kWaiters;
		}

		/// Whether `me` is inside.
		bool isInside(std::uintptr_t me) const
		{
			return (holder.load(std::memory_order_relaxed) & ~kWaiters) == me ||
				   (favoured.load(std::memory_order_relaxed) == me && favouredDepth.load(std::memory_order_relaxed) != 0);
		}

		/// Takes the lock the shared way (the calling thread is not inside), waiting for the thread
		/// inside to leave; false, with nothing taken, when the pass is refused meanwhile (the gate
		/// was closed, or the calling thread is one of the gate's threads and was ended): a refused
		/// pass waits for nobody, so that the owner's end or destruction can wait for its thread.
		bool take(std::uintptr_t me)
		{
			if (!takeShared(me))
				return false;
			if (settleFavour(me))
				return true;
			releaseShared(me);
			return false;
		}

		/// Whether a pass of the calling thread would be refused now.
		bool refusesNow() const { return (epoch.load(std::memory_order_seq_cst) & 1) != 0 || ownEndedThread(); }

		/// Leaves the lock taken the shared way, waking whoever waits for that.
		void releaseShared(std::uintptr_t me)
		{
			// Favoured while the shared lock is still held, so that the favoured thread never holds
			// both.
			if (pendingFavour)
			{
				pendingFavour = false;
				// Not to one of this gate's ended threads: its passes are refused from now on.
				if (!ownEndedThread())
					favoured.store(me, std::memory_order_relaxed);
			}
			std::uintptr_t expected = me;
			if (holder.compare_exchange_strong(expected, 0, std::memory_order_seq_cst, std::memory_order_relaxed))
				return;
			std::lock_guard<std::mutex> lock(mutex);
			holder.store(0, std::memory_order_seq_cst);
			changed.notify_all();
		}

		/// Leaves the lock taken the favoured way (the outermost pass), waking a withdrawing thread.
		void releaseFavoured()
		{
			if ((attention.load(std::memory_order_relaxed) & kWithdrawing) == 0)
			{
				favouredDepth.store(0, std::memory_order_release);
				return;
			}
			// A withdrawing thread waits: the state must live until it is told.
			const std::shared_ptr<State> keep = shared_from_this();
			favouredDepth.store(0, std::memory_order_release);
			notify();
		}

		/// Whether the calling thread is one of this gate's threads, ended by its owner.
		bool ownEndedThread() const { return t_record && t_record->state == this && t_record->ended.load(std::memory_order_relaxed); }

		/// Wakes the threads that wait at the gate or for a thread to finish.
		void notify()
		{
			std::lock_guard<std::mutex> lock(mutex);
			changed.notify_all();
		}

		/// Whether the thread inside asked for an end and may be waiting for it.
		bool holderMayWait() const { return (attention.load(std::memory_order_seq_cst) & kHolderWaits) != 0; }
		void setHolderWaits(bool waits)
		{
			if (waits)
				attention.fetch_or(kHolderWaits, std::memory_order_seq_cst);
			else
				attention.fetch_and(~kHolderWaits, std::memory_order_seq_cst);
		}

	private:
		bool takeShared(std::uintptr_t me)
		{
			std::uintptr_t expected = 0;
			if (holder.compare_exchange_strong(expected, me, std::memory_order_seq_cst, std::memory_order_relaxed))
				return true;
			// Waiting here needs the state to outlive the owner, which the thread inside may destroy.
			const std::shared_ptr<State> keep = shared_from_this();
			const WaitingAt at(this);
			std::unique_lock<std::mutex> lock(mutex);
			++waiting;
			const WaitCount counted(waitersOfAllGates);
			const WaitCount countedHere(enterersWaiting);
			while (true)
			{
				if (refusesNow())
				{
					--waiting;
					return false;
				}
				std::uintptr_t current = holder.load(std::memory_order_seq_cst);
				if (current == 0)
				{
					// Others still waiting are woken when this thread leaves.
					if (holder.compare_exchange_strong(current, waiting > 1 ? me | kWaiters : me, std::memory_order_seq_cst))
						break;
					continue;
				}
				if (!(current & kWaiters) && !holder.compare_exchange_strong(current, current | kWaiters, std::memory_order_seq_cst))
					continue;
				changed.wait_for(lock, kRecheck);
			}
			--waiting;
			return true;
		}

		/// With the shared lock held: favours the calling thread when nobody was favoured yet, or
		/// withdraws another thread's favour for good and waits until it is outside. False when the
		/// pass is refused meanwhile (the withdrawal is then completed by the next thread that takes
		/// the gate the shared way).
		bool settleFavour(std::uintptr_t me)
		{
			if (favourWithdrawn)
				return true;
			if (favoured.load(std::memory_order_relaxed) == 0)
			{
				if (processBarrierAvailable())
					pendingFavour = true;
				else
					favourWithdrawn = true;
				return true;
			}
			attention.fetch_or(kWithdrawing, std::memory_order_seq_cst);
			// From here on either the favoured thread's "inside" is seen below, or it sees the
			// withdrawal before it enters.
			processWideBarrier();
			{
				const std::shared_ptr<State> keep = shared_from_this();
				const WaitingAt at(this);
				std::unique_lock<std::mutex> lock(mutex);
				++waiting;
				const WaitCount counted(waitersOfAllGates);
				const WaitCount countedHere(enterersWaiting);
				while (favouredDepth.load(std::memory_order_acquire) != 0)
				{
					if (refusesNow())
					{
						--waiting;
						return false;
					}
					changed.wait_for(lock, kRecheck);
				}
				--waiting;
			}
			favourWithdrawn = true;
			pendingFavour = false;
			favoured.store(0, std::memory_order_relaxed);
			return true;
		}
	};

	// Pass ---------------------------------------------------------------------------------------

	CallbackGate::Pass::Pass(const Ref& state)
		: m_core(state.get())
	{
		if (m_core)
			enter();
	}

	CallbackGate::State& CallbackGate::Pass::state() const { return static_cast<State&>(*m_core); }

	void CallbackGate::Pass::enterSlowly(bool withdrawn)
	{
		State& s = state();
		// The favoured way stepped out for a withdrawal: the withdrawing thread waits for that.
		if (withdrawn)
		{
			s.favouredDepth.store(0, std::memory_order_release);
			s.notify();
		}
		const std::uintptr_t me = self();
		m_flags = kShared;
		if ((s.holder.load(std::memory_order_relaxed) & ~kWaiters) == me)
			++s.sharedDepth;
		else
		{
			if (!s.take(me))
			{
				m_flags = 0;
				return;
			}
			s.sharedDepth = 1;
		}
		// After taking the gate, so that a close either sees this thread inside or is seen here.
		m_epoch = s.epoch.load(std::memory_order_seq_cst);
		if ((m_epoch & 1) != 0 || s.ownEndedThread())
			return refuse();
		m_entered = true;
		m_outer = GateThread::innermost;
		GateThread::innermost = this;
	}

	void CallbackGate::Pass::refuse()
	{
		State& s = state();
		if (m_flags & kShared)
		{
			if (--s.sharedDepth == 0)
				s.releaseShared(self());
			return;
		}
		const int depth = s.favouredDepth.load(std::memory_order_relaxed);
		if (depth > 1)
			s.favouredDepth.store(depth - 1, std::memory_order_relaxed);
		else
			s.releaseFavoured();
	}

	bool CallbackGate::Pass::endedHere() const { return state().ownEndedThread(); }

	void CallbackGate::Pass::leaveSlowly()
	{
		State& s = state();
		if (m_flags & kMarkedWaiting)
		{
			// The callback that asked for an end has returned: it waits for nothing any more (nor
			// do the outer ones, up to one that asked for an end of its own).
			s.setHolderWaits(false);
			for (Pass* outer = m_outer; outer && !(outer->m_flags & kMarkedWaiting); outer = outer->m_outer)
				outer->state().setHolderWaits(false);
		}
		const bool shared = (m_flags & kShared) != 0;
		int depth = shared ? --s.sharedDepth : s.favouredDepth.load(std::memory_order_relaxed) - 1;
		if (depth > 0)
		{
			if (!shared)
				s.favouredDepth.store(depth, std::memory_order_relaxed);
			return;
		}
		if (s.holderMayWait())
			s.setHolderWaits(false);
		// The owner was destroyed in this callback: the state goes once the gate was left.
		std::shared_ptr<State> keep = (m_flags & kKeptAlive) ? std::move(s.selfKeep) : nullptr;
		if (shared)
			s.releaseShared(self());
		else
			s.releaseFavoured();
	}

	// Gate ---------------------------------------------------------------------------------------

	CallbackGate::CallbackGate(std::string owner)
		: m_state(std::make_shared<State>(std::move(owner)))
		, m_core(m_state.get())
	{
	}

	CallbackGate::~CallbackGate()
	{
		State& s = *m_state;
		closeAndWait(/*forDestruction*/ true);
		endThreads();
		// A pass of this thread on the gate (the owner destroyed in its callback) keeps the state
		// until it has left.
		bool inside = false;
		for (Pass* pass = GateThread::innermost; pass; pass = pass->m_outer)
			if (pass->m_core == m_core)
			{
				inside = true;
				pass->m_flags |= Pass::kKeptAlive;
			}
		if (inside)
			s.selfKeep = m_state;
		if (inside)
			QLM_LOG_DEBUG(kCallbackGateCategory, s.owner + " destroyed in one of its callbacks");
		joinThreads(s, JoinFor::Destruction);
		m_state.reset();
	}

	CallbackGate::Call::Call(const CallbackGate& gate)
		: m_state(gate.m_state)
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->calls.push_back(self());
	}

	CallbackGate::Call::~Call()
	{
		State& s = *m_state;
		std::lock_guard<std::mutex> lock(s.mutex);
		s.calls.erase(std::find(s.calls.begin(), s.calls.end(), self()));
		s.changed.notify_all();
	}

	void CallbackGate::waitForCalls()
	{
		State& s = *m_state;
		const std::uintptr_t me = self();
		std::unique_lock<std::mutex> lock(s.mutex);
		s.changed.wait(lock, [&] { return std::all_of(s.calls.begin(), s.calls.end(), [me](std::uintptr_t thread) { return thread == me; }); });
	}

	void CallbackGate::open()
	{
		State& s = *m_state;
		std::lock_guard<std::mutex> lock(s.mutex);
		if ((s.epoch.load() & 1) != 0)
			s.epoch.fetch_add(1, std::memory_order_seq_cst);
	}

	void CallbackGate::close() { closeAndWait(/*forDestruction*/ false); }

	void CallbackGate::shut() { closeAndWait(/*forDestruction*/ true); }

	void CallbackGate::closeAndWait(bool forDestruction)
	{
		State& s = *m_state;
		const std::uintptr_t me = self();
		std::unique_lock<std::mutex> lock(s.mutex);
		if ((s.epoch.load() & 1) == 0)
			s.epoch.fetch_add(1, std::memory_order_seq_cst);
		// Threads waiting at the gate are refused now, without waiting for the thread inside.
		s.changed.notify_all();
		// Either a favoured thread inside is seen below, or it sees the new epoch when it enters.
		if (processBarrierAvailable())
			processWideBarrier();
		const WaitingAt at(&s);
		++s.waiting;
		bool reported = false;
		while (true)
		{
			const std::uintptr_t inside = s.inside();
			if (inside == 0 || inside == me)
				break;
			if (s.holderMayWait())
			{
				// The callback under way asked for an end and may be waiting for it: a close passes
				// nothing more and does not wait for it.
				if (!forDestruction)
					break;
				// The owner's memory goes: it must wait, unless it is carrying out that very end.
				if (t_carryingOut && s.awaitedEnd.load() == t_carryingOut)
				{
					const std::string text = s.owner +
						" is destroyed while carrying out an end that one of its callbacks under way on another thread waits for; the "
						"destruction can never finish. An owner whose callback waits for an end is closed, not destroyed, by that end "
						"(docs/architecture.md, \"Ending an owner from its own callback\").";
					QLM_LOG_ERROR(kCallbackGateCategory, text);
					std::fprintf(stderr, "%s\n", text.c_str());
					std::terminate();
				}
				if (!reported)
				{
					reported = true;
					QLM_LOG_DEBUG(kCallbackGateCategory, s.owner + " is destroyed while one of its callbacks waits for an end; waiting for it");
				}
			}
			// A thread inside the shared way wakes the waiters when it leaves; a favoured one is
			// looked at again after the wait.
			std::uintptr_t current = s.holder.load(std::memory_order_seq_cst);
			if ((current & ~kWaiters) != 0 && !(current & kWaiters) &&
				!s.holder.compare_exchange_strong(current, current | kWaiters, std::memory_order_seq_cst))
				continue;
			s.changed.wait_for(lock, kRecheck);
		}
		--s.waiting;
	}

	bool CallbackGate::isOpen() const { return (m_state->epoch.load(std::memory_order_acquire) & 1) == 0; }

	bool CallbackGate::isOpen(const Ref& state) { return state && (state->epoch.load(std::memory_order_acquire) & 1) == 0; }

	bool CallbackGate::insideOnThisThread() const { return m_state->isInside(self()); }

	bool CallbackGate::busyElsewhere() const
	{
		const std::uintptr_t inside = m_state->inside();
		return inside != 0 && inside != self();
	}

	bool CallbackGate::isOwnThread() const { return t_record && t_record->state == m_state.get(); }

	bool CallbackGate::favouredOnThisThread() const { return m_state->favoured.load(std::memory_order_relaxed) == self(); }

	void CallbackGate::startThread(std::function<void()> body)
	{
		joinEndedForStart();
		auto record = std::make_shared<ThreadRecord>(m_state.get());
		// Listed before its body runs (which begins by taking the mutex held here), so that an end
		// asked for by the body itself finds it.
		std::lock_guard<std::mutex> lock(m_state->mutex);
		auto thread = std::make_unique<StoppableThread>([state = m_state, record, body = std::move(body)]() mutable {
			t_record = record.get();
			record->thread.store(self());
			{
				std::lock_guard<std::mutex> lock(state->mutex);
				record->threadEnded = &GateThread::ended;
				__atomic_store_n(&GateThread::ended, record->ended.load(), __ATOMIC_RELAXED);
			}
			struct Finish
			{
				State& state;
				ThreadRecord& record;
				~Finish()
				{
					t_record = nullptr;
					std::lock_guard<std::mutex> lock(state.mutex);
					record.threadEnded = nullptr;
					__atomic_store_n(&GateThread::ended, false, __ATOMIC_RELAXED);
					record.finished.store(true);
					state.changed.notify_all();
				}
			} finish{*state, *record};
			body();
		});
		m_state->current.push_back(State::Entry{std::move(thread), std::move(record)});
	}

	void CallbackGate::endThreads()
	{
		State& s = *m_state;
		std::lock_guard<std::mutex> lock(s.mutex);
		for (State::Entry& entry : s.current)
		{
			entry.record->ended.store(true);
			if (entry.record->threadEnded)
				__atomic_store_n(entry.record->threadEnded, true, __ATOMIC_RELAXED);
			// Its passes are refused from now on, the favoured way's included (which looks at the
			// thread's own flag set above). The favour of an ended thread is withdrawn as well
			// (completed by the next thread that takes the gate the shared way, this one included);
			// one that was to be favoured as it leaves is not (`releaseShared`).
			const std::uintptr_t thread = entry.record->thread.load();
			if (thread != 0 && s.favoured.load(std::memory_order_relaxed) == thread)
				s.attention.fetch_or(Core::kWithdrawing, std::memory_order_seq_cst);
			entry.thread->requestStop(true);
			s.ended.push_back(std::move(entry));
		}
		s.current.clear();
		// An ended thread waiting at the gate is refused now.
		s.changed.notify_all();
	}

	bool CallbackGate::joinEnded() { return joinThreads(*m_state, JoinFor::End); }

	bool CallbackGate::joinEndedForStart() { return joinThreads(*m_state, JoinFor::Start); }

	void CallbackGate::joinEndedForDestruction() { joinThreads(*m_state, JoinFor::Destruction); }

	bool CallbackGate::blockedBehindCaller(const ThreadRecord& record)
	{
		const State* const at = record.waitingAt.load();
		if (!at)
			return false;
		// One that is refused there comes out without waiting for the thread inside.
		if ((at->epoch.load(std::memory_order_seq_cst) & 1) != 0 || (at == record.state && record.ended.load()))
			return false;
		for (const Pass* pass = GateThread::innermost; pass; pass = pass->m_outer)
			if (pass->m_core == at)
				return true;
		return false;
	}

	bool CallbackGate::joinThreads(State& s, JoinFor purpose)
	{
		const bool destruction = purpose == JoinFor::Destruction;
		using Entry = State::Entry;
		const std::thread::id me = std::this_thread::get_id();
		std::vector<const ThreadRecord*> skipped;
		while (true)
		{
			Entry entry;
			{
				std::unique_lock<std::mutex> lock(s.mutex);
				auto next = s.ended.end();
				for (auto it = s.ended.begin(); it != s.ended.end(); ++it)
				{
					if (it->thread->id() == me || std::find(skipped.begin(), skipped.end(), it->record.get()) != skipped.end())
						continue;
					if (next == s.ended.end() || it->record->finished.load())
						next = it;
				}
				if (next == s.ended.end())
					break;
				bool leave = false;
				while (!next->record->finished.load())
				{
					if (blockedBehindCaller(*next->record))
					{
						leave = true;
						break;
					}
					const std::uintptr_t inside = s.inside();
					// A start never waits for the callback that ended its owner: that thread passes
					// nothing more, and the next end or the destructor joins it.
					if (purpose == JoinFor::Start &&
						(inside == next->record->thread.load() || next->record->waitingAt.load() == &s))
					{
						leave = true;
						break;
					}
					if (!destruction && inside != 0 && inside != self() && s.holderMayWait())
					{
						leave = true;
						break;
					}
					s.changed.wait_for(lock, kRecheck);
				}
				if (leave)
				{
					if (destruction)
					{
						s.orphans.push_back(std::move(*next));
						s.ended.erase(next);
					}
					else
						skipped.push_back(next->record.get());
					continue;
				}
				entry = std::move(*next);
				s.ended.erase(next);
			}
			entry.thread->join();
		}
		std::lock_guard<std::mutex> lock(s.mutex);
		if (destruction)
		{
			// The calling thread's own entry: it ends by itself.
			for (Entry& entry : s.ended)
				s.orphans.push_back(std::move(entry));
			s.ended.clear();
		}
		return s.ended.empty();
	}

	bool CallbackGate::hasThreads() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return !m_state->current.empty();
	}

	std::size_t CallbackGate::threadCount() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->current.size() + m_state->ended.size();
	}

	bool CallbackGate::insideAnyCallback() { return GateThread::innermost != nullptr; }

	std::size_t CallbackGate::threadsWaitingAtGates() { return waitersOfAllGates.load(std::memory_order_relaxed); }

	std::size_t CallbackGate::threadsWaiting() const { return m_state->enterersWaiting.load(std::memory_order_relaxed); }

	void CallbackGate::markWaiting(const void* end)
	{
		Pass* const innermost = GateThread::innermost;
		if (!innermost || (innermost->m_flags & Pass::kMarkedWaiting))
			return;
		innermost->m_flags |= Pass::kMarkedWaiting;
		for (Pass* pass = innermost; pass; pass = pass->m_outer)
		{
			State& s = pass->state();
			s.awaitedEnd.store(end, std::memory_order_relaxed);
			s.setHolderWaits(true);
			s.notify();
		}
	}

	CallbackGate::EndScope::EndScope(const void* end)
		: m_outer(t_carryingOut)
	{
		t_carryingOut = end;
	}

	CallbackGate::EndScope::~EndScope() { t_carryingOut = m_outer; }
}
