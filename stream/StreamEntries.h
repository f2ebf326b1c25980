#pragma once

// The registry of a stream's entries, for the stream's own sources only (docs/architecture.md,
// "Entries and the destruction").

#include "stream/Stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Quellmar
{
	/// What of a stream outlives it, the way a weak pointer's block outlives its object: the
	/// entries that run inside it on some thread (`Here`, linked newest first) and the mark of its
	/// destruction. Every entry holds a share of it, so that an entry whose stream a slot further
	/// up its own thread destroyed still finds it on its way out, and touches nothing else.
	struct Stream::Entries
	{
		std::mutex mutex;
		/// Notified, while a destruction waits (`awaiting`), when an entry leaves or parks.
		std::condition_variable changed;
		int awaiting = 0;
		Here* newest = nullptr;
		/// Set when the destruction begins (`markDestroying`), with the thread that destroys.
		bool destroying = false;
		std::thread::id destroyer;
		/// `destroying`, for the waits that look without the mutex.
		std::atomic<bool> destroyingMark{false};
		/// Read by a wait for an emission of the stream (`SignalLock::lockForEmissionUnless`): set
		/// when the destroying thread holds one.
		std::atomic<bool> turnAway{false};

		/// Links `here` in; a way (`atTheDoor`) only while no destruction has begun, on the
		/// destroying thread, on the stream's worker (`onWorker()`, asked only then), or on a
		/// thread inside the stream already (`inside`). False: not let in.
		template <typename OnWorker>
		bool admit(Here& here, bool atTheDoor, bool inside, OnWorker&& onWorker)
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (atTheDoor && destroying && !inside && here.m_thread != destroyer && !onWorker())
				return false;
			here.m_older = newest;
			if (newest)
				newest->m_newer = &here;
			newest = &here;
			return true;
		}
		void leave(Here& here)
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (here.m_newer)
				here.m_newer->m_older = here.m_older;
			else
				newest = here.m_older;
			if (here.m_older)
				here.m_older->m_newer = here.m_newer;
			if (awaiting != 0)
				changed.notify_all();
		}
		/// What the entry does now.
		void setPhase(Here& here, Here::Phase phase)
		{
			std::lock_guard<std::mutex> lock(mutex);
			here.m_phase = phase;
			if (awaiting != 0 && phase != Here::Phase::Active)
				changed.notify_all();
		}
		/// With the mutex held: whether an entry of another thread than `self` is inside.
		bool insideElsewhere(std::thread::id self) const
		{
			for (const Here* entry = newest; entry; entry = entry->m_older)
				if (entry->m_thread != self)
					return true;
			return false;
		}
		/// With the mutex held: the entries of other threads than `self` that are inside, newest
		/// first, each with what it does ("thread ID in the slots of an announcement", ...).
		std::string describeInsideElsewhere(std::thread::id self) const;
	};

	template <typename Emit, typename Entered>
	Stream::Emitted Stream::emitAsEntry(const Here& here, Emit&& emission, Entered&& entered)
	{
		Entries& entries = *here.m_entries;
		Here& entry = const_cast<Here&>(here);
		const EmissionTurnAway turnAway{&entries.turnAway, &Stream::entryWaitsForTesting, this};
		entries.setPhase(entry, Here::Phase::AtLock);
		const bool emitted = std::forward<Emit>(emission)(turnAway, [&] {
			entries.setPhase(entry, Here::Phase::Active);
			entered();
			entries.setPhase(entry, Here::Phase::InSlots);
			return true;
		});
		// Only the block is asked before it is known that the stream still lives.
		entries.setPhase(entry, Here::Phase::Active);
		if (here.left())
			return Emitted::Gone;
		return emitted ? Emitted::Done : Emitted::TurnedAway;
	}
}
