#pragma once

#include "host/core/Log.h"
#include "host/core/PlaybackTimer.h"
#include "stream/Stream.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

namespace Quellmar
{
	/// The playback part of the image and tracking playback streams: the frame clock (a host
	/// `PlaybackTimer`, looping on and skipping of delayed frames off at first), the index of the
	/// frame handed over last, the speed factor that divides the recorded times, and what a
	/// reset means.
	///
	/// `T` is the concrete stream class (a `Stream` that befriends this base). The index is written
	/// by the timer thread, the worker thread and the caller of `reset`; it is atomic. The speed is
	/// the clock's own (`PlaybackTimer::speed`): what `speedFactor` reports is what plays.
	///
	/// A reset goes back to the first record in every state, and the state stays: playing, the
	/// playback goes on from the first record at once; paused, it stays paused there; open or
	/// closed, the next start begins there. A reset asked for while a transition is under way or
	/// queued is carried out by it: a stop ends at the first record, a start begins there, a pause
	/// or a resume goes back to it; one that comes after that transition's hook has run is taken up
	/// by the next hook, or by the next record once the stream plays at rest. Either way, a reset
	/// that answered true is followed by the first record. So the stream controls' Stop
	/// (`stopAsync(); reset();`) is one step of the stop: it ends at the first record, whatever
	/// the order in which the stop and the reset meet.
	template <typename T>
	class PlaybackStreamBase
	{
	public:
		explicit PlaybackStreamBase(Stream* followedStream)
			: m_followedStream(followedStream)
			, m_timer(std::make_unique<Threading::PlaybackTimer>())
		{
			m_timer->setLooped(true);
			m_timer->setSkipDelayedFrames(false);
		}
		virtual ~PlaybackStreamBase() = default;
		PlaybackStreamBase(const PlaybackStreamBase&) = delete;
		PlaybackStreamBase& operator=(const PlaybackStreamBase&) = delete;

		/// Sets the speed of the frame clock, in every state: playing, from the record due next on
		/// (the wait for it included); paused, from the resume on; otherwise from the next start.
		/// The place stays where it is, and the stream does not leave its state. Factors below 0.001,
		/// and values that are not finite numbers, are refused with a warning, change nothing and
		/// return false.
		virtual bool setSpeedFactor(double factor)
		{
			if (!std::isfinite(factor) || factor < 0.001 || !m_timer->setSpeed(factor))
			{
				QLM_LOG_WARN("Stream.PlaybackStreamBase", "Speed factor has to be greater than zero.");
				return false;
			}
			return true;
		}
		/// The speed the clock plays at.
		double speedFactor() const { return m_timer->speed(); }

		/// The frame clock.
		Threading::PlaybackTimer& timer() const { return *m_timer; }
		/// The index of the frame or sample handed over last (the tracking playback's index mode: the
		/// sample to send next); 0 once a reset was asked for that is still to be carried out.
		int currentIndex() const { return resetPending() ? 0 : m_currentIndex.load(); }
		/// The stream whose frames this one follows; null when it runs on its own clock.
		Stream* followedStream() const { return m_followedStream; }

	protected:
		/// Called on the timer thread before a frame or sample is handed over (and before the end of
		/// a pass that follows it, `Stream::endOnItsOwn`): waits (at most 5 s) while the start or
		/// resume that set the timer going is still settling. The first frame is due at once, so
		/// without this a slot could see it while the stream is still Starting, where a stop it asks
		/// for is refused, and the end of a short pass would find no Running to end.
		void waitWhileStartSettles() const
		{
			const T* self = static_cast<const T*>(this);
			for (int waited = 0; waited < 5000 && self->isStartSettling(); ++waited)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}

		/// \name Reset
		/// @{
		/// `reset()` of both playbacks (see the class description), once the stream has found that
		/// it has data to play. At rest, Open: the index goes to 0 under the state's lock (`Open`
		/// is announced again). Running or Paused at rest: on the own clock the clock goes
		/// back, waiting for a record under way on another thread (`PlaybackTimer::rewind`);
		/// followed, the index goes to 0 under the state's lock and the next record is the first.
		/// Otherwise, and when a request of another thread came first: left to the transition, the
		/// record under way or the next start. The whole reset, its
		/// attempts and that wait, is one entry into the stream (`Stream::asOneEntry`), so that a
		/// destruction on another thread never comes between them; false when such a destruction
		/// had begun already.
		bool resetToTheFirstRecord()
		{
			T* self = static_cast<T*>(this);
			// One entry from the count to the rewind, or the wait for the record under way: a
			// destruction on another thread waits for it and never finds it half done. Refused at
			// the door once such a destruction has begun: false, nothing changed.
			return self->asOneEntry([this, self](const std::function<bool()>& destroyedElsewhere) {
				return resetAsOneEntry(self, destroyedElsewhere);
			});
		}
		/// The steps of `resetToTheFirstRecord`, inside its entry.
		bool resetAsOneEntry(T* self, const std::function<bool()>& destroyedElsewhere)
		{
			m_resetsAsked.fetch_add(1);
			bool took = false;
			bool rewind = false;
			const auto atRest = [this, &took] {
				took = claimResets();
				return true;
			};
			// A clock of its own that runs (Running or Paused) goes back. One that stopped itself as
			// it took the last index of a pass played once leaves the reset to that record, under way
			// (`takeResetWhilePlaying`: the pass begins again), and Closed to the next start. Followed,
			// the index goes back, and the next record is the first.
			const auto playingOrClosed = [this, &took, &rewind] {
				if (m_followedStream)
					took = claimResets();
				else if (m_timer->isRunning())
					rewind = true;
				return true;
			};
			// The members follow once Open is announced again, and only while this stream lives: a
			// slot of that announcement may destroy it. The clock goes back outside the state's lock:
			// its wait for the record under way would otherwise wait for a slot that asks for the
			// state.
			const auto thenTheRest = [this, &took, &rewind] {
				if (rewind)
					m_timer->rewind(0, [this] { takeReset(); });
				else if (took)
					resetTaken();
			};
			if (self->whileAtRest({Stream::Open}, atRest, /*announceAgain*/ true, thenTheRest) ||
				self->whileAtRest({Stream::Closed, Stream::Running, Stream::Paused}, playingOrClosed, false, thenTheRest))
				return true;
			// Left to a transition under way or queued. A record under way on the clock's thread may
			// have looked for a reset before this one was asked for; it is waited for (at most 5 s,
			// and not from a slot of this stream's own record), so that no record of the old place
			// comes after this answer: every later one finds the reset and is dropped.
			// A destruction begun on another thread meanwhile ends the wait: it shuts the gate and
			// waits for that record itself.
			if (!m_followedStream && !self->callbackGate().insideOnThisThread())
				for (int waited = 0; waited < 50000 && self->callbackGate().busyElsewhere() && !destroyedElsewhere(); ++waited)
					std::this_thread::sleep_for(std::chrono::microseconds(100));
			return true;
		}
		/// Takes up every reset asked for so far: the index goes to 0 (and `resetTaken` is called).
		/// Whether there was one. For the hooks that place the clock (start, stop, pause, resume).
		bool takeReset()
		{
			if (!claimResets())
				return false;
			resetTaken();
			return true;
		}
		/// For the hooks that keep a running clock (start while running, pause, resume): a reset
		/// asked for is taken as the clock goes back, between its passes (`PlaybackTimer::rewind`),
		/// so that a record of the old place under way still finds it pending and is dropped.
		void rewindForReset()
		{
			if (resetPending())
				(void)m_timer->rewind(0, [this] { takeReset(); });
		}
		bool resetPending() const { return m_resetsTaken.load() < m_resetsAsked.load(); }
		/// The resets asked for so far. A record's callback reads it as it begins: a reset asked
		/// for meanwhile (pending, or taken by a hook since) drops that record
		/// (`resetCameDuring`), which was due at the old place.
		std::uint64_t resetsAsked() const { return m_resetsAsked.load(); }
		/// Whether a reset is pending, or was asked for since the callback read `asked`.
		bool resetCameDuring(std::uint64_t asked) const { return resetPending() || m_resetsAsked.load() != asked; }
		/// Before a record is handed over (on the thread that produces it): a reset still pending,
		/// asked for while a transition was under way that did not take it up, is taken now when the
		/// stream plays at rest (Running, no transition under way or queued; a stop asked for since
		/// takes it instead). On the own clock the clock goes back to the first record from its own
		/// thread (nothing waits) and the caller drops its record; followed, the caller's record is
		/// the first. True when it took the reset.
		bool takeResetWhilePlaying()
		{
			if (!resetPending())
				return false;
			T* self = static_cast<T*>(this);
			const bool took = self->whileAtRest({Stream::Running}, [this] {
				if (!claimResets())
					return false;
				// Also the last callback of a pass played once: the pass begins again.
				if (!m_followedStream)
					m_timer->start(0);
				return true;
			}, /*announceAgain*/ false);
			if (took)
				resetTaken();
			return took;
		}
		/// Called each time a reset is taken up, on the thread that takes it, with no lock of the
		/// stream held: a playback that leads others (a group's members) resets them too.
		virtual void resetTaken() {}
		/// @}

		Stream* const m_followedStream;
		std::unique_ptr<Threading::PlaybackTimer> m_timer;
		std::atomic<int> m_currentIndex{0};
		/// Whether the end of the last run was announced already (a pass played once that ended on
		/// its own): its close then announces no second end. Cleared by each start.
		std::atomic<bool> m_endAnnounced{false};

	private:
		/// Marks every reset asked for so far as carried out and sets the index to 0; whether there
		/// was one.
		bool claimResets()
		{
			const std::uint64_t asked = m_resetsAsked.load();
			std::uint64_t taken = m_resetsTaken.load();
			while (taken < asked)
			{
				if (m_resetsTaken.compare_exchange_weak(taken, asked))
				{
					m_currentIndex.store(0);
					return true;
				}
			}
			return false;
		}

		/// Resets asked for, and those carried out (taken up by a hook, the rewound clock or a record).
		std::atomic<std::uint64_t> m_resetsAsked{0};
		std::atomic<std::uint64_t> m_resetsTaken{0};
	};
}
