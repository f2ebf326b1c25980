// A non-looped playback reaching the end of its pass while another thread ends it: the end that
// the timer's thread finds goes through the state machine and is dropped when another thread's
// transition came first. Closed from the test's thread just after its last record, the close
// leaves it Closed; closed and started again at once, the new pass keeps its Running until its own
// last record; a stop that returns true is followed by no record. Rounds on one core shared with
// busy threads, where the timer's thread is often put aside between its last record and its end.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/Stream.h"

#include "support/BusyCore.h"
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

	/// A playback of `kFrames` frames or samples 1 ms apart, played once, and what it did.
	class Playback
	{
	public:
		Playback(bool tracking, const Quellmar::Test::BusyCore& core)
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
		~Playback() { m_stream.reset(); }

		Stream& stream() { return *m_stream; }

		/// Counts the records of a new pass from here on.
		void newPass()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_records = 0;
		}
		/// Just after the last record of the pass: polled in short steps, each of which takes the
		/// core from the timer's thread, wherever it is (also between that record and its end).
		bool waitUntilJustAfterLastRecord()
		{
			// Short steps taken as asked for, not gathered with other wakes.
			prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
			const auto deadline = std::chrono::steady_clock::now() + 10s * Quellmar::Test::kWaitScale;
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
		void settle() { m_timer->stop(); }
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
		SharedImageSet m_set;
		std::unique_ptr<TrackingSequence> m_sequence;
		Threading::PlaybackTimer* m_timer = nullptr;
		std::atomic<bool> m_timerThreadLowered{false};
		std::unique_ptr<Stream> m_stream;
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
		for (int round = 0; round < kRounds; ++round)
		{
			SCOPED_TRACE("round " + std::to_string(round));
			playback.newPass();
			ASSERT_TRUE(s.startAsync().get());
			ASSERT_TRUE(playback.waitUntilJustAfterLastRecord());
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
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackEndBesideAnotherThreadsEnd,
							 ::testing::Values(EndOrderCase{"ImageClose", false, Order::Close},
											   EndOrderCase{"ImageCloseAndStart", false, Order::CloseAndStart},
											   EndOrderCase{"TrackingClose", true, Order::Close},
											   EndOrderCase{"TrackingCloseAndStart", true, Order::CloseAndStart}),
							 [](const ::testing::TestParamInfo<EndOrderCase>& info) { return info.param.name; });
}
