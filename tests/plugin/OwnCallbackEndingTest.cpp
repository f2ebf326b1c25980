#include "OwnCallbackEnding.h"

#include "host/core/CallbackGate.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace Quellmar::Test
{
	namespace
	{
		long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

		/// Whether the thread still runs (a thread that has ended leaves the process's task list,
		/// joined or not; an ended thread may still be listed for a moment while its exit completes).
		bool threadListed(long tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

		/// The threads of the process now.
		std::set<long> listedThreads()
		{
			std::set<long> threads;
			std::error_code error;
			for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
				threads.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
			return threads;
		}

		/// Those of `threads` still listed, with their names, for a message.
		std::string stillListed(const std::set<long>& threads)
		{
			std::string listed;
			for (long tid : threads)
				if (threadListed(tid))
				{
					std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
					std::string name;
					std::getline(comm, name);
					listed += std::to_string(tid) + " (" + name + ") ";
				}
			return listed;
		}

		/// The threads that wait at any gate for the thread inside to leave.
		std::size_t threadsWaitingAtGates() { return Threading::CallbackGate::threadsWaitingAtGates(); }

		/// What the callbacks of one test count, declared before the owner so that it outlives it:
		/// a callback already under way when the slot is replaced still runs the slot it took.
		struct Calls
		{
			std::atomic<bool> started{false};
			std::atomic<int> count{0};
			std::atomic<bool> done{false};
			std::atomic<long> thread{0};
			/// Set once the end is complete: a callback that comes afterwards is one too many.
			std::atomic<bool> endComplete{false};
			std::atomic<int> afterEnd{0};
			std::atomic<int> again{0};
			std::atomic<bool> waitedResult{false};
			/// Set once the end from the test's thread has returned, and once the destruction begins:
			/// in between nothing is called back (the destruction's own close may announce the end,
			/// as a close does).
			std::atomic<bool> endedFromOutside{false};
			std::atomic<bool> destroying{false};
			/// Callbacks on a thread that its owner had ended (the gate's mark of that thread).
			std::atomic<int> onEndedThread{0};
			/// Set as the test's thread begins the start made while the ending callback is held open.
			std::atomic<bool> startingAgain{false};
		};

		/// Starts the owner and marks it started for the callbacks that count (see `Calls::started`).
		bool startOwner(CallbackOwner& owner, std::atomic<bool>* started)
		{
			owner.startBegins();
			const bool ok = owner.start();
			if (started)
				*started = true;
			owner.startSeen();
			return ok;
		}

		/// The slot of the first callback after the start: runs `end` there (once), on the owner's
		/// thread; later callbacks only count those that come after the end is complete.
		std::function<void()> endingSlot(Calls& calls, std::function<void()> end)
		{
			return [&calls, end = std::move(end)] {
				if (calls.endComplete)
					++calls.afterEnd;
				if (!calls.started || calls.count.fetch_add(1) != 0)
					return;
				calls.thread = currentThreadId();
				end();
				calls.done = true;
			};
		}

		/// The end of every ended way: the owner settles, is ended (waited for) and destroyed from the
		/// test's thread, nothing is called back once that end has returned, and the thread that
		/// called back does not outlive the owner. The slot in place counts what comes after the end.
		void endAndDestroyFromOutside(CallbackOwner& owner, Calls& calls, const LogCapture& log)
		{
			// The slot stays: a callback that comes once this end has returned is counted.
			ASSERT_TRUE(waitFor([&] { return owner.settled(); }, 30s)) << "the owner settles after its callback";
			EXPECT_TRUE(owner.endAndWait()) << "ended from the test's thread\n" << log.dump();
			calls.endedFromOutside = true;
			// A callback under way from before is counted by now: the end has returned.
			calls.destroying = true;
			owner.destroy();
			EXPECT_EQ(calls.afterEnd.load(), 0) << "called back after the end had returned\n" << log.dump();
			EXPECT_TRUE(waitFor([&] { return !threadListed(calls.thread); }, 10s)) << "the thread that called back still runs after its owner is gone";
		}

		/// The second half of the ended ways: the end returned there, nothing came afterwards, the
		/// owner starts again where it can, is ended (waited for) and destroyed from the test's
		/// thread, nothing comes after that end either, and the thread that called back does not
		/// outlive the owner.
		void startAgainAndEndFromOutside(std::unique_ptr<CallbackOwner>& owner, Calls& calls, const LogCapture& log)
		{
			ASSERT_TRUE(waitFor([&] { return owner->endComplete(); }, 30s)) << "the end asked for in the callback completes";
			calls.endComplete = true;
			EXPECT_NE(calls.thread.load(), currentThreadId());
			if (owner->restartable())
			{
				// A callback under way across the end would be counted here.
				EXPECT_EQ(calls.afterEnd.load(), 0) << "called back after the end had returned";
				owner->setSlot([&] {
					if (calls.endedFromOutside && !calls.destroying)
						++calls.afterEnd;
					else
						++calls.again;
				});
				ASSERT_TRUE(startOwner(*owner, nullptr)) << "started again after an end from its own callback";
				EXPECT_TRUE(waitFor([&] { return calls.again.load() > 0; }, 30s)) << "called back again after the new start";
			}
			endAndDestroyFromOutside(*owner, calls, log);
		}
	}

	// The rows live beside the owners' areas (OwnCallbackEnding*Rows.cpp), one instantiation each.
	GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EndedInItsOwnCallbackNet);

	// The callback ends its owner (stop, disconnect, close) without waiting for it. The call
	// returns there; once the end is complete nothing is called back; the owner starts again from
	// the test's thread where it can, calls back again, and is ended and destroyed from the test's
	// thread; the thread that called back does not outlive it.
	TEST_P(EndedInItsOwnCallbackNet, EndedThereThenStartedAgainAndDestroyedFromOutside)
	{
		if (!(GetParam().ways & EndsThere))
			GTEST_SKIP() << "not ended this way";
		LogCapture log;
		Calls calls;
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		const std::vector<std::string> named = owner->namedErrors();
		// Callbacks that come while `start` still runs are let pass: the test's thread is in a
		// call of the owner's then, and the owner's peer keeps it calling back.
		owner->setSlot(endingSlot(calls, [&] {
			owner->end();
			// An end that is complete when it returns: nothing is called back any more.
			if (owner->endComplete())
				calls.endComplete = true;
		}));
		ASSERT_TRUE(startOwner(*owner, &calls.started));
		ASSERT_TRUE(waitFor([&] { return calls.done.load(); }, 30s)) << "the callback came and the end it called returned";
		startAgainAndEndFromOutside(owner, calls, log);
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}

	// The callback ends its owner and waits for the end. The wait returns there with the owner in
	// the state asked for; the rest as above.
	TEST_P(EndedInItsOwnCallbackNet, EndedAndWaitedForThereThenStartedAgainAndDestroyedFromOutside)
	{
		if (!(GetParam().ways & EndsAndWaitsThere))
			GTEST_SKIP() << "not ended this way";
		LogCapture log;
		Calls calls;
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		const std::vector<std::string> named = owner->namedErrors();
		owner->setSlot(endingSlot(calls, [&] {
			calls.waitedResult = owner->endAndWait();
			// The end is complete once its wait has returned (but for an owner that still reports
			// what it did before the end, which its row tells): nothing is called back any more.
			if (owner->endComplete())
				calls.endComplete = true;
		}));
		ASSERT_TRUE(startOwner(*owner, &calls.started));
		ASSERT_TRUE(waitFor([&] { return calls.done.load(); }, 30s)) << "the callback came and the end it waited for returned";
		EXPECT_TRUE(calls.waitedResult.load()) << "the wait returned with the owner in the state asked for";
		startAgainAndEndFromOutside(owner, calls, log);
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}

	// The callback ends its owner and is held open (a latch) while the test's thread starts the
	// owner again. The start does one of two things, and never waits for that callback: it starts
	// the owner, which calls back again once the callback has returned, and never on the thread
	// that was ended; or it is refused at once with the rule's error (and the owner starts once the
	// callback has returned). The rest as above.
	TEST_P(EndedInItsOwnCallbackNet, EndedThereAndStartedAgainFromOutsideWhileItsCallbackRuns)
	{
		if (!(GetParam().ways & StartedAgainWhileItsCallbackRuns))
			GTEST_SKIP() << "not started again in place";
		LogCapture log;
		Calls calls;
		TestLatch ended;
		TestLatch release;
		std::atomic<bool> heldUntilReleased{false};
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		if (!owner->restartable())
			GTEST_SKIP() << "made for one run only";
		std::vector<std::string> named = owner->namedErrors();
		owner->setSlot(endingSlot(calls, [&] {
			owner->end();
			if (owner->endComplete())
				calls.endComplete = true;
			ended.open();
			// Held until the test's thread has made its start (a start that waits for this very
			// callback is released after a minute, and reported below).
			heldUntilReleased = release.wait(60s * kWaitScale);
		}));
		ASSERT_TRUE(startOwner(*owner, &calls.started));
		ASSERT_TRUE(ended.wait(30s * kWaitScale)) << "the callback came and the end it called returned\n" << log.dump();
		// From here every callback counts: one on a thread that its owner ended is one too many, and
		// so is one between an end complete when it returned and the new start.
		owner->setSlot([&] {
			if (Threading::CallbackGate::threadEnded())
				++calls.onEndedThread;
			if ((calls.endComplete && !calls.startingAgain) || (calls.endedFromOutside && !calls.destroying))
				++calls.afterEnd;
			else
				++calls.again;
		});

		calls.startingAgain = true;
		owner->startBegins();
		std::future<std::function<bool()>> starting = std::async(std::launch::async, [&] { return owner->startWhileItsCallbackRuns(); });
		const bool returned = waitFor([&] { return starting.wait_for(0s) == std::future_status::ready; }, 30s);
		EXPECT_TRUE(returned) << "the start waited for the callback that ended the owner\n" << log.dump();
		release.open();
		endProcessUnless([&] { return starting.wait_for(0s) == std::future_status::ready; }, 90s,
						 "the start made while the ending callback ran of " + GetParam().name + " never returned\n" + log.dump());
		const std::function<bool()> outcome = starting.get();
		owner->startSeen();
		ASSERT_TRUE(waitFor([&] { return calls.done.load(); }, 30s)) << "the ending callback returned\n" << log.dump();
		EXPECT_TRUE(heldUntilReleased.load()) << "the ending callback was held until the start had returned";

		const bool started = outcome();
		std::printf("[ start during the ending callback ] %s: %s\n", GetParam().name.c_str(), started ? "started" : "refused");
		const RestartOutcome stated = GetParam().restart;
		EXPECT_NE(stated, RestartOutcome::Unstated) << "the row states what this start does";
		EXPECT_NE(stated, started ? RestartOutcome::Refused : RestartOutcome::Started)
			<< "the start " << (started ? "started" : "was refused") << ", which the row does not state\n" << log.dump();
		if (!started)
		{
			bool ruleNamed = false;
			bool refusalLogged = false;
			for (const LogCapture::Entry& entry : log.atLeast(Log::Error))
			{
				ruleNamed = ruleNamed || entry.message.find("Ending an owner from its own callback") != std::string::npos;
				refusalLogged = refusalLogged || (!GetParam().refusal.empty() && entry.message.find(GetParam().refusal) != std::string::npos);
			}
			EXPECT_TRUE(ruleNamed) << "a start refused while the ending callback runs names the rule\n" << log.dump();
			EXPECT_TRUE(refusalLogged) << "the refusal the row names is logged: \"" << GetParam().refusal << "\"\n" << log.dump();
			// The end that the callback asked for may complete only once the callback has returned.
			ASSERT_TRUE(waitFor([&] { return owner->endComplete() && owner->settled(); }, 30s)) << "the end completes\n" << log.dump();
			ASSERT_TRUE(startOwner(*owner, nullptr)) << "started once the ending callback has returned\n" << log.dump();
		}
		EXPECT_TRUE(waitFor([&] { return calls.again.load() > 0; }, 30s)) << "called back again after the new start\n" << log.dump();
		EXPECT_EQ(calls.onEndedThread.load(), 0) << "called back on the thread that its owner had ended\n" << log.dump();
		endAndDestroyFromOutside(*owner, calls, log);
		owner.reset();
		if (!started)
			named.push_back("Ending an owner from its own callback");
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}

	namespace
	{
		/// When the start made while the ending callback is held open is made.
		enum class RestartMoment
		{
			/// At once: the end the slot asked for may still be under way.
			AtOnce,
			/// Once that end is complete (for a row whose end runs beside the held callback, on a
			/// stream's worker): the start then begins from the state the end left.
			OnceTheEndIsComplete
		};

		/// Whether the start from outside is a stream's open that waits for the held callback to
		/// return (`Stream::openMayBegin`: a start from Closed, asked for outside any callback,
		/// waits in Opening): the stream's gate stays closed meanwhile, so that the threads the row
		/// began before that open (a remote stream's connection and decoder, made before its start
		/// request) are refused there instead of waiting behind the held callback.
		bool openWaitsForTheHeldCallback(CallbackOwner& owner)
		{
			Stream* stream = owner.stream();
			return stream && stream->currentState() == Stream::Opening && !stream->callbackGate().isOpen();
		}

		/// The body of the ways that destroy the owner in its held callback after a start from
		/// outside (see the tests below).
		void startAgainThenDestroyThere(const CallbackOwnerCase& row, RestartMoment moment)
		{
			LogCapture log;
			Calls calls;
			TestLatch ended;
			TestLatch release;
			std::atomic<bool> heldUntilReleased{false};
			std::atomic<bool> destroyedThere{false};
			std::unique_ptr<CallbackOwner> owner = row.make();
			ASSERT_TRUE(owner);
			if (!owner->restartable())
				GTEST_SKIP() << "made for one run only";
			std::vector<std::string> named = owner->namedErrors();
			if (!row.refusal.empty())
				named.push_back(row.refusal);
			owner->setSlot(endingSlot(calls, [&] {
				owner->end();
				ended.open();
				heldUntilReleased = release.wait(60s * kWaitScale);
				owner->destroy();
				destroyedThere = true;
			}));
			ASSERT_TRUE(startOwner(*owner, &calls.started));
			ASSERT_TRUE(ended.wait(30s * kWaitScale)) << "the callback came and the end it called returned\n" << log.dump();
			// Callbacks of the new run wait at the gate behind the held one; the destruction lets none
			// of them pass, and nothing comes once it has returned.
			owner->setSlot([&] {
				if (destroyedThere)
					++calls.afterEnd;
			});
			if (moment == RestartMoment::OnceTheEndIsComplete)
			{
				// The end runs beside the held callback and does not wait for it.
				const bool complete = waitFor([&] { return owner->endComplete(); }, 30s);
				EXPECT_TRUE(complete) << "the end asked for in the held callback completes while it is held\n" << log.dump();
				if (!complete)
				{
					release.open();
					endProcessUnless([&] { return calls.done.load(); }, 90s,
									 "the destruction in the held callback of " + row.name + " never returned\n" + log.dump());
					return;
				}
			}

			const std::set<long> before = listedThreads();
			const std::size_t waitingBefore = threadsWaitingAtGates();
			owner->startBegins();
			std::future<std::function<bool()>> starting = std::async(std::launch::async, [&] { return owner->startWhileItsCallbackRuns(); });
			const auto startReturned = [&] { return starting.wait_for(0s) == std::future_status::ready; };
			const bool returned = waitFor(startReturned, 30s);
			EXPECT_TRUE(returned) << "the start waited for the callback that ended the owner\n" << log.dump();
			bool openWaited = false;
			if (returned)
			{
				owner->startSeen();
				// A start that began a thread of its own (one that was not there before) gives it work,
				// and that thread comes to wait at the gate behind the held callback. A start that was
				// refused, or queued for the held thread, or whose run calls back on the held thread
				// again, begins none: the scenario is then the destruction with the start pending. So it
				// is too when the start is an open that waits for the held callback, the gate closed.
				std::set<long> begun;
				for (long tid : listedThreads())
					if (!before.count(tid))
						begun.insert(tid);
				// (A start refused after it began a thread, a connect's, ends that thread again.)
				if (!begun.empty())
				{
					const auto waits = [&] { return threadsWaitingAtGates() > waitingBefore; };
					EXPECT_TRUE(waitFor([&] { return waits() || stillListed(begun).empty() || openWaitsForTheHeldCallback(*owner); }, 30s))
						<< "a thread of the new run (" << stillListed(begun) << ") comes to wait at the gate behind the held callback\n" << log.dump();
					openWaited = !waits() && openWaitsForTheHeldCallback(*owner);
					if (openWaited)
						std::printf("[ start before the destruction in the held callback ] %s: its open waits for that callback\n", row.name.c_str());
				}
			}
			std::set<long> ofTheNewRun;
			for (long tid : listedThreads())
				if (!before.count(tid))
					ofTheNewRun.insert(tid);
			// An open that waits for the held callback does so until that callback returns: no thread
			// of the new run has passed the gate meanwhile.
			if (openWaited)
			{
				EXPECT_TRUE(openWaitsForTheHeldCallback(*owner)) << "the open waits in Opening, the gate closed, while the callback is held\n" << log.dump();
			}
			release.open();
			endProcessUnless(startReturned, 90s, "the start made while the ending callback ran of " + row.name + " never returned\n" + log.dump());
			endProcessUnless([&] { return calls.done.load(); }, 90s,
							 "the destruction in the held callback of " + row.name + " never returned\n" + log.dump());
			EXPECT_TRUE(heldUntilReleased.load()) << "the ending callback was held until the start had returned";
			EXPECT_TRUE(waitFor([&] { return !threadListed(calls.thread); }, 10s)) << "the thread that was ended still runs after its owner is gone";
			// Among the threads started since the ending callback there may be a peer's (a peer server
			// that listens again once the owner's link went): those that still run once the owner is
			// gone end once the row, its peers with it, is gone too.
			waitFor([&] { return stillListed(ofTheNewRun).empty(); }, 10s);
			EXPECT_EQ(calls.afterEnd.load(), 0) << "called back after the destruction had returned\n" << log.dump();
			// The start's outcome is not asked for: a request of a stream destroyed before it ran has none.
			starting.get();
			owner.reset();
			EXPECT_TRUE(waitFor([&] { return stillListed(ofTheNewRun).empty(); }, 10s))
				<< "threads started since the ending callback still run after their owner and its peers are gone: " << stillListed(ofTheNewRun);
			EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
		}
	}

	// The callback ends its owner and is held open (a latch) while the test's thread starts the
	// owner again, with work given (the row's peer keeps the owner calling back), so that a thread
	// of the new run comes to wait at the gate behind the held callback (asserted whenever the start
	// began a thread; a start that is refused, or queued for the held thread, brings none, and one
	// whose open waits for the held callback keeps the gate closed). The held callback
	// then destroys the owner. The destruction returns there; the thread that was ended and the
	// threads that the new run started end by themselves (none outlives the owner); nothing is
	// called back once the destruction has returned; and nothing of the freed owner is touched,
	// which the address sanitizer sees.
	TEST_P(EndedInItsOwnCallbackNet, EndedThereStartedAgainFromOutsideThenDestroyedThere)
	{
		if (!(GetParam().ways & DestroyedThereAfterStartedAgain))
			GTEST_SKIP() << "not destroyed this way";
		startAgainThenDestroyThere(GetParam(), RestartMoment::AtOnce);
	}

	// The same, with the start made only once the end that the held callback asked for is complete:
	// for a row whose end runs on the stream's worker beside the held callback ("either"), the start
	// that a busy machine makes after that end, held here deterministically. After a close it is a
	// start from Closed, whose open waits in Opening for the held callback (the gate closed), and
	// which gives way when that callback destroys the stream.
	TEST_P(EndedInItsOwnCallbackNet, EndedThereStartedAgainOnceItsEndIsCompleteThenDestroyedThere)
	{
		if (!(GetParam().ways & DestroyedThereAfterStartedAgain))
			GTEST_SKIP() << "not destroyed this way";
		if (GetParam().restart != RestartOutcome::Either)
			GTEST_SKIP() << "the end is complete when the slot's call returns, or the start is refused";
		startAgainThenDestroyThere(GetParam(), RestartMoment::OnceTheEndIsComplete);
	}

	// The callback destroys its owner. The destruction returns there, the thread ends by itself,
	// and nothing it still runs is freed under it.
	TEST_P(EndedInItsOwnCallbackNet, DestroyedThereAndItsThreadEndsByItself)
	{
		if (!(GetParam().ways & DestroyedThere))
			GTEST_SKIP() << "not destroyed this way";
		LogCapture log;
		Calls calls;
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		const std::vector<std::string> named = owner->namedErrors();
		owner->setSlot(endingSlot(calls, [&] { owner->destroy(); }));
		ASSERT_TRUE(startOwner(*owner, &calls.started));
		ASSERT_TRUE(waitFor([&] { return calls.done.load(); }, 30s)) << "the callback came and the destruction it called returned";
		EXPECT_NE(calls.thread.load(), currentThreadId());
		EXPECT_TRUE(waitFor([&] { return !threadListed(calls.thread); }, 10s)) << "the thread that called back still runs after its owner is gone";
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}

	// The callback is held open while the test's thread ends the owner (on a thread of its own: an
	// end without a worker runs right there, and waits for the callback); once that end waits for
	// the callback, the callback destroys the owner. The destruction returns there, the end
	// returns and is answered, and nothing freed is touched, which the address sanitizer sees.
	TEST_P(EndedInItsOwnCallbackNet, DestroyedThereWhileAnEndFromOutsideWaitsForIt)
	{
		if (!(GetParam().ways & DestroyedThereWhileEndedFromOutside))
			GTEST_SKIP() << "not destroyed this way";
		LogCapture log;
		Calls calls;
		TestLatch inCallback;
		TestLatch asked;
		std::atomic<bool> endWaited{false};
		std::atomic<bool> endReturned{false};
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		const std::vector<std::string> named = owner->namedErrors();
		owner->setSlot(endingSlot(calls, [&] {
			inCallback.open();
			if (asked.wait(60s * kWaitScale))
				endWaited = waitFor([&] { return owner->endFromOutsideWaitsForThisCallback() && (endReturned || owner->endRunsOnTheCallingThread()); }, 30s);
			owner->destroy();
		}));
		ASSERT_TRUE(startOwner(*owner, &calls.started));
		ASSERT_TRUE(inCallback.wait(30s * kWaitScale)) << "the callback came\n" << log.dump();
		std::thread ender([&] {
			owner->end();
			endReturned = true;
		});
		asked.open();
		endProcessUnless([&] { return calls.done.load() && endReturned.load(); }, 90s,
						 "the destruction in the callback of " + GetParam().name + ", or the end beside it, never returned\n" + log.dump());
		ender.join();
		EXPECT_TRUE(endWaited.load()) << "the end from outside came to wait for the callback before the destruction";
		EXPECT_TRUE(waitFor([&] { return !threadListed(calls.thread); }, 10s)) << "the thread that called back still runs after its owner is gone";
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}

	// The owner ends by itself (a playback at the end of its pass) while the test's thread ends it,
	// at moments that vary around that end: the end asked for from outside returns with the owner
	// in the state asked for, and it is still there once the owner's own thread is done.
	TEST_P(EndedInItsOwnCallbackNet, EndedByItselfWhileAnEndFromOutsideComes)
	{
		if (!(GetParam().ways & EndedByItselfWhileEndedFromOutside))
			GTEST_SKIP() << "does not end by itself";
		LogCapture log;
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		const std::vector<std::string> named = owner->namedErrors();
		for (int round = 0; round < 40; ++round)
		{
			SCOPED_TRACE("round " + std::to_string(round));
			ASSERT_TRUE(waitFor([&] { return owner->settled(); }, 30s)) << "the owner settles";
			ASSERT_TRUE(startOwner(*owner, nullptr)) << log.dump();
			// Not a wait for anything: the moment of the end from outside, before, around or after
			// the owner's own end.
			std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
			EXPECT_TRUE(owner->endAndWait()) << "ended from the test's thread\n" << log.dump();
			owner->waitForItsOwnThread();
			EXPECT_TRUE(owner->endComplete()) << "the state asked for holds once the owner's own thread is done\n" << log.dump();
		}
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
	}
}
