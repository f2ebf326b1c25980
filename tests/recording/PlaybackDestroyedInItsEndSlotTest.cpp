// A non-looped playback paused from another thread during its last record: the pause fails (the
// pass is over) and the end takes effect as the pause settles, announced on the worker (Running to
// Open). A slot of that state change destroys the stream: the pause is answered and nothing of the
// freed stream is touched afterwards.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/Stream.h"

#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;

namespace playback_destroyed_in_end_slot
{
	constexpr int kRecords = 3;

	/// A playback of `kRecords` images or samples 1 ms apart, played once; its data outlives it.
	class OncePlayed
	{
	public:
		explicit OncePlayed(bool tracking)
		{
			if (tracking)
			{
				m_sequence = std::make_unique<TrackingSequence>("played once");
				m_sequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
				for (int i = 0; i < kRecords; ++i)
					m_sequence->add(Eigen::Matrix4d::Identity(), i * 0.001, 0.5, i);
				auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{m_sequence.get()}, nullptr);
				stream->timer().setLooped(false);
				m_stream = std::move(stream);
				return;
			}
			for (int i = 0; i < kRecords; ++i)
			{
				m_set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 4)));
				m_set.setTimestamp(i * 0.001, i);
			}
			auto stream = std::make_unique<PlaybackImageStream>(m_set);
			stream->timer().setLooped(false);
			m_stream = std::move(stream);
		}
		~OncePlayed() { m_stream.reset(); }

		Stream* stream() { return m_stream.get(); }
		void destroy() { m_stream.reset(); }

	private:
		SharedImageSet m_set;
		std::unique_ptr<TrackingSequence> m_sequence;
		std::unique_ptr<Stream> m_stream;
	};

	class PlaybackDestroyedInItsEndSlot : public ::testing::TestWithParam<bool>
	{
	};

	// As PlaybackPausedDuringItsLastRecord holds the window: the pause is asked for while the
	// timer's thread is in the slot of the last record, and its hook is held back until that
	// thread has found the end of the pass (which finds the pause under way).
	TEST_P(PlaybackDestroyedInItsEndSlot, ThePauseIsAnsweredAndNothingFreedIsTouched)
	{
		OncePlayed playback(GetParam());
		Stream* s = playback.stream();
		std::atomic<int> records{0};
		std::atomic<int> ended{0};
		Quellmar::Test::TestLatch lastRecord;
		Quellmar::Test::TestLatch pausing;
		std::atomic<bool> armed{true};
		std::atomic<bool> pauseFailed{false};
		std::atomic<bool> destroyed{false};
		std::atomic<bool> onWorker{false};
		s->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (++records == kRecords && armed.load())
			{
				lastRecord.open();
				pausing.wait(30s * Quellmar::Test::kWaitScale);
			}
		});
		s->signalStreamEnded.connect([&] { ++ended; });
		s->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState == Stream::Pausing && armed.exchange(false))
			{
				pausing.open();
				Quellmar::Test::waitFor([&] { return !s->callbackGate().busyElsewhere(); }, 10s);
			}
			else if (change.previousState == Stream::Pausing && change.newState == Stream::Running)
				pauseFailed = true;
			else if (pauseFailed.load() && change.previousState == Stream::Running && change.newState == Stream::Open && !destroyed.exchange(true))
			{
				onWorker = s->callbackGate().isOwnThread();
				playback.destroy();
			}
		});
		ASSERT_TRUE(s->startAsync().get());
		ASSERT_TRUE(lastRecord.wait(30s * Quellmar::Test::kWaitScale)) << "the last record came";
		std::shared_future<bool> pause = s->pauseAsync();
		Quellmar::Test::endProcessUnless([&] { return pause.wait_for(0s) == std::future_status::ready; }, 20s, "the pause whose end's slot destroyed the playback was never answered");
		EXPECT_FALSE(pause.get()) << "a pause of a pass that is over";
		EXPECT_TRUE(destroyed.load()) << "the end took effect as the pause settled";
		EXPECT_TRUE(onWorker.load()) << "announced on the worker";
		EXPECT_LE(ended.load(), 1) << "the end is announced at most once (by the destruction's close)";
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackDestroyedInItsEndSlot, ::testing::Values(false, true),
							 [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tracking" : "Image"; });
}
