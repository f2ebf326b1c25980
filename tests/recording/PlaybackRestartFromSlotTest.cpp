// A playback stream stopped and started again from a slot of its frames on the timer's thread,
// in each way of asking. Waited for (the stop, then the start) or as `restart()`, the requests run
// on the stream's worker while the slot waits, and the stream plays on. Not waited for, the stop
// is queued for the worker and the start comes behind it while it is still under way: the start
// is refused at once with the rule's error and the stream is left stopped (the worker is held in
// its `doWork` meanwhile, so that this order is made on purpose). Never Running without frames,
// never stopped without a word.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "recording/PlaybackImageStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace playback_restart_from_slot
{
	enum class Form
	{
		StopAndStartUnwaited,   ///< `stopAsync(); startAsync();`
		StopAndStartWaited,     ///< both futures waited for, one after the other
		Restart                 ///< `restart()`
	};

	struct PlaybackRestartCase
	{
		std::string name;
		Form form;
		/// Plays on (else: the start is refused with the rule's error and the stream left stopped).
		bool playsOn;
	};

	std::ostream& operator<<(std::ostream& out, const PlaybackRestartCase& row) { return out << row.name; }


	/// Small frames 5 ms apart.
	void addFrames(SharedImageSet& set, int count)
	{
		for (int i = 0; i < count; ++i)
		{
			set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8)));
			set.setTimestamp(i * 0.005, i);
		}
	}

	/// A playback stream whose worker, on demand, holds in its first `doWork` after the start (where
	/// it would otherwise wait idle) until the slot has asked: the slot's stop is then still queued
	/// for the worker when its start comes.
	class HeldWorkerPlaybackStream : public PlaybackImageStream
	{
	public:
		HeldWorkerPlaybackStream(SharedImageSet& set, bool hold)
			: PlaybackImageStream(set)
			, m_hold(hold)
		{
		}
		~HeldWorkerPlaybackStream() override { closeForDestruction(); }

		Quellmar::Test::TestLatch inWork;
		Quellmar::Test::TestLatch asked;
		std::atomic<bool> held{false};

	protected:
		WorkResult doWork() override
		{
			if (m_hold && !m_heldOnce)
			{
				m_heldOnce = true;
				inWork.open();
				held = asked.wait(30s * Quellmar::Test::kWaitScale);
			}
			return PlaybackImageStream::doWork();
		}

	private:
		const bool m_hold;
		bool m_heldOnce = false;   ///< worker only
	};

	class RestartedFromItsFrameSlot : public ::testing::TestWithParam<PlaybackRestartCase>
	{
	};

	TEST_P(RestartedFromItsFrameSlot, PlaysOnOrIsRefusedWithTheRule)
	{
		const PlaybackRestartCase& row = GetParam();
		LogCapture log;
		SharedImageSet set;
		addFrames(set, 4);
		// Declared before the stream, which they outlive.
		std::atomic<int> frames{0};
		std::atomic<bool> restarted{false};
		std::atomic<bool> requestsResult{false};
		std::atomic<bool> startAnsweredAtOnce{false};
		std::atomic<int> afterRestart{0};
		// Not waited for: the slot asks while the worker holds in doWork.
		auto stream = std::make_unique<HeldWorkerPlaybackStream>(set, row.form == Form::StopAndStartUnwaited);
		stream->timer().setLooped(true);
		Stream& s = *stream;
		HeldWorkerPlaybackStream& held = *stream;
		s.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (restarted.load())
			{
				++afterRestart;
				return;
			}
			if (frames.fetch_add(1) != 0)
				return;
			switch (row.form)
			{
				case Form::StopAndStartUnwaited:
				{
					held.inWork.wait(30s * Quellmar::Test::kWaitScale);
					s.stopAsync();
					const std::shared_future<bool> start = s.startAsync();
					startAnsweredAtOnce = start.wait_for(0s) == std::future_status::ready;
					requestsResult = startAnsweredAtOnce.load() && start.get();
					held.asked.open();
					break;
				}
				case Form::StopAndStartWaited:
				{
					const bool stopped = s.stopAsync().get();
					const bool started = s.startAsync().get();
					requestsResult = stopped && started;
					break;
				}
				case Form::Restart:
					requestsResult = s.restart();
					break;
			}
			restarted = true;
		});

		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(waitFor([&] { return restarted.load(); }, 30s)) << "the first frame came and the slot returned\n" << log.dump();
		if (row.playsOn)
		{
			EXPECT_TRUE(requestsResult.load()) << "the requests made in the slot succeeded\n" << log.dump();
			EXPECT_TRUE(waitFor([&] { return afterRestart.load() >= 3; }, 30s))
				<< "frames come again; state " << Stream::stateToString(s.currentState()) << "\n" << log.dump();
			EXPECT_EQ(s.currentState(), Stream::Running);
			EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
		}
		else
		{
			// Let go once the slot had asked, the worker notes it on its way out of doWork.
			EXPECT_TRUE(waitFor([&] { return held.held.load(); }, 30s)) << "the worker was held until the slot had asked";
			EXPECT_TRUE(startAnsweredAtOnce.load()) << "the refused start answered at once";
			EXPECT_FALSE(requestsResult.load()) << "the start behind the queued stop was refused";
			EXPECT_TRUE(log.containsFragment("another of its transitions is under way was refused")) << log.dump();
			EXPECT_TRUE(log.containsFragment("Ending an owner from its own callback")) << "the refused start is logged with the rule\n" << log.dump();
			EXPECT_TRUE(waitFor([&] { return s.currentState() == Stream::Open; }, 30s))
				<< "the stream is left stopped; state " << Stream::stateToString(s.currentState());
			EXPECT_FALSE(stream->timer().isRunning());
		}
		EXPECT_TRUE(s.stopAsync().get());
		stream.reset();
	}

	/// A playback stream whose start, once its timer runs, holds until a frame has reached a slot
	/// or a while has passed: the first frame is due at once, in the middle of the start.
	class SlowStartPlaybackStream : public PlaybackImageStream
	{
	public:
		using PlaybackImageStream::PlaybackImageStream;
		~SlowStartPlaybackStream() override { closeForDestruction(); }

		Quellmar::Test::TestLatch frameSeen;

	protected:
		bool startImpl() override
		{
			const bool started = PlaybackImageStream::startImpl();
			frameSeen.wait(500ms * Quellmar::Test::kWaitScale);
			return started;
		}
	};

	// Frames reach slots only once the start has settled, so that a slot may stop its stream from
	// the first frame on.
	TEST(PlaybackImageStreamFirstFrame, ReachesItsSlotOnlyOnceTheStartHasSettledAndItsStopIsTaken)
	{
		LogCapture log;
		SharedImageSet set;
		addFrames(set, 3);
		std::atomic<int> frames{0};
		std::atomic<int> firstFrameState{-1};
		std::atomic<bool> stopped{false};
		std::atomic<bool> slotReturned{false};
		auto stream = std::make_unique<SlowStartPlaybackStream>(set);
		stream->timer().setLooped(true);
		Stream& s = *stream;
		SlowStartPlaybackStream& slow = *stream;
		s.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (frames.fetch_add(1) != 0)
				return;
			firstFrameState = static_cast<int>(s.currentState());
			slow.frameSeen.open();
			stopped = s.stopAsync().get();
			slotReturned = true;
		});

		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(waitFor([&] { return slotReturned.load(); }, 30s)) << log.dump();
		EXPECT_EQ(firstFrameState.load(), static_cast<int>(Stream::Running))
			<< "the first frame reached its slot in state " << Stream::stateToString(static_cast<Stream::State>(firstFrameState.load()));
		EXPECT_TRUE(stopped.load()) << "the stop asked for from the first frame's slot was taken\n" << log.dump();
		EXPECT_TRUE(waitFor([&] { return s.currentState() == Stream::Open; }, 30s)) << Stream::stateToString(s.currentState());
		EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
		stream.reset();
	}

	INSTANTIATE_TEST_SUITE_P(PlaybackImageStream, RestartedFromItsFrameSlot,
		::testing::Values(PlaybackRestartCase{"StopAndStartUnwaited", Form::StopAndStartUnwaited, false},
			PlaybackRestartCase{"StopAndStartWaited", Form::StopAndStartWaited, true}, PlaybackRestartCase{"Restart", Form::Restart, true}),
		[](const ::testing::TestParamInfo<PlaybackRestartCase>& info) { return info.param.name; });
}
