#include "stream/StreamEntries.h"

#include "host/core/Log.h"

#include <chrono>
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

		/// See `Stream::setDestructionWaitLimitForTesting`.
		constexpr std::chrono::milliseconds kDestructionWaitLimit{30000};
		std::atomic<long long> g_destructionWaitLimitMs{kDestructionWaitLimit.count()};
	}

	void Stream::setEntryWaitHookForTesting(void (*hook)(Stream& stream))
	{
		g_entryWaitHookForTesting.store(hook, std::memory_order_release);
	}

	void Stream::setDestructionWaitLimitForTesting(std::chrono::milliseconds limit)
	{
		g_destructionWaitLimitMs.store(limit.count() > 0 ? limit.count() : kDestructionWaitLimit.count(), std::memory_order_relaxed);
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
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_destructionWaitLimitMs.load(std::memory_order_relaxed));
		bool gaveUp = false;
		bool told = false;
		while (true)
		{
			{
				std::unique_lock<std::mutex> lock(entries.mutex);
				if (gaveUp)
					entries.abandonInSlotsElsewhere(self);
				if (!entries.insideElsewhere(self))
					break;
				if (!gaveUp && std::chrono::steady_clock::now() >= deadline)
					gaveUp = true;
				else
				{
					++entries.awaiting;
					entries.changed.wait_for(lock, std::chrono::milliseconds(1));
					--entries.awaiting;
				}
			}
			if (gaveUp && !told)
			{
				told = true;
				// What waits for an emission is turned away from now on; what is in a slot is left to
				// return by itself, touching only the block.
				entries.turnAway.store(true, std::memory_order_release);
				QLM_LOG_ERROR(kStreamEntriesCategory, "Stream '" + name() +
														  "': a thread inside it did not return while the stream was destroyed (a slot of its "
														  "announcement waits for the destroying thread); it is left to return by itself");
			}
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
