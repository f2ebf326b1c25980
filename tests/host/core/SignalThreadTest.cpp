#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	class CountingReceiver : public SignalReceiver
	{
	public:
		~CountingReceiver() override { disconnectAll(); }
		void onValue(std::shared_ptr<const int> value) { sum += *value; }
		std::atomic<long> sum{0};
	};
}

TEST(SignalThreads, EmittingWhileAnotherThreadConnectsAndDisconnects)
{
	SignalImpl<true, std::shared_ptr<const int>> signal;
	std::atomic<long> permanentCalls{0};
	signal.connect([&](std::shared_ptr<const int>) { ++permanentCalls; });

	std::atomic<bool> stop{false};
	std::atomic<long> emissions{0};
	std::thread emitter([&] {
		auto value = std::make_shared<const int>(1);
		while (!stop.load())
		{
			signal.emitSignal(value);
			++emissions;
		}
	});

	std::thread churn([&] {
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round)
		{
			// Receiver-less connections ended through their handles, in various ways.
			std::atomic<int> hits{0};
			auto a = signal.connect([&hits](std::shared_ptr<const int>) { ++hits; });
			auto b = signal.connect([&hits](std::shared_ptr<const int>) { ++hits; });
			{
				SignalBlocker blockB(b);
			}
			a->disconnect();
			signal.disconnect(b.get());

			// Receivers that go away on this thread while the other one emits.
			auto receiver = std::make_unique<CountingReceiver>();
			signal.connect(receiver.get(), &CountingReceiver::onValue);
			signal.connect(receiver.get(), &CountingReceiver::onValue);
			if (round % 2)
			{
				EXPECT_EQ(signal.disconnect(receiver.get()), 2);
			}
			receiver.reset();
		}
		stop = true;
	});

	churn.join();
	emitter.join();
	EXPECT_EQ(permanentCalls.load(), emissions.load());
	signal.emitSignal(std::make_shared<const int>(2));
	// Only the permanent slot is left once the churn is over.
	EXPECT_EQ(signal.entryCount(), 1u);
}

TEST(SignalThreads, EmissionsFromSeveralThreadsAreSerialised)
{
	// Four threads emit at once, each also nesting a guarded emission of the same signal
	// (which must call nothing): the slots never overlap and every emission counts once.
	constexpr int threads = 4;
	constexpr int emissionsPerThread = 5000;
	auto signal = std::make_unique<SignalImpl<true, int>>();
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
	long calls = 0;   // guarded by the signal's lock alone
	long sum = 0;
	signal->connect([&](int value) {
		if (inside.fetch_add(1) != 0)
			++overlaps;
		++calls;
		sum += value;
		signal->emitSignal(1000000);   // nested: dropped by the guard
		inside.fetch_sub(1);
	});
	std::vector<std::thread> emitters;
	for (int t = 0; t < threads; ++t)
		emitters.emplace_back([&signal, t] {
			for (int i = 0; i < emissionsPerThread; ++i)
				signal->emitSignal(t + 1);
		});
	for (auto& emitter : emitters)
		emitter.join();
	EXPECT_EQ(overlaps.load(), 0);
	signal->emitSignal(0);   // orders the test thread after the emitters' slots
	EXPECT_EQ(calls, static_cast<long>(threads) * emissionsPerThread + 1);
	EXPECT_EQ(sum, static_cast<long>(emissionsPerThread) * (1 + 2 + 3 + 4));
}

TEST(SignalThreads, ConnectFromAnotherThreadWaitsForTheRunningEmission)
{
	SignalImpl<true, int> signal;
	std::mutex mutex;
	std::condition_variable cv;
	bool inSlot = false;
	bool connectorStarted = false;
	std::atomic<bool> emissionFinished{false};
	std::atomic<int> lateCalls{0};
	bool finishedWhenConnectReturned = false;

	signal.connect([&](int value) {
		if (value != 0)
			return;
		std::unique_lock<std::mutex> lock(mutex);
		inSlot = true;
		cv.notify_all();
		cv.wait_for(lock, std::chrono::seconds(10), [&] { return connectorStarted; });
		lock.unlock();
		// Let the connector reach the signal's mutex; the check does not rely on it.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		emissionFinished = true;
	});

	std::thread emitter([&] { signal.emitSignal(0); });
	std::thread connector([&] {
		{
			std::unique_lock<std::mutex> lock(mutex);
			cv.wait_for(lock, std::chrono::seconds(10), [&] { return inSlot; });
			connectorStarted = true;
			cv.notify_all();
		}
		signal.connect([&](int) { ++lateCalls; });
		finishedWhenConnectReturned = emissionFinished.load();
	});
	emitter.join();
	connector.join();
	EXPECT_TRUE(finishedWhenConnectReturned);
	// The new slot went straight into the connection list: the very next emission calls it.
	signal.emitSignal(1);
	EXPECT_EQ(lateCalls.load(), 1);
}

TEST(SignalThreads, BlockingAConnectionFromAnotherThread)
{
	SignalImpl<true, int> signal;
	std::atomic<long> calls{0};
	auto connection = signal.connect([&](int) { ++calls; });
	std::atomic<bool> stop{false};
	std::thread emitter([&] {
		while (!stop.load())
			signal.emitSignal(0);
	});
	for (int i = 0; i < 2000; ++i)
	{
		SignalBlocker blocker(connection);
	}
	stop = true;
	emitter.join();
	{
		SignalBlocker blocker(connection);
		const long before = calls.load();
		signal.emitSignal(0);
		EXPECT_EQ(calls.load(), before);
	}
	signal.emitSignal(0);
	EXPECT_GT(calls.load(), 0);
}

TEST(SignalThreads, ReceiverAndSignalDestroyedOnDifferentThreads)
{
	for (int round = 0; round < 50; ++round)
	{
		auto signal = std::make_unique<SignalImpl<true, std::shared_ptr<const int>>>();
		auto receiver = std::make_unique<CountingReceiver>();
		signal->connect(receiver.get(), &CountingReceiver::onValue);
		std::atomic<bool> emitted{false};
		std::thread emitter([&] {
			signal->emitSignal(std::make_shared<const int>(1));
			emitted = true;
			signal->emitSignal(std::make_shared<const int>(1));
		});
		// The receiver goes while the other thread emits; the emitter's signal is
		// destroyed only after its thread is done.
		while (!emitted.load())
			std::this_thread::yield();
		receiver.reset();
		emitter.join();
		signal->emitSignal(std::make_shared<const int>(1)); // a clean-up point
		EXPECT_EQ(signal->entryCount(), 0u);
		signal.reset();
	}
}

TEST(SignalThreads, TheSignalLockExcludesAndLetsEveryWaiterThrough)
{
	// Short critical sections taken by four threads at once, some nested: releases race
	// with waiters marking the lock contended all the time. Every section runs alone and
	// every thread gets through (a waiter whose wake-up was missed looks again on its own).
	constexpr int threads = 4;
	constexpr int sectionsPerThread = 20000;
	SignalLock lock;
	long counter = 0;   // guarded by the lock alone
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([&, t] {
			for (int i = 0; i < sectionsPerThread; ++i)
			{
				lock.lock();
				if ((i + t) % 3 == 0)
					lock.lock();   // recursive
				if (inside.fetch_add(1) != 0)
					++overlaps;
				++counter;
				inside.fetch_sub(1);
				if ((i + t) % 3 == 0)
					lock.unlock();
				lock.unlock();
			}
		});
	for (auto& worker : workers)
		worker.join();
	lock.lock();
	EXPECT_EQ(counter, static_cast<long>(threads) * sectionsPerThread);
	lock.unlock();
	EXPECT_EQ(overlaps.load(), 0);
}

TEST(SignalThreads, AWaiterGetsTheSignalLockAfterALongHold)
{
	// The waiter sleeps through a hold much longer than its longest timed wait and takes
	// the lock once it is released.
	SignalLock lock;
	std::atomic<bool> released{false};
	std::atomic<bool> waiterStarted{false};
	bool sawRelease = false;
	lock.lock();
	std::thread waiter([&] {
		waiterStarted = true;
		lock.lock();
		sawRelease = released.load();
		lock.unlock();
	});
	while (!waiterStarted.load())
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::milliseconds(30));   // lets the waiter sleep; not relied on
	released = true;
	lock.unlock();
	waiter.join();
	EXPECT_TRUE(sawRelease);
}

TEST(SignalThreads, AFavouredEmitterAndLaterLockersNeverOverlap)
{
	// One thread takes the lock for emissions first and so is favoured; others come later
	// and withdraw the favour while it keeps taking the lock. Fresh locks each round, so that
	// the withdrawal meets the favoured thread at every point of its sections.
	constexpr int rounds = 200;
	constexpr int others = 2;
	constexpr int sectionsPerOther = 200;
	for (int round = 0; round < rounds; ++round)
	{
		SignalLock lock;
		long counter = 0;   // guarded by the lock alone
		std::atomic<int> inside{0};
		std::atomic<int> overlaps{0};
		std::atomic<bool> favouredStarted{false};
		std::atomic<int> othersDone{0};
		long favouredSections = 0;
		std::thread favoured([&] {
			while (othersDone.load() < others)
			{
				lock.lockForEmission();
				const bool nested = favouredSections % 4 == 1;
				if (nested)
					lock.lockForEmission();
				if (inside.fetch_add(1) != 0)
					++overlaps;
				++counter;
				inside.fetch_sub(1);
				if (nested)
					lock.unlock();
				lock.unlock();
				++favouredSections;
				favouredStarted = true;
			}
		});
		std::vector<std::thread> lockers;
		for (int t = 0; t < others; ++t)
			lockers.emplace_back([&, t] {
				while (!favouredStarted.load())
					std::this_thread::yield();
				for (int i = 0; i < sectionsPerOther; ++i)
				{
					if ((i + t) % 2 == 0)
						lock.lock();
					else
						lock.lockForEmission();
					if (inside.fetch_add(1) != 0)
						++overlaps;
					++counter;
					inside.fetch_sub(1);
					lock.unlock();
				}
				++othersDone;
			});
		for (auto& locker : lockers)
			locker.join();
		favoured.join();
		lock.lock();
		ASSERT_EQ(counter, favouredSections + static_cast<long>(others) * sectionsPerOther) << "round " << round;
		lock.unlock();
		ASSERT_EQ(overlaps.load(), 0) << "round " << round;
	}
}

TEST(SignalThreads, AnEmissionWaitingForAnotherThreadsHoldIsTurnedAway)
{
	// One thread emits and, in its slot, holds the lock while another thread's emission that may be
	// turned away waits for it. Once the flag is set and the waiters woken, the waiting emission
	// gives up: nothing of it runs, and the lock is whole afterwards. Two rounds: the holder is
	// favoured in the first (the waiter waits for the favour's withdrawal, where the process-wide
	// barrier is there), and not in the second (the waiter waits for the shared lock).
	SignalImpl<true, int> signal;
	std::atomic<bool> holding{false};
	std::atomic<bool> waiting{false};
	std::atomic<bool> turnAway{false};
	std::atomic<bool> gaveUp{false};
	std::atomic<int> entered{0};
	std::vector<int> seen;   // touched inside emissions, and by the test once they have ended
	signal.connect([&](int value) {
		seen.push_back(value);
		if (value != 1)
			return;
		holding = true;
		// Holds the lock until the other emission began to wait, then until it gave up.
		for (int i = 0; i < 20000 && !waiting.load(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		turnAway = true;
		signal.wakeWaiters();
		for (int i = 0; i < 20000 && !gaveUp.load(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	const auto noteWaiting = [](const void* flag) { static_cast<std::atomic<bool>*>(const_cast<void*>(flag))->store(true); };
	const auto enter = [&] {
		++entered;
		return true;
	};
	for (int round = 0; round < 2; ++round)
	{
		holding = false;
		waiting = false;
		turnAway = false;
		gaveUp = false;
		std::thread holder([&] {
			// The first emission makes this thread the favoured one (where the barrier is there) in
			// the first round: it holds the second the favoured way.
			signal.emitSignal(0);
			signal.emitSignal(1);
		});
		while (!holding.load())
			std::this_thread::yield();
		std::thread turnedAway([&] {
			const EmissionTurnAway told{&turnAway, noteWaiting, &waiting};
			EXPECT_FALSE(signal.emitSignalUnless(told, enter, 2)) << "round " << round;
			gaveUp = true;
		});
		turnedAway.join();
		holder.join();
		EXPECT_TRUE(waiting.load()) << "it waited for the hold";
		EXPECT_EQ(entered.load(), 0) << "round " << round;
		// Not turned away: it emits as `emitSignal` does.
		turnAway = false;
		EXPECT_TRUE(signal.emitSignalUnless(EmissionTurnAway{&turnAway}, enter, 3));
		EXPECT_EQ(entered.load(), 1) << "round " << round;
		entered = 0;
		EXPECT_EQ(seen, (std::vector<int>{0, 1, 3})) << "round " << round;
		seen.clear();
	}
}
