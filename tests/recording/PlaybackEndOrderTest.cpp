// A non-looped playback reaching the end of its pass while another thread ends it: the end that
// the timer's thread finds goes through the state machine and is dropped when another thread's
// transition came first. Closed from the test's thread just after its last record, the close
// leaves it Closed; closed and started again at once, the new pass keeps its Running until its own
// last record; a stop that returns true is followed by no record. Rounds on one core shared with
// busy threads, where the timer's thread is often put aside between its last record and its end.
// Paused from another thread during its last record, the pause fails (the pass is over) and the
// end still takes effect: the playback reports Open, not a Running in which nothing plays.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/Stream.h"

#include "support/BusyCore.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;

namespace playback_end_order
{
	constexpr int kFrames = 3;
	constexpr int kRounds = 1000;

	enum class Order
	{
		Close,          ///< closed just after the last record: must end Closed
		CloseAndStart   ///< closed and started again at once, then stopped
	};

	struct EndOrderCase
	{
		std::string name;
		bool tracking;
		Order order;
	};

	std::ostream& operator<<(std::ostream& out, const EndOrderCase& row) { return out << row.name; }

	/// A playback stream of `kFrames` frames or samples 1 ms apart, played once, with its data.
	class PlaybackSource
	{
	public:
		explicit PlaybackSource(bool tracking)
		{
			std::vector<double> stamps;
			for (int i = 0; i < kFrames; ++i)
				stamps.push_back(i * 0.001);
			if (tracking)
			{
				m_sequence = std::make_unique<TrackingSequence>("end order recording");
				m_sequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
				for (int i = 0; i < kFrames; ++i)
					m_sequence->add(Eigen::Matrix4d::Identity(), stamps[static_cast<std::size_t>(i)], 0.5, i);
				auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{m_sequence.get()}, nullptr);
				stream->timer().setLooped(false);
				m_timer = &stream->timer();
				m_stream = std::move(stream);
			}
			else
			{
				for (int i = 0; i < kFrames; ++i)
				{
					m_set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 4)));
					m_set.setTimestamp(stamps[static_cast<std::size_t>(i)], i);
				}
				auto stream = std::make_unique<PlaybackImageStream>(m_set);
				stream->timer().setLooped(false);
				m_timer = &stream->timer();
				m_stream = std::move(stream);
			}
		}
		/// The stream goes before its data.
		~PlaybackSource() { m_stream.reset(); }

		Stream& stream() { return *m_stream; }
		/// Waits for the timer's callback under way (the end of the pass that it may still make).
		void settle() { m_timer->stop(); }

	private:
		SharedImageSet m_set;
		std::unique_ptr<TrackingSequence> m_sequence;
		Threading::PlaybackTimer* m_timer = nullptr;
		std::unique_ptr<Stream> m_stream;
	};

	/// A playback of `kFrames` frames or samples 1 ms apart, played once, and what it did.
	class Playback
	{
	public:
		Playback(bool tracking, const Quellmar::Test::BusyCore& core)
			: m_source(tracking)
			, m_stream(&m_source.stream())
		{
			m_stream->signalNewData.connect([this, &core](std::shared_ptr<const StreamData>) {
				// As on a loaded core: the timer's thread yields to the threads that ask for the
				// transitions whenever they are ready, also between its last record and its end.
				if (!m_timerThreadLowered.exchange(true))
					core.yieldToOthers();
				if (stopped.load())
					++afterStop;
				std::lock_guard<std::mutex> lock(m_mutex);
				++m_records;
			});
			m_stream->signalStateChanged.connect([this](Stream::StateChange change) {
				if (closeReturned.load())
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					afterClose += Stream::stateToString(change.previousState) + ">" + Stream::stateToString(change.newState) + " ";
				}
				// A pass ends by itself only after its last record.
				if (change.previousState == Stream::Running && change.newState == Stream::Open)
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					if (m_records != kFrames)
						endedEarly += "an end after " + std::to_string(m_records) + " records of the pass; ";
				}
			});
		}
		Stream& stream() { return *m_stream; }

		/// Counts the records of a new pass from here on.
		void newPass()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_records = 0;
		}
		/// Just after the last record of the pass: polled in short steps, each of which takes the
		/// core from the timer's thread, wherever it is (also between that record and its end).
		/// False when the record did not come in time: on a machine whose other work takes the core
		/// from the lowered timer's thread for long, the end then comes after the test's request,
		/// an order whose outcome the test checks all the same.
		bool waitUntilJustAfterLastRecord()
		{
			// Short steps taken as asked for, not gathered with other wakes.
			prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
			const auto deadline = std::chrono::steady_clock::now() + 2s * Quellmar::Test::kWaitScale;
			while (std::chrono::steady_clock::now() < deadline)
			{
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					if (m_records >= kFrames && !m_stream->callbackGate().busyElsewhere())
						return true;
				}
				std::this_thread::sleep_for(5us);
			}
			return false;
		}
		/// Waits for the timer's callback under way (the end of the pass that it may still make).
		void settle() { m_source.settle(); }
		std::string changesAfterClose()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return afterClose;
		}
		std::string earlyEnds()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return endedEarly;
		}

		std::atomic<bool> closeReturned{false};
		std::atomic<bool> stopped{false};
		std::atomic<int> afterStop{0};

	private:
		std::mutex m_mutex;
		int m_records = 0;
		std::string afterClose;
		std::string endedEarly;
		std::atomic<bool> m_timerThreadLowered{false};
		PlaybackSource m_source;
		Stream* m_stream;
	};

	class PlaybackEndBesideAnotherThreadsEnd : public ::testing::TestWithParam<EndOrderCase>
	{
	};

	TEST_P(PlaybackEndBesideAnotherThreadsEnd, ReportsTheStateItIsIn)
	{
		const EndOrderCase& row = GetParam();
		Quellmar::Test::BusyCore core(2);
		Playback playback(row.tracking, core);
		Stream& s = playback.stream();
		// The rounds a loaded machine leaves time for: the outcome of each is checked, their
		// number is the machine's.
		const auto budget = std::chrono::steady_clock::now() + 30s * Quellmar::Test::kWaitScale;
		int round = 0;
		for (; round < kRounds && std::chrono::steady_clock::now() < budget; ++round)
		{
			SCOPED_TRACE("round " + std::to_string(round));
			playback.newPass();
			ASSERT_TRUE(s.startAsync().get());
			playback.waitUntilJustAfterLastRecord();
			ASSERT_TRUE(s.closeAsync().get());
			if (row.order == Order::Close)
			{
				playback.closeReturned = true;
				playback.settle();
				playback.closeReturned = false;
				ASSERT_EQ(s.currentState(), Stream::Closed) << "after a close that returned true";
				ASSERT_EQ(playback.changesAfterClose(), "") << "state changes after the close returned";
				continue;
			}
			playback.newPass();
			ASSERT_TRUE(s.startAsync().get());
			if (s.stopAsync().get())
				playback.stopped = true;
			playback.settle();
			playback.stopped = false;
			ASSERT_EQ(playback.afterStop.load(), 0) << "records after a stop that returned true";
			ASSERT_EQ(playback.earlyEnds(), "") << "the old pass's end overwrote the new pass's Running";
			ASSERT_TRUE(s.closeAsync().get());
		}
		RecordProperty("rounds", round);
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackEndBesideAnotherThreadsEnd,
							 ::testing::Values(EndOrderCase{"ImageClose", false, Order::Close},
											   EndOrderCase{"ImageCloseAndStart", false, Order::CloseAndStart},
											   EndOrderCase{"TrackingClose", true, Order::Close},
											   EndOrderCase{"TrackingCloseAndStart", true, Order::CloseAndStart}),
							 [](const ::testing::TestParamInfo<EndOrderCase>& info) { return info.param.name; });

	class PlaybackPausedDuringItsLastRecord : public ::testing::TestWithParam<bool>
	{
	};

	// The pause is asked for while the timer's thread is in the slot of the last record, and its
	// hook is held back until that thread has found the end of the pass: the end finds the pause
	// under way, the pause fails (the timer has stopped itself), and the end takes effect as the
	// pause settles, before the pause is answered. Then the playback plays again when started.
	TEST_P(PlaybackPausedDuringItsLastRecord, EndsAllTheSame)
	{
		PlaybackSource source(GetParam());
		Stream& s = source.stream();
		std::atomic<int> records{0};
		std::atomic<int> ended{0};
		Quellmar::Test::TestLatch lastRecord;
		Quellmar::Test::TestLatch pausing;
		std::atomic<bool> armed{true};
		std::atomic<bool> endFound{false};
		s.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (++records == kFrames && armed.load())
			{
				lastRecord.open();
				// The pause has been asked for (its state is set before its hook runs).
				pausing.wait(30s * Quellmar::Test::kWaitScale);
			}
		});
		s.signalStreamEnded.connect([&] { ++ended; });
		s.signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Pausing || !armed.exchange(false))
				return;
			// On the thread that asked, before the pause's hook is handed to the worker: the
			// timer's thread leaves the last record's slot and finds the end of the pass meanwhile.
			pausing.open();
			endFound = Quellmar::Test::waitFor([&] { return !s.callbackGate().busyElsewhere(); }, 10s);
		});
		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(lastRecord.wait(30s * Quellmar::Test::kWaitScale)) << "the last record came";
		EXPECT_FALSE(s.pauseAsync().get()) << "a pause of a pass that is over";
		EXPECT_TRUE(endFound.load()) << "the timer's thread found the end while the pause was under way";
		EXPECT_EQ(s.currentState(), Stream::Open) << "ended, as the pause was answered";
		EXPECT_EQ(ended.load(), 1) << "the end is announced once";
		source.settle();
		EXPECT_EQ(s.currentState(), Stream::Open) << "once the timer's thread is done";

		records = 0;
		ASSERT_TRUE(s.startAsync().get()) << "started again";
		// (Its end is announced just after the state is set.)
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return records.load() == kFrames && s.currentState() == Stream::Open && ended.load() == 2; }, 10s))
			<< "the new pass plays to its end, announced";
		source.settle();
		EXPECT_EQ(ended.load(), 2) << "each end announced once";
		EXPECT_TRUE(s.closeAsync().get());
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackPausedDuringItsLastRecord, ::testing::Values(false, true),
							 [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tracking" : "Image"; });
}
