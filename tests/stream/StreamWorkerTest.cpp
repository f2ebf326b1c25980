/*
 * Checks how a stream's worker thread runs doWork: under which thread name, how soon after a
 * start, how often, and how a stop, pause, exception or destruction ends the calls. A test puts a
 * lambda into TestStream::work; the worker calls it, and the lambda leaves its traces in a WorkLog
 * or an atomic that the test thread polls with waitFor. Where a lambda captures locals by
 * reference, the calls must have ended before those locals go. The StreamPreciseSleep tests turn
 * to StreamUtils, whose spin margin and timer slack belong to single threads.
 */
#include "StreamTestStream.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include "host/core/ThreadName.h"
#include "stream/StreamUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	using Clock = std::chrono::steady_clock;
	using Changes = std::vector<std::pair<Stream::State, Stream::State>>;

	/// Records the steady time and thread of every doWork call.
	struct WorkLog
	{
		// Guards the vectors below, which the worker fills while the test thread polls; tests that
		// read them directly take it themselves.
		std::mutex mutex;
		std::vector<Clock::time_point> times;
		std::vector<std::string> threadNames;
		std::vector<std::thread::id> threads;

		// Adds to all three vectors under one lock, so index i means the same call in each and
		// size() can go by `times` alone.
		void record()
		{
			std::lock_guard<std::mutex> lock(mutex);
			times.push_back(Clock::now());
			threadNames.push_back(Threading::currentThreadName());
			threads.push_back(std::this_thread::get_id());
		}
		size_t size()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return times.size();
		}
	};

	// The delay counts from the moment the lambda returns its result, not from the start of the
	// call. nextCall is a system_clock time, while WorkLog measures with steady_clock.
	Stream::WorkResult after(std::chrono::milliseconds delay)
	{
		Stream::WorkResult r;
		r.keepWorking = true;
		r.nextCall = std::chrono::system_clock::now() + delay;
		return r;
	}

	/// A stream that notes when its start hook returned.
	class TimedStream : public TestStream
	{
	public:
		using TestStream::TestStream;
		// Ends the worker while the TimedStream part still exists, so a hook called during the
		// close still reaches this class's override. The base destructor calls endForDestruction
		// again, which therefore has to bear a second call.
		~TimedStream() override { endForDestruction(); }
		// Raw steady_clock ticks, 0 until the first start; atomic because the worker writes it and
		// the test thread reads it.
		std::atomic<Clock::rep> startReturned{0};

	protected:
		bool startImpl() override
		{
			// The time is taken after the base hook has returned, so the hook's own duration does
			// not count towards the delay measured from it.
			const bool ok = TestStream::startImpl();
			startReturned = Clock::now().time_since_epoch().count();
			return ok;
		}
	};
}

TEST(StreamWorker, IsNamedAfterTheStreamWhenItBegins)
{
	const std::string name = "Ultrasound probe 3 live feed";    // longer than the system's 15 bytes
	TestStream stream(name);
	WorkLog log;
	stream.work = [&] {
		log.record();
		return Stream::WorkResult();
	};
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return log.size() >= 1; }));

	// A later rename does not rename the thread.
	stream.setName("Renamed");
	// The lambda returned keepWorking false, so a second log entry needs a new start; the stop in
	// between makes that start a real transition.
	ASSERT_TRUE(stream.stopAsync().get());
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return log.size() >= 2; }));
	std::lock_guard<std::mutex> lock(log.mutex);
	// All 28 characters are expected back, so currentThreadName must not return the name as the
	// system cuts it.
	EXPECT_EQ(log.threadNames[0], name);
	EXPECT_EQ(log.threadNames[1], name);
	EXPECT_EQ(log.threads[0], log.threads[1]);
	EXPECT_NE(log.threads[0], std::this_thread::get_id());
}

TEST(StreamWorker, FirstDoWorkComesAboutTenMillisecondsAfterTheStart)
{
	TimedStream stream("Timed");
	WorkLog log;
	stream.work = [&] {
		log.record();
		return Stream::WorkResult();
	};
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return log.size() >= 1; }));
	std::lock_guard<std::mutex> lock(log.mutex);
	// Turns the stored ticks back into a time point of the clock that WorkLog uses, so the two can
	// be subtracted.
	const auto started = Clock::time_point(Clock::duration(stream.startReturned.load()));
	const auto delay = log.times[0] - started;
	// The worker idles 10 ms after every transition; a loaded machine may add to that.
	EXPECT_GE(delay, std::chrono::microseconds(9500));
	EXPECT_LT(delay, std::chrono::seconds(3));
}

TEST(StreamWorker, KeepWorkingFalseStopsCallsUntilTheNextStart)
{
	TestStream stream;
	stream.work = [] { return Stream::WorkResult(); };
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return stream.workCalls.load() >= 1; }));
	// The worker keeps idling; give it a few passes to show no further call.
	std::this_thread::sleep_for(std::chrono::milliseconds(60));
	EXPECT_EQ(stream.workCalls.load(), 1);

	ASSERT_TRUE(stream.stopAsync().get());
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return stream.workCalls.load() >= 2; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(60));
	// workCalls runs on across restarts: one call from the first start and one from the second
	// make 2.
	EXPECT_EQ(stream.workCalls.load(), 2);
}

TEST(StreamWorker, NextCallSchedulesTheFollowingCall)
{
	TestStream stream;
	WorkLog log;
	stream.work = [&] {
		log.record();
		return after(std::chrono::milliseconds(20));
	};
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(waitFor([&] { return log.size() >= 6; }));
	// Ends the calls before `log` goes: it is declared after the stream and so destroyed before
	// it, while the lambda still refers to it.
	ASSERT_TRUE(stream.stopAsync().get());
	std::lock_guard<std::mutex> lock(log.mutex);
	for (size_t i = 1; i < 6; ++i)
	{
		// Six entries give five gaps. Each may fall 0.5 ms short of the 20 ms asked for, since the
		// request and the measurement use different clocks; the upper bound leaves room for a
		// loaded machine.
		const auto gap = log.times[i] - log.times[i - 1];
		EXPECT_GE(gap, std::chrono::microseconds(19500)) << i;
		EXPECT_LT(gap, std::chrono::seconds(2)) << i;
	}
}

TEST(StreamWorker, NextCallInThePastCallsAgainAtOnce)
{
	TestStream stream;
	stream.work = [] {
		Stream::WorkResult r;
		r.keepWorking = true;
		r.nextCall = std::chrono::system_clock::now() - std::chrono::seconds(1);
		return r;
	};
	const auto begin = Clock::now();
	ASSERT_TRUE(stream.start());
	// Far more calls than 10 ms idle passes could make.
	ASSERT_TRUE(waitFor([&] { return stream.workCalls.load() >= 500; }));
	// With a 10 ms idle before each call, 500 calls would take about 5 s, so staying below that
	// shows that the idle is skipped.
	EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
	ASSERT_TRUE(stream.stopAsync().get());
}

TEST(StreamWorker, FarNextCallDelaysNeitherStopNorDestruction)
{
	auto stream = std::make_unique<TestStream>("Slow producer");
	stream->work = [] { return after(std::chrono::seconds(60)); };
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= 1; }));

	auto begin = Clock::now();
	// The worker has its next call 60 s ahead, so an answer within 2 s means that the request cut
	// the wait short.
	ASSERT_TRUE(stream->stopAsync().get());
	EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));

	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= 2; }));
	// Makes the destructor take the stopForDestruction path instead of closing first, so that
	// ending a worker in a long wait is tested without a close request to wake it.
	stream->closeOnDestruction = false;
	LogCapture log;
	begin = Clock::now();
	stream.reset();
	EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
}

TEST(StreamWorker, ExceptionFromDoWorkStopsTheStreamAndKeepsTheWorker)
{
	struct Case
	{
		std::string what;
		std::function<void()> raise;
		std::string logged;
	};
	const std::vector<Case> cases = {
		{"standard exception", [] { throw std::runtime_error("sensor unplugged"); },
		 "Stream 'Faulty producer': doWork threw an exception; the stream is stopped: sensor unplugged"},
		{"other exception", [] { throw 42; }, "Stream 'Faulty producer': doWork threw an unknown exception; the stream is stopped."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		TestStream stream("Faulty producer");
		WorkLog log;
		// Atomic because the test thread clears it while the worker may read it; true makes the
		// first doWork throw.
		std::atomic<bool> fail{true};
		stream.work = [&]() -> Stream::WorkResult {
			log.record();
			if (fail)
				c.raise();
			return Stream::WorkResult();
		};
		LogCapture capture(Log::Trace);
		StateRecorder recorder(stream);
		ASSERT_TRUE(stream.start());
		// Counts changes instead of waiting for the state Open, because the stream also passes
		// through Open on its way up to Running.
		ASSERT_TRUE(waitFor([&] { return recorder.size() >= 6; }));
		EXPECT_EQ(recorder.changes(), (Changes{{Stream::Closed, Stream::Starting},
											   {Stream::Starting, Stream::Opening},
											   {Stream::Opening, Stream::Open},
											   {Stream::Open, Stream::Running},
											   {Stream::Running, Stream::Stopping},
											   {Stream::Stopping, Stream::Open}}));
		EXPECT_EQ(stream.currentState(), Stream::Open);
		// The stop after an exception goes through the ordinary stop hook, and just once.
		EXPECT_EQ(stream.hookCount("stopImpl"), 1);
		EXPECT_EQ(capture.count(Log::Error, "Stream", c.logged), 1) << capture.dump();

		// The worker is still there: the next start runs on it and doWork is called again.
		fail = false;
		// Starts from Open, as the exception left the stream open rather than closed.
		ASSERT_TRUE(stream.start());
		ASSERT_TRUE(waitFor([&] { return log.size() >= 2; }));
		std::lock_guard<std::mutex> lock(log.mutex);
		EXPECT_EQ(log.threads[0], log.threads[1]);
		EXPECT_EQ(stream.currentState(), Stream::Running);
	}
}

TEST(StreamWorker, PausedStreamWorksOnlyWhenItAsks)
{
	for (bool whilePaused : {false, true})
	{
		TestStream stream;
		stream.worksWhilePausedFlag = whilePaused;
		stream.work = [] { return after(std::chrono::milliseconds(2)); };
		ASSERT_TRUE(stream.start());
		ASSERT_TRUE(waitFor([&] { return stream.workCalls.load() >= 2; }));
		ASSERT_TRUE(stream.pauseAsync().get());
		// Read once the pause is complete. Hooks and doWork share the worker thread, so no call is
		// still under way that could raise the count afterwards.
		const int atPause = stream.workCalls.load();
		if (whilePaused)
			EXPECT_TRUE(waitFor([&] { return stream.workCalls.load() >= atPause + 5; }));
		else
		{
			// At one call every 2 ms, a stream that went on working would make up to 30 calls in
			// this time.
			std::this_thread::sleep_for(std::chrono::milliseconds(60));
			EXPECT_EQ(stream.workCalls.load(), atPause);
		}
	}
}

TEST(StreamWorker, BusyProducerTakesEveryRequestWhileOtherThreadsReadItsState)
{
	// doWork asks to be called again at once: the worker's pass never sleeps, so requests
	// reach it only through its per-pass check.
	auto stream = std::make_unique<TestStream>("Busy producer");
	stream->work = [] {
		Stream::WorkResult r;
		r.keepWorking = true;
		return r;
	};
	std::atomic<bool> stopReading{false};
	std::atomic<long> oddStates{0};
	std::thread reader([&] {
		while (!stopReading.load())
		{
			const Stream::State state = stream->currentState();
			// Treats Closed and Closing as the two ends of the State values; a read outside that
			// range counts as odd.
			if (state < Stream::Closed || state > Stream::Closing)
				++oddStates;
		}
	});

	for (int round = 0; round < 5; ++round)
	{
		SCOPED_TRACE(testing::Message() << "round " << round);
		ASSERT_TRUE(stream->start());
		// workCalls is not reset between rounds, so each wait asks for 100 calls beyond a count
		// taken just before it.
		const int atStart = stream->workCalls.load();
		ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= atStart + 100; }));
		ASSERT_TRUE(stream->pauseAsync().get());
		EXPECT_EQ(stream->currentState(), Stream::Paused);
		const int atPause = stream->workCalls.load();
		ASSERT_TRUE(stream->resumeAsync().get());
		EXPECT_TRUE(waitFor([&] { return stream->workCalls.load() >= atPause + 100; }));
		ASSERT_TRUE(stream->stopAsync().get());
		EXPECT_EQ(stream->currentState(), Stream::Open);
		const int atStop = stream->workCalls.load();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(stream->workCalls.load(), atStop) << "no doWork after the stop";
	}

	// The reader uses the stream through the same unique_ptr, so it must be joined before the
	// reset below destroys the stream.
	stopReading = true;
	reader.join();
	EXPECT_EQ(oddStates.load(), 0);

	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= 100; }));
	const auto begin = Clock::now();
	stream.reset();   // closes the running stream, then ends the worker
	EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
}

TEST(StreamWorker, StreamWithoutWorkerNeverCallsDoWork)
{
	TestStream stream("Passive", Stream::NoWorkerThread);
	ASSERT_TRUE(stream.start());
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(stream.workCalls.load(), 0);
	const auto calls = stream.hookCalls();
	// A start from Closed runs two hooks, one to open and one to start, here both on the thread
	// that asked.
	ASSERT_EQ(calls.size(), 2u);
	for (const auto& c : calls)
		EXPECT_EQ(c.thread, std::this_thread::get_id());
}

TEST(StreamWorker, OnlyOpenedStreamKeepsAnIdleWorker)
{
	TestStream stream("Opened only");
	ASSERT_TRUE(stream.openAsync().get());
	// Later requests still go through the worker thread.
	ASSERT_TRUE(stream.closeAsync().get());
	const auto calls = stream.hookCalls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_NE(calls[0].thread, std::this_thread::get_id());
	// The same foreign thread for both hooks shows that the worker outlives the open request,
	// though no doWork ever gave it anything to do.
	EXPECT_EQ(calls[1].thread, calls[0].thread);
	EXPECT_EQ(stream.workCalls.load(), 0);
}

TEST(StreamPreciseSleep, SpinMarginFollowsTheThreadsWakeUpLateness)
{
	// Each thread has a margin of its own, starting at the bound.
	std::thread([] {
		// Runs on a fresh thread, so the margin begins at its bound whatever earlier sleeps on the
		// test thread did. noteWakeUp gets made-up times, which keeps these steps independent of
		// the real scheduler.
		EXPECT_EQ(StreamUtils::spinMargin(), StreamUtils::preciseSleepSpinMargin);
		// Punctual wake-ups shrink it to the lower bound.
		const auto planned = Clock::now();
		for (int i = 0; i < 200; ++i)
			StreamUtils::noteWakeUp(planned, planned);
		EXPECT_EQ(StreamUtils::spinMargin(), StreamUtils::preciseSleepMinimumSpinMargin);
		// Wake-ups some 30 µs late give a margin above that, below the bound.
		for (int i = 0; i < 200; ++i)
			StreamUtils::noteWakeUp(planned, planned + std::chrono::microseconds(30));
		// The margin has to climb here, as the punctual wake-ups left it at the lower bound: it
		// must cover the 30 µs lateness yet stay under twice that.
		EXPECT_GT(StreamUtils::spinMargin(), std::chrono::microseconds(30));
		EXPECT_LT(StreamUtils::spinMargin(), std::chrono::microseconds(60));
		// Very late ones (a long preemption) never push it past the bound.
		for (int i = 0; i < 20; ++i)
			StreamUtils::noteWakeUp(planned, planned + std::chrono::seconds(1));
		EXPECT_EQ(StreamUtils::spinMargin(), StreamUtils::preciseSleepSpinMargin);
		// A sleep still ends after its deadline whatever the margin.
		for (int i = 0; i < 50; ++i)
		{
			const auto begin = Clock::now();
			StreamUtils::preciseSleep(std::chrono::microseconds(300));
			EXPECT_GE(Clock::now() - begin, std::chrono::microseconds(300));
		}
		// Real sleeps have fed the margin by now, so its exact value depends on the machine and
		// just its two limits can be checked.
		EXPECT_GE(StreamUtils::spinMargin(), StreamUtils::preciseSleepMinimumSpinMargin);
		EXPECT_LE(StreamUtils::spinMargin(), StreamUtils::preciseSleepSpinMargin);
	}).join();
}

TEST(StreamPreciseSleep, NarrowsTheTimerSlackForItsWaitOnlyAndForGoodOnStreamWorkers)
{
	// prctl returns the slack of the calling thread, in nanoseconds, so this must be called on the
	// thread under test.
	const auto slack = [] { return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); };
	std::thread([&] {
		// Sets a known 50 µs, since a new thread inherits its slack from the one that created it.
		ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0), 0);
		StreamUtils::preciseSleep(std::chrono::milliseconds(2));   // longer than any margin: it sleeps
		EXPECT_EQ(slack(), 50000);
		StreamUtils::useFineTimerSlack();
		// 1000 ns is 1 µs. The setting stays with this thread, which ends here, so the test thread
		// keeps its own.
		EXPECT_EQ(slack(), 1000);
	}).join();

	TestStream stream("Slack");
	std::atomic<int> workerSlack{-1};
	stream.work = [&] {
		workerSlack = slack();
		return Stream::WorkResult();
	};
	ASSERT_TRUE(stream.start());
	// -1 marks a value not yet read; prctl also returns -1 on failure, so a failed query ends in a
	// time-out here.
	ASSERT_TRUE(waitFor([&] { return workerSlack.load() != -1; }));
	EXPECT_EQ(workerSlack.load(), 1000);
	ASSERT_TRUE(stream.stopAsync().get());
}

TEST(StreamPreciseSleep, WakesAfterTheDeadline)
{
	for (auto duration : {std::chrono::nanoseconds(100000), std::chrono::nanoseconds(1000000), std::chrono::nanoseconds(5000000)})
	{
		const auto begin = Clock::now();
		StreamUtils::preciseSleep(duration);
		const auto elapsed = Clock::now() - begin;
		// Waking early is the error looked for; the extra second above merely allows for a busy
		// machine.
		EXPECT_GE(elapsed, duration);
		EXPECT_LT(elapsed, duration + std::chrono::seconds(1));
	}
	const auto begin = Clock::now();
	// A deadline 5 ms in the past and one that is due now must both return without a real wait.
	StreamUtils::preciseSleep(std::chrono::nanoseconds(-5000000));
	StreamUtils::preciseSleep(std::chrono::nanoseconds(0));
	EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
}
