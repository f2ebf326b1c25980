/*
 * Pins down when a signal releases ended connections, and what happens when the signal or a
 * receiver goes away while others still refer to it. The state is read from several sides:
 * entryCount() of the signal, connectionCount() of the receiver, isConnected() of the handle, and
 * a weak_ptr to a token that lives as long as the slot's callable. Ending a connection through its
 * handle and releasing its entry are two separate steps, and the first tests fix where the second
 * one happens. The later tests destroy the signal after use, from another thread, from its own
 * slot and from a nested emission.
 */
#include "host/core/Signal.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace SignalCleanupTests
{
	class Listener : public SignalReceiver
	{
	public:
		void onValue(int value) { values.push_back(value); }
		std::vector<int> values;
	};

	/// A slot that records its name and keeps a token alive while its callable exists.
	struct Probe
	{
		// Not owned, and dereferenced only when the slot is called. The vector may therefore be
		// destroyed before the signal, as happens in the tests that declare it second.
		std::vector<std::string>* calls;
		std::string name;
		// Copies of a Probe share the token, while a move hands it over. After
		// connect(std::move(probe)) the signal is the only holder, so a weak_ptr expires exactly
		// when the signal drops the callable.
		std::shared_ptr<int> token = std::make_shared<int>(0);
		void operator()(int) const { calls->push_back(name); }
	};
}
using namespace SignalCleanupTests;

TEST(SignalCleanup, CompactionKeepsTheOrderOfTheSurvivors)
{
	SignalImpl<true, int> signal;
	std::vector<std::string> calls;
	Probe first{&calls, "first"}, second{&calls, "second"}, third{&calls, "third"};
	// Has to be taken before the move below, which empties second.token.
	std::weak_ptr<int> secondAlive = second.token;
	signal.connect(first);
	auto middle = signal.connect(std::move(second));
	signal.connect(third);

	EXPECT_TRUE(middle->disconnect());
	// Disconnecting through the handle only marks the entry: it and its callable stay
	// until the next clean-up point.
	EXPECT_EQ(signal.entryCount(), 3u);
	EXPECT_FALSE(secondAlive.expired());

	// The emission passes over the marked entry and cleans up at its end: three entries become
	// two, and the last owner of the token goes with the third.
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
	EXPECT_EQ(signal.entryCount(), 2u);
	EXPECT_TRUE(secondAlive.expired());

	calls.clear();
	signal.cleanConnections(); // nothing pending, nothing dead: unchanged
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
}

TEST(SignalCleanup, CleaningAnEmptySignalChangesNothing)
{
	SignalImpl<false, int> signal;
	signal.cleanConnections();
	EXPECT_EQ(signal.entryCount(), 0u);
}

namespace SignalCleanupTests
{
	enum class Step
	{
		Emit,
		EmitBlocked,
		DisconnectReceiver,
		DisconnectAll,
		Connect,
		DisconnectOtherHandle
	};

	struct CleanupPointCase
	{
		const char* name;
		Step step;
		// The expected value of deadAlive.expired() after the step, that is, whether the step
		// released the callable of the ended connection.
		bool cleansUp;
	};

	// GoogleTest prints the parameter of a failed case with this operator; without it the output
	// would be the bytes of the struct.
	std::ostream& operator<<(std::ostream& out, const CleanupPointCase& c)
	{
		return out << c.name;
	}

	class SignalCleanupPoints : public ::testing::TestWithParam<CleanupPointCase>
	{
	};
}

TEST_P(SignalCleanupPoints, DeadEntriesGoOnlyAtCleanupPoints)
{
	const CleanupPointCase& c = GetParam();
	SignalImpl<true, int> signal;
	std::vector<std::string> calls;
	Listener listener;
	Probe dead{&calls, "dead"};
	std::weak_ptr<int> deadAlive = dead.token;
	auto deadHandle = signal.connect(std::move(dead));
	auto other = signal.connect([](int) {});
	signal.connect(&listener, &Listener::onValue);
	// The entry is dead before the step begins, so the step alone decides whether it is released.
	// No further emission follows that could clean up and hide the difference.
	deadHandle->disconnect();

	switch (c.step)
	{
	case Step::Emit:
		signal.emitSignal(1);
		break;
	case Step::EmitBlocked:
	{
		// A blocked signal calls no slots and does not clean up either, so the dead entry outlasts
		// this emission.
		SignalBlocker blocker(signal);
		signal.emitSignal(1);
		break;
	}
	case Step::DisconnectReceiver:
		// Just one connection belongs to the listener; the dead entry and the lambda have no
		// receiver and are not counted.
		EXPECT_EQ(signal.disconnect(&listener), 1);
		break;
	case Step::DisconnectAll:
		signal.disconnectAll();
		break;
	case Step::Connect:
		signal.connect([](int) {});
		break;
	case Step::DisconnectOtherHandle:
		other->disconnect();
		break;
	}
	EXPECT_EQ(deadAlive.expired(), c.cleansUp);
	// Holds for the emitting steps too, because the connection was ended before them.
	EXPECT_TRUE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Points, SignalCleanupPoints,
						 ::testing::Values(CleanupPointCase{"EndOfEmission", Step::Emit, true},
										   CleanupPointCase{"BlockedEmission", Step::EmitBlocked, false},
										   CleanupPointCase{"DisconnectReceiver", Step::DisconnectReceiver, true},
										   CleanupPointCase{"DisconnectAll", Step::DisconnectAll, true},
										   CleanupPointCase{"Connect", Step::Connect, false},
										   CleanupPointCase{"DisconnectHandle", Step::DisconnectOtherHandle, false}),
						 [](const ::testing::TestParamInfo<CleanupPointCase>& info) { return std::string(info.param.name); });

TEST(SignalCleanup, ConnectionMadeAndEndedInOneEmissionIsNeverCalled)
{
	SignalImpl<false, int> signal;
	std::vector<std::string> calls;
	std::weak_ptr<int> shortLived;
	bool done = false;
	signal.connect([&](int) {
		// Only the first emission connects a probe. Without this the second one would add another,
		// and the count after the first would no longer describe the end state.
		if (done)
			return;
		done = true;
		Probe probe{&calls, "short"};
		shortLived = probe.token;
		auto handle = signal.connect(std::move(probe));
		// Disconnecting a receiver-less pending entry through its own handle.
		handle->disconnect();
		// Two entries are this slot and the ended probe, which waits for the end of the emission
		// although it was never called.
		EXPECT_EQ(signal.entryCount(), 2u);
	});
	signal.emitSignal(0);
	EXPECT_TRUE(shortLived.expired());
	EXPECT_EQ(signal.entryCount(), 1u);
	signal.emitSignal(0);
	EXPECT_TRUE(calls.empty());
}

TEST(SignalCleanup, BlockedConnectionSurvivesCleanupInItsPlace)
{
	SignalImpl<true, int> signal;
	std::vector<std::string> calls;
	signal.connect([&](int) { calls.push_back("a"); });
	auto b = signal.connect([&](int) { calls.push_back("b"); });
	auto dead = signal.connect([&](int) { calls.push_back("dead"); });
	signal.connect([&](int) { calls.push_back("c"); });
	{
		// Blocked is not ended: the clean-up must drop "dead" and keep b between a and c. The
		// first emission calls a and c and takes the entries from 4 to 3; with the blocker gone,
		// the second calls a, b and c.
		SignalBlocker blocker(b);
		dead->disconnect();
		signal.emitSignal(0);
		EXPECT_EQ(signal.entryCount(), 3u);
	}
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "c", "a", "b", "c"}));
}

TEST(SignalTeardown, DestroyingTheSignalTellsEveryReceiver)
{
	Listener one, two;
	// Kept outside the block so that the handles outlive the signal and can be questioned
	// afterwards.
	std::shared_ptr<SignalConnection> handles[4];
	std::weak_ptr<int> slotAlive;
	{
		SignalImpl<true, int> signal;
		handles[0] = signal.connect(&one, &Listener::onValue);
		handles[1] = signal.connect(&two, &Listener::onValue);
		// A second connection of the same receiver counts separately, which gives 2 for one and 1
		// for two.
		handles[2] = signal.connect(&one, &Listener::onValue);
		// This local owner ends with the block as well, so afterwards only a slot that was not
		// destroyed could keep slotAlive from expiring.
		auto token = std::make_shared<int>(0);
		slotAlive = token;
		handles[3] = signal.connect([token](int) {});
		EXPECT_EQ(one.connectionCount(), 2u);
		EXPECT_EQ(two.connectionCount(), 1u);
	}
	EXPECT_EQ(one.connectionCount(), 0u);
	EXPECT_EQ(two.connectionCount(), 0u);
	EXPECT_TRUE(slotAlive.expired());
	for (const auto& handle : handles)
	{
		EXPECT_FALSE(handle->isConnected());
		// The signal is gone: the handle must not reach for it.
		EXPECT_FALSE(handle->disconnect());
	}
	// Receivers are destroyed after the signal: nothing left to disconnect.
}

TEST(SignalTeardown, ReceiverDestroyedBeforeTheSignal)
{
	SignalImpl<false, int> signal;
	auto listener = std::make_unique<Listener>();
	auto handle = signal.connect(listener.get(), &Listener::onValue);
	auto survivor = signal.connect([](int) {});
	// Destroying the receiver ends its connection from the other side. The slot without a receiver
	// must not be affected.
	listener.reset();
	EXPECT_FALSE(handle->isConnected());
	EXPECT_TRUE(survivor->isConnected());
	signal.emitSignal(1); // must not call into the destroyed receiver
	EXPECT_EQ(signal.entryCount(), 1u);
}

TEST(SignalTeardown, SignalWhoseConnectionsWereAllEndedCallsNoReceiver)
{
	Listener listener;
	auto signal = std::make_unique<SignalImpl<true, int>>();
	auto handle = signal->connect(&listener, &Listener::onValue);
	listener.disconnectAll();
	EXPECT_EQ(listener.connectionCount(), 0u);
	// A receiver that got the connection back would now hold it again.
	signal.reset();
	EXPECT_EQ(listener.connectionCount(), 0u);
	EXPECT_FALSE(handle->isConnected());
}

TEST(SignalTeardown, DestructorWaitsForAnEmissionOnAnotherThread)
{
	auto signal = std::make_unique<SignalImpl<true, int>>();
	Listener listener;
	std::mutex mutex;
	std::condition_variable cv;
	bool inSlot = false;
	bool destroying = false;
	// Atomic because the emitting thread writes it and this thread reads it without holding the
	// mutex.
	std::atomic<bool> slotFinished{false};

	signal->connect(&listener, &Listener::onValue);
	signal->connect([&](int) {
		{
			std::unique_lock<std::mutex> lock(mutex);
			inSlot = true;
			cv.notify_all();
			// Holds the emission inside the slot until the other thread is about to destroy the
			// signal. The time limit keeps a failure from hanging the test run.
			cv.wait_for(lock, std::chrono::seconds(10), [&] { return destroying; });
		}
		// Give the destructor time to reach the signal's mutex; correctness of the
		// check below does not depend on this pause.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		slotFinished = true;
	});

	// The emitting thread gets the plain pointer, since signal.reset() changes the unique_ptr on
	// this thread at the same time and sharing it would be a data race.
	SignalImpl<true, int>* raw = signal.get();
	std::thread emitter([raw] { raw->emitSignal(1); });
	{
		std::unique_lock<std::mutex> lock(mutex);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inSlot; }));
		destroying = true;
		cv.notify_all();
	}
	// Has to block until the emission has left the slot. destroying is set already, so the slot
	// can finish; a destructor that did not wait would return before slotFinished is true.
	signal.reset();
	EXPECT_TRUE(slotFinished.load());
	EXPECT_EQ(listener.connectionCount(), 0u);
	emitter.join();
}

namespace SignalCleanupTests
{
	// Holds nothing itself and only carries the signal type, so that one test body runs for both
	// values of the first template argument.
	template<typename Signal>
	class SignalSelfDestruction : public ::testing::Test
	{
	};
	using SelfDestructionVariants = ::testing::Types<SignalImpl<true, int>, SignalImpl<false, int>>;
	TYPED_TEST_SUITE(SignalSelfDestruction, SelfDestructionVariants);
}

TYPED_TEST(SignalSelfDestruction, SignalDestroyedFromItsOwnSlotIsReleasedSafely)
{
	Quellmar::Test::LogCapture capture;
	// A plain owning pointer, because the slot has to delete the signal while emitSignal() is
	// still running on it.
	auto* signal = new TypeParam();
	Listener listener;
	std::vector<std::string> calls;
	auto token = std::make_shared<int>(0);
	std::weak_ptr<int> slotAlive = token;
	bool tokenAliveInSlot = false;
	signal->connect(&listener, &Listener::onValue);
	signal->connect([&, token](int) {
		calls.push_back("destroyer");
		// The closure must outlive this line although its signal is gone: the statements after it
		// still reach signal, slotAlive and calls through the captures.
		delete signal;
		signal = nullptr;
		tokenAliveInSlot = !slotAlive.expired();
		calls.push_back("after delete");
	});
	signal->connect([&](int) { calls.push_back("never"); });
	auto connection = signal->connect([](int) {});
	// Leaves the slot's copy as the only owner. Otherwise tokenAliveInSlot would be true whatever
	// happened to the callable, and slotAlive would not expire.
	token.reset();

	signal->emitSignal(0);
	// "never" is missing because the emission must not go on to the next slot of a destroyed
	// signal. The listener stands before the destroyer and has received its 0.
	EXPECT_EQ(calls, (std::vector<std::string>{"destroyer", "after delete"}));
	EXPECT_TRUE(tokenAliveInSlot);
	EXPECT_TRUE(slotAlive.expired());
	EXPECT_EQ(listener.values, std::vector<int>{0});
	EXPECT_EQ(listener.connectionCount(), 0u);
	EXPECT_FALSE(connection->isConnected());
	EXPECT_EQ(capture.count(Log::Warning, "Core.Signal",
							"A signal was destroyed from inside one of its own slots; its slots are released when the emission ends."),
			  1)
		<< capture.dump();
}

TEST(SignalTeardown, SignalDestroyedInsideANestedEmissionOfItself)
{
	Quellmar::Test::LogCapture capture;
	auto* signal = new SignalImpl<true, int>();
	std::vector<std::string> calls;
	std::shared_ptr<SignalConnection> outer;
	// outer is captured by reference because it gets its value only from this assignment, after
	// the lambda has been built.
	outer = signal->connect([&](int) {
		calls.push_back("outer");
		outer->disconnect(); // lets the nested emission through
		signal->emitSignal(1);
		calls.push_back("outer after nested");
	});
	// The emitted value serves as the depth, 0 for the outer emission and 1 for the nested one, so
	// only the nested call deletes the signal.
	signal->connect([&](int depth) {
		calls.push_back("inner " + std::to_string(depth));
		if (depth == 1)
		{
			delete signal;
			signal = nullptr;
		}
	});
	signal->emitSignal(0);
	// "inner 0" is missing: when the outer emission would go on to its second slot, the signal no
	// longer exists.
	EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner 1", "outer after nested"}));
	// The destroyed signal's mutex was left alone: a new signal on this thread works.
	SignalImpl<true, int> fresh;
	int calls2 = 0;
	fresh.connect([&](int) { ++calls2; });
	fresh.emitSignal(0);
	EXPECT_EQ(calls2, 1);
}
