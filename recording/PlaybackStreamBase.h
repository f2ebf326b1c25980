#pragma once

#include "host/core/Log.h"
#include "host/core/PlaybackTimer.h"
#include "stream/Stream.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace Quellmar
{
	/// The playback part of the image and tracking playback streams: the frame clock (a host
	/// `PlaybackTimer`, looping on and skipping of delayed frames off at first), the index of the
	/// frame handed over last and the speed factor that divides the recorded times.
	///
	/// `T` is the concrete stream class (a `Stream`). The index is written by the timer thread,
	/// the worker thread and the GUI thread, the factor by the GUI thread and read by the worker:
	/// both are atomic.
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

		/// Stores the factor; a running timer is stopped and started again (both requests awaited,
		/// on the calling thread, never the stream's worker or timer thread), so that playback
		/// goes on from the current index at the new speed. Factors below 0.001, and values that
		/// are not finite numbers, are refused with a warning and change nothing.
		virtual void setSpeedFactor(double factor)
		{
			if (!std::isfinite(factor) || factor < 0.001)
			{
				QLM_LOG_WARN("Stream.PlaybackStreamBase", "Speed factor has to be greater than zero.");
				return;
			}
			m_speedFactor.store(factor);
			if (m_timer->isRunning())
			{
				T* self = static_cast<T*>(this);
				self->stopAsync().get();
				self->startAsync().get();
			}
		}
		double speedFactor() const { return m_speedFactor.load(); }

		/// The frame clock.
		Threading::PlaybackTimer& timer() const { return *m_timer; }
		/// The index of the frame or sample handed over last.
		int currentIndex() const { return m_currentIndex.load(); }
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

		Stream* const m_followedStream;
		std::unique_ptr<Threading::PlaybackTimer> m_timer;
		std::atomic<int> m_currentIndex{0};
		std::atomic<double> m_speedFactor{1.0};
	};
}
