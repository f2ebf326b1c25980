#include "OwnCallbackEnding.h"

#include "support/TestWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace Quellmar::Test
{
	namespace
	{
		long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

		/// Whether the thread still runs (a thread that has ended leaves the process's task list,
		/// joined or not; an ended thread may still be listed for a moment while its exit completes).
		bool threadListed(long tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }
	}

	// The rows live beside the owners' areas (OwnCallbackEnding*Rows.cpp), one instantiation each.
	GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EndedInItsOwnCallbackNet);

	// The callback ends its owner (stop, disconnect, close). The call returns there; the owner
	// starts again from the test's thread where it can, calls back again, and is ended and
	// destroyed from the test's thread; the thread that called back does not outlive it.
	TEST_P(EndedInItsOwnCallbackNet, EndedThereThenStartedAgainAndDestroyedFromOutside)
	{
		// Declared before the owner, so that they outlive it: a callback already under way when
		// the slot is replaced (or the test ends early) still runs the slot it took.
		std::atomic<bool> started{false};
		std::atomic<int> calls{0};
		std::atomic<bool> ended{false};
		std::atomic<long> callbackThread{0};
		std::atomic<int> again{0};
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		// Callbacks that come while `start` still runs are let pass: the test's thread is in a
		// call of the owner's then, and the owner's peer keeps it calling back.
		owner->setSlot([&] {
			if (!started || calls.fetch_add(1) != 0)
				return;
			callbackThread = currentThreadId();
			owner->end();
			ended = true;
		});
		ASSERT_TRUE(owner->start());
		started = true;
		ASSERT_TRUE(waitFor([&] { return ended.load(); }, 30s)) << "the callback came and the end it called returned";
		EXPECT_NE(callbackThread.load(), currentThreadId());

		if (owner->restartable())
		{
			owner->setSlot([&] { ++again; });
			ASSERT_TRUE(owner->start()) << "started again after an end from its own callback";
			EXPECT_TRUE(waitFor([&] { return again.load() > 0; }, 30s)) << "called back again after the new start";
		}
		owner->setSlot({});
		owner->end();
		owner->destroy();
		EXPECT_TRUE(waitFor([&] { return !threadListed(callbackThread); }, 10s)) << "the thread that called back still runs after its owner is gone";
		owner.reset();
	}

	// The callback destroys its owner. The destruction returns there, the thread ends by itself,
	// and nothing it still runs is freed under it.
	TEST_P(EndedInItsOwnCallbackNet, DestroyedThereAndItsThreadEndsByItself)
	{
		// Declared before the owner, so that they outlive it (see above).
		std::atomic<bool> started{false};
		std::atomic<int> calls{0};
		std::atomic<bool> destroyed{false};
		std::atomic<long> callbackThread{0};
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		owner->setSlot([&] {
			if (!started || calls.fetch_add(1) != 0)
				return;
			callbackThread = currentThreadId();
			owner->destroy();
			destroyed = true;
		});
		ASSERT_TRUE(owner->start());
		started = true;
		ASSERT_TRUE(waitFor([&] { return destroyed.load(); }, 30s)) << "the callback came and the destruction it called returned";
		EXPECT_NE(callbackThread.load(), currentThreadId());
		EXPECT_TRUE(waitFor([&] { return !threadListed(callbackThread); }, 10s)) << "the thread that called back still runs after its owner is gone";
		owner.reset();
	}
}
