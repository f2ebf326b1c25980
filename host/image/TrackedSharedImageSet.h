#pragma once

#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	/// An image set that also owns tracking sequences recorded alongside the images (one per
	/// tracked instrument), for example a live recording of an image stream and a tracking
	/// stream.
	///
	/// The list of sequences is guarded by a mutex of its own; the sequences guard their samples
	/// themselves. Pointers handed out by `tracking` stay valid until the sequence is removed
	/// (`clearTrackings`) or the set is destroyed.
	class TrackedSharedImageSet : public SharedImageSet
	{
	public:
		TrackedSharedImageSet();
		~TrackedSharedImageSet() override;

		/// Whether the images' time stamps are meaningful (and shown); off at first.
		bool useTimestamps() const;
		void setUseTimestamps(bool use);

		/// Number of tracking sequences.
		int numTracking() const;
		/// The sequence at `index`; null when out of range.
		TrackingSequence* tracking(int index = 0) const;
		/// Appends a sequence and takes ownership of it; a null pointer is ignored.
		void addTracking(std::unique_ptr<TrackingSequence> sequence);
		/// Detaches `sequence` from the set without deleting it: the caller receives ownership
		/// (release it when the sequence belongs to someone else). Null when the set does not
		/// hold the sequence.
		[[nodiscard]] std::unique_ptr<TrackingSequence> removeTracking(const TrackingSequence* sequence);
		/// Removes and deletes every sequence.
		void clearTrackings();
		/// Removes every image with its time stamp, matrix and per-image component list.
		void clearSharedImageSet();

		/// Exchanges the images (time stamps, matrices, per-image component lists), properties and
		/// selection with `other`, and takes over its name and modality; the set's own components
		/// receive copies of `other`'s (existing ones of the same class are assigned). Nothing
		/// is copied pixel by pixel.
		void swapWithImageSet(SharedImageSet& other);

		std::string describe() const override;

	private:
		mutable std::mutex m_trackingMutex;
		std::vector<std::unique_ptr<TrackingSequence>> m_trackings;
		bool m_useTimestamps = false;
	};
}
