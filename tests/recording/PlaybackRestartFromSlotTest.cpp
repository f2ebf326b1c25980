// A playback stream stopped and started again, without waiting, from a slot of its frames on the
// timer's thread: it either plays on, or the start is refused with the rule's error and the stream
// is left stopped. Never Running without frames, never stopped without a word.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "recording/PlaybackImageStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

TEST(PlaybackImageStream, StopAndStartFromItsFrameSlotPlaysOnOrIsRefusedWithTheRule)
{
	LogCapture log;
	SharedImageSet set;
	for (int i = 0; i < 4; ++i)
	{
		set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8)));
		set.setTimestamp(i * 0.005, i);
	}
	// Declared before the stream, which they outlive.
	std::atomic<int> frames{0};
	std::atomic<bool> restarted{false};
	std::atomic<int> afterRestart{0};
	auto stream = std::make_unique<PlaybackImageStream>(set);
	stream->timer().setLooped(true);
	Stream& s = *stream;
	s.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
		if (restarted.load())
		{
			++afterRestart;
			return;
		}
		if (frames.fetch_add(1) != 0)
			return;
		s.stopAsync();
		s.startAsync();
		restarted = true;
	});

	ASSERT_TRUE(s.startAsync().get());
	ASSERT_TRUE(waitFor([&] { return restarted.load(); }, 30s)) << "the first frame came and the slot returned";
	const auto settled = [&] {
		const Stream::State state = s.currentState();
		return afterRestart.load() >= 3 || (!Stream::isTransitional(state) && state != Stream::Running);
	};
	ASSERT_TRUE(waitFor(settled, 30s)) << "frames come again, or the stream is left stopped; state "
									   << Stream::stateToString(s.currentState());
	if (afterRestart.load() >= 3)
		EXPECT_EQ(s.currentState(), Stream::Running);
	else
		EXPECT_TRUE(log.containsFragment("Ending an owner from its own callback")) << "the refused start is logged with the rule: " << log.dump();
	s.stopAsync().get();
	stream.reset();
}
