#pragma once

#include "recording/PlaybackStreamBase.h"
#include "stream/ImageStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar
{
	class SharedImageSet;
	class SignalConnection;

	/// Replays the images of a host image set one frame at a time, as if they arrived live.
	///
	/// Frames come from the playback timer, not from the worker (which runs the transitions
	/// only): frame i is emitted at the set's time stamp i (seconds) divided by the speed
	/// factor, relative to the frame the playback started at, as a record with a clone of the
	/// image, the image's per-image components, a copy of the set's "FrameGeometryMetadata"
	/// component when it has one, the arrival time now and the recorded time in milliseconds
	/// as device time stamp. Time stamps that never increase by more than 1e-7, or that are not
	/// numbers, are replaced by a constant rate of speed-factor frames per second.
	///
	/// The components are those the set held when the stream was made, copied then on the set's
	/// owner's thread (later changes of them reach a playback made again): the timer's thread
	/// never reads the set's component lists, which that thread may change at any moment. Images
	/// and time stamps, also removed or added while the set plays, are read under the set's lock.
	///
	/// Stopping keeps the index: the next start resumes at the frame handed over last; a reset
	/// goes back to the first frame in every state (`PlaybackStreamBase`), so the stream controls'
	/// Stop ends there. Without looping the stream ends after the last frame: back at index 0,
	/// `Open`, and `signalStreamEnded` emitted once (its close announces no second end).
	///
	/// The first frame of each run (after a start or a resume) waits for the streams that follow
	/// this one (`followersReady`, a group's members), so that each frame has its followers'
	/// records.
	///
	/// The set is not owned; it should outlive the stream. When it is deleted first, the stream
	/// stops emitting at once, logs "Playback data was deleted" and stops.
	///
	/// A slot of its frames or of `signalStreamEnded` (on the timer's thread) may stop, close or
	/// destroy the stream and wait for it (docs/architecture.md, "Ending an owner from its own
	/// callback"); the close then announces the end to no slot that waits for it.
	class PlaybackImageStream
		: public ImageStream
		, public PlaybackStreamBase<PlaybackImageStream>
	{
	public:
		explicit PlaybackImageStream(SharedImageSet& set);
		/// Closes the stream (waiting), ends the timer, then the image stream base goes.
		~PlaybackImageStream() override;

		bool supportsPausing() const override { return true; }
		/// Back to the first frame, in every state (`PlaybackStreamBase`); announces `Open` again when
		/// open. False only once the set was deleted.
		bool reset() override;
		std::string uuid() override { return "PlaybackImageStream"; }
		bool workerThreadRequiresOpenGl() const override { return false; }
		/// The set's bool property "topDown" when it has one; else false for an X-Ray or
		/// ultrasound image sequence, true otherwise.
		bool topDown() const override;

		/// The replayed set; null once it was deleted.
		SharedImageSet* data() const;
		/// Whether the set's time stamps are used (else a constant rate).
		bool timestampsValid() const { return m_timestampsValid; }

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		WorkResult doWork() override;
		/// Whether every stream that follows this one's frames (a group's members) is ready to
		/// take them (running); true when none does.
		virtual bool followersReady() const { return true; }

	private:
		friend class PlaybackStreamBase<PlaybackImageStream>;

		/// The timer's callback: emits frame `index` (timer thread).
		void emitFrame(int index);
		/// Before the first frame of a run (timer thread): waits (at most 5 s) while a follower is
		/// still starting and this stream still runs, so that the follower's start, made when this
		/// stream announces Running, comes before the frame and the frame has its follower's record.
		void waitForFollowers() const;
		/// The set announced its deletion.
		void onDataDeleted();

		/// What a frame carries besides its image (see the .cpp).
		struct PlayedComponents;

		mutable std::mutex m_dataMutex;    // guards the two pointers below
		SharedImageSet* m_set;
		std::shared_ptr<const PlayedComponents> m_played;
		bool m_timestampsValid = true;
		std::shared_ptr<SignalConnection> m_deletedConnection;
		/// Set by each start: the first frame of the run waits for the followers (`waitForFollowers`).
		std::atomic<bool> m_firstOfRun{false};
	};
}
