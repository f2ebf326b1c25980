#pragma once

#include "processing/StreamAlgorithm.h"

#include <memory>
#include <vector>

namespace Quellmar
{
	class DataList;
	class PlaybackImageStream;
	class PlaybackTrackingStream;
	class Properties;
	class SharedImageSet;
	class Stream;
	class TrackedSharedImageSet;
	class TrackingSequence;

	/// "Playback": turns recorded data back into live streams.
	///
	/// Input: one image set, which may carry tracking (`TrackedSharedImageSet`), or one or more
	/// tracking sequences. `compute` creates the playback streams, applies the settings, opens
	/// them and, unless "Delay Start" is set, starts them, waiting for each request. `takeOutput`
	/// hands out one stream: the image playback stream (a stream group with the tracking
	/// playback stream as its substream when there is tracking) or the tracking playback stream
	/// alone. Afterwards the algorithm keeps plain pointers to both, through which `configure`
	/// changes looping, speed and skipping of the running streams, until they are deleted.
	///
	/// `compute` never throws: failures (an empty image set, no tracking sequence, a request
	/// that throws) are logged and give status 1; success gives status 0. Input data deleted
	/// while the algorithm lives is forgotten. GUI thread only.
	class PlaybackAlgorithm : public StreamAlgorithm
	{
	public:
		explicit PlaybackAlgorithm(SharedImageSet* set);
		/// Plays the sequences as one free-running tracking stream (they stay the caller's).
		explicit PlaybackAlgorithm(std::vector<TrackingSequence*> sequences);
		explicit PlaybackAlgorithm(TrackingSequence* sequence);
		~PlaybackAlgorithm() override;

		/// One image set alone, or tracking sequences alone. With `out` the algorithm is made.
		static bool createCompatible(const DataList& data, Algorithm** out);

		PlaybackImageStream* imageStream() const { return m_imageStream; }
		PlaybackTrackingStream* trackingStream() const { return m_trackingStream; }
		/// The image stream if there is one, else the tracking stream.
		Stream* stream() override;

		/// Stores the flag and sets looping on both streams that exist.
		void setLoop(bool loop);
		bool loop() const { return m_loop; }
		double speedFactor() const { return m_speedFactor; }
		bool synchronizedMode() const { return m_synchronizedMode; }
		bool delayStart() const { return m_delayStart; }
		bool ignoreCalibration() const { return m_ignoreCalibration; }
		bool skipDelayedFrames() const { return m_skipDelayedFrames; }

		void compute() override;
		OwningDataList takeOutput() override;
		void resetStream() override;
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		/// `compute` without its exception guard; returns the status.
		int computeStreams();
		/// Applies the speed factor to both streams that exist (their clocks use it from the next record on).
		void applySpeedFactor();
		/// Follows the deletion of the input data.
		void watchInput();

		SharedImageSet* m_inputImageSet = nullptr;
		TrackedSharedImageSet* m_trackedSet = nullptr;
		std::unique_ptr<TrackedSharedImageSet> m_ownTrackedSet;
		std::unique_ptr<PlaybackImageStream> m_heldImageStream;
		PlaybackImageStream* m_imageStream = nullptr;
		std::unique_ptr<PlaybackTrackingStream> m_heldTrackingStream;
		PlaybackTrackingStream* m_trackingStream = nullptr;
		bool m_synchronizedMode = true;
		bool m_ignoreCalibration = false;
		bool m_delayStart = false;
		bool m_loop = true;
		double m_speedFactor = 1.0;
		bool m_skipDelayedFrames = false;
	};
}
