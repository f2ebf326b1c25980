#include "stream/StreamEntries.h"

#include "host/core/Log.h"

#include <atomic>
#include <chrono>
#include <exception>

// The announcements of a stream: every state it sets and every end it emits goes through
// `announce` or `announceEnd`, which tell whether the stream still lives afterwards (a slot may
// destroy it, docs/architecture.md, "Ending an owner from its own callback"). Each is an entry of
// the stream (stream/StreamEntries.cpp): a destruction on the announcing thread marks it and, in a
// slot of an announcement that holds the transition under way further up, takes that transition
// over instead of waiting for it; one on another thread that holds the emission turns it away.
namespace Quellmar
{
	namespace
	{
		const char* const kStreamAnnouncementCategory = "Stream";

		/// See `Stream::setEndOfRunWaitHookForTesting`.
		std::atomic<void (*)(Stream&)> g_endOfRunWaitHookForTesting{nullptr};
	}

	void Stream::setEndOfRunWaitHookForTesting(void (*hook)(Stream& stream))
	{
		g_endOfRunWaitHookForTesting.store(hook, std::memory_order_release);
	}

	bool Stream::letsRecordsPass(State state) { return state == Opening || state == Starting || state == Running || state == Resuming; }

	bool Stream::takeOverTransitionHere()
	{
		// The innermost transition or announcement: a way in further down holds nothing.
		const Here* innermost = nullptr;
		for (const Here* here = hereChain(); here && !innermost; here = here->m_outer)
			if (here->m_entries == m_entries && (here->m_transition || here->m_announcement))
				innermost = here;
		markLeftHere();
		if (!innermost || innermost->m_transition || innermost->m_holding != Holding::Transition)
			return false;
		const State settled = innermost->m_settled;
		State from;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (!m_transitionFuture.valid())
				return false;
			// Only this thread, further up, could end it: it ends here, and returns false once the
			// slot has returned, touching nothing of the stream.
			m_transitionFuture = std::shared_future<bool>();
			m_endAfterTransition = false;
			m_followed.reset();
			from = setStateLocked(settled);
			if (from == settled)
				--m_announcementsUnderWay;   // nothing to announce
		}
		QLM_LOG_DEBUG(kStreamAnnouncementCategory, "Stream '" + name() + "': destroyed in a slot of an announcement of its transition under way there; its destruction closes it from " + stateToString(settled));
		if (from != settled)
			announce(from, settled, settled, Holding::Nothing);
		return true;
	}

	void Stream::endWorkerToCloseHere()
	{
		// Of this stream or of another one: the state changes of the stream this one follows (a
		// group's proxy stream, its members) are taken in slots of each other's announcements.
		bool announcingHere = false;
		for (const Here* here = hereChain(); here && !announcingHere; here = here->m_outer)
			announcingHere = here->m_stateAnnouncement;
		if (!announcingHere || transitionsWaitForCallingThread() || !hasRunningWorker())
			return;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			m_workerEnded = true;
		}
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			m_stopWorker = true;
			publishWorkerViewLocked();
		}
		m_workerWake.notify_all();
		m_callbacks.endThreads();
		m_callbacks.joinEndedForDestruction();
		// Queued for the worker since (asked for by another thread): it runs here, before the close.
		runPendingTransitionHere();
	}

	bool Stream::announce(State previous, State state, State settled, Holding holding)
	{
		const Here here(this, settled, holding);
		const char* failure = nullptr;
		std::string what;
		const Emitted emitted = emitAsEntry(
			here,
			[&](const EmissionTurnAway& turnAway, const auto& enter) {
				try
				{
					return signalStateChanged.emitSignalUnless(turnAway, enter, StateChange{previous, state});
				}
				catch (const std::exception& e)
				{
					failure = "a receiver of a state change threw an exception: ";
					what = e.what();
				}
				catch (...)
				{
					failure = "a receiver of a state change threw an unknown exception.";
				}
				return true;
			},
			[&] {
				std::lock_guard<std::mutex> lock(m_stateMutex);
				m_announcedState = state;
			});
		if (emitted == Emitted::Gone)
		{
			if (failure)
				QLM_LOG_ERROR(kStreamAnnouncementCategory, std::string("A destroyed stream: ") + failure + what);
			return false;
		}
		if (emitted == Emitted::TurnedAway)
		{
			// The destruction on another thread holds the emission and waits for this entry: the
			// stream lives until it leaves, and touches nothing more once back in its caller.
			{
				std::lock_guard<std::mutex> lock(m_stateMutex);
				turnedAwayLocked(settled, holding, true);
			}
			markLeftHere();
			return false;
		}
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			--m_announcementsUnderWay;
		}
		if (failure && Log::isAccepted(Log::Error, kStreamAnnouncementCategory))
			Log::log(Log::Error, kStreamAnnouncementCategory, "Stream '" + name() + "': " + failure + what, "", -1);
		return true;
	}

	bool Stream::announceEnd()
	{
		Threading::CallbackGate::Pass pass(m_callbacks);
		if (!pass)
			return false;
		const Here here(this, Here::End{});
		const Emitted emitted = emitAsEntry(
			here, [&](const EmissionTurnAway& turnAway, const auto& enter) { return signalStreamEnded.emitSignalUnless(turnAway, enter); }, [] {});
		if (emitted == Emitted::TurnedAway)
			markLeftHere();
		return emitted == Emitted::Done && pass.open();
	}

	bool Stream::emitStreamEnded() { return announceEnd(); }

	void Stream::endFoundInHook()
	{
		if (const Here* transition = transitionHere())
			transition->m_endFound = true;
	}

	bool Stream::announceEndOfClose()
	{
		if (m_callbacks.busyElsewhere())
		{
			QLM_LOG_DEBUG(kStreamAnnouncementCategory, "Stream '" + name() + "': the end is not announced again to a callback that waits for the close");
			return true;
		}
		// A step of the close: a slot that destroys the stream takes the close over from Closed.
		const Here here(this, Here::End{}, Closed, Holding::Transition);
		const Emitted emitted = emitAsEntry(
			here, [&](const EmissionTurnAway& turnAway, const auto& enter) { return signalStreamEnded.emitSignalUnless(turnAway, enter); }, [] {});
		if (emitted == Emitted::TurnedAway)
		{
			// Beside a destruction that holds the emission: the close ends at Closed, as the other
			// steps of a transition do (the destruction announces it).
			{
				std::lock_guard<std::mutex> lock(m_stateMutex);
				turnedAwayLocked(Closed, Holding::Transition, false);
			}
			markLeftHere();
		}
		return emitted == Emitted::Done;
	}

	bool Stream::setAndAnnounce(State state)
	{
		State previous;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			previous = setStateLocked(state);
		}
		return announce(previous, state, state, Holding::Nothing);
	}

	bool Stream::changeState(State state)
	{
		const Here way(this, Here::Way{});
		if (!way.admitted())
			return false;
		// A stream that follows another source (a group's member mirroring its proxy stream) runs
		// no transition of its own: its records pass again when it is set going again.
		if (letsRecordsPass(state))
			m_callbacks.open();
		return setAndAnnounce(state);
	}

	bool Stream::followState(State state)
	{
		// Taken in a slot of the followed stream's announcement, on whatever thread makes it.
		const Here way(this, Here::Within{});
		State previous;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			// A transition of its own decides, and settles in the state followed last.
			if (m_transitionFuture.valid() || m_pendingTransition)
			{
				m_followed = state;
				return true;
			}
			if (letsRecordsPass(state))
				m_callbacks.open();
			previous = setStateLocked(state);
		}
		return announce(previous, state, state, Holding::Nothing);
	}

	bool Stream::changeStateForTransition(State state, State settled)
	{
		State previous;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			previous = setStateLocked(state);
		}
		return announce(previous, state, settled, Holding::Transition);
	}

	void Stream::waitForAnnouncementElsewhere(std::unique_lock<std::mutex>& lock, bool& told)
	{
		if (!told)
		{
			told = true;
			if (void (*const hook)(Stream&) = g_endOfRunWaitHookForTesting.load(std::memory_order_acquire))
			{
				lock.unlock();
				hook(*this);
				lock.lock();
				return;
			}
		}
		// Neither the gate's close nor an announcement's return wakes this wait: it looks again
		// shortly.
		m_workerWake.wait_for(lock, std::chrono::milliseconds(1));
	}

	bool Stream::endOnItsOwn(const Threading::CallbackGate::Pass& pass)
	{
		// On the producer's thread (a timer's), beside the requests of other threads.
		const Here way(this, Here::Within{});
		// Those of this thread further up (none where a producer ends its run) are not waited for.
		const int here = announcementsHere();
		bool told = false;
		State previous;
		{
			std::unique_lock<std::mutex> lock(m_stateMutex);
			while (true)
			{
				// A stop or a close asked for since the pass entered has closed the gate (or will,
				// before it settles): it decides.
				if (!pass.open())
					return false;
				if (m_transitionFuture.valid() || m_pendingTransition)
				{
					// Another thread's transition under way (a pause, a stop not yet begun) decides,
					// unless it fails back to Running: then the run has ended all the same, and the
					// end takes effect as it settles (`endAfterSettledTransition`).
					m_endAfterTransition = true;
					m_endAfterTransitionStarts = m_starts.load(std::memory_order_relaxed);
					return false;
				}
				if (m_state != Running)
					return false;
				// Another thread's announcement under way holds the emission of the state changes,
				// and a slot there may end or destroy the stream (a destruction in the slot of a
				// stop's Stopping takes the stop over and leaves it Running), which waits for this
				// pass: the end waits outside the emission, and what that slot asks for decides.
				if (m_announcementsUnderWay <= here)
					break;
				// A destruction, also one in that slot, decides (and wakes this wait).
				if (told && m_entries->destroyingMark.load(std::memory_order_acquire))
					return false;
				waitForAnnouncementElsewhere(lock, told);
			}
			previous = setStateLocked(Open);
		}
		// A slot of the state change may have stopped, closed or destroyed the stream.
		return announce(previous, Open, Open, Holding::Nothing) && pass.open();
	}

	bool Stream::endAfterSettledTransition()
	{
		State previous;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			// Still the run that ended, with nothing asked for since.
			if (m_state != Running || m_transitionFuture.valid() || m_pendingTransition ||
				m_starts.load(std::memory_order_relaxed) != m_endAfterTransitionStarts)
				return false;
			previous = setStateLocked(Open);
		}
		QLM_LOG_DEBUG(kStreamAnnouncementCategory, "Stream '" + name() + "': its run ended during a transition that left it Running; it ends now");
		return announce(previous, Open, Open, Holding::Nothing);
	}
}
