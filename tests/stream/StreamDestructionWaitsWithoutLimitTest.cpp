#include "StreamTestStream.h"
#include "StreamWithOrWithoutWorker.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

// A slot of a stream's announcement, on another thread than the one that destroys the stream,
// that waits for the destroying thread: the caller's own deadlock. The destruction waits for that
// slot without a limit, saying periodically which thread it waits for (the interval lowered here
// through the hook for tests), and once the slot has returned by itself it closes the stream
// before its parts go, with a worker and without one.
using namespace std::chrono_literals;
using namespace Quellmar;

namespace destruction_waits_without_limit
{
	std::string idText(std::thread::id id)
	{
		std::ostringstream text;
		text << id;
		return text.str();
	}

	/// Rows: a stream with a worker (its start's Running announced there) and one without (on the
	/// test's thread); `at` is the state in whose slot the stream is deleted.
	class StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread : public ::testing::TestWithParam<Quellmar::Test::WorkerRow>
	{
	protected:
		void SetUp() override { Stream::setDestructionWaitReportIntervalForTesting(200ms); }
		void TearDown() override { Stream::setDestructionWaitReportIntervalForTesting(0ms); }
	};

	TEST_P(StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread, WaitsSaysForWhomAndCloses)
	{
		const Quellmar::Test::WorkerRow& row = GetParam();
		Stream* stream = Quellmar::Test::makeStreamWithOrWithoutWorker(row.worker, "Destroyed while a slot waits").release();
		Quellmar::Test::LogCapture log(Log::Warning);
		std::atomic<bool> triggered{false};
		std::atomic<bool> deleted{false};
		std::atomic<bool> reported{false};
		std::atomic<bool> wentOn{false};
		std::atomic<bool> closed{false};
		std::thread destroying;
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			// The destruction's own close, announced before the stream's parts go.
			if (change.newState == Stream::Closed && triggered.load())
				closed = true;
			if (change.newState != row.at || triggered.exchange(true))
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
		EXPECT_TRUE(closed.load()) << "destroyed without its close";
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, StreamDestroyedWhileItsSlotWaitsForTheDestroyingThread,
							 ::testing::Values(Quellmar::Test::WorkerRow{"Worker", true, Stream::Running},
											   Quellmar::Test::WorkerRow{"WithoutWorker", false, Stream::Running}),
							 Quellmar::Test::workerRowName);
}
