// The background queue ended, started again and destroyed by its own consumer while other threads
// start, feed and stop it: nothing hangs, nothing freed is touched, no thread is left behind, and
// the counts and the tasks follow the class's rules whatever the order.

#include "processing/BackgroundThreadQueue.h"

#include "host/core/CallbackGate.h"
#include "host/core/Log.h"
#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::TestLatch;
using Quellmar::Test::waitFor;
using Threading::CallbackGate;
using namespace std::chrono_literals;

namespace
{
	struct Value
	{
		int value = 0;
	};

	TimestampedPayload<Value> valueTask(int value)
	{
		TimestampedPayload<Value> p;
		p.payload = std::make_shared<Value>(Value{value});
		return p;
	}

	bool readyNow(const std::shared_future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }
	bool readySoon(const std::shared_future<void>& f) { return f.wait_for(30s * Quellmar::Test::kWaitScale) == std::future_status::ready; }

	/// The threads of this process (the kernel's list: a thread that has ended leaves it, joined or not).
	int liveThreads()
	{
		int count = 0;
		if (DIR* dir = ::opendir("/proc/self/task"))
		{
			while (const dirent* entry = ::readdir(dir))
				count += entry->d_name[0] != '.';
			::closedir(dir);
		}
		return count;
	}

	/// The threads of this process before a test makes its own: a first thread is made and joined,
	/// so that what a runtime starts with the process's first thread (a sanitizer's background
	/// thread) is counted already.
	int threadsBefore()
	{
		std::thread([] {}).join();
		return liveThreads();
	}

	/// The names of this process's threads, for a failure's message.
	std::string threadNames()
	{
		std::string names;
		if (DIR* dir = ::opendir("/proc/self/task"))
		{
			while (const dirent* entry = ::readdir(dir))
			{
				if (entry->d_name[0] == '.')
					continue;
				std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
				std::string name;
				std::getline(comm, name);
				names += std::string(entry->d_name) + ":" + name + " ";
			}
			::closedir(dir);
		}
		return names;
	}

	/// Waits until a thread waits at the queue's gate for the thread inside to leave (a new start's
	/// thread that took a task while the consumer that stopped the queue is still inside). Only the
	/// queue's own gate counts: a thread that another test left waiting at its owner's gate does not.
	template <typename T>
	bool aThreadWaitsAtTheGate(const BackgroundThreadQueue<T>& queue)
	{
		const CallbackGate& gate = queue.gate();
		return waitFor([&gate] { return gate.threadsWaiting() > 0; }, 30s);
	}

	/// A consumer whose first task runs `held` (on the processing thread, inside `process`); the
	/// others are recorded.
	class HoldingConsumer : public BackgroundThreadConsumer<Value>
	{
	public:
		void process(TimestampedPayload<Value> p) override
		{
			if (p.payload->value == 1 && held)
			{
				held();
				heldReturned = true;
				return;
			}
			std::lock_guard<std::mutex> lock(mutex);
			processed.push_back(p.payload->value);
		}
		std::vector<int> processedValues()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return processed;
		}

		std::function<void()> held;
		std::atomic<bool> heldReturned{false};
		std::mutex mutex;
		std::vector<int> processed;
	};
}

// The consumer stops the queue and is held inside `process`; another thread starts it again and
// feeds it, so that the new thread takes the task and waits at the gate behind the held call; the
// held call then destroys the queue. The destruction returns, the new thread is refused and
// joined before the queue's members go, the task's promise is kept, and no thread is left.
TEST(BackgroundThreadQueueEnding, DestroyedByTheConsumerAfterAnotherThreadStartedItAgainAndFedIt)
{
	const int before = threadsBefore();
	HoldingConsumer consumer;
	auto queue = std::make_unique<BackgroundThreadQueue<Value>>(&consumer, 4);
	TestLatch stopped;
	TestLatch release;
	std::atomic<bool> destroyed{false};
	consumer.held = [&] {
		queue->stop();
		stopped.open();
		ASSERT_TRUE(release.wait(60s * Quellmar::Test::kWaitScale));
		queue.reset();
		destroyed = true;
	};
	queue->start(false);
	const std::shared_future<void> first = queue->push(valueTask(1));
	ASSERT_TRUE(stopped.wait(30s * Quellmar::Test::kWaitScale));

	queue->start(false);
	const std::shared_future<void> second = queue->push(valueTask(2));
	EXPECT_TRUE(aThreadWaitsAtTheGate(*queue)) << "the new thread took the task and waits behind the held consumer";
	release.open();

	Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, 60s, "the queue destroyed by its consumer beside a new start never returned");
	EXPECT_TRUE(readySoon(first));
	EXPECT_TRUE(readySoon(second)) << "the task the new thread held is released with its promise kept";
	EXPECT_EQ(consumer.processedValues(), std::vector<int>{}) << "the task of the new start is never handed to a destroyed queue's consumer";
	EXPECT_TRUE(waitFor([&] { return liveThreads() <= before; }, 30s)) << "a thread of the destroyed queue still runs: " << threadNames();
}

// The consumer stops the queue and starts it again from `process` while another thread stops or
// destroys the queue and waits for that very call: the consumer's start returns at once, refused
// with an error that names the rule, and the other thread's stop or destruction completes.
TEST(BackgroundThreadQueueEnding, TheConsumersOwnRestartWhileAnotherThreadEndsTheQueueIsRefusedAtOnce)
{
	for (const bool destroy : {false, true})
	{
		SCOPED_TRACE(destroy ? "destroyed by another thread" : "stopped by another thread");
		LogCapture log;
		HoldingConsumer consumer;
		auto queue = std::make_unique<BackgroundThreadQueue<Value>>(&consumer, 4);
		// The consumer's own pointer: the other thread's destruction empties `queue` first.
		BackgroundThreadQueue<Value>* const own = queue.get();
		TestLatch inside;
		TestLatch release;
		std::atomic<bool> restartReturned{false};
		consumer.held = [&] {
			inside.open();
			ASSERT_TRUE(release.wait(60s * Quellmar::Test::kWaitScale));
			own->stop();
			own->start(false);
			restartReturned = true;
		};
		queue->start(false);
		queue->push(valueTask(1));
		ASSERT_TRUE(inside.wait(30s * Quellmar::Test::kWaitScale));

		std::atomic<bool> ended{false};
		std::thread other([&] {
			if (destroy)
				queue.reset();
			else
				queue->stop();
			ended = true;
		});
		// The other thread's stop has begun: it waits for the consumer's call.
		ASSERT_TRUE(waitFor([&] { return log.count(Log::Trace, "", "BackgroundThreadQueue waiting for processing thread to finish.") > 0; }, 30s))
			<< log.dump();
		release.open();
		Quellmar::Test::endProcessUnless([&] { return ended.load(); }, 60s, "the queue's stop and its consumer's own restart waited for each other");
		other.join();
		EXPECT_TRUE(restartReturned.load());
		EXPECT_EQ(log.count(Log::Error, "BackgroundThreadQueue",
					  "A start from the consumer while another thread starts or stops the queue was refused: that thread may be waiting for this "
					  "very call (\"Ending an owner from its own callback\")"),
				  1)
			<< log.dump();
		if (!destroy)
		{
			EXPECT_FALSE(queue->isRunning()) << "the refused start started nothing";
			queue->start(false);
			const std::shared_future<void> after = queue->push(valueTask(5));
			EXPECT_TRUE(readySoon(after));
			EXPECT_EQ(consumer.processedValues(), std::vector<int>{5}) << "started again from outside afterwards";
		}
	}
}

// A thread that ends by itself (an error outside the consumer: here the log of the consumer's own
// exception throws) leaves the counts right, drops what waited, and does not count as running:
// the next start starts a new thread.
TEST(BackgroundThreadQueueEnding, AThreadEndedByAnErrorLeavesTheCountsRightAndTheQueueStartsAgain)
{
	struct ThrowingConsumer : BackgroundThreadConsumer<Value>
	{
		void process(TimestampedPayload<Value> p) override
		{
			if (p.payload->value == 1)
			{
				entered.open();
				release.wait(60s * Quellmar::Test::kWaitScale);
				throw std::runtime_error("bad frame");
			}
			std::lock_guard<std::mutex> lock(mutex);
			processed.push_back(p.payload->value);
		}
		TestLatch entered;
		TestLatch release;
		std::mutex mutex;
		std::vector<int> processed;
	} consumer;

	std::atomic<int> sinkThrows{1};
	std::atomic<int> logged{0};
	const Log::Sink previous = Log::setSink([&](const Log::Record& record) {
		if (record.category != "BackgroundThreadQueue")
			return;
		++logged;
		if (sinkThrows.fetch_sub(1) > 0)
			throw std::runtime_error("the log failed");
	});
	{
		BackgroundThreadQueue<Value> queue(&consumer, 4);
		queue.start(false);
		const std::shared_future<void> first = queue.push(valueTask(1));
		ASSERT_TRUE(consumer.entered.wait(30s * Quellmar::Test::kWaitScale));
		const std::shared_future<void> waiting = queue.push(valueTask(2));
		consumer.release.open();

		EXPECT_TRUE(readySoon(first));
		EXPECT_NO_THROW(first.get()) << "the promise of the task in flight is kept";
		EXPECT_TRUE(readySoon(waiting)) << "what waited is dropped with its promise kept";
		EXPECT_TRUE(waitFor([&] { return !queue.isRunning(); }, 30s)) << "the thread that ended by itself still counts as running";
		EXPECT_TRUE(queue.isEmpty()) << "the task in flight still counts after the error";
		EXPECT_EQ(queue.size(), 0);

		queue.start(false);
		EXPECT_TRUE(queue.isRunning());
		const std::shared_future<void> later = queue.push(valueTask(3));
		EXPECT_TRUE(readySoon(later));
		std::lock_guard<std::mutex> lock(consumer.mutex);
		EXPECT_EQ(consumer.processed, std::vector<int>{3}) << "the new start's thread processes";
	}
	Log::setSink(previous);
	EXPECT_GE(logged.load(), 2) << "the consumer's exception and the thread's end were logged";
}

// The rule for the tasks waiting when the consumer stops the queue: they are dropped at that stop,
// with their promises kept, whether another thread starts the queue again while the consumer
// still runs or only after it has returned; what is pushed after the new start is processed.
TEST(BackgroundThreadQueueEnding, TasksWaitingAtTheConsumersOwnStopAreDroppedWhenEverTheNextStartComes)
{
	for (const bool startWhileHeld : {true, false})
	{
		SCOPED_TRACE(startWhileHeld ? "started again while the consumer is held" : "started again after it returned");
		HoldingConsumer consumer;
		BackgroundThreadQueue<Value> queue(&consumer, 8);
		TestLatch inside;
		TestLatch release;
		TestLatch stopped;
		TestLatch startMade;
		consumer.held = [&] {
			inside.open();
			ASSERT_TRUE(release.wait(60s * Quellmar::Test::kWaitScale));
			queue.stop();
			stopped.open();
			if (startWhileHeld)
			{
				ASSERT_TRUE(startMade.wait(60s * Quellmar::Test::kWaitScale));
			}
		};
		queue.start(false);
		const std::shared_future<void> first = queue.push(valueTask(1));
		ASSERT_TRUE(inside.wait(30s * Quellmar::Test::kWaitScale));
		std::vector<std::shared_future<void>> beforeStop;
		for (int i = 10; i < 13; ++i)
			beforeStop.push_back(queue.push(valueTask(i)));
		release.open();
		ASSERT_TRUE(stopped.wait(30s * Quellmar::Test::kWaitScale));
		if (!startWhileHeld)
		{
			ASSERT_TRUE(readySoon(first));
		}
		for (const std::shared_future<void>& f : beforeStop)
			EXPECT_TRUE(readyNow(f)) << "dropped at the consumer's stop";

		queue.start(false);
		const std::shared_future<void> after = queue.push(valueTask(20));
		startMade.open();
		EXPECT_TRUE(readySoon(after));
		EXPECT_TRUE(readySoon(first));
		EXPECT_EQ(consumer.processedValues(), std::vector<int>{20});
		queue.stop();
	}
}

// The bound counts the waiting tasks: beside a stopped consumer's last call, still under way, the
// new start's task in flight and the waiting tasks are what `size` and `setMaxSize` count.
TEST(BackgroundThreadQueueEnding, TheBoundCountsTheWaitingTasksBesideAStoppedConsumersLastCall)
{
	HoldingConsumer consumer;
	BackgroundThreadQueue<Value> queue(&consumer, 3);
	TestLatch stopped;
	TestLatch release;
	consumer.held = [&] {
		queue.stop();
		stopped.open();
		ASSERT_TRUE(release.wait(60s * Quellmar::Test::kWaitScale));
	};
	queue.start(false);
	queue.push(valueTask(1));
	ASSERT_TRUE(stopped.wait(30s * Quellmar::Test::kWaitScale));
	queue.start(false);
	const std::shared_future<void> second = queue.push(valueTask(2));
	ASSERT_TRUE(aThreadWaitsAtTheGate(queue));
	const std::shared_future<void> third = queue.push(valueTask(3));
	const std::shared_future<void> fourth = queue.push(valueTask(4));
	EXPECT_EQ(queue.size(), 3) << "two waiting and the new thread's task in flight";

	queue.setMaxSize(2);
	EXPECT_FALSE(readyNow(third)) << "two waiting tasks are within a bound of two";
	EXPECT_FALSE(readyNow(fourth));
	EXPECT_EQ(queue.size(), 3);
	queue.setMaxSize(1);
	EXPECT_TRUE(readyNow(third)) << "the oldest waiting task is dropped";
	EXPECT_EQ(queue.size(), 2);

	release.open();
	EXPECT_TRUE(readySoon(second));
	EXPECT_TRUE(readySoon(fourth));
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }, 30s));
	EXPECT_EQ(consumer.processedValues(), (std::vector<int>{2, 4}));
	queue.stop();
}

// A hundred stops and starts during one held call of the consumer, each start's thread taking a
// task and waiting at the gate: the threads ended meanwhile do not pile up, and all are joined
// once the call has returned. The stops come from outside while the held call is marked as
// waiting for an end (a stop then does not wait for it), or from the held call itself.
TEST(BackgroundThreadQueueEnding, StopsAndStartsDuringOneHeldCallLeaveNoThreadsBehind)
{
	constexpr int kCycles = 100;
	for (const bool fromOutside : {true, false})
	{
		SCOPED_TRACE(fromOutside ? "stopped from outside, the held call marked as waiting" : "stopped by the held call itself");
		const int before = threadsBefore();
		HoldingConsumer consumer;
		BackgroundThreadQueue<Value> queue(&consumer, 2);
		TestLatch stopped;
		TestLatch release;
		std::mutex cycleMutex;
		std::condition_variable cycleChanged;
		int cyclesAsked = 0;
		int cyclesDone = 0;
		consumer.held = [&] {
			queue.stop();
			if (fromOutside)
				CallbackGate::markWaiting(&queue);
			stopped.open();
			if (fromOutside)
			{
				ASSERT_TRUE(release.wait(120s * Quellmar::Test::kWaitScale));
				return;
			}
			for (int i = 0; i < kCycles; ++i)
			{
				std::unique_lock<std::mutex> lock(cycleMutex);
				ASSERT_TRUE(cycleChanged.wait_for(lock, 60s * Quellmar::Test::kWaitScale, [&] { return cyclesAsked > i; }));
				lock.unlock();
				queue.stop();
				lock.lock();
				cyclesDone = i + 1;
				cycleChanged.notify_all();
			}
		};
		queue.start(false);
		queue.push(valueTask(1));
		ASSERT_TRUE(stopped.wait(30s * Quellmar::Test::kWaitScale));

		// The threads the queue keeps (current, and ended but not joined) right after each start:
		// the held one and the new one, once every thread ended before has left by itself.
		std::size_t most = 0;
		for (int i = 0; i < kCycles; ++i)
		{
			queue.start(false);
			most = std::max(most, queue.gate().threadCount());
			queue.push(valueTask(100 + i));
			ASSERT_TRUE(aThreadWaitsAtTheGate(queue)) << "cycle " << i;
			if (fromOutside)
				queue.stop();
			else
			{
				std::unique_lock<std::mutex> lock(cycleMutex);
				cyclesAsked = i + 1;
				cycleChanged.notify_all();
				ASSERT_TRUE(cycleChanged.wait_for(lock, 60s * Quellmar::Test::kWaitScale, [&] { return cyclesDone > i; }));
			}
			// Each ended thread is refused at the gate and leaves by itself (none waits there any
			// more, so the next cycle's wait sees its own thread); the next start joins it.
			ASSERT_TRUE(waitFor([&] { return liveThreads() <= before + 1 && queue.gate().threadsWaiting() == 0; }, 30s))
				<< "cycle " << i << ": " << liveThreads() - before << " threads";
		}
		EXPECT_LE(most, 2u) << "the ended threads pile up unjoined";
		release.open();
		ASSERT_TRUE(waitFor([&] { return consumer.heldReturned.load(); }, 30s));
		queue.stop();
		EXPECT_EQ(queue.gate().threadCount(), 0u) << "the last stop joins every thread";
		EXPECT_TRUE(waitFor([&] { return liveThreads() <= before; }, 30s)) << liveThreads() - before << " threads left after the last stop";
		EXPECT_EQ(consumer.processedValues(), std::vector<int>{}) << "no task of a stopped start was processed";
	}
}
