/*
 * Adds owned tracking sequences to an image set, guarded together with the time stamp flag by a
 * mutex separate from the image lock. Sequences enter and leave as unique_ptr, and those to be
 * deleted are first swapped into a local list so that their destructors run with the mutex free.
 * Image work is passed on to the base class.
 */
#include "host/image/TrackedSharedImageSet.h"

namespace Quellmar
{
	TrackedSharedImageSet::TrackedSharedImageSet() = default;

	TrackedSharedImageSet::~TrackedSharedImageSet()
	{
		// Sequences go before the image part, newest first, each announcing its own deletion.
		std::vector<std::unique_ptr<TrackingSequence>> trackings;
		{
			std::lock_guard<std::mutex> lock(m_trackingMutex);
			// From here on numTracking() returns 0, so a listener called during the deletions
			// cannot reach a dying sequence through the set.
			trackings.swap(m_trackings);
		}
		while (!trackings.empty())
			trackings.pop_back();
		// then the set itself, while its images are still there
		announceDeletion();
	}

	bool TrackedSharedImageSet::useTimestamps() const
	{
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		return m_useTimestamps;
	}

	void TrackedSharedImageSet::setUseTimestamps(bool use)
	{
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		m_useTimestamps = use;
	}

	int TrackedSharedImageSet::numTracking() const
	{
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		return static_cast<int>(m_trackings.size());
	}

	TrackingSequence* TrackedSharedImageSet::tracking(int index) const
	{
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		if (index < 0 || index >= static_cast<int>(m_trackings.size()))
			return nullptr;
		return m_trackings[static_cast<std::size_t>(index)].get();
	}

	void TrackedSharedImageSet::addTracking(std::unique_ptr<TrackingSequence> sequence)
	{
		if (!sequence)
			return;
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		m_trackings.push_back(std::move(sequence));
	}

	std::unique_ptr<TrackingSequence> TrackedSharedImageSet::removeTracking(const TrackingSequence* sequence)
	{
		if (!sequence)
			return nullptr;
		std::lock_guard<std::mutex> lock(m_trackingMutex);
		for (auto it = m_trackings.begin(); it != m_trackings.end(); ++it)
		{
			if (it->get() != sequence)
				continue;
			// Moved out first, so erase() destroys an empty unique_ptr and not the sequence. Later
			// sequences move down one place: after removing the second of three, tracking(1)
			// returns the former third.
			std::unique_ptr<TrackingSequence> detached = std::move(*it);
			m_trackings.erase(it);
			return detached;
		}
		return nullptr;
	}

	void TrackedSharedImageSet::swapWithImageSet(SharedImageSet& other)
	{
		if (&other == this)
			return;
		swapContent(other);
		// Name, modality and components go one way: `other` keeps its own, although it now holds
		// this set's former images. Its components are cloned because it still owns them.
		setName(other.name());
		setModality(other.modality());
		for (const auto& component : other.components().components())
			if (component)
				if (auto copy = component->clone())
					components().add(std::move(copy));
	}

	void TrackedSharedImageSet::clearTrackings()
	{
		std::vector<std::unique_ptr<TrackingSequence>> removed;
		{
			std::lock_guard<std::mutex> lock(m_trackingMutex);
			removed.swap(m_trackings);
		}
		// Destroyed outside the lock: their deletion signals may call back into this set.
	}

	void TrackedSharedImageSet::clearSharedImageSet()
	{
		clear();
	}

	std::string TrackedSharedImageSet::describe() const
	{
		// The qualified call is needed; a plain describe() would call this override again without
		// end.
		return SharedImageSet::describe() + ", " + std::to_string(numTracking()) + " tracking sequences";
	}
}
