#include "stream/StreamEntries.h"

#include <algorithm>

// What a subclass changes while its stream is at rest, decided with the requests of other threads.
namespace Quellmar
{
	bool Stream::whileAtRest(const std::vector<State>& states, const std::function<bool()>& action, bool announceAgain,
							 const std::function<void()>& then)
	{
		// A way in from any thread (a reset), known to the destruction.
		const Here way(this, Here::Way{});
		if (!way.admitted())
			return false;
		State state;
		{
			// Under the lock a request takes to decide and to set its transitional state: either
			// that request came first (and this does nothing), or it finds what the action left.
			std::lock_guard<std::mutex> lock(m_stateMutex);
			if (std::find(states.begin(), states.end(), m_state) == states.end() || m_transitionFuture.valid() || m_pendingTransition)
				return false;
			if (!action())
				return false;
			state = m_state;
			if (announceAgain)
				++m_announcementsUnderWay;
		}
		// The reset was carried out whether or not a slot of its announcement destroyed the
		// stream; what comes after it only when the stream lives.
		if (announceAgain && !announce(state, state, state, Holding::Nothing))
			return true;
		if (then)
			then();
		return true;
	}

	bool Stream::asOneEntry(const std::function<bool(const std::function<bool()>& destroyedElsewhere)>& steps)
	{
		const Here way(this, Here::Way{});
		if (!way.admitted())
			return false;
		// The registry outlives the stream: the test stays valid also after a slot of a step
		// destroyed it on this thread.
		const std::shared_ptr<Entries> entries = m_entries;
		const std::thread::id self = std::this_thread::get_id();
		const auto destroyedElsewhere = [&entries, self] {
			if (!entries->destroyingMark.load())
				return false;
			std::lock_guard<std::mutex> lock(entries->mutex);
			return entries->destroying && entries->destroyer != self;
		};
		return steps(destroyedElsewhere);
	}
}
