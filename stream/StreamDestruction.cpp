#include "stream/StreamEntries.h"

#include "host/core/Log.h"

#include <chrono>
#include <exception>

// The end of a stream: the close for its destruction, the end of its worker, and a transition
// asked for from outside that the destruction finds still queued for the worker. Every
// destruction follows one protocol (docs/architecture.md, "Entries and the destruction"): mark the
// stream destroyed (`markDestroying`), turn away what waits to come in, wait for the entries of
// other threads that are inside (`awaitEntriesElsewhere`), then close and end the worker.
namespace Quellmar
{
	namespace
	{
		const char* const kStreamDestructionCategory = "Stream";
	}

	bool Stream::openMayBegin()
	{
		std::unique_lock<std::mutex> lock(m_stateMutex);
		while (true)
		{
			// The stream's gate is closed here (the stream is not open yet): no new callback begins
			// until this open lets them pass, so one that has left does not come back meanwhile.
			if (m_transitionAwaitedInCallback || !m_callbacks.busyElsewhere())
				return true;
			if (m_entries->destroyingMark.load(std::memory_order_acquire))
			{
				QLM_LOG_DEBUG(kStreamDestructionCategory, "Stream '" + name() + "': an open was abandoned: the stream is destroyed while the callback it waited for runs");
				return false;
			}
			// The destruction wakes this wait; the callback's return is looked at again shortly.
			m_workerWake.wait_for(lock, std::chrono::milliseconds(1));
		}
	}

	bool Stream::abandonQueuedForDestruction()
	{
		// What waits to come in is turned away (an open asked for from outside that waits for the
		// callback this destruction runs in gives way, `openMayBegin`), and the entries of other
		// threads that are inside are waited for: none touches the stream once they have left.
		markDestroying();
		awaitEntriesElsewhere();
		// In a slot of an announcement of this stream further up this thread: that announcement
		// learns of the destruction, and a transition it holds ends where it is.
		takeOverTransitionHere();
		// Only where the worker cannot take it, or would run it only to wait for the calling thread:
		// on the worker itself or on a thread its transitions wait for; or in a callback of the
		// stream, when asked for outside any callback (an open waits for that callback to return,
		// see `openMayBegin`). Elsewhere the worker runs it and it is waited for.
		const bool onTransitionThread = transitionsWaitForCallingThread();
		if (!onTransitionThread && !m_callbacks.insideOnThisThread())
			return false;
		std::optional<std::function<void()>> abandoned;
		std::shared_ptr<std::promise<bool>> promise;
		State transitional;
		State from;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (!m_pendingTransition || (!onTransitionThread && m_transitionAwaitedInCallback))
				return false;
			abandoned = std::move(m_pendingTransition);
			m_pendingTransition.reset();
			promise = std::move(m_pendingPromise);
			from = m_pendingFrom;
			m_transitionFuture = std::shared_future<bool>();
			if (m_followed)
				from = *m_followed;
			m_followed.reset();
			transitional = setStateLocked(from);
		}
		// The request's transitional state is undone; its future yields false.
		QLM_LOG_DEBUG(kStreamDestructionCategory, "Stream '" + name() + "': a transition still queued for its worker was abandoned by its destruction");
		announce(transitional, from, from, Holding::Nothing);
		if (promise)
			promise->set_value(false);
		return true;
	}

	bool Stream::beginDestruction()
	{
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (m_stopWorker)
				return false;
			// Reported and flagged under one holding of the lock: a worker that finishes its
			// doWork meanwhile sees the flag before it could take a queued transition.
			if (m_state == Opening)
				QLM_LOG_ERROR(kStreamDestructionCategory, "Stream destructed while opening; it was probably hanging");
			else if (m_state == Starting)
				QLM_LOG_ERROR(kStreamDestructionCategory, "Stream destructed while starting; it was probably hanging");
			else if (m_state != Closed)
				QLM_LOG_ERROR(kStreamDestructionCategory, "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?");
			m_stopWorker = true;
			publishWorkerViewLocked();
		}
		m_workerWake.notify_all();
		return true;
	}

	void Stream::stopForDestruction()
	{
		abandonQueuedForDestruction();
		beginDestruction();
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			m_workerEnded = true;
		}
		// No record passes any more, and a callback under way on another thread is waited for
		// (unless it is this thread's own): its slot returns into code of this stream.
		m_callbacks.shut();
		// The worker's sleeps wake at once for this; a transition task or doWork in progress is
		// waited for. Destroyed on the worker itself, the stream leaves it to end by itself: it
		// touches nothing of the stream once the slot has returned.
		m_callbacks.endThreads();
		m_callbacks.joinEndedForDestruction();
	}

	void Stream::awaitOtherTransitionsForDestruction()
	{
		markWaitingInCallback();
		std::shared_future<bool> underWay;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			underWay = m_transitionFuture;
		}
		if (underWay.valid())
			waitServingPassedOn(underWay);
		awaitEntriesElsewhere();
	}

	void Stream::closeForDestruction()
	{
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (m_stopWorker)
				return;
		}
		try
		{
			// A transition still under way (a stop asked for just before without waiting) would
			// refuse the close: it is waited for first, and the close is asked again while another
			// one keeps getting in the way. Not on the worker, where a transition under way is
			// further up this very thread.
			const bool onWorker = m_callbacks.isOwnThread();
			abandonQueuedForDestruction();
			endWorkerToCloseHere();
			for (int attempt = 0; attempt < 4; ++attempt)
			{
				std::shared_future<bool> underWay;
				{
					std::lock_guard<std::mutex> lock(m_stateMutex);
					underWay = m_transitionFuture;
				}
				if (underWay.valid() && !onWorker)
				{
					// Inside a callback the transition's hooks must not wait for this one.
					markWaitingInCallback();
					waitServingPassedOn(underWay);
					// Its last announcement may have been turned away meanwhile.
					announceWhatWasTurnedAway();
				}
				if (closeAsync().get() || onWorker)
					break;
				std::lock_guard<std::mutex> lock(m_stateMutex);
				if (!m_transitionFuture.valid() && !m_pendingTransition)
					break;   // refused for another reason (or its hook failed): nothing to wait for
			}
			// A transition that ran on another thread (a processing stream's on its input's worker)
			// may still be announcing its last state, its future cleared: it is waited for too,
			// without a callback of this thread keeping it from its end.
			awaitEntriesElsewhere();
		}
		catch (const std::exception& e)
		{
			if (Log::isAccepted(Log::Error, kStreamDestructionCategory))
				Log::log(Log::Error, kStreamDestructionCategory, "Stream '" + name() + "': closing it for its destruction failed: " + e.what(), "", -1);
		}
		stopForDestruction();
	}
}
