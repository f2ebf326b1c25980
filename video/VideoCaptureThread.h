#pragma once

#include "host/core/CallbackGate.h"
#include "stream/Stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace Quellmar
{
	class SignalConnection;

	/// The capture thread of a camera or video file stream (`VideoCameraStreamOpenPnp`,
	/// `VideoStreamBackendOpenCV`): the thread that reads frames and emits them, so that the slots
	/// of the stream's signals run on it. It is owned apart from the stream's worker, which the
	/// stream's hooks run on and which stays the stream's own.
	///
	/// The thread belongs to a `Threading::CallbackGate` of its own, and each emission of the
	/// stream on it (`emitThroughGates`) passes that gate around the stream's (docs/architecture.md,
	/// "Ending an owner from its own callback"). A slot may therefore stop, close or destroy the
	/// stream, and wait for the stop or the close: `end` (in the stream's stop and close hooks) lets
	/// no emission of the thread begin any more and waits for the thread, unless it is the calling
	/// thread or its slot waits for that very end. Such a thread touches nothing of the stream after
	/// the slot; it is waited for by the next `start` or `end`, or by the destructor, and a stream
	/// destroyed in the slot leaves it to end by itself.
	///
	/// The thread's waits wake at every state change of the stream and when the thread is ended.
	class VideoCaptureThread
	{
	public:
		/// What became of an emission of the thread.
		enum class Emission
		{
			Refused,   ///< not emitted: a stop or close has begun, or the thread was ended
			Emitted,   ///< emitted, and the stream is still open
			Ended      ///< emitted, and since stopped, closed or destroyed: touch nothing of the stream
		};

		/// A capture thread of `stream`; `name` names the thread's gate in the log, `category` is the
		/// log category of an exception that ends the thread.
		VideoCaptureThread(Stream& stream, std::string name, std::string category);
		/// Ends the thread and waits for it, but when destroyed on it (see the class comment).
		~VideoCaptureThread();
		VideoCaptureThread(const VideoCaptureThread&) = delete;
		VideoCaptureThread& operator=(const VideoCaptureThread&) = delete;

		/// For the start hook: starts a thread running `body`, whose `waitUntilRunning` waits for the
		/// outcome of this start. Threads ended before are waited for first, where they may be. An
		/// exception that escapes `body` is logged and ends the thread.
		void start(std::function<void()> body);
		/// For the stop and close hooks: ends the thread (see the class comment).
		void end();
		/// For the owner's destructor, before anything the thread uses goes: ends the threads and
		/// waits for every one but the calling thread (a thread waiting at this gate behind the
		/// calling one is refused there at once), whatever callback is still under way.
		void endForDestruction();
		/// True from `start` until `end`.
		bool running() const { return m_gate.hasThreads(); }
		/// True on the capture thread.
		bool onThread() const { return m_gate.isOwnThread(); }

		/// For the thread: waits for the outcome of the start that made it; true when the stream
		/// runs and the thread was not ended.
		bool waitUntilRunning();
		/// For the thread: waits until `deadline`, until the stream leaves `Running` or until the
		/// thread is ended, whichever comes first; true when it may go on capturing.
		template <typename Clock, typename Duration>
		bool waitWhileRunningUntil(std::chrono::time_point<Clock, Duration> deadline)
		{
			std::unique_lock<std::mutex> lock(m_waitMutex);
			return !m_waitCondition.wait_until(lock, deadline, [this] { return !mayCapture(); });
		}

		/// For the thread: runs `emission`, an emission of the stream through the stream's gate,
		/// inside a pass of the thread's gate. The emission is either a `Stream::Delivery`
		/// (`deliverNewData`: a refused record is told from an ended one by the stream's gate itself)
		/// or false when it was refused or the stream was ended meanwhile (`emitNewData`,
		/// `emitStreamEnded`: refused only when the gate was seen closed before it). `record` names
		/// what is emitted (a video file's frame index; -1: nothing) for the test hook.
		template <typename Emit>
		Emission emitThroughGates(Emit&& emission, int record = -1)
		{
			Threading::CallbackGate::Pass pass(m_gate);
			// Inside the pass the stream exists: whoever ends this thread, a destroyer included,
			// waits for the pass (its slot cannot wait for that end before it has begun).
			if (!pass)
				return Emission::Refused;
			if (m_hasTestHook.load(std::memory_order_acquire))
				callTestHook(record);
			if constexpr (std::is_same_v<std::invoke_result_t<Emit&>, Stream::Delivery>)
			{
				switch (emission())
				{
					case Stream::Delivery::Refused:
						return Emission::Refused;
					case Stream::Delivery::Delivered:
						return Emission::Emitted;
					case Stream::Delivery::Ended:
						break;
				}
				return Emission::Ended;
			}
			else
			{
				if (!m_stream.callbackGate().isOpen())
					return Emission::Refused;
				return emission() ? Emission::Emitted : Emission::Ended;
			}
		}

		/// For tests only: called on the thread with no lock held for every emission, inside the
		/// thread's pass of its gate and just before the stream's gate, with the emission's
		/// `record`. It takes effect from the next emission; null, the default, calls nothing.
		using TestHook = std::function<void(int record)>;
		void setHookForTesting(TestHook hook);

	private:
		/// On the thread: the stream runs and the thread was not ended.
		bool mayCapture() const;
		/// Wakes the thread's waits.
		void wake();
		/// Calls the test hook, when one is set, with `record`.
		void callTestHook(int record);

		Stream& m_stream;
		const std::string m_category;
		std::mutex m_waitMutex;
		std::condition_variable m_waitCondition;
		/// Set by `start`, cleared by the next state announcement (the start's outcome).
		bool m_startPending = false;
		std::shared_ptr<SignalConnection> m_stateConnection;
		/// The test hook (`setHookForTesting`) and whether one is set, read without the lock first.
		std::mutex m_testHookMutex;
		TestHook m_testHook;
		std::atomic<bool> m_hasTestHook{false};
		/// Owns the thread; its emissions pass it.
		Threading::CallbackGate m_gate;
	};
}
