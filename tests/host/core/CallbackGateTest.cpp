#include "host/core/CallbackGate.h"
#include "host/core/ProcessBarrier.h"
#include "host/core/StoppableThread.h"

#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Threading::CallbackGate;
using Threading::StoppableThread;
using Test::waitFor;
using namespace std::chrono_literals;

namespace
{
	/// A flag one thread waits for and another sets.
	using GateLatch = Test::TestLatch;

	long gateTestThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

	/// Whether the thread still runs (it leaves the process's task list when it has ended).
	bool gateTestThreadListed(long tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

	/// Whether the thread is asleep in a futex wait (a mutex or condition variable of the wait under
	/// test): the kernel's view, no guess from the time that passed.
	bool gateTestThreadSleepsInFutex(long tid)
	{
		std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
		long number = -1;
		return tid != 0 && (file >> number) && number == SYS_futex;
	}

	/// Waits until `done` is set or the thread `tid` sleeps in a futex wait; false when neither
	/// happened in a generous time.
	bool gateTestReturnedOrAsleep(const std::atomic<bool>& done, const std::atomic<long>& tid)
	{
		return waitFor([&] { return done.load() || gateTestThreadSleepsInFutex(tid.load()); }, 30s);
	}

	/// Ends the test run with a message when `done` is not set in a generous time: a wait that
	/// hangs would otherwise hang the joining of its thread.
	void gateTestAbortUnlessDone(const std::atomic<bool>& done, const char* what)
	{
		if (waitFor([&] { return done.load(); }, 60s))
			return;
		std::fprintf(stderr, "CallbackGateTest: %s did not return within 60 s; ending the test run\n", what);
		std::fflush(stderr);
		std::abort();
	}

	/// What a gate serves: an owner that the callback may destroy.
	struct GatedOwner
	{
		CallbackGate gate{"test owner"};
		int touched = 0;
	};
}

TEST(CallbackGate, PassesOnlyWhileOpenAndAPassKnowsOfACloseMadeMeanwhile)
{
	CallbackGate gate("owner");
	{
		CallbackGate::Pass pass(gate);
		ASSERT_TRUE(pass);
		EXPECT_TRUE(pass.open());
		EXPECT_TRUE(gate.insideOnThisThread());
		EXPECT_TRUE(CallbackGate::insideAnyCallback());
		{
			CallbackGate::Pass nested(gate);
			EXPECT_TRUE(nested) << "a callback may call back again on its own thread";
		}
		// Closed inside the callback: the close returns at once, and neither this pass nor a new
		// one of this thread is open any more.
		gate.close();
		EXPECT_FALSE(pass.open());
		CallbackGate::Pass nested(gate);
		EXPECT_FALSE(nested);
		EXPECT_FALSE(nested.open());
	}
	EXPECT_FALSE(gate.insideOnThisThread());
	EXPECT_FALSE(CallbackGate::insideAnyCallback());
	EXPECT_FALSE(CallbackGate::Pass(gate));
	EXPECT_FALSE(gate.call([] { ADD_FAILURE() << "ran through a closed gate"; }));

	gate.open();
	{
		CallbackGate::Pass pass(gate);
		ASSERT_TRUE(pass);
		// Closed and opened again while the callback ran: the owner was ended in between.
		gate.close();
		gate.open();
		EXPECT_FALSE(pass.open());
	}
	int calls = 0;
	EXPECT_TRUE(gate.call([&] { ++calls; }));
	EXPECT_EQ(calls, 1);
}

TEST(CallbackGate, LeavingIsPairedWithEnteringWhenTheCallbackThrows)
{
	CallbackGate gate("owner");
	EXPECT_THROW(gate.call([] { throw std::runtime_error("slot failed"); }), std::runtime_error);
	EXPECT_FALSE(gate.insideOnThisThread());
	EXPECT_FALSE(CallbackGate::insideAnyCallback());
	bool entered = false;
	std::thread other([&] { entered = static_cast<bool>(CallbackGate::Pass(gate)); });
	other.join();
	EXPECT_TRUE(entered) << "another thread is not held up by a callback that threw";
}

TEST(CallbackGate, PassesOfOneGateAreSerialisedAcrossThreadsAndTheFavouredThreadGivesWay)
{
	// The first thread to pass is favoured (plain stores); the second one withdraws that and
	// both go on the shared way. The count below is a plain int: only one thread is inside.
	CallbackGate gate("owner");
	int inside = 0;
	int total = 0;
	bool overlapped = false;
	auto passes = [&](int count) {
		for (int i = 0; i < count; ++i)
		{
			CallbackGate::Pass pass(gate);
			if (!pass)
				continue;
			if (++inside != 1)
				overlapped = true;
			++total;
			--inside;
		}
	};
	passes(1000);
	std::thread a(passes, 20000);
	std::thread b(passes, 20000);
	a.join();
	b.join();
	passes(1000);
	EXPECT_FALSE(overlapped);
	EXPECT_EQ(total, 42000);
}

TEST(CallbackGate, CloseWaitsForTheCallbackUnderWayOnAnotherThread)
{
	CallbackGate gate("owner");
	std::atomic<long> closerTid{0};
	std::atomic<bool> closeReturned{false};
	std::atomic<bool> closeSettled{false};
	std::atomic<bool> returnedWhileInside{true};
	GateLatch entered;
	std::thread callback([&] {
		CallbackGate::Pass pass(gate);
		ASSERT_TRUE(pass);
		entered.open();
		// Still inside once the close has begun, and until the close has returned or waits.
		ASSERT_TRUE(waitFor([&] { return !gate.isOpen(); }, 30s));
		closeSettled = gateTestReturnedOrAsleep(closeReturned, closerTid);
		returnedWhileInside = closeReturned.load();
		EXPECT_FALSE(pass.open());
	});
	ASSERT_TRUE(entered.wait());
	EXPECT_TRUE(gate.busyElsewhere());
	std::thread closer([&] {
		closerTid = gateTestThreadId();
		gate.close();
		closeReturned = true;
	});
	gateTestAbortUnlessDone(closeReturned, "the close (after the callback had left)");
	closer.join();
	callback.join();
	EXPECT_TRUE(closeSettled.load()) << "the close neither returned nor went to sleep";
	EXPECT_FALSE(returnedWhileInside.load()) << "the close returned while the callback was still under way";
	EXPECT_FALSE(gate.busyElsewhere());
}

// The count of threads waiting at a gate is that gate's own: the threads waiting behind another
// gate's callback do not count, and each waiter counts until it has entered.
TEST(CallbackGate, ThreadsWaitingCountsTheThreadsAtThisGateOnly)
{
	CallbackGate held("held owner");
	CallbackGate other("other owner");
	GateLatch entered;
	GateLatch release;
	std::thread inside([&] {
		CallbackGate::Pass pass(held);
		ASSERT_TRUE(pass);
		entered.open();
		ASSERT_TRUE(release.wait(60s));
	});
	ASSERT_TRUE(entered.wait());
	std::atomic<int> passed{0};
	std::vector<std::thread> waiters;
	for (int i = 0; i < 2; ++i)
		waiters.emplace_back([&] {
			CallbackGate::Pass pass(held);
			passed += static_cast<bool>(pass);
		});
	EXPECT_TRUE(waitFor([&] { return held.threadsWaiting() == 2; }, 30s)) << held.threadsWaiting() << " waiting";
	EXPECT_EQ(other.threadsWaiting(), 0u) << "a thread waiting at another owner's gate was counted";
	EXPECT_EQ(passed.load(), 0);
	release.open();
	inside.join();
	for (std::thread& waiter : waiters)
		waiter.join();
	EXPECT_EQ(passed.load(), 2);
	EXPECT_EQ(held.threadsWaiting(), 0u);
}

TEST(CallbackGate, CloseDoesNotWaitForACallbackThatAskedForAnEndAndWaitsForIt)
{
	CallbackGate gate("owner");
	const int end = 0;
	GateLatch entered;
	GateLatch closed;
	std::atomic<bool> left{false};
	std::thread callback([&] {
		{
			CallbackGate::Pass pass(gate);
			ASSERT_TRUE(pass);
			CallbackGate::markWaiting(&end);
			entered.open();
			// Waits for the end it asked for, which the close is.
			EXPECT_TRUE(closed.wait());
			EXPECT_FALSE(pass.open());
			EXPECT_FALSE(CallbackGate::Pass(gate)) << "nothing passes once the close has returned";
		}
		left = true;
	});
	ASSERT_TRUE(entered.wait());
	gate.close();
	EXPECT_FALSE(left.load());
	closed.open();
	callback.join();
	// The mark went with the callback: a later close waits for callbacks again.
	gate.open();
	GateLatch again;
	std::atomic<bool> leftAgain{false};
	std::thread second([&] {
		CallbackGate::Pass pass(gate);
		again.open();
		ASSERT_TRUE(waitFor([&] { return !gate.isOpen(); }, 30s));
		std::this_thread::sleep_for(20ms);
		leftAgain = true;
	});
	ASSERT_TRUE(again.wait());
	gate.close();
	EXPECT_TRUE(leftAgain.load());
	second.join();
}

TEST(CallbackGate, AThreadWaitingAtTheGateWhileTheOwnerIsDestroyedInsideIsRefusedAndTouchesNothing)
{
	auto* owner = new GatedOwner;
	const CallbackGate::Ref ref = owner->gate.ref();
	std::atomic<bool> arriving{false};
	std::atomic<bool> waiterEntered{false};
	GateLatch inside;
	std::thread waiter([&] {
		ASSERT_TRUE(inside.wait());
		arriving = true;
		// The thread's own share keeps the gate while it waits behind the destroyer.
		CallbackGate::Pass pass(ref);
		waiterEntered = static_cast<bool>(pass);
	});
	{
		CallbackGate::Pass pass(owner->gate);
		ASSERT_TRUE(pass);
		inside.open();
		ASSERT_TRUE(waitFor([&] { return arriving.load(); }, 30s));
		std::this_thread::sleep_for(50ms);
		delete owner;   // the slot destroys its owner
		EXPECT_FALSE(pass.open());
	}
	waiter.join();
	EXPECT_FALSE(waiterEntered.load());
}

// One of the owner's threads waits at the gate behind another that is inside a callback; the
// callback destroys the owner. The destruction refuses the waiting thread at once and waits for
// it, so that what it still does after the refusal finds the owner there; only the destroying
// thread is left to end by itself.
TEST(CallbackGate, AThreadOfTheOwnerWaitingBehindADestroyingCallbackIsRefusedAndJoinedBeforeTheOwnerGoes)
{
	auto* owner = new GatedOwner;
	GateLatch inside;
	GateLatch destroy;
	std::atomic<bool> waiterLeft{false};
	std::atomic<bool> waiterEntered{false};
	std::atomic<bool> waiterLeftBeforeTheOwnerWent{false};
	std::atomic<bool> destroyed{false};
	owner->gate.startThread([owner, &inside, &destroy, &waiterLeftBeforeTheOwnerWent, &waiterLeft, &destroyed, ref = owner->gate.ref()] {
		CallbackGate::Pass pass(ref);
		inside.open();
		ASSERT_TRUE(destroy.wait(60s));
		delete owner;
		waiterLeftBeforeTheOwnerWent = waiterLeft.load();
		destroyed = true;
	});
	ASSERT_TRUE(inside.wait());
	owner->gate.startThread([owner, &waiterEntered, &waiterLeft, ref = owner->gate.ref()] {
		{
			CallbackGate::Pass pass(ref);
			waiterEntered = static_cast<bool>(pass);
		}
		// After the refusal the owner still exists: the destruction waits for this thread.
		++owner->touched;
		waiterLeft = true;
	});
	ASSERT_TRUE(waitFor([owner] { return owner->gate.threadsWaiting() > 0; }, 30s)) << "the second thread waits at the owner's gate";
	destroy.open();
	Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, 60s, "the destruction inside the callback waited for ever");
	EXPECT_FALSE(waiterEntered.load());
	EXPECT_TRUE(waiterLeftBeforeTheOwnerWent.load()) << "the waiting thread was not joined by the destruction";
}

TEST(CallbackGate, AnOwnerDestroyedInItsCallbackOnItsOwnThreadLetsThatThreadEndByItself)
{
	auto* owner = new GatedOwner;
	std::atomic<long> tid{0};
	std::atomic<bool> destroyed{false};
	std::atomic<bool> touchedAfter{false};
	owner->gate.startThread([owner, &tid, &destroyed, &touchedAfter, ref = owner->gate.ref()] {
		tid = gateTestThreadId();
		CallbackGate::Pass pass(ref);
		if (!pass)
			return;
		EXPECT_TRUE(owner->gate.isOwnThread());
		delete owner;
		destroyed = true;
		// The owner is gone: the thread learns it from the pass and touches nothing of it.
		if (pass.open())
			touchedAfter = true;
		EXPECT_TRUE(CallbackGate::threadEnded());
	});
	ASSERT_TRUE(waitFor([&] { return destroyed.load(); }, 30s));
	EXPECT_FALSE(touchedAfter.load());
	EXPECT_TRUE(waitFor([&] { return !gateTestThreadListed(tid); }, 10s)) << "the thread still runs after its owner is gone";
}

TEST(CallbackGate, EndedThreadsAreJoinedByTheNextCallerFromAnotherThreadNeverByThemselves)
{
	GatedOwner owner;
	std::atomic<int> ended{0};
	GateLatch endedItself;
	// A thread that ends its own owner's threads: it cannot wait for itself.
	owner.gate.startThread([&] {
		owner.gate.endThreads();
		EXPECT_FALSE(owner.gate.joinEnded()) << "its own thread is left for the next caller";
		EXPECT_TRUE(CallbackGate::threadEnded());
		++ended;
		endedItself.open();
	});
	ASSERT_TRUE(endedItself.wait());
	EXPECT_EQ(owner.gate.threadCount(), 1u);
	EXPECT_TRUE(owner.gate.joinEnded());
	EXPECT_EQ(owner.gate.threadCount(), 0u);

	// Threads that run until they are asked to stop, ended from outside: their passes are refused.
	std::atomic<int> refused{0};
	for (int i = 0; i < 3; ++i)
		owner.gate.startThread([&, ref = owner.gate.ref()] {
			while (!StoppableThread::isStopRequested())
				std::this_thread::sleep_for(1ms);
			if (!CallbackGate::Pass(ref))
				++refused;
		});
	EXPECT_TRUE(owner.gate.hasThreads());
	owner.gate.endThreads();
	EXPECT_FALSE(owner.gate.hasThreads());
	EXPECT_TRUE(owner.gate.joinEnded());
	EXPECT_EQ(refused.load(), 3);

	// Inside a callback an ended thread that comes to the gate behind it is refused there at once,
	// without waiting for the callback, and so it is joined there too.
	std::atomic<bool> stopSeen{false};
	std::atomic<bool> entered{false};
	owner.gate.startThread([&, ref = owner.gate.ref()] {
		while (!StoppableThread::isStopRequested())
			std::this_thread::sleep_for(1ms);
		stopSeen = true;
		CallbackGate::Pass pass(ref);
		entered = static_cast<bool>(pass);
	});
	{
		CallbackGate::Pass pass(owner.gate);
		owner.gate.endThreads();
		ASSERT_TRUE(waitFor([&] { return stopSeen.load(); }, 30s));
		EXPECT_TRUE(owner.gate.joinEnded());
	}
	EXPECT_FALSE(entered.load());
	EXPECT_TRUE(owner.gate.joinEnded());
}

TEST(CallbackGate, DestructionWaitsForTheCallbackUnderWayAndForItsThreads)
{
	auto owner = std::make_unique<GatedOwner>();
	GatedOwner* const raw = owner.get();
	std::atomic<bool> left{false};
	GateLatch entered;
	owner->gate.startThread([&, raw, ref = owner->gate.ref()] {
		{
			CallbackGate::Pass pass(ref);
			entered.open();
			ASSERT_TRUE(waitFor([&] { return !raw->gate.isOpen(); }, 30s));
			std::this_thread::sleep_for(20ms);
			++raw->touched;   // the owner still lives while the callback is under way
			left = true;
		}
		while (!StoppableThread::isStopRequested())
			std::this_thread::sleep_for(1ms);
	});
	ASSERT_TRUE(entered.wait());
	owner.reset();
	EXPECT_TRUE(left.load());
}

TEST(CallbackGateDeathTest, ADestructionThatCarriesOutTheEndItsCallbackWaitsForEndsTheProcessWithTheRule)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			auto* owner = new GatedOwner;
			const int end = 0;
			GateLatch entered;
			std::thread callback([&] {
				CallbackGate::Pass pass(owner->gate);
				CallbackGate::markWaiting(&end);
				entered.open();
				GateLatch never;
				never.wait(1h);
			});
			callback.detach();
			entered.wait();
			CallbackGate::EndScope carrying(&end);
			delete owner;
		},
		"destroyed while carrying out an end that one of its callbacks under way on another thread waits for");
}

namespace
{
	/// When a thread of the gate is ended: in its first pass (which takes the gate the shared way
	/// and is to be favoured as it leaves), or in a later one (taken the favoured way).
	enum class EndedIn
	{
		FirstPass,
		FavouredPass
	};
	/// Who ends it: the thread itself (a slot ends the owner's threads), or another thread while
	/// it is inside.
	enum class EndedBy
	{
		ItsOwnCallback,
		AnotherThread
	};
	struct EndedThreadCase
	{
		const char* name;
		EndedIn in;
		EndedBy by;
	};
	std::ostream& operator<<(std::ostream& out, const EndedThreadCase& row) { return out << row.name; }

	class CallbackGateEndedThread : public ::testing::TestWithParam<EndedThreadCase>
	{
	};
}

// A thread of the gate ended while it is inside a callback passes nothing more on that gate, which
// stays open: neither a nested pass in that callback nor any later pass, the favoured way's
// included. The gate's other threads still pass.
TEST_P(CallbackGateEndedThread, IsRefusedOnEveryLaterPassWhileTheGateStaysOpen)
{
	const EndedThreadCase row = GetParam();
	GatedOwner owner;
	GateLatch inside;
	GateLatch ended;
	GateLatch finished;
	std::atomic<bool> favouredWhenEnded{false};
	std::atomic<int> passedAfterEnd{0};
	owner.gate.startThread([&, ref = owner.gate.ref()] {
		if (row.in == EndedIn::FavouredPass)
		{
			CallbackGate::Pass first(ref);
			EXPECT_TRUE(first);
		}
		{
			CallbackGate::Pass pass(ref);
			EXPECT_TRUE(pass);
			favouredWhenEnded = owner.gate.favouredOnThisThread();
			if (row.by == EndedBy::ItsOwnCallback)
				owner.gate.endThreads();
			else
			{
				inside.open();
				EXPECT_TRUE(ended.wait());
			}
			EXPECT_TRUE(CallbackGate::threadEnded());
			if (CallbackGate::Pass nested(ref); nested)
				++passedAfterEnd;
		}
		for (int i = 0; i < 100; ++i)
			if (CallbackGate::Pass later(ref); later)
				++passedAfterEnd;
		finished.open();
	});
	if (row.by == EndedBy::AnotherThread)
	{
		ASSERT_TRUE(inside.wait());
		owner.gate.endThreads();
		ended.open();
	}
	ASSERT_TRUE(finished.wait());
	if (row.in == EndedIn::FavouredPass && Threading::processBarrierAvailable())
	{
		EXPECT_TRUE(favouredWhenEnded.load()) << "the second pass of a gate's only thread takes the favoured way";
	}
	EXPECT_EQ(passedAfterEnd.load(), 0) << "an ended thread passed the gate";
	EXPECT_TRUE(owner.gate.isOpen());
	EXPECT_TRUE(owner.gate.joinEnded());
	// The gate's next thread passes, over and over.
	std::atomic<int> passed{0};
	owner.gate.startThread([&, ref = owner.gate.ref()] {
		for (int i = 0; i < 100; ++i)
			if (CallbackGate::Pass pass(ref); pass)
				++passed;
	});
	ASSERT_TRUE(waitFor([&] { return passed.load() == 100; }, 30s));
	owner.gate.endThreads();
	EXPECT_TRUE(owner.gate.joinEnded());
}

INSTANTIATE_TEST_SUITE_P(CallbackGate, CallbackGateEndedThread,
	::testing::Values(EndedThreadCase{"EndedInItsFirstPassByItself", EndedIn::FirstPass, EndedBy::ItsOwnCallback},
		EndedThreadCase{"EndedInItsFirstPassByAnotherThread", EndedIn::FirstPass, EndedBy::AnotherThread},
		EndedThreadCase{"EndedWhileFavouredByItself", EndedIn::FavouredPass, EndedBy::ItsOwnCallback},
		EndedThreadCase{"EndedWhileFavouredByAnotherThread", EndedIn::FavouredPass, EndedBy::AnotherThread}),
	[](const ::testing::TestParamInfo<EndedThreadCase>& info) { return std::string(info.param.name); });

// A close while the favoured thread is inside: the close waits for that callback, which learns
// of the close from its pass; the thread passes nothing until the gate opens again, and then
// passes again. The close runs on a thread of its own; the callback stays inside until the close
// has either returned (which it must not) or gone to sleep waiting.
TEST(CallbackGate, CloseWaitsForTheFavouredThreadInsideAndRefusesItsLaterPasses)
{
	CallbackGate gate("owner");
	std::atomic<bool> favoured{false};
	std::atomic<bool> openAfterClose{true};
	std::atomic<bool> closeSettled{false};
	std::atomic<bool> returnedWhileInside{true};
	std::atomic<bool> passedWhileClosed{false};
	std::atomic<bool> passedAfterOpen{false};
	std::atomic<long> closerTid{0};
	std::atomic<bool> closeReturned{false};
	GateLatch entered;
	GateLatch closed;
	GateLatch triedWhileClosed;
	GateLatch reopened;
	std::thread callback([&] {
		{
			CallbackGate::Pass first(gate);
			EXPECT_TRUE(first);
		}
		{
			CallbackGate::Pass pass(gate);
			EXPECT_TRUE(pass);
			favoured = gate.favouredOnThisThread();
			entered.open();
			// Still inside once the close has begun, and until the close has returned or waits.
			EXPECT_TRUE(waitFor([&] { return !gate.isOpen(); }, 30s));
			closeSettled = gateTestReturnedOrAsleep(closeReturned, closerTid);
			returnedWhileInside = closeReturned.load();
			openAfterClose = pass.open();
		}
		EXPECT_TRUE(closed.wait());
		passedWhileClosed = static_cast<bool>(CallbackGate::Pass(gate));
		triedWhileClosed.open();
		EXPECT_TRUE(reopened.wait());
		passedAfterOpen = static_cast<bool>(CallbackGate::Pass(gate));
	});
	ASSERT_TRUE(entered.wait());
	EXPECT_TRUE(gate.busyElsewhere());
	std::thread closer([&] {
		closerTid = gateTestThreadId();
		gate.close();
		closeReturned = true;
		closed.open();
	});
	gateTestAbortUnlessDone(closeReturned, "the close (after the favoured callback had left)");
	closer.join();
	EXPECT_TRUE(closeSettled.load()) << "the close neither returned nor went to sleep";
	EXPECT_FALSE(returnedWhileInside.load()) << "the close returned while the favoured callback was still under way";
	EXPECT_FALSE(openAfterClose.load()) << "the callback did not learn of the close";
	ASSERT_TRUE(triedWhileClosed.wait());
	gate.open();
	reopened.open();
	callback.join();
	if (Threading::processBarrierAvailable())
	{
		EXPECT_TRUE(favoured.load()) << "the second pass of a gate's only thread takes the favoured way";
	}
	EXPECT_FALSE(passedWhileClosed.load()) << "the favoured thread passed a closed gate";
	EXPECT_TRUE(passedAfterOpen.load()) << "the favoured thread passes again once the gate is open";
}

// The destruction's wait for calls into the owner: it returns once the call under way on another
// thread has returned, and never waits for a call of its own thread (a destruction from inside
// a call).
TEST(CallbackGate, WaitingForCallsWaitsForThoseOnOtherThreadsNotForItsOwn)
{
	GatedOwner owner;
	GateLatch inCall;
	GateLatch release;
	std::atomic<bool> returned{false};
	std::thread caller([&] {
		const CallbackGate::Call call(owner.gate);
		inCall.open();
		EXPECT_TRUE(release.wait());
		returned = true;
	});
	ASSERT_TRUE(inCall.wait());
	std::atomic<long> destroyerTid{0};
	std::atomic<bool> waited{false};
	std::atomic<bool> returnedFirst{false};
	std::thread destroyer([&] {
		destroyerTid = gateTestThreadId();
		const CallbackGate::Call own(owner.gate);
		owner.gate.waitForCalls();
		returnedFirst = returned.load();
		waited = true;
	});
	// The call is released only once the wait has gone to sleep (or has returned, wrongly).
	EXPECT_TRUE(gateTestReturnedOrAsleep(waited, destroyerTid)) << "the wait neither returned nor went to sleep";
	EXPECT_FALSE(waited.load()) << "the wait returned while a call was under way on another thread";
	release.open();
	gateTestAbortUnlessDone(waited, "waitForCalls (after the call on another thread had returned)");
	destroyer.join();
	caller.join();
	EXPECT_TRUE(returnedFirst.load()) << "the wait returned before the call on another thread";
}
