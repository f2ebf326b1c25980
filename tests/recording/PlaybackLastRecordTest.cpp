// A non-looped playback whose timer has taken the last index of its pass (and so stopped itself),
// its callback held there, before it passes the stream's gate, while another thread stops or
// closes the stream and starts it again. The held record belongs to the run that was ended: no
// record of it comes after the stop or close returned, and the new run plays its pass to the last
// record, announces its end once, and leaves Running only then. Held before the timer's own pass
// of its gate (the new start opens that gate again) and inside it (the stop waits for it there).
//
// And the image playback's `reset()` beside a start and a stop from another thread: the reset
// never overwrites the start's state, so that a stop that returned true leaves the stream stopped.

#include "OncePlayback.h"

#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"

#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;

namespace playback_last_record
{
	constexpr int kRecords = 3;
	/// The recorded times: record i at i * 10 ms, so that its device time tells its index.
	constexpr double kStep = 0.010;

	/// Where the last callback of the pass is held.
	enum class Hold
	{
		BeforeTheTimersPass,   ///< the timer took the index and has not yet passed its own gate
		InsideTheTimersPass    ///< inside the timer's pass, before the callback reaches the stream
	};

	struct LastRecordCase
	{
		std::string name;
		bool tracking;
		bool close;
		Hold hold;
	};

	std::ostream& operator<<(std::ostream& out, const LastRecordCase& row) { return out << row.name; }

	/// What the stream did, by phase: the run that is ended, the time between the end's return and
	/// the new start, and the new run.
	struct Seen
	{
		enum Phase
		{
			FirstRun,
			AfterTheEnd,
			NewRun
		};

		std::mutex mutex;
		Phase phase = FirstRun;
		std::vector<int> firstRun;
		int afterTheEnd = 0;
		std::vector<int> newRun;
		int newRunEnds = 0;
		std::string early;

		void record(const StreamData& data)
		{
			const int index = static_cast<int>((data.timestampDevice() + 5) / 10);
			std::lock_guard<std::mutex> lock(mutex);
			if (phase == FirstRun)
				firstRun.push_back(index);
			else if (phase == AfterTheEnd)
				++afterTheEnd;
			else
				newRun.push_back(index);
		}
		void to(Phase next)
		{
			std::lock_guard<std::mutex> lock(mutex);
			phase = next;
		}
	};

	class PlaybackLastRecordBesideAnEndAndAStart : public ::testing::TestWithParam<LastRecordCase>
	{
	};

	TEST_P(PlaybackLastRecordBesideAnEndAndAStart, BelongsToTheRunThatWasEnded)
	{
		const LastRecordCase& row = GetParam();
		Quellmar::Test::OncePlayback playback(row.tracking, kRecords, kStep);
		Stream& s = playback.stream();
		Seen seen;
		Quellmar::Test::TestLatch held;
		Quellmar::Test::TestLatch release;
		std::atomic<bool> armed{true};
		s.signalNewData.connect([&](std::shared_ptr<const StreamData> data) { seen.record(*data); });
		s.signalStreamEnded.connect([&] {
			std::lock_guard<std::mutex> lock(seen.mutex);
			if (seen.phase == Seen::NewRun)
				++seen.newRunEnds;
		});
		s.signalStateChanged.connect([&](Stream::StateChange change) {
			// The new run leaves Running only after its last record.
			std::lock_guard<std::mutex> lock(seen.mutex);
			if (seen.phase == Seen::NewRun && change.previousState == Stream::Running &&
				(seen.newRun.empty() || seen.newRun.back() != kRecords - 1))
				seen.early += "Running>" + Stream::stateToString(change.newState) + " after " + std::to_string(seen.newRun.size()) + " records; ";
		});
		const bool inPass = row.hold == Hold::InsideTheTimersPass;
		playback.timer().setHookForTesting([&](int index, bool inTimersPass) {
			if (index == kRecords - 1 && inTimersPass == inPass && armed.exchange(false))
			{
				held.open();
				release.wait(30s * Quellmar::Test::kWaitScale);
			}
		});

		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale)) << "the last index of the pass was taken";
		const std::uint64_t heldRun = playback.timer().runCount();
		std::atomic<bool> ended{false};
		std::atomic<bool> startReturned{false};
		std::atomic<int> resumeAt{-1};
		std::thread other([&] {
			ended = row.close ? s.closeAsync().get() : s.stopAsync().get();
			seen.to(Seen::AfterTheEnd);
			resumeAt = playback.currentIndex();
			seen.to(Seen::NewRun);
			s.startAsync().get();
			startReturned = true;
		});
		// Released once the new run has started; or, inside the timer's pass, once the end has
		// stopped the timer (it then waits for the held callback, which must reach no record).
		const bool released = Quellmar::Test::waitFor(
			[&] { return startReturned.load() || (inPass && playback.timer().runCount() != heldRun); }, 30s);
		release.open();
		other.join();
		ASSERT_TRUE(released) << "the end and the start from the other thread went on";
		ASSERT_TRUE(ended.load()) << (row.close ? "closed" : "stopped");

		// The new run plays from where its start begins (the first record after a close; the index
		// the stop kept) to the last, then ends by itself.
		// (The image playback keeps the frame handed over last, the tracking playback the sample
		// due next.)
		const int from = resumeAt.load();
		EXPECT_EQ(from, row.close ? 0 : row.tracking ? 2 : 1) << "where the new run begins";
		std::vector<int> expected;
		for (int i = from; i < kRecords; ++i)
			expected.push_back(i);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			std::lock_guard<std::mutex> lock(seen.mutex);
			return seen.newRunEnds >= 1 && s.currentState() == Stream::Open;
		}, 10s)) << "the new run ended by itself";
		playback.timer().stop();    // waits for a callback still under way
		std::lock_guard<std::mutex> lock(seen.mutex);
		EXPECT_EQ(seen.firstRun, (std::vector<int>{0, 1})) << "the ended run's records before its last";
		EXPECT_EQ(seen.afterTheEnd, 0) << "records after the " << (row.close ? "close" : "stop") << " returned true";
		EXPECT_EQ(seen.newRun, expected) << "the new run's records";
		EXPECT_EQ(seen.newRunEnds, 1) << "the new run's end, announced once";
		EXPECT_EQ(seen.early, "") << "the new run left Running before its last record";
		EXPECT_EQ(s.currentState(), Stream::Open);
	}

	INSTANTIATE_TEST_SUITE_P(
		Playback, PlaybackLastRecordBesideAnEndAndAStart,
		::testing::Values(LastRecordCase{"ImageStopHeldBeforeTheTimersPass", false, false, Hold::BeforeTheTimersPass},
						  LastRecordCase{"ImageCloseHeldBeforeTheTimersPass", false, true, Hold::BeforeTheTimersPass},
						  LastRecordCase{"TrackingStopHeldBeforeTheTimersPass", true, false, Hold::BeforeTheTimersPass},
						  LastRecordCase{"TrackingCloseHeldBeforeTheTimersPass", true, true, Hold::BeforeTheTimersPass},
						  LastRecordCase{"ImageStopHeldInsideTheTimersPass", false, false, Hold::InsideTheTimersPass},
						  LastRecordCase{"ImageCloseHeldInsideTheTimersPass", false, true, Hold::InsideTheTimersPass},
						  LastRecordCase{"TrackingStopHeldInsideTheTimersPass", true, false, Hold::InsideTheTimersPass},
						  LastRecordCase{"TrackingCloseHeldInsideTheTimersPass", true, true, Hold::InsideTheTimersPass}),
		[](const ::testing::TestParamInfo<LastRecordCase>& info) { return info.param.name; });

	// `reset()` on one thread while another asks for `startAsync(); stopAsync();`, both let go at
	// once, round after round (the reset's decision and the start's request meet in any order): a
	// stop that returned true leaves the stream Open once the start it came behind has settled. The
	// first round starts from Closed: that start passes through Open, where a stop is refused.
	TEST(PlaybackResetBesideAStartAndAStop, NeverOverwritesTheStart)
	{
		Quellmar::Test::OncePlayback playback(false, kRecords, kStep);
		Stream& s = playback.stream();
		playback.timer().setLooped(true);
		const auto budget = std::chrono::steady_clock::now() + 20s;
		int overwritten = 0;
		int rounds = 0;
		for (; rounds < 2000 && std::chrono::steady_clock::now() < budget; ++rounds)
		{
			std::atomic<int> go{0};
			std::thread resetter([&] {
				++go;
				while (go.load() < 2)
				{
				}
				s.reset();
			});
			++go;
			while (go.load() < 2)
			{
			}
			std::shared_future<bool> started = s.startAsync();
			const bool stopped = s.stopAsync().get();
			resetter.join();
			started.wait();
			if (stopped && s.currentState() != Stream::Open)
				++overwritten;
			ASSERT_TRUE(s.stopAsync().get());
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return s.currentState() == Stream::Open; }, 10s));
		}
		EXPECT_EQ(overwritten, 0) << "of " << rounds << " rounds, a stop that returned true was followed by a start the reset had overwritten";
	}
}

namespace playback_last_record
{
	// A free-running tracking playback reset while it plays: the samples that follow begin again at
	// the first (but for one already under way as the reset returned), in order.
	TEST(PlaybackTrackingStreamReset, PlaysOnFromTheFirstSample)
	{
		TrackingSequence sequence("reset recording");
		sequence.setTrackerID(TrackerID("tool", "M-tool", "Tool"));
		for (int i = 0; i < 100; ++i)
			sequence.add(Eigen::Matrix4d::Identity(), i * kStep, 0.5, i);
		auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{&sequence}, nullptr);
		std::mutex mutex;
		std::vector<int> indices;
		stream->signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			std::lock_guard<std::mutex> lock(mutex);
			indices.push_back(static_cast<int>((data->timestampDevice() + 5) / 10));
		});
		const auto count = [&] {
			std::lock_guard<std::mutex> lock(mutex);
			return indices.size();
		};
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return count() >= 10; }));
		const std::size_t beforeTheReset = count();
		ASSERT_TRUE(stream->reset());
		const std::size_t atTheReset = count();
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return count() >= atTheReset + 4; }));
		ASSERT_TRUE(stream->stopAsync().get());
		std::lock_guard<std::mutex> lock(mutex);
		// From the reset on (the old run's samples that came while it was asked for, and one under
		// way as it returned, before): the first sample again, and on from there.
		const auto first = std::find(indices.begin() + static_cast<std::ptrdiff_t>(beforeTheReset), indices.end(), 0);
		ASSERT_LE(first - indices.begin(), static_cast<std::ptrdiff_t>(atTheReset) + 1) << "the first sample came at once after the reset";
		ASSERT_GE(indices.end() - first, 3);
		EXPECT_EQ(std::vector<int>(first, first + 3), (std::vector<int>{0, 1, 2})) << "after the reset";
	}
}

namespace playback_last_record
{
	// Played once, reset while the timer's callback of the last record is held inside the timer's
	// pass (the timer has stopped itself, the pass's end is still to come): the reset answers true
	// and is followed by the first record. The held record is dropped and the pass plays again from
	// the first record, to its end, announced once; nothing plays on while the stream is Open.
	class PlaybackResetAtTheLastRecord : public ::testing::TestWithParam<bool>
	{
	};

	TEST_P(PlaybackResetAtTheLastRecord, PlaysThePassAgainFromTheFirst)
	{
		const bool tracking = GetParam();
		Quellmar::Test::OncePlayback playback(tracking, kRecords, kStep);
		Stream& s = playback.stream();
		std::mutex mutex;
		std::vector<int> records;
		std::atomic<int> ends{0};
		s.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			std::lock_guard<std::mutex> lock(mutex);
			records.push_back(static_cast<int>((data->timestampDevice() + 5) / 10));
		});
		s.signalStreamEnded.connect([&] { ++ends; });
		Quellmar::Test::TestLatch held;
		Quellmar::Test::TestLatch release;
		std::atomic<bool> armed{true};
		playback.timer().setHookForTesting([&](int index, bool inPass) {
			if (index == kRecords - 1 && inPass && armed.exchange(false))
			{
				held.open();
				release.wait(30s * Quellmar::Test::kWaitScale);
			}
		});
		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale));
		EXPECT_FALSE(playback.timer().isRunning()) << "the timer stopped itself at the last index";
		EXPECT_TRUE(s.reset()) << "the stream is Running: it goes back to the first record";
		release.open();
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return ends.load() == 1 && s.currentState() == Stream::Open; }));
		playback.timer().stop();
		EXPECT_FALSE(playback.timer().isRunning());
		EXPECT_EQ(playback.currentIndex(), 0);
		std::lock_guard<std::mutex> lock(mutex);
		EXPECT_EQ(records, (std::vector<int>{0, 1, 0, 1, 2})) << "the held last record gave way to the first";
		EXPECT_EQ(ends.load(), 1);
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackResetAtTheLastRecord, ::testing::Values(false, true),
		[](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Tracking" : "Image"); });
}
