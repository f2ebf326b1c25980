#include "simulated/FakeTrackingStream.h"
#include "stream/ImageStream.h"

#include "StreamTestStream.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

// A slot of a stream's announcement, on another thread than the one that destroys the stream,
// that waits for the destroying thread: the caller's own deadlock. The destruction waits for that
// slot without a limit, saying periodically which thread it waits for (the interval lowered here
// through the hook for tests), and once the slot has returned by itself it closes the stream
// before its parts go, with a worker and without one.
using namespace std::chrono_literals;
using namespace Quellmar;

namespace destruction_waits_without_limit
{
	/// A stream of the kind `Base` that notes, as its destruction's close returns, the state it
	/// was left in.
	template <class Base>
	class NotingClose : public Base
	{
	public:
		template <typename... Arguments>
		explicit NotingClose(std::atomic<int>& closedIn, Arguments&&... arguments)
			: Base(std::forward<Arguments>(arguments)...)
			, m_closedIn(closedIn)
		{
		}
		~NotingClose() override
		{
			this->closeForDestruction();
			m_closedIn = this->currentState();
		}

	private:
		std::atomic<int>& m_closedIn;
	};

	struct SlotCase
	{
		std::string name;
		/// Its start runs on its worker (a simulated tracking stream) or on the test's thread.
		bool worker;
	};

	std::ostream& operator<<(std::ostream& out, const SlotCase& row) { return out << row.name; }

	std::unique_ptr<Stream> makeStream(bool worker, std::atomic<int>& closedIn)
	{
		if (!worker)
			return std::make_unique<NotingClose<Quellmar::Test::PassiveStream<ImageStream>>>(closedIn, "Destroyed while a slot waits");
		auto stream = std::make_unique<NotingClose<FakeTrackingStream>>(closedIn, "tracker");
		stream->fps.setValue(200.0);
		stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
		return stream;
	}

	std::string idText(std::thread::id id)
	{
		std::ostringstream text;
		text << id;
		return text.str();
	}

	class StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread : public ::testing::TestWithParam<SlotCase>
	{
	protected:
		void SetUp() override { Stream::setDestructionWaitReportIntervalForTesting(200ms); }
		void TearDown() override { Stream::setDestructionWaitReportIntervalForTesting(0ms); }
	};

	TEST_P(StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread, WaitsSaysForWhomAndCloses)
	{
		const SlotCase& row = GetParam();
		Quellmar::Test::LogCapture log(Log::Warning);
		std::atomic<int> closedIn{-1};
		Stream* stream = makeStream(row.worker, closedIn).release();
		std::atomic<bool> triggered{false};
		std::atomic<bool> deleted{false};
		std::atomic<bool> reported{false};
		std::atomic<bool> wentOn{false};
		std::thread destroying;
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Running || triggered.exchange(true))
				return;
			destroying = std::thread([&] {
				delete stream;
				deleted = true;
			});
			// Waits for what the destroying thread does (its log, or its end): the caller's
			// deadlock, which this slot ends by itself once the log named its thread.
			const std::string here = "thread " + idText(std::this_thread::get_id()) + " in the slots of an announcement";
			reported = Quellmar::Test::waitFor([&] { return log.containsFragment(here) || deleted.load(); }, 20s) && !deleted.load();
			wentOn = deleted.load();
		});
		std::shared_future<bool> started = stream->startAsync();
		Quellmar::Test::endProcessUnless([&] { return deleted.load(); }, 60s, row.name + ": the destruction never returned");
		destroying.join();
		EXPECT_TRUE(Quellmar::Test::waitReady(started));
		EXPECT_TRUE(reported.load()) << "the log named the thread waited for\n" << log.dump();
		EXPECT_FALSE(wentOn.load()) << "the destruction went on while the slot was inside the stream";
		EXPECT_EQ(closedIn.load(), static_cast<int>(Stream::Closed)) << "destroyed without its close";
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread,
							 ::testing::Values(SlotCase{"Worker", true}, SlotCase{"WithoutWorker", false}),
							 [](const ::testing::TestParamInfo<SlotCase>& info) { return info.param.name; });
}
