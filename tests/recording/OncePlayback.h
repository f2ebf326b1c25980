#pragma once

#include "host/core/PlaybackTimer.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/Stream.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Quellmar::Test
{
	/// A playback of `records` images or tracking samples, `step` seconds apart (record i at
	/// i * step, so that its time tells its index), played once (until its timer loops). Its data
	/// outlives it.
	class OncePlayback
	{
	public:
		OncePlayback(bool tracking, int records, double step)
		{
			if (tracking)
			{
				m_sequence = std::make_unique<TrackingSequence>("played once");
				m_sequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
				for (int i = 0; i < records; ++i)
					m_sequence->add(Eigen::Matrix4d::Identity(), i * step, 0.5, i);
				auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{m_sequence.get()}, nullptr);
				m_timer = &stream->timer();
				m_index = [s = stream.get()] { return s->currentIndex(); };
				m_setSpeed = [s = stream.get()](double factor) { s->setSpeedFactor(factor); };
				m_speed = [s = stream.get()] { return s->speedFactor(); };
				m_stream = std::move(stream);
			}
			else
			{
				for (int i = 0; i < records; ++i)
				{
					m_set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 4)));
					m_set.setTimestamp(i * step, i);
				}
				auto stream = std::make_unique<PlaybackImageStream>(m_set);
				m_timer = &stream->timer();
				m_index = [s = stream.get()] { return s->currentIndex(); };
				m_setSpeed = [s = stream.get()](double factor) { s->setSpeedFactor(factor); };
				m_speed = [s = stream.get()] { return s->speedFactor(); };
				m_stream = std::move(stream);
			}
			m_timer->setLooped(false);
		}
		/// The stream goes before its data.
		~OncePlayback() { m_stream.reset(); }

		Stream& stream() { return *m_stream; }
		/// The stream's frame clock (gone with the stream).
		Threading::PlaybackTimer& timer() { return *m_timer; }
		/// The playback's index: where its next start begins.
		int currentIndex() const { return m_index(); }
		/// The playback's speed factor (`PlaybackStreamBase`).
		void setSpeedFactor(double factor) { m_setSpeed(factor); }
		double speedFactor() const { return m_speed(); }
		void destroy() { m_stream.reset(); }

	private:
		SharedImageSet m_set;
		std::unique_ptr<TrackingSequence> m_sequence;
		Threading::PlaybackTimer* m_timer = nullptr;
		std::function<int()> m_index;
		std::function<void(double)> m_setSpeed;
		std::function<double()> m_speed;
		std::unique_ptr<Stream> m_stream;
	};
}
