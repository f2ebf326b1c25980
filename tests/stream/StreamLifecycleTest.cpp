/*
 * Exercises the state machine of a stream: which hooks a request runs, which state changes it
 * announces and what its future answers. Tests drive the stream either through requests such as
 * openAsync and start, which run the hooks, or through changeState, which sets a state without
 * running one. A StateRecorder collects the announced changes and the test stream records its hook
 * calls, so the order of both can be compared. Several tests repeat with and without a worker
 * thread, since both modes must give the same outcome. The last tests destroy streams in
 * unfinished states and check the log, the hooks and the pending futures.
 */
#include "StreamTestStream.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include "host/core/StoppableThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	using State = Stream::State;
	using Changes = std::vector<std::pair<Stream::State, Stream::State>>;

	// Compared with the logged message for exact equality. The last test also uses it as the
	// signal to release its blocked worker, so a change of wording in the destructor would leave
	// that worker waiting.
	const std::string notClosedText = "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?";
}

TEST(StreamLifecycle, NewStreamIsClosedAndDescribesItself)
{
	TestStream stream("Fresh");
	EXPECT_EQ(stream.currentState(), Stream::Closed);
	EXPECT_FALSE(stream.isRunning());
	EXPECT_TRUE(stream.isStateOneOf({Stream::Closed, Stream::Open}));
	EXPECT_FALSE(stream.isStateOneOf({Stream::Open}));
	EXPECT_EQ(stream.describe(), "Closed | 0.0 Hz");
	EXPECT_EQ(stream.matrixConvention(), 1);
	EXPECT_TRUE(stream.bounds().isEmpty());
	EXPECT_FALSE(stream.reset());
	EXPECT_EQ(stream.uuid(), "");
	EXPECT_TRUE(stream.createDefaultStreamController());
	EXPECT_FALSE(stream.workerThreadRequiresOpenGl());
	// Construction asks nothing of the subclass and starts no worker.
	EXPECT_EQ(stream.threadingModeCalls.load(), 0);
}

TEST(StreamLifecycle, StateNamesAreTheDisplayNames)
{
	// The position in the list is the numeric value of the state: index 4 is cast to State and
	// must give "Running". Reordering the enum means reordering this list.
	const std::vector<std::string> names = {"Closed", "Opening", "Open", "Starting", "Running", "Pausing", "Paused", "Resuming", "Stopping", "Closing"};
	for (int i = 0; i < 10; ++i)
		EXPECT_EQ(Stream::stateToString(static_cast<State>(i)), names[static_cast<size_t>(i)]);
}

TEST(StreamLifecycle, ChangeStateAlwaysAnnounces)
{
	TestStream stream;
	StateRecorder recorder(stream);
	stream.changeState(Stream::Open);
	// Setting the state it already has still counts as a change, so the recorder gets an Open to
	// Open entry.
	stream.changeState(Stream::Open);
	stream.changeState(Stream::Starting);
	EXPECT_EQ(recorder.changes(), (Changes{{Stream::Closed, Stream::Open}, {Stream::Open, Stream::Open}, {Stream::Open, Stream::Starting}}));
	// The state is only Starting here, so isRunning covers more than the Running state itself.
	EXPECT_TRUE(stream.isRunning());
	EXPECT_TRUE(stream.hookNames().empty());
	// The state was set by hand, with no hook behind it, so it is put back by hand before the
	// destructor runs.
	stream.changeState(Stream::Closed);
}

TEST(StreamLifecycle, PauseWithTheBasePauseHookFails)
{
	for (bool worker : {true, false})
	{
		TestStream stream("Unpausable", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
		stream.useBasePause = true;
		ASSERT_TRUE(stream.start());
		StateRecorder recorder(stream);
		auto pause = stream.pauseAsync();
		ASSERT_TRUE(waitReady(pause));
		EXPECT_FALSE(pause.get());
		// The failed pause is visible to listeners: the stream enters Pausing, then falls back to
		// the state it came from.
		EXPECT_EQ(recorder.changes(), (Changes{{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Running}}));
		EXPECT_EQ(stream.currentState(), Stream::Running);
	}
}

TEST(StreamLifecycle, StartAfterAFailedOpenOpensForReal)
{
	TestStream stream;
	// start has to open a closed stream first, so a failing openImpl ends it before startImpl and
	// leaves the stream Closed.
	stream.setOutcome("openImpl", TestStream::Outcome::Fail);
	EXPECT_FALSE(stream.start());
	EXPECT_EQ(stream.currentState(), Stream::Closed);
	stream.setOutcome("openImpl", TestStream::Outcome::Succeed);
	auto open = stream.openAsync();
	ASSERT_TRUE(waitReady(open));
	EXPECT_TRUE(open.get());
	EXPECT_EQ(stream.currentState(), Stream::Open);
	// Two entries show that the second request ran the hook again instead of reusing the failed
	// answer, and that startImpl was not reached.
	EXPECT_EQ(stream.hookNames(), (std::vector<std::string>{"openImpl", "openImpl"}));
}

TEST(StreamLifecycle, RestartRunsStopCloseOpenStart)
{
	TestStream stream;
	ASSERT_TRUE(stream.start());
	// Drops the openImpl and startImpl of the first start, so the list below holds the restart
	// alone.
	stream.clearHookCalls();
	StateRecorder recorder(stream);
	EXPECT_TRUE(stream.restart());
	EXPECT_EQ(stream.hookNames(), (std::vector<std::string>{"stopImpl", "closeImpl", "openImpl", "startImpl"}));
	EXPECT_EQ(stream.currentState(), Stream::Running);
	EXPECT_EQ(recorder.changes().back(), std::make_pair(Stream::Starting, Stream::Running));

	// From Closed the stop and close steps are done at once.
	TestStream closed;
	EXPECT_TRUE(closed.restart());
	EXPECT_EQ(closed.hookNames(), (std::vector<std::string>{"openImpl", "startImpl"}));
	EXPECT_EQ(closed.currentState(), Stream::Running);
}

TEST(StreamLifecycle, RestartOfAPausedStreamChangesNothing)
{
	TestStream stream;
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(stream.pauseAsync().get());
	stream.clearHookCalls();
	StateRecorder recorder(stream);
	// Restart is refused before its first step: the answer is false, with no hook run and no
	// change announced.
	EXPECT_FALSE(stream.restart());
	EXPECT_EQ(stream.currentState(), Stream::Paused);
	EXPECT_TRUE(recorder.changes().empty());
	EXPECT_TRUE(stream.hookNames().empty());
}

TEST(StreamLifecycle, RestartStopsAtTheFirstFailingStep)
{
	TestStream stream;
	ASSERT_TRUE(stream.start());
	stream.setOutcome("closeImpl", TestStream::Outcome::Fail);
	stream.clearHookCalls();
	EXPECT_FALSE(stream.restart());
	EXPECT_EQ(stream.hookNames(), (std::vector<std::string>{"stopImpl", "closeImpl"}));
	// stopImpl succeeded, which took the stream from Running to Open; the failed close leaves it
	// there, and the open and start steps are skipped.
	EXPECT_EQ(stream.currentState(), Stream::Open);
	// Lets the stream, still Open, close normally when it is destroyed.
	stream.setOutcome("closeImpl", TestStream::Outcome::Succeed);
}

// Two requests racing from different threads never run a hook twice.
TEST(StreamLifecycle, RacingRequestsRunEachHookOnce)
{
	for (bool worker : {true, false})
	{
		for (int round = 0; round < 20; ++round)
		{
			TestStream stream("Racing", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
			std::atomic<int> ready{0};
			std::atomic<bool> go{false};
			// Sized before the threads start, so each thread writes only its own element and needs
			// no lock; the joins come before the first read.
			std::vector<std::shared_future<bool>> futures(8);
			std::vector<std::thread> threads;
			for (size_t i = 0; i < futures.size(); ++i)
				threads.emplace_back([&, i] {
					++ready;
					// Holds the threads until all eight are up, so that the requests overlap as
					// closely as possible.
					while (!go)
						std::this_thread::yield();
					// Odd indices start and even ones open, four of each. A start also needs the
					// open step, so all eight compete for the one openImpl call.
					futures[i] = i % 2 ? stream.startAsync() : stream.openAsync();
				});
			while (ready < static_cast<int>(threads.size()))
				std::this_thread::yield();
			go = true;
			for (auto& t : threads)
				t.join();
			for (auto& f : futures)
				ASSERT_TRUE(waitReady(f));
			// Wait for whatever transition the race left in progress.
			ASSERT_TRUE(waitReady(stream.startAsync()));
			EXPECT_EQ(stream.hookCount("openImpl"), 1);
			EXPECT_LE(stream.hookCount("startImpl"), 1);
			EXPECT_EQ(stream.currentState(), Stream::Running);
		}
	}
}

// A request that joins a transitional state set by changeState (a stream following another
// source) gets a valid future, answered when the stream settles.
TEST(StreamLifecycle, JoiningAStateSetByChangeStateGivesAValidFuture)
{
	TestStream stream;
	// No transition runs behind this state, so the futures below can only be answered by the later
	// changeState calls.
	stream.changeState(Stream::Starting);
	auto start = stream.startAsync();
	auto open = stream.openAsync();
	ASSERT_TRUE(start.valid());
	ASSERT_TRUE(open.valid());
	EXPECT_FALSE(isReady(start));
	stream.changeState(Stream::Opening);    // still in progress for both
	EXPECT_FALSE(isReady(start));
	// Settles both requests: Running is the goal of the start, and it also satisfies the open, as
	// a running stream is already open.
	stream.changeState(Stream::Running);
	ASSERT_TRUE(waitReady(start));
	ASSERT_TRUE(waitReady(open));
	EXPECT_TRUE(start.get());
	EXPECT_TRUE(open.get());

	stream.changeState(Stream::Opening);
	auto failedOpen = stream.openAsync();
	// Falling back to Closed settles the joined open as failed.
	stream.changeState(Stream::Closed);
	ASSERT_TRUE(waitReady(failedOpen));
	EXPECT_FALSE(failedOpen.get());
	EXPECT_TRUE(stream.hookNames().empty());

	// A stream destroyed while such a request waits answers it with false.
	std::shared_future<bool> pending;
	{
		TestStream other;
		// Keeps the destructor from closing the stream first, so the request is still waiting when
		// the stream goes.
		other.closeOnDestruction = false;
		LogCapture log;
		other.changeState(Stream::Closing);
		pending = other.closeAsync();
	}
	ASSERT_TRUE(waitReady(pending));
	EXPECT_FALSE(pending.get());
}

// A slot that throws while a transition is announced does not leave the stream stuck.
TEST(StreamLifecycle, ThrowingStateSlotDoesNotBreakTheTransition)
{
	for (bool worker : {true, false})
	{
		TestStream stream("Slot", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
		LogCapture log;
		// Throws on each announced change, so the open meets it both on entering Opening and on
		// reaching Open.
		auto connection = stream.signalStateChanged.connect([](Stream::StateChange) { throw std::runtime_error("slot broke"); });
		auto open = stream.openAsync();
		ASSERT_TRUE(waitReady(open));
		EXPECT_TRUE(open.get());
		EXPECT_EQ(stream.currentState(), Stream::Open);
		EXPECT_TRUE(log.containsFragment("slot broke")) << log.dump();
		// Closing on destruction announces further changes, which should no longer reach the
		// throwing slot.
		connection->disconnect();
	}
}

TEST(StreamLifecycle, ThreadingModeWarnsAboutTheDeprecatedOverride)
{
	// Goes straight to the implementation in Stream, which is where the deprecated override is
	// noticed.
	struct Plain : TestStream
	{
		using TestStream::TestStream;
		ThreadingMode threadingMode() const override { return Stream::threadingMode(); }
	};
	// Answers false without calling the version in Stream, which draws the warning. The next
	// struct also overrides the method but passes the call on, and stays silent.
	struct OverridesWithoutBase : Plain
	{
		using Plain::Plain;
		bool supportsAsyncOperation() override { return false; }
	};
	struct OverridesThroughBase : Plain
	{
		using Plain::Plain;
		bool supportsAsyncOperation() override { return Stream::supportsAsyncOperation(); }
	};
	const std::string warning =
		"Stream uses deprecated method 'supportsAsyncOperation' (false) that does not have any effect. The ThreadingMode should be "
		"used instead to explicitly specify if the stream runs a worker thread.";

	LogCapture log(Log::Trace);
	Plain plain;
	EXPECT_EQ(plain.threadingMode(), Stream::WorkerThread);
	EXPECT_TRUE(plain.supportsAsyncOperation());
	OverridesThroughBase throughBase;
	EXPECT_EQ(throughBase.threadingMode(), Stream::WorkerThread);
	EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

	OverridesWithoutBase deprecated;
	EXPECT_EQ(deprecated.threadingMode(), Stream::WorkerThread);
	EXPECT_EQ(log.count(Log::Warning, "Stream", warning), 1) << log.dump();
	// The worker is still created: the override has no effect.
	ASSERT_TRUE(waitReady(deprecated.openAsync()));
	// Opening asks for the mode once to create the worker, which raises the count from 1 to 2. The
	// start below finds the worker in place and does not ask again.
	EXPECT_EQ(log.count(Log::Warning, "Stream", warning), 2);
	ASSERT_TRUE(waitReady(deprecated.startAsync()));
	EXPECT_EQ(log.count(Log::Warning, "Stream", warning), 2);

	// Without a warning level accepted nothing is composed or logged.
	Log::setGlobalLevel(Log::Error);
	EXPECT_EQ(deprecated.threadingMode(), Stream::WorkerThread);
	EXPECT_EQ(log.count(Log::Warning, "Stream", warning), 2);
}

TEST(StreamLifecycle, WorkerIsCreatedByTheFirstOpenOrStartOnly)
{
	{
		TestStream untouched;
		EXPECT_EQ(untouched.threadingModeCalls.load(), 0);
		// Closing and stopping a closed stream succeed at once, without needing to know the
		// threading mode.
		ASSERT_TRUE(untouched.closeAsync().get());
		ASSERT_TRUE(untouched.stopAsync().get());
		EXPECT_EQ(untouched.threadingModeCalls.load(), 0);
	}
	TestStream stream;
	ASSERT_TRUE(stream.openAsync().get());
	EXPECT_EQ(stream.threadingModeCalls.load(), 1);
	ASSERT_TRUE(stream.openAsync().get());
	ASSERT_TRUE(stream.startAsync().get());
	EXPECT_EQ(stream.threadingModeCalls.load(), 1);

	// Without a worker the mode is asked on every open and start request.
	TestStream noWorker("No worker", Stream::NoWorkerThread);
	ASSERT_TRUE(noWorker.openAsync().get());
	ASSERT_TRUE(noWorker.startAsync().get());
	EXPECT_EQ(noWorker.threadingModeCalls.load(), 2);
}

namespace
{
	// Lives outside the stream because it is read after the stream has been destroyed.
	std::atomic<int> destructionHookCalls{0};

	/// A stream that forgets to close itself.
	class CarelessStream : public TestStream
	{
	public:
		using TestStream::TestStream;
		~CarelessStream() override
		{
			// Must be set before endForDestruction, so that the stream reaches the base destructor
			// in whatever state it is in.
			closeOnDestruction = false;
			endForDestruction();
		}

	protected:
		bool closeImpl() override
		{
			++destructionHookCalls;
			return true;
		}
		bool stopImpl() override
		{
			++destructionHookCalls;
			return true;
		}
	};
}

TEST(StreamLifecycle, DestructionReportsAStreamThatWasNotClosed)
{
	struct Case
	{
		State state;
		std::string text;
	};
	// Only Opening and Starting count as hanging. Closing is also a transitional state but gets
	// the plain text for an unclosed stream.
	const std::vector<Case> cases = {
		{Stream::Opening, "Stream destructed while opening; it was probably hanging"},
		{Stream::Starting, "Stream destructed while starting; it was probably hanging"},
		{Stream::Open, notClosedText},
		{Stream::Paused, notClosedText},
		{Stream::Closing, notClosedText},
	};
	for (const auto& c : cases)
	{
		// Declared outside the inner block so that it outlives the stream and catches what the
		// destructor logs.
		LogCapture log(Log::Trace);
		{
			auto stream = std::make_unique<CarelessStream>("Careless");
			stream->changeState(c.state);
			destructionHookCalls = 0;
		}
		EXPECT_EQ(log.count(Log::Error, "Stream", c.text), 1) << log.dump();
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
		EXPECT_EQ(destructionHookCalls.load(), 0);
	}

	// A running stream with a worker tears down without calling a hook.
	LogCapture log(Log::Trace);
	{
		auto stream = std::make_unique<CarelessStream>("Careless runner");
		ASSERT_TRUE(stream->start());
		// Makes sure the worker has really entered its work before the stream is torn down.
		ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= 1; }));
		destructionHookCalls = 0;
	}
	EXPECT_EQ(log.count(Log::Error, "Stream", notClosedText), 1) << log.dump();
	EXPECT_EQ(destructionHookCalls.load(), 0);

	// A closed stream reports nothing.
	LogCapture quiet(Log::Trace);
	{
		TestStream stream;
		ASSERT_TRUE(stream.start());
	}
	EXPECT_TRUE(quiet.atLeast(Log::Error).empty()) << quiet.dump();
}

// A transition queued for the worker but never run is dropped by the destructor; its future
// holders see a broken promise.
TEST(StreamLifecycle, DestroyingAStreamWithAQueuedTransitionBreaksItsPromise)
{
	// Shared by the work function and the log sink, so it stays alive for whichever of them uses
	// it last.
	auto gate = std::make_shared<Gate>();
	auto stream = std::make_unique<CarelessStream>("Queued");
	stream->work = [gate] {
		gate->pass();
		return Stream::WorkResult();
	};
	ASSERT_TRUE(stream->start());
	// The worker now sits in doWork; a stop queues behind it.
	ASSERT_TRUE(gate->waitReached());
	// The state turns to Stopping on request, while the stop itself waits for the worker, which is
	// blocked in the gate.
	auto stop = stream->stopAsync();
	EXPECT_EQ(stream->currentState(), Stream::Stopping);
	EXPECT_FALSE(isReady(stop));

	// Let doWork return once the destructor has begun (it first reports the unclosed stream).
	destructionHookCalls = 0;
	LogCapture log(Log::Trace);
	// The gate must open neither too early nor too late: before the destructor begins, the worker
	// could still run the queued stop, and without any opening the blocked worker could not
	// finish. The error message marks the right moment.
	auto previous = Log::setSink([gate](const Log::Record& record) {
		if (record.message == notClosedText)
			gate->open();
	});
	stream.reset();
	// Restored before the log capture ends, since the sink set here had replaced the one in place.
	Log::setSink(previous);

	ASSERT_TRUE(waitReady(stop));
	EXPECT_THROW(stop.get(), std::future_error);
	// Still zero, so the queued stop was dropped rather than run late.
	EXPECT_EQ(destructionHookCalls.load(), 0);
}
