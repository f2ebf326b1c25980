#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace Quellmar::Threading
{
	struct ThreadRecord;

	/// The one way by which an owner (a connection, a stream, a codec, an exporter) calls back
	/// into its callers, and the owner of the threads on which it does so. It enforces what a
	/// slot may do to the owner that called it (docs/architecture.md, "Ending an owner from its
	/// own callback"): stop, close or disconnect it, wait for that, or destroy it; nothing hangs,
	/// nothing freed is touched, nothing passes the gate once it was closed.
	///
	/// Callbacks. Every callback of the owner runs inside a `Pass`. Entering marks the calling
	/// thread as inside a callback of this owner and tests whether the gate is open, in one
	/// step; a pass that finds the gate closed runs nothing. Passes of one gate are serialised:
	/// one thread at a time is inside (recursively), and a thread that comes while another is
	/// inside waits at the gate, in state that outlives the owner, never in the owner itself.
	/// It stops waiting, refused, as soon as the gate is closed or (one of the gate's threads)
	/// its owner ended it: a refused pass waits for nobody, so the end or the destruction that
	/// refused it can wait for its thread, whatever callback is still under way.
	/// After the callback, `Pass::open()` tells whether the owner is still open; when it is not,
	/// the caller returns at once and touches nothing of the owner, which the callback may have
	/// destroyed. Leaving is paired with entering also when the callback throws.
	///
	/// Ends. `close()` lets no callback pass from then on, and waits for a callback under way on
	/// another thread to return, unless that thread asked for an end in its callback and may be
	/// waiting for it (`markWaiting`): waiting for it could hang, and it passes nothing more. A
	/// close made inside a callback of the gate returns at once (the calling thread is the one
	/// inside). `open()` opens the gate again for a new start; a pass that entered before a
	/// close is never open again.
	///
	/// Threads. `startThread` starts a thread of the owner's; it holds the gate's shared state for
	/// as long as it runs. `endThreads` asks the current threads to stop (their passes are refused
	/// from then on) and sets them aside; `joinEnded` waits for those that may be waited for now:
	/// never the calling thread, never one that waits at another open gate the calling thread is
	/// inside (it goes on once the calling thread has left), and not beyond the point where the callback under
	/// way on another thread is one that waits for an end. Owners call it at their next stop;
	/// a start (`startThread`, `joinEndedForStart`) does not wait for an ended thread whose
	/// callback is still under way either. What they leave, the next call or the destructor waits
	/// for.
	///
	/// Calls. A call into the owner that may run on another thread while a slot destroys the owner
	/// (a client's `connect`, which the destruction makes return) runs inside a `Call`. Calls are
	/// not serialised and pass nothing: they only tell `waitForCalls`, the owner's destruction,
	/// which threads are still inside the owner.
	///
	/// Destruction. The destructor closes the gate and waits for the callback under way on another
	/// thread (whatever that waits for: the owner's memory goes), ends the threads and waits for
	/// them, but for the calling thread and those that wait behind it at another gate it is inside
	/// (a thread waiting at this gate is refused by the close and waited for: it never outlives
	/// the owner). Destroyed inside one of its callbacks (a slot destroyed the owner) or on one of
	/// its own threads, the gate leaves those to end by themselves, holding only its shared state;
	/// the pass under way keeps that state alive until it has left. A destruction that could never finish (it carries out
	/// the very end that the callback under way waits for) ends the process with a message that
	/// names the rule.
	class CallbackGate
	{
	public:
		struct State;
		/// A share of the gate's state, for what calls back from outside the owner's lifetime
		/// (sessions, handlers): `Pass(const Ref&)` enters through it.
		using Ref = std::shared_ptr<State>;

		/// The part of the gate's state that a pass reads and writes on its usual way in and out:
		/// the lock that serialises the passes and the epoch. The rest of the state (the waits, the
		/// threads) is the implementation's.
		///
		/// The lock is recursive and mostly taken over and over by one thread (a stream's worker, a
		/// decoder's thread). As `SignalLock` does, it favours the first thread that takes it: that
		/// thread takes and leaves it with plain stores and loads (`favouredInside`), and any other
		/// thread that takes it withdraws the favour for good behind a process-wide barrier
		/// (`processWideBarrier`). Closers never take it: they count the epoch up, pass the barrier
		/// (so that either they see a favoured thread inside or it sees the new epoch), and wait for
		/// the thread inside to leave.
		struct Core
		{
			/// `attention`: a thread withdraws the favour; the thread inside may wait for an end.
			static constexpr int kWithdrawing = 1;
			static constexpr int kHolderWaits = 2;

			/// The thread that took the lock the shared way (its thread pointer), or 0; the lowest
			/// bit is set while others wait for it.
			std::atomic<std::uintptr_t> holder{0};
			/// The favoured thread, or 0.
			std::atomic<std::uintptr_t> favoured{0};
			/// The favoured thread's nesting depth while it is inside the favoured way (0 outside);
			/// written by that thread only.
			std::atomic<int> favouredDepth{0};
			/// What the favoured thread looks at on its way in and out (`kWithdrawing`,
			/// `kHolderWaits`): when nothing is set, it takes and leaves with plain loads and stores.
			std::atomic<int> attention{0};
			/// Even while open; every close and every open counts one up.
			std::atomic<std::uint64_t> epoch{0};
			/// Nesting depth of the thread inside the shared way; touched by that thread only.
			int sharedDepth = 0;
		};

		/// `owner` names the owner in log messages.
		explicit CallbackGate(std::string owner);
		~CallbackGate();
		CallbackGate(const CallbackGate&) = delete;
		CallbackGate& operator=(const CallbackGate&) = delete;

		/// One callback under way on the calling thread (see the class comment). Lives on that
		/// thread's stack.
		class Pass
		{
		public:
			/// Enters the gate; the caller makes sure the owner lives meanwhile (it runs on the
			/// owner's thread, inside another pass that keeps the owner, or holds a `Ref`).
			explicit Pass(CallbackGate& gate)
				: m_core(gate.m_core)
			{
				enter();
			}
			/// Enters through a share of the state; nothing (not entered) when it is empty.
			explicit Pass(const Ref& state);
			~Pass()
			{
				if (m_entered)
					leave();
			}
			Pass(const Pass&) = delete;
			Pass& operator=(const Pass&) = delete;

			/// Whether the pass entered: the gate was open and the calling thread is not one of
			/// the owner's ended threads. A pass that did not enter runs nothing.
			explicit operator bool() const { return m_entered; }
			/// Whether the owner is still open as it was when this pass entered: false once it was
			/// closed (stopped, ended, destroyed) since, or when the pass did not enter. When false,
			/// the caller touches nothing of the owner any more.
			bool open() const { return m_entered && m_core->epoch.load(std::memory_order_acquire) == m_epoch; }

		private:
			friend class CallbackGate;
			/// The usual ways (the favoured thread's) inline, the others out of line.
			inline void enter();
			inline void leave();
			/// `withdrawn`: the favoured way found the favour being withdrawn and has stepped out.
			void enterSlowly(bool withdrawn);
			/// Gives back what `enter` took when the pass is refused.
			void refuse();
			/// Whether the calling thread is one of this gate's threads that its owner ended.
			bool endedHere() const;
			void leaveSlowly();
			State& state() const;

			Core* m_core;
			// Set once the pass has entered (read only then).
			Pass* m_outer;
			std::uint64_t m_epoch;
			bool m_entered = false;
			/// `m_flags`: the pass took the gate the shared way; `markWaiting` was called while
			/// it was the innermost pass; the owner was destroyed inside it (the state keeps itself
			/// until the thread has left the gate). A favoured pass without either leaves inline.
			static constexpr std::uint8_t kShared = 1;
			static constexpr std::uint8_t kMarkedWaiting = 2;
			static constexpr std::uint8_t kKeptAlive = 4;
			std::uint8_t m_flags = 0;
		};

		/// Runs `callback` inside a pass; true when it ran and the owner is still open afterwards.
		template<typename F>
		bool call(F&& callback)
		{
			Pass pass(*this);
			if (!pass)
				return false;
			std::forward<F>(callback)();
			return pass.open();
		}
		template<typename F>
		static bool call(const Ref& state, F&& callback)
		{
			Pass pass(state);
			if (!pass)
				return false;
			std::forward<F>(callback)();
			return pass.open();
		}

		/// A call into the owner under way on the calling thread (see the class comment); lives on
		/// that thread's stack, holding the gate's shared state, so that it touches nothing freed
		/// when the owner went meanwhile.
		class Call
		{
		public:
			explicit Call(const CallbackGate& gate);
			~Call();
			Call(const Call&) = delete;
			Call& operator=(const Call&) = delete;

		private:
			Ref m_state;
		};
		/// Waits until no call (`Call`) is under way on another thread than the calling one: the
		/// owner's destruction, once what those calls wait for was ended.
		void waitForCalls();

		/// Lets callbacks pass again (a new start). Nothing when open.
		void open();
		/// Lets no callback pass from now on; see the class comment for what it waits for.
		void close();
		/// `close`, for an owner about to go: waits for the callback under way on another thread,
		/// whatever it waits for (see the class comment on destruction).
		void shut();
		bool isOpen() const;
		/// Whether the gate of `state` is open (false for an empty share).
		static bool isOpen(const Ref& state);
		/// Names this gate's owner as an end that a callback may wait for (`markWaiting`,
		/// `EndScope`).
		const void* id() const { return m_core; }

		/// The gate's shared state.
		Ref ref() const { return m_state; }

		/// Whether the calling thread is inside a callback of this gate.
		bool insideOnThisThread() const;
		/// Whether a callback of this gate is under way on another thread than the calling one.
		bool busyElsewhere() const;
		/// Whether the calling thread is one of this gate's threads (started by `startThread`).
		bool isOwnThread() const;
		/// Whether the calling thread is the favoured one, which passes the usual way (see `Core`);
		/// for tests and diagnostics.
		bool favouredOnThisThread() const;

		/// \name Threads
		/// @{
		/// Starts a thread of the owner's running `body` (a `StoppableThread`: its stop flag is
		/// asked by `endThreads`). Joins the ended threads that may be joined at a start first
		/// (`joinEndedForStart`).
		void startThread(std::function<void()> body);
		/// Asks every current thread to stop and sets it aside; its passes are refused from now on.
		void endThreads();
		/// Waits for the ended threads that may be waited for now (see the class comment); true
		/// when none is left.
		bool joinEnded();
		/// `joinEnded` for a start: never waits for an ended thread whose callback is still under
		/// way (inside this gate, or waiting at it), since a start does not wait for the callback
		/// that ended its owner. That thread passes nothing more; the next end or the destructor
		/// joins it. The owner's thread body, once ended, touches nothing that a new start resets.
		bool joinEndedForStart();
		/// `joinEnded` for an owner about to go: waits for every ended thread but the calling one
		/// and those that wait behind it at another gate it is inside, which end by themselves.
		void joinEndedForDestruction();
		/// Whether current (not ended) threads exist.
		bool hasThreads() const;
		/// The number of current threads and of ended threads not yet joined.
		std::size_t threadCount() const;
		/// On a thread started by a gate: whether its owner has ended it. False on any other thread.
		static inline bool threadEnded();
		/// @}

		/// Whether the calling thread is inside a callback of any gate.
		static bool insideAnyCallback();
		/// The number of threads that wait, at any gate, for the thread inside to leave; for tests
		/// and diagnostics.
		static std::size_t threadsWaitingAtGates();
		/// The number of threads that wait at this gate for the thread inside to leave; for tests
		/// and diagnostics (unlike `threadsWaitingAtGates`, no thread of another owner counts).
		std::size_t threadsWaiting() const;
		/// Marks the calling thread, for the callbacks it is inside now, as one that asked for an
		/// end (a stop, a close) it may wait for: a close does not wait for those callbacks. `end`
		/// names that end (the requests of one stream share one name, see `EndScope`). Nothing
		/// outside a callback; the mark goes when the innermost of those callbacks has returned.
		static void markWaiting(const void* end);

		/// Marks the calling thread as carrying out the end named `end` (a stream's transition)
		/// while it lives. A gate destroyed meanwhile whose callback under way on another thread
		/// waits for that very end could never finish: it ends the process with a message that
		/// names the rule instead of hanging.
		class EndScope
		{
		public:
			explicit EndScope(const void* end);
			~EndScope();
			EndScope(const EndScope&) = delete;
			EndScope& operator=(const EndScope&) = delete;

		private:
			const void* m_outer;
		};

	private:
		void closeAndWait(bool forDestruction);
		/// Waits for the ended threads but the calling one. A thread that waits at an open gate the
		/// calling thread is inside cannot be waited for: it goes on once the calling thread has
		/// left, and then ends by itself (at the destruction) or is left for the next caller (one
		/// that waits at a closed gate, or at its own gate once ended, is refused at once). At the
		/// destruction every other thread is waited for; otherwise not beyond the point where the
		/// callback under way on another thread is one that waits for an end. True when no ended
		/// thread is left.
		enum class JoinFor
		{
			Start,
			End,
			Destruction
		};
		static bool joinThreads(State& s, JoinFor purpose);
		/// Whether the thread of `record` waits at a gate the calling thread is inside, and is not
		/// refused there (that gate is open and did not end it).
		static bool blockedBehindCaller(const ThreadRecord& record);

		Ref m_state;
		Core* m_core;
	};

	/// What a thread knows of its passes and gates (for the inline ways of `Pass`). Kept in the
	/// static TLS block, which this library (linked by the host application) always gets: read on
	/// every pass, it is reached without a call into the dynamic loader.
	namespace GateThread
	{
		/// The innermost entered pass of the calling thread, or null.
		extern __thread CallbackGate::Pass* innermost __attribute__((tls_model("initial-exec")));
		/// Set (through `__atomic` built-ins) when the owner of the gate that started the calling
		/// thread ends it.
		extern __thread bool ended __attribute__((tls_model("initial-exec")));

		/// The calling thread, told by its thread pointer (no two live threads share one; its lowest
		/// bit is clear).
		inline std::uintptr_t self() { return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()); }
	}

	inline bool CallbackGate::threadEnded() { return __atomic_load_n(&GateThread::ended, __ATOMIC_RELAXED); }

	inline void CallbackGate::Pass::enter()
	{
		Core& core = *m_core;
		// The favoured thread never holds the lock the shared way (the favour is given as that is
		// left, never to one of the gate's ended threads).
		if (core.favoured.load(std::memory_order_relaxed) != GateThread::self())
			return enterSlowly(false);
		const int depth = core.favouredDepth.load(std::memory_order_relaxed);
		if (depth != 0)
			core.favouredDepth.store(depth + 1, std::memory_order_relaxed);
		else
		{
			core.favouredDepth.store(1, std::memory_order_relaxed);
			// The compiler keeps the store before the loads that follow; the other side's
			// process-wide barrier does the processor's part.
			std::atomic_signal_fence(std::memory_order_seq_cst);
			if ((core.attention.load(std::memory_order_relaxed) & Core::kWithdrawing) != 0)
				return enterSlowly(true);
			std::atomic_signal_fence(std::memory_order_seq_cst);
		}
		m_epoch = core.epoch.load(std::memory_order_relaxed);
		// An ended thread keeps the favour until another thread takes the gate: it is refused
		// here, at any depth (the flag is clear on every thread that was not ended).
		if ((m_epoch & 1) != 0 || (threadEnded() && endedHere()))
			return refuse();
		m_entered = true;
		m_outer = GateThread::innermost;
		// The pass lives on this thread's stack and puts the outer one back when it leaves.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
		GateThread::innermost = this;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
	}

	inline void CallbackGate::Pass::leave()
	{
		GateThread::innermost = m_outer;
		Core& core = *m_core;
		if (m_flags == 0)
		{
			const int depth = core.favouredDepth.load(std::memory_order_relaxed);
			if (depth > 1)
			{
				core.favouredDepth.store(depth - 1, std::memory_order_relaxed);
				return;
			}
			if (core.attention.load(std::memory_order_relaxed) == 0)
			{
				core.favouredDepth.store(0, std::memory_order_release);
				return;
			}
		}
		leaveSlowly();
	}
}
