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
			trackings.swap(m_trackings);
		}
		while (!trackings.empty())
			trackings.pop_back();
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
		return SharedImageSet::describe() + ", " + std::to_string(numTracking()) + " tracking sequences";
	}
}
