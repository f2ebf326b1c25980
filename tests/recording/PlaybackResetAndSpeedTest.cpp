// What a playback's reset and speed factor promise, for the image and the tracking playback:
// a reset that answers true is followed by the first record, also while the timer's callback of
// a record of the old pass is under way (held there by the timer's hook); and a speed set while
// the stream is Open, Running or Paused is the speed of the records that follow.

#include "OncePlayback.h"

#include "stream/StreamData.h"

#include "support/IndexLog.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;

namespace playback_reset_and_speed
{
	/// A looped playback of `records` images or tracking samples, `step` seconds apart, whose
	/// records are kept in order (record i carries the device time i * step, which tells its index).
	class Played
	{
	public:
		Played(bool tracking, int records, double step)
			: m_step(step)
			, m_playback(tracking, records, step)
		{
			m_playback.timer().setLooped(true);
			m_playback.stream().signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				m_log.add(static_cast<int>(static_cast<double>(data->timestampDevice()) / (1000.0 * m_step) + 0.5));
			});
		}

		Stream& stream() { return m_playback.stream(); }
		Threading::PlaybackTimer& timer() { return m_playback.timer(); }
		void setSpeedFactor(double factor) { m_playback.setSpeedFactor(factor); }
		double speedFactor() const { return m_playback.speedFactor(); }
		std::vector<int> records() const { return m_log.indices(); }
		std::size_t count() const { return m_log.count(); }
		/// Records from now on are marked as coming after the mark.
		void mark() { m_log.mark(); }
		/// For each record, whether it came after the mark was set.
		std::vector<bool> marks() const { return m_log.marks(); }

	private:
		const double m_step;
		Quellmar::Test::IndexLog m_log;
		/// Last: the stream goes first, before what its slot writes to.
		Quellmar::Test::OncePlayback m_playback;
	};

	std::string kindName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tracking" : "Image"; }

	class PlaybackResetWithARecordUnderWay : public ::testing::TestWithParam<bool>
	{
	};

	// The timer's callback of record 20 is held inside the timer's pass (it has taken its index and
	// passed the timer's gate) while another thread resets the playing stream. Once the reset has
	// returned true, no record of the old pass comes: the held one is dropped or handed over before,
	// and then the new pass plays from the first record, in order.
	TEST_P(PlaybackResetWithARecordUnderWay, IsFollowedByTheFirstRecord)
	{
		constexpr int kHeld = 20;
		Played played(GetParam(), 200, 0.01);
		Stream& s = played.stream();
		Quellmar::Test::TestLatch held;
		Quellmar::Test::TestLatch release;
		std::atomic<bool> armed{true};
		played.timer().setHookForTesting([&](int index, bool inPass) {
			if (inPass && index == kHeld && armed.exchange(false))
			{
				held.open();
				release.wait(30s * Quellmar::Test::kWaitScale);
			}
		});
		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale));
		const std::uint64_t heldRun = played.timer().runCount();
		std::atomic<bool> returned{false};
		std::atomic<bool> answer{false};
		std::thread resetter([&] {
			answer = s.reset();
			played.mark();
			returned = true;
		});
		// Let the held record go once the reset has begun a new pass of the timer (or returned).
		const bool begun = Quellmar::Test::waitFor([&] { return returned.load() || played.timer().runCount() != heldRun; }, 10s);
		release.open();
		resetter.join();
		ASSERT_TRUE(begun);
		ASSERT_TRUE(answer.load()) << "a reset of a playing stream";
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.count() >= static_cast<std::size_t>(kHeld) + 5; }));
		ASSERT_TRUE(s.stopAsync().get());

		// The old pass up to the held record at most (which may come only before the reset returned),
		// then the new pass from the first record, in order; nothing of the old pass after the reset.
		const std::vector<int> all = played.records();
		const std::vector<bool> late = played.marks();
		ASSERT_GE(all.size(), static_cast<std::size_t>(kHeld) + 4);
		for (std::size_t i = 0; i < static_cast<std::size_t>(kHeld); ++i)
		{
			EXPECT_EQ(all[i], static_cast<int>(i)) << "the old pass, at " << i;
		}
		std::size_t next = kHeld;
		if (all[next] == kHeld)
		{
			EXPECT_FALSE(late[next]) << "the held record " << kHeld << " came after the reset returned true";
			++next;
		}
		for (std::size_t i = next; i < all.size(); ++i)
		{
			EXPECT_EQ(all[i], static_cast<int>(i - next)) << "the new pass from the first record, at " << i;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackResetWithARecordUnderWay, ::testing::Values(false, true), kindName);

	struct SpeedCase
	{
		const char* name;
		bool tracking;
		Stream::State setIn;
	};

	class PlaybackSpeedSet : public ::testing::TestWithParam<SpeedCase>
	{
	};

	// Records 10 s apart, played at speed 1000 once set: the next records follow within
	// milliseconds, in order from where the playback was; at the old speed the third would take 30 s.
	// Set while Open (before the start), while Running (after the first record) and while Paused
	// (then resumed): the stream stays in its state, and the factor reported is the one it plays at.
	TEST_P(PlaybackSpeedSet, IsTheSpeedOfTheRecordsThatFollow)
	{
		const SpeedCase& row = GetParam();
		Played played(row.tracking, 50, 10.0);
		Stream& s = played.stream();
		if (row.setIn != Stream::Open)
		{
			ASSERT_TRUE(s.startAsync().get());
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.count() >= 1; })) << "the first record is due at once";
		}
		if (row.setIn == Stream::Paused)
		{
			ASSERT_TRUE(s.pauseAsync().get());
		}
		if (row.setIn == Stream::Open)
		{
			ASSERT_TRUE(s.openAsync().get());
		}
		const std::size_t before = played.count();
		played.setSpeedFactor(1000.0);
		EXPECT_EQ(s.currentState(), row.setIn) << "a speed change leaves the state";
		EXPECT_EQ(played.speedFactor(), 1000.0);
		if (row.setIn == Stream::Open)
		{
			ASSERT_TRUE(s.startAsync().get());
		}
		if (row.setIn == Stream::Paused)
		{
			ASSERT_TRUE(s.resumeAsync().get());
		}
		const bool followed = Quellmar::Test::waitFor([&] { return played.count() >= before + 3; }, 5s);
		ASSERT_TRUE(s.stopAsync().get());
		EXPECT_TRUE(followed) << "three records at the new speed";
		const std::vector<int> records = played.records();
		ASSERT_GE(records.size(), before + 3);
		const int first = row.setIn == Stream::Open ? 0 : 1;
		for (std::size_t i = before; i < before + 3; ++i)
		{
			EXPECT_EQ(records[i], first + static_cast<int>(i - before)) << "in order from where the playback was";
		}
		EXPECT_EQ(played.speedFactor(), 1000.0);
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackSpeedSet,
		::testing::Values(SpeedCase{"ImageOpen", false, Stream::Open}, SpeedCase{"ImageRunning", false, Stream::Running},
						  SpeedCase{"ImagePaused", false, Stream::Paused}, SpeedCase{"TrackingOpen", true, Stream::Open},
						  SpeedCase{"TrackingRunning", true, Stream::Running}, SpeedCase{"TrackingPaused", true, Stream::Paused}),
		[](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });
}
