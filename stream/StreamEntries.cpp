#include "stream/StreamEntries.h"

#include "host/core/Log.h"

#include <chrono>
#include <sstream>
#include <string>

// The entries of a stream: every way into it is a `Here` on the entering thread's stack, chained
// there (so that a destruction on that thread marks it) and linked into the stream's registry
// (so that a destruction on another thread knows it, turns it away or waits for it). See
// docs/architecture.md, "Entries and the destruction".
namespace Quellmar
{
	namespace
	{
		const char* const kStreamEntriesCategory = "Stream";

		/// The innermost entry of a stream running on this thread.
		thread_local const void* t_streamHere = nullptr;

		/// See `Stream::setEntryWaitHookForTesting`.
		std::atomic<void (*)(Stream&)> g_entryWaitHookForTesting{nullptr};

		/// See `Stream::setDestructionWaitReportIntervalForTesting`.
		constexpr std::chrono::milliseconds kDestructionWaitReportInterval{10000};
		std::atomic<long long> g_destructionWaitReportMs{kDestructionWaitReportInterval.count()};

		std::string describeThread(std::thread::id id)
		{
			std::ostringstream text;
			text << id;
			return text.str();
		}
	}

	void Stream::setEntryWaitHookForTesting(void (*hook)(Stream& stream))
	{
		g_entryWaitHookForTesting.store(hook, std::memory_order_release);
	}

	void Stream::setDestructionWaitReportIntervalForTesting(std::chrono::milliseconds interval)
	{
		g_destructionWaitReportMs.store(interval.count() > 0 ? interval.count() : kDestructionWaitReportInterval.count(), std::memory_order_relaxed);
	}

	std::string Stream::Entries::describeInsideElsewhere(std::thread::id self) const
	{
		std::string text;
		for (const Here* entry = newest; entry; entry = entry->m_older)
		{
			if (entry->m_thread == self)
				continue;
			// The innermost entry of its thread tells what it does.
			bool innermost = true;
			for (const Here* newer = entry->m_newer; newer && innermost; newer = newer->m_newer)
				innermost = newer->m_thread != entry->m_thread;
			if (!innermost)
				continue;
			if (!text.empty())
				text += ", ";
			text += "thread " + describeThread(entry->m_thread);
			switch (entry->m_phase)
			{
				case Here::Phase::InSlots: text += " in the slots of an announcement"; break;
				case Here::Phase::AtLock: text += " waiting for the lock of an emission"; break;
				case Here::Phase::Active: text += entry->m_transition ? " in a transition" : " in a request"; break;
			}
		}
		return text;
	}

	void Stream::entryWaitsForTesting(const void* stream)
	{
		if (void (*const hook)(Stream&) = g_entryWaitHookForTesting.load(std::memory_order_acquire))
			hook(*const_cast<Stream*>(static_cast<const Stream*>(stream)));
	}

	Stream::Here::Here(const Stream* stream, bool transition, bool stateAnnouncement, bool announcement, State settled, Holding holding, bool atTheDoor)
		: m_outer(static_cast<const Here*>(t_streamHere))
		, m_transition(transition)
		, m_stateAnnouncement(stateAnnouncement)
		, m_announcement(announcement)
		, m_settled(settled)
		, m_holding(holding)
		, m_entries(stream->m_entries)
		, m_thread(std::this_thread::get_id())
	{
		t_streamHere = this;
		bool inside = false;
		for (const Here* outer = m_outer; outer && !inside; outer = outer->m_outer)
			inside = outer->m_entries == m_entries && outer->m_admitted;
		m_admitted = m_entries->admit(*this, atTheDoor, inside, [stream] { return stream->m_callbacks.isOwnThread(); });
	}

	Stream::Here::Here(const Stream* stream, Way)
		: Here(stream, false, false, false, Closed, Holding::Nothing, true)
	{
	}

	Stream::Here::Here(const Stream* stream, Within)
		: Here(stream, false, false, false, Closed, Holding::Nothing, false)
	{
	}

	Stream::Here::Here(const Stream* stream)
		: Here(stream, true, false, false, Closed, Holding::Transition, false)
	{
	}

	Stream::Here::Here(const Stream* stream, State settled, Holding holding)
		: Here(stream, false, true, true, settled, holding, false)
	{
	}

	Stream::Here::Here(const Stream* stream, End, State settled, Holding holding)
		: Here(stream, false, false, true, settled, holding, false)
	{
	}

	Stream::Here::~Here()
	{
		t_streamHere = m_outer;
		if (m_admitted)
			m_entries->leave(*this);
	}

	const Stream::Here* Stream::hereChain() { return static_cast<const Here*>(t_streamHere); }

	void Stream::markLeftHere() const
	{
		for (const Here* here = hereChain(); here; here = here->m_outer)
			if (here->m_entries == m_entries)
				here->m_left = true;
	}

	const Stream::Here* Stream::transitionHere() const
	{
		for (const Here* here = hereChain(); here; here = here->m_outer)
			if (here->m_entries == m_entries && here->m_transition)
				return here;
		return nullptr;
	}

	int Stream::countHere(const bool Here::*kind) const
	{
		int count = 0;
		for (const Here* here = hereChain(); here; here = here->m_outer)
			if (here->m_entries == m_entries && here->*kind)
				++count;
		return count;
	}

	int Stream::transitionsHere() const { return countHere(&Here::m_transition); }

	int Stream::announcementsHere() const { return countHere(&Here::m_stateAnnouncement); }

	void Stream::markDestroying()
	{
		// This thread holds an emission of the stream further up (a slot of its announcement): what
		// waits for it there would wait for ever, as this destruction waits for them.
		const bool holdsAnEmission = countHere(&Here::m_announcement) != 0;
		{
			std::lock_guard<std::mutex> lock(m_entries->mutex);
			if (m_entries->destroying)
				return;
			m_entries->destroying = true;
			m_entries->destroyer = std::this_thread::get_id();
			m_entries->destroyingMark.store(true, std::memory_order_release);
			if (holdsAnEmission)
				m_entries->turnAway.store(true, std::memory_order_release);
		}
		wakeEntryWaits();
	}

	void Stream::wakeEntryWaits()
	{
		signalStateChanged.wakeWaiters();
		signalStreamEnded.wakeWaiters();
		m_workerWake.notify_all();
	}

	std::vector<Stream*> Stream::servedHere() const
	{
		std::vector<Stream*> served;
		const Stream* passedOnTo = transitionsPassedOnTo();
		for (int depth = 0; passedOnTo && depth < 16; ++depth)
		{
			if (passedOnTo->m_callbacks.isOwnThread())
				served.push_back(const_cast<Stream*>(passedOnTo));
			passedOnTo = passedOnTo->transitionsPassedOnTo();
		}
		return served;
	}

	void Stream::awaitEntriesElsewhere()
	{
		// Inside a callback the hooks of another thread's transition must not wait for this one.
		markWaitingInCallback();
		const std::vector<Stream*> served = servedHere();
		const std::thread::id self = std::this_thread::get_id();
		Entries& entries = *m_entries;
		const auto interval = std::chrono::milliseconds(g_destructionWaitReportMs.load(std::memory_order_relaxed));
		auto nextReport = std::chrono::steady_clock::now() + interval;
		bool waited = false;
		while (true)
		{
			std::string stillInside;
			{
				std::unique_lock<std::mutex> lock(entries.mutex);
				if (!entries.insideElsewhere(self))
					break;
				if (waited && std::chrono::steady_clock::now() >= nextReport)
				{
					stillInside = entries.describeInsideElsewhere(self);
					nextReport = std::chrono::steady_clock::now() + interval;
				}
				else if (waited)
				{
					++entries.awaiting;
					entries.changed.wait_for(lock, std::chrono::milliseconds(1));
					--entries.awaiting;
				}
			}
			if (!waited)
			{
				// The window in which the entry waited for is still inside, for tests.
				waited = true;
				entryWaitsForTesting(this);
			}
			// No limit: a slot of its announcement that waits for the destroying thread never
			// returns, and neither does this wait (the caller's own deadlock). Said periodically.
			if (!stillInside.empty())
				QLM_LOG_WARN(kStreamEntriesCategory, "Stream '" + name() + "': its destruction on thread " + describeThread(self) +
															" still waits for what runs inside it on another thread (" + stillInside +
															"); a slot there that waits for the destroying thread never returns");
			if (entries.turnAway.load(std::memory_order_acquire))
				wakeEntryWaits();
			for (Stream* stream : served)
				stream->runPendingTransitionHere();
		}
		announceWhatWasTurnedAway();
	}

	void Stream::turnedAwayLocked(State settled, Holding holding, bool ofAState)
	{
		if (ofAState)
			--m_announcementsUnderWay;
		m_turnedAway = true;
		// Its transition (the request that set the state, or a hook further up this thread) ends
		// where it is, as one that a destruction on this thread takes over; nobody was told of the
		// state it set.
		if (holding != Holding::Transition || !m_transitionFuture.valid())
			return;
		m_transitionFuture = std::shared_future<bool>();
		m_endAfterTransition = false;
		m_followed.reset();
		setStateLocked(settled);
		--m_announcementsUnderWay;
	}

	void Stream::announceWhatWasTurnedAway()
	{
		State from;
		State to;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (!m_turnedAway)
				return;
			m_turnedAway = false;
			from = m_announcedState;
			to = m_state;
			if (from == to)
				return;
			++m_announcementsUnderWay;
		}
		QLM_LOG_DEBUG(kStreamEntriesCategory, "Stream '" + name() + "': its destruction announces what a turned-away announcement set");
		announce(from, to, to, Holding::Nothing);
	}
}
