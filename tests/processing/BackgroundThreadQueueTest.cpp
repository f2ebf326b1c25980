/*
 * Exercises a bounded background queue through its public calls: dropping when full, stopping,
 * starting again, destruction, failing consumers and the OpenGL context. The tests push numbered
 * items and keep a future for each, while a consumer on the processing thread records what it
 * began and what it finished. Closing the consumer's gate before a push and waiting for that
 * item's value pins one task in flight, so the counts and drops that follow are predictable. A
 * ready future says only that a task was processed or dropped; the consumer's lists tell which of
 * the two.
 */
#include "processing/BackgroundThreadQueue.h"

#include "host/gl/ContextManager.h"
#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace
{
	// The text of the standard exception follows this prefix in the log, so "bad frame" from the
	// consumer is looked up as prefix plus "bad frame".
	const std::string kThrowText = "An unexpected exception occurred while running the processing thread: ";
	const std::string kThrowOtherText = "An unexpected exception occurred while running the processing thread.";
	// Some tests also use this trace line as a signal: once it is captured, another thread's stop
	// is known to be waiting for the task in flight.
	const std::string kStopText = "BackgroundThreadQueue waiting for processing thread to finish.";

	/// Payload values: 0 and above are processed normally; -1 throws a standard exception,
	/// -2 throws something else.
	struct Item
	{
		int value = 0;
	};

	/// Records what it processed. While the gate is closed, `process` waits in the middle of its
	/// task, so tests can push beside a task in flight.
	class GatedConsumer : public BackgroundThreadConsumer<Item>
	{
	public:
		// The start is recorded before the gate and the finish after it, so a task that throws
		// appears in `started` but not in `finished`. Waiting at the gate releases `m_mutex`,
		// which is what lets a test call `open` or read the lists while the task is in flight.
		void process(TimestampedPayload<Item> p) override
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_current = p.payload->value;
			m_started.push_back(p.payload->value);
			// Packs both stamps into one number: device 2 and arrival 102 give 2102. They stay
			// readable apart only while the arrival stamp is below 1000.
			m_timestamps.push_back(p.deviceTimestamp * 1000 + p.arrivalTimestamp);
			// Asked here because a current context belongs to a thread: the answer is about the
			// processing thread, not the test's.
			m_hadContext.push_back(GL::ContextManager::hasCurrent());
			m_changed.notify_all();
			// With the gate open this returns without releasing the mutex, so `m_current` goes
			// back to -100 before another thread can see the value. A test must therefore close
			// the gate before the push it wants to catch with `waitForCurrent`.
			m_changed.wait(lock, [this] { return m_open; });
			// Reset before the throws below, so that a failing task does not leave its value
			// behind as the current one.
			m_current = -100;
			if (p.payload->value == -1)
				throw std::runtime_error("bad frame");
			// An int is not a std::exception, so this reaches the queue's handling of exceptions
			// that carry no text.
			if (p.payload->value == -2)
				throw 42;
			m_finished.push_back(p.payload->value);
			if (m_onProcess)
			{
				// The callback runs without the mutex, since it may stop the queue or block for
				// long, and `open` and the accessors need the mutex meanwhile.
				lock.unlock();
				m_onProcess();
			}
		}

		void close()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Holds back only calls that have not passed the gate yet. Nobody waits for the gate
			// to close, so there is nothing to notify.
			m_open = false;
		}
		void open()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_open = true;
			m_changed.notify_all();
		}
		/// Waits until `process` runs with that value (at most 5 s).
		bool waitForCurrent(int value)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			// Returns false when the time runs out, so callers assert the result before they rely
			// on a task being in flight.
			return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_current == value; });
		}
		std::vector<int> finished() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_finished;
		}
		std::vector<int> started() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_started;
		}
		std::vector<unsigned long long> timestamps() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_timestamps;
		}
		std::vector<bool> hadContext() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_hadContext;
		}

		// Called on the processing thread after each task that did not throw, once its value is in
		// `m_finished`. It is assigned without the mutex, so set it before the queue is started.
		std::function<void()> m_onProcess;

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		// Open from the beginning, so a test that never calls `close` has its tasks run straight
		// through.
		bool m_open = true;
		// -100 means that no task is in the middle of `process`; the items pushed in these tests
		// are -2 or above, so it cannot be mistaken for one.
		int m_current = -100;
		std::vector<int> m_started;
		std::vector<int> m_finished;
		std::vector<unsigned long long> m_timestamps;
		std::vector<bool> m_hadContext;
	};

	TimestampedPayload<Item> item(int value, std::uint64_t device = 0, std::uint64_t arrival = 0)
	{
		TimestampedPayload<Item> p;
		p.deviceTimestamp = device;
		p.arrivalTimestamp = arrival;
		p.payload = std::make_shared<Item>(Item{value});
		return p;
	}

	// A poll with no waiting: right after a push, a stop or a new bound it shows whether the task
	// was dropped within that very call.
	bool isReady(const std::shared_future<void>& f)
	{
		return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
	}

	// For tasks the processing thread still has to reach; the limit turns a lost promise into a
	// failure instead of a hang.
	bool becomesReady(const std::shared_future<void>& f)
	{
		return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
	}
}

TEST(BackgroundThreadQueue, SixthPushIntoABoundOfFiveDropsTheOldestWaitingTask)
{
	// The consumer is declared before the queue and so is destroyed after it: the queue works with
	// a plain pointer to it until its own destruction ends.
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	std::vector<std::shared_future<void>> done;
	for (int i = 1; i <= 6; ++i)
		done.push_back(queue.push(item(i, i, 100 + i)));

	// Not started: nothing is processed, the first task made room for the sixth.
	EXPECT_EQ(queue.size(), 5);
	EXPECT_TRUE(isReady(done[0]));
	for (int i = 1; i < 6; ++i)
		EXPECT_FALSE(isReady(done[i])) << i;

	queue.start(false);
	for (int i = 1; i < 6; ++i)
		EXPECT_TRUE(becomesReady(done[i])) << i;
	// Polled rather than checked once, because this test does not take a ready future as proof
	// that the task has already left the queue's count.
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
	EXPECT_EQ(consumer.finished(), (std::vector<int>{2, 3, 4, 5, 6}));
	// Time stamps travel with the payload.
	EXPECT_EQ(consumer.timestamps(), (std::vector<unsigned long long>{2102, 3103, 4104, 5105, 6106}));
	EXPECT_FALSE(consumer.hadContext()[0]);
}

TEST(BackgroundThreadQueue, FullQueueNeverDropsTheTaskInFlight)
{
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 1);
	queue.start(false);
	consumer.close();
	auto first = queue.push(item(1));
	ASSERT_TRUE(consumer.waitForCurrent(1));

	auto second = queue.push(item(2));
	EXPECT_EQ(queue.size(), 2);   // one in flight, one waiting
	// The bound of one counts waiting tasks only. Item 2 fills it, so item 3 pushes item 2 out
	// while item 1 stays in flight, and the size remains 2.
	auto third = queue.push(item(3));
	EXPECT_TRUE(isReady(second)) << "the dropped task's promise is fulfilled";
	EXPECT_FALSE(isReady(first));
	EXPECT_FALSE(isReady(third));
	EXPECT_EQ(queue.size(), 2);

	consumer.open();
	EXPECT_TRUE(becomesReady(first));
	EXPECT_TRUE(becomesReady(third));
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
	EXPECT_EQ(consumer.finished(), (std::vector<int>{1, 3}));
}

TEST(BackgroundThreadQueue, MaximumSizeBelowOneActsAsOne)
{
	for (const int size : {0, -1, -100})
	{
		SCOPED_TRACE(size);
		GatedConsumer consumer;
		// Neither queue in this test is started, so no task is ever in flight and `size` is the
		// number of waiting tasks alone.
		BackgroundThreadQueue<Item> fromConstructor(&consumer, size);
		EXPECT_EQ(fromConstructor.maxSize(), 1);
		auto a = fromConstructor.push(item(1));
		auto b = fromConstructor.push(item(2));
		EXPECT_TRUE(isReady(a));
		EXPECT_EQ(fromConstructor.size(), 1);

		BackgroundThreadQueue<Item> fromSetter(&consumer, 4);
		for (int i = 0; i < 4; ++i)
			fromSetter.push(item(i));
		// Four tasks wait under the bound of four; the new bound acts as one, so three of them are
		// dropped at once.
		fromSetter.setMaxSize(size);
		EXPECT_EQ(fromSetter.maxSize(), 1);
		EXPECT_EQ(fromSetter.size(), 1);
	}
}

TEST(BackgroundThreadQueue, SetMaxSizeKeepsTheTaskInFlightAndTheNewestWaitingTasks)
{
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	queue.start(false);
	consumer.close();
	std::vector<std::shared_future<void>> done;
	done.push_back(queue.push(item(0)));
	ASSERT_TRUE(consumer.waitForCurrent(0));
	for (int i = 1; i <= 5; ++i)
		done.push_back(queue.push(item(i)));
	// One task in flight and five waiting: the bound of five is reached but not exceeded, so
	// nothing has been dropped yet.
	EXPECT_EQ(queue.size(), 6);

	queue.setMaxSize(5);   // the current value: nothing happens
	EXPECT_EQ(queue.size(), 6);

	queue.setMaxSize(3);   // the bound counts the waiting tasks: in flight + the three newest
	EXPECT_EQ(queue.size(), 4);
	// Of the waiting items 1 to 5, a bound of three drops the oldest two, 1 and 2, and keeps 3, 4
	// and 5 beside item 0 in flight.
	for (int i = 1; i <= 2; ++i)
		EXPECT_TRUE(isReady(done[i])) << "dropped task " << i << " has its promise fulfilled";
	EXPECT_FALSE(isReady(done[0]));
	EXPECT_FALSE(isReady(done[3]));
	EXPECT_FALSE(isReady(done[4]));

	consumer.open();
	for (const auto& f : done)
		EXPECT_TRUE(becomesReady(f));
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
	EXPECT_EQ(consumer.finished(), (std::vector<int>{0, 3, 4, 5}));
}

TEST(BackgroundThreadQueue, IsEmptyOnlyAfterTheLastTaskWasRemoved)
{
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	EXPECT_TRUE(queue.isEmpty());
	queue.start(false);
	consumer.close();
	auto done = queue.push(item(7));
	ASSERT_TRUE(consumer.waitForCurrent(7));
	EXPECT_FALSE(queue.isEmpty()) << "the task in flight counts";
	consumer.open();
	EXPECT_TRUE(becomesReady(done));
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
}

TEST(BackgroundThreadQueue, StopFinishesTheTaskInFlightAndDropsTheWaitingOnes)
{
	LogCapture cap;
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	queue.start(false);
	EXPECT_TRUE(waitFor([&] { return queue.isRunning(); }));
	consumer.close();
	auto inFlight = queue.push(item(1));
	ASSERT_TRUE(consumer.waitForCurrent(1));
	auto waiting1 = queue.push(item(2));
	auto waiting2 = queue.push(item(3));

	std::atomic<bool> stopped{false};
	// The stop needs a thread of its own: it blocks until the task in flight ends, and that task
	// ends only when this test opens the gate.
	std::thread stopper([&] {
		queue.stop();
		stopped = true;
	});
	// Waiting for the trace line first gives the next check its meaning: without it, `stopped`
	// could be false merely because the thread had not reached the stop.
	EXPECT_TRUE(waitFor([&] { return cap.count(Log::Trace, "", kStopText) == 1; }, std::chrono::seconds(5))) << cap.dump();
	EXPECT_FALSE(stopped.load()) << "stop waits for the task in flight";
	consumer.open();
	stopper.join();
	EXPECT_TRUE(stopped.load());

	EXPECT_EQ(consumer.finished(), (std::vector<int>{1}));
	EXPECT_TRUE(isReady(inFlight));
	EXPECT_TRUE(isReady(waiting1));
	EXPECT_TRUE(isReady(waiting2));
	EXPECT_TRUE(queue.isEmpty()) << "a caller waiting for the queue to empty is not left hanging";
	EXPECT_FALSE(queue.isRunning());

	// A second stop does nothing; pushes after stop are dropped.
	queue.stop();
	// Still 1: with the thread already joined, the second stop has nothing to wait for and logs no
	// new line.
	EXPECT_EQ(cap.count(kStopText), 1);
	auto late = queue.push(item(4));
	EXPECT_TRUE(isReady(late));
	EXPECT_TRUE(queue.isEmpty());
	EXPECT_EQ(consumer.started(), (std::vector<int>{1}));
}

TEST(BackgroundThreadQueue, StopWithoutThreadAndEmptyPayloads)
{
	LogCapture cap;
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 2);
	queue.stop();   // no thread: nothing, not even the trace line
	EXPECT_EQ(cap.count(kStopText), 0);

	// A task whose payload pointer is null never enters the queue: its future is ready on return,
	// although no thread has been started.
	TimestampedPayload<Item> empty;
	auto done = queue.push(empty);
	EXPECT_TRUE(isReady(done));
	EXPECT_TRUE(queue.isEmpty());

	// Without a consumer no thread is started.
	BackgroundThreadQueue<Item> noConsumer(nullptr, 2);
	noConsumer.start(false);
	auto waiting = noConsumer.push(item(1));
	EXPECT_FALSE(noConsumer.isRunning());
	// Before the first stop, a queue without a consumer still keeps what is pushed, so this future
	// stays open.
	EXPECT_FALSE(isReady(waiting));
	EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();
}

// A stop drops the waiting tasks, with their promises kept, also when no thread ever ran (none
// was started, or the queue has no consumer): the queue is empty after it, and a later start
// processes only what is pushed after that start.
TEST(BackgroundThreadQueue, AStopDropsTheWaitingTasksAlsoWhenNoThreadEverRan)
{
	for (const bool withConsumer : {true, false})
	{
		SCOPED_TRACE(withConsumer ? "never started" : "without a consumer");
		GatedConsumer consumer;
		BackgroundThreadQueue<Item> queue(withConsumer ? &consumer : nullptr, 4);
		if (!withConsumer)
			queue.start(false);   // starts nothing
		const std::shared_future<void> first = queue.push(item(1));
		const std::shared_future<void> second = queue.push(item(2));
		EXPECT_FALSE(isReady(first)) << "a task pushed before the first start waits for it";
		EXPECT_FALSE(queue.isEmpty());

		queue.stop();
		EXPECT_TRUE(isReady(first)) << "dropped by the stop, its promise kept";
		EXPECT_TRUE(isReady(second));
		EXPECT_TRUE(queue.isEmpty());
		EXPECT_EQ(queue.size(), 0);

		queue.start(false);
		const std::shared_future<void> third = queue.push(item(3));
		if (withConsumer)
		{
			EXPECT_TRUE(becomesReady(third));
			EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
			EXPECT_EQ(consumer.started(), (std::vector<int>{3})) << "only the task pushed after the start is processed";
		}
		else
			EXPECT_TRUE(isReady(third)) << "a start without a consumer starts nothing: the queue stays stopped";
		queue.stop();
	}
}

TEST(BackgroundThreadQueue, DestroyingReleasesUnprocessedTasksWithTheirPromisesKept)
{
	std::weak_ptr<Item> watched;
	std::shared_future<void> done;
	{
		GatedConsumer consumer;
		BackgroundThreadQueue<Item> queue(&consumer, 3);
		auto p = item(5);
		watched = p.payload;
		// The payload is moved in and `p` ends with the scope, so after the scope only something
		// the queue left behind could keep `watched` alive.
		done = queue.push(std::move(p));
	}
	EXPECT_TRUE(watched.expired());
	ASSERT_TRUE(isReady(done));
	// `get` would throw a broken-promise error if the queue had let the promise go without
	// fulfilling it.
	EXPECT_NO_THROW(done.get());
}

TEST(BackgroundThreadQueue, ThrowingConsumerIsLoggedAndTheQueueGoesOn)
{
	LogCapture cap;
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	queue.start(false);
	consumer.close();
	// Item 0 holds the thread at the gate while the failing items and the one after them queue up:
	// three waiting tasks within a bound of five, so none is dropped.
	auto gate = queue.push(item(0));
	ASSERT_TRUE(consumer.waitForCurrent(0));
	auto standard = queue.push(item(-1));
	auto other = queue.push(item(-2));
	auto after = queue.push(item(3));
	consumer.open();

	for (const auto* f : {&gate, &standard, &other, &after})
	{
		ASSERT_TRUE(becomesReady(*f));
		// The consumer's exception goes to the log and not into the future; whoever waits for the
		// task sees it as done.
		EXPECT_NO_THROW(f->get());
	}
	EXPECT_TRUE(waitFor([&] { return queue.isEmpty(); }));
	EXPECT_EQ(consumer.finished(), (std::vector<int>{0, 3}));
	EXPECT_EQ(cap.count(Log::Error, "BackgroundThreadQueue", kThrowText + "bad frame"), 1) << cap.dump();
	EXPECT_EQ(cap.count(Log::Error, "BackgroundThreadQueue", kThrowOtherText), 1) << cap.dump();
	EXPECT_TRUE(queue.isRunning());

	// Still processing afterwards, and stop still returns.
	auto later = queue.push(item(9));
	EXPECT_TRUE(becomesReady(later));
	queue.stop();
	EXPECT_EQ(consumer.finished(), (std::vector<int>{0, 3, 9}));
}

TEST(BackgroundThreadQueue, StopFromTheConsumerDoesNotDeadlock)
{
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	// This stop runs on the processing thread itself, which cannot join itself, so the stop has to
	// return without waiting for the thread's end.
	consumer.m_onProcess = [&] { queue.stop(); };
	queue.start(false);
	consumer.close();
	auto first = queue.push(item(1));
	ASSERT_TRUE(consumer.waitForCurrent(1));
	auto second = queue.push(item(2));
	consumer.open();
	EXPECT_TRUE(becomesReady(first));
	// Item 2 was still waiting when the consumer stopped the queue, so its future becomes ready by
	// the drop and it is missing from `finished`.
	EXPECT_TRUE(becomesReady(second));
	EXPECT_TRUE(waitFor([&] { return !queue.isRunning(); }));
	EXPECT_EQ(consumer.finished(), (std::vector<int>{1}));
	queue.stop();   // joins the ended thread
	EXPECT_TRUE(queue.isEmpty());
}

TEST(BackgroundThreadQueue, StopFromTheConsumerWhileTheOwnerJoins)
{
	LogCapture cap;
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 5);
	consumer.m_onProcess = [&] { queue.stop(); };
	queue.start(false);
	consumer.close();
	auto first = queue.push(item(1));
	ASSERT_TRUE(consumer.waitForCurrent(1));
	std::thread owner([&] { queue.stop(); });
	// The gate opens only after the owner is known to be waiting; otherwise the consumer's stop
	// could come first and the two would not overlap.
	ASSERT_TRUE(waitFor([&] { return cap.count(kStopText) == 1; }, std::chrono::seconds(5)));
	consumer.open();   // the consumer now stops the queue while the owner joins it
	owner.join();
	EXPECT_TRUE(isReady(first));
	EXPECT_FALSE(queue.isRunning());
}

TEST(BackgroundThreadQueue, ManyProducersStayWithinTheBound)
{
	struct Counting : BackgroundThreadConsumer<Item>
	{
		void process(TimestampedPayload<Item>) override
		{
			++count;
			// Makes processing slower than pushing, so that the four producers keep the queue full
			// and tasks really are dropped.
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		std::atomic<int> count{0};
	} consumer;

	constexpr int kMax = 3;
	BackgroundThreadQueue<Item> queue(&consumer, kMax);
	queue.start(false);
	std::atomic<bool> overBound{false};
	std::vector<std::thread> producers;
	std::mutex futuresMutex;
	std::vector<std::shared_future<void>> futures;
	for (int t = 0; t < 4; ++t)
	{
		// `t` is captured by value because the loop goes on changing it while the thread runs; the
		// rest is shared by reference and outlives the joins below.
		producers.emplace_back([&, t] {
			for (int i = 0; i < 500; ++i)
			{
				auto f = queue.push(item(t * 1000 + i));
				// The largest allowed size is 4: three waiting tasks and the one in flight.
				if (queue.size() > kMax + 1)
					overBound = true;
				std::lock_guard<std::mutex> lock(futuresMutex);
				futures.push_back(f);
			}
		});
	}
	for (auto& p : producers)
		p.join();
	EXPECT_FALSE(overBound.load());
	for (const auto& f : futures)
		ASSERT_TRUE(becomesReady(f));
	EXPECT_TRUE(queue.isEmpty());
	EXPECT_GT(consumer.count.load(), 0);
	// Four producers push 500 tasks each, 2000 in all; fewer calls than that prove that some were
	// dropped, although every future became ready.
	EXPECT_LT(consumer.count.load(), 2000);
}

TEST(BackgroundThreadQueueGl, ProcessingThreadOwnsAContextAndReleasesIt)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	GatedConsumer consumer;
	BackgroundThreadQueue<Item> queue(&consumer, 2);
	queue.start(true);
	auto a = queue.push(item(1));
	auto b = queue.push(item(2));
	EXPECT_TRUE(becomesReady(a));
	EXPECT_TRUE(becomesReady(b));
	// Two entries, both true: the context is current for each task, not just for the first.
	EXPECT_EQ(consumer.hadContext(), (std::vector<bool>{true, true}));
	queue.stop();
	EXPECT_FALSE(GL::ContextManager::hasCurrent()) << "the test thread got no context";
}

// The consumer stops the queue and is held inside `process` (a latch) while another thread starts
// the queue again: the start returns without waiting for that call, and the pushes that follow
// are processed by the new thread once the old one has left, never by the one that was stopped.
TEST(BackgroundThreadQueue, StartedAgainWhileTheConsumerThatStoppedItIsStillInsideProcess)
{
	struct StoppingConsumer : BackgroundThreadConsumer<Item>
	{
		void process(TimestampedPayload<Item> p) override
		{
			{
				// The lock ends with this block, before the stop and the long wait, so that
				// `processedValues` and the next thread's `process` are not blocked by the held
				// call.
				std::lock_guard<std::mutex> lock(mutex);
				processed.push_back(p.payload->value);
				threads.push_back(std::this_thread::get_id());
			}
			if (p.payload->value != 1)
				return;
			queue->stop();
			stopped.open();
			// The result of the wait is kept so that the test can tell a release by the latch from
			// a wait that ran out of time.
			heldUntilReleased = release.wait(std::chrono::seconds(60) * Quellmar::Test::kWaitScale);
		}
		std::vector<int> processedValues()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return processed;
		}

		BackgroundThreadQueue<Item>* queue = nullptr;
		Quellmar::Test::TestLatch stopped;
		Quellmar::Test::TestLatch release;
		std::atomic<bool> heldUntilReleased{false};
		std::mutex mutex;
		std::vector<int> processed;
		std::vector<std::thread::id> threads;
	} consumer;

	BackgroundThreadQueue<Item> queue(&consumer, 5);
	consumer.queue = &queue;
	queue.start(false);
	auto first = queue.push(item(1));
	ASSERT_TRUE(consumer.stopped.wait(std::chrono::seconds(30)));

	// Started on another thread so that a start that blocks shows up as a failed expectation,
	// after which the test can still release the consumer.
	std::future<void> starting = std::async(std::launch::async, [&] { queue.start(false); });
	const bool returned = waitFor([&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(10));
	EXPECT_TRUE(returned) << "the start waited for the consumer that had stopped the queue";
	auto second = queue.push(item(2));
	auto third = queue.push(item(3));
	consumer.release.open();
	// Must come before the end of the scope: the destructor of a future from std::async waits for
	// its call, so a start that never returned would hang the test there.
	Quellmar::Test::endProcessUnless([&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60),
						   "the queue's start never returned after the consumer that had stopped it returned");
	EXPECT_TRUE(becomesReady(first));
	EXPECT_TRUE(consumer.heldUntilReleased.load()) << "the consumer was held until the start had returned";
	EXPECT_TRUE(becomesReady(second));
	EXPECT_TRUE(becomesReady(third));
	EXPECT_EQ(consumer.processedValues(), (std::vector<int>{1, 2, 3}));
	{
		std::lock_guard<std::mutex> lock(consumer.mutex);
		// An assertion, not an expectation, since the lines below index the list up to its third
		// entry.
		ASSERT_EQ(consumer.threads.size(), 3u);
		EXPECT_NE(consumer.threads[1], consumer.threads[0]) << "processed on the thread that was stopped";
		EXPECT_EQ(consumer.threads[2], consumer.threads[1]);
	}
	EXPECT_TRUE(queue.isRunning());
	queue.stop();
	EXPECT_FALSE(queue.isRunning());
	EXPECT_TRUE(queue.isEmpty());
}
