// The way of EndedInItsOwnCallbackNet for the owners whose own thread ends a pass: that thread is
// held at the pass's last record, after it took that record and before it passes the owner's gate,
// while the test's thread ends the owner (stop or close, waited for) and starts it again. The held
// record belongs to the run that was ended: it reaches neither run, and the new run plays its pass
// from where its start begins to the last record, and ends by itself, announced once.

#include "OwnCallbackEnding.h"
#include "OwnCallbackEndingLastRecord.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace own_callback_last_record
{
	using namespace Quellmar;
	using namespace Quellmar::Test;

	/// Starts the owner as the suite does (a callback of a start waits until the start was seen).
	bool startAsTheSuiteDoes(CallbackOwner& owner)
	{
		owner.startBegins();
		const bool started = owner.start();
		owner.startSeen();
		return started;
	}
}

namespace Quellmar::Test
{
	TEST_P(EndedInItsOwnCallbackNet, EndedAndStartedAgainBesideItsLastRecord)
	{
		using namespace own_callback_last_record;
		if (!(GetParam().ways & EndedAndStartedBesideItsLastRecord))
			GTEST_SKIP() << "its own thread ends no pass";
		LogCapture log;
		std::unique_ptr<CallbackOwner> owner = GetParam().make();
		ASSERT_TRUE(owner);
		auto* hold = dynamic_cast<LastRecordHold*>(owner.get());
		ASSERT_NE(hold, nullptr) << "a row of this way holds its last record";
		const std::vector<std::string> named = owner->namedErrors();
		// The ends that the new run announces (the row's callback); a close announces its own end.
		std::atomic<bool> newRun{false};
		std::atomic<int> newRunEnds{0};
		std::atomic<int> recordsAtItsEnd{-1};
		owner->setSlot([&] {
			if (newRun.load() && ++newRunEnds == 1)
				recordsAtItsEnd = hold->records();
		});
		for (int round = 0; round < 3; ++round)
		{
			SCOPED_TRACE("round " + std::to_string(round));
			newRun = false;
			newRunEnds = 0;
			recordsAtItsEnd = -1;
			TestLatch held;
			TestLatch release;
			hold->holdAtLastRecord([&] {
				held.open();
				release.wait(60s * kWaitScale);
			});
			ASSERT_TRUE(startAsTheSuiteDoes(*owner)) << log.dump();
			ASSERT_TRUE(held.wait(30s * kWaitScale)) << "the pass reached its last record\n" << log.dump();
			std::atomic<bool> ended{false};
			std::atomic<bool> started{false};
			std::atomic<bool> startReturned{false};
			std::atomic<int> fromTheStart{-1};
			std::atomic<int> expected{-1};
			std::thread other([&] {
				ended = owner->endAndWait();
				expected = hold->recordsOfTheNextPass();
				fromTheStart = hold->records();
				newRun = true;
				started = startAsTheSuiteDoes(*owner);
				startReturned = true;
			});
			// Let go once the new run has started, or once the end waits for the held record.
			const bool letGo = waitFor([&] { return startReturned.load() || hold->endWaitsForTheHeldRecord(); }, 60s);
			release.open();
			other.join();
			ASSERT_TRUE(letGo) << "the end and the start went on\n" << log.dump();
			EXPECT_TRUE(ended.load()) << "ended from the test's thread\n" << log.dump();
			EXPECT_TRUE(started.load()) << "started again\n" << log.dump();
			EXPECT_TRUE(waitFor([&] { return newRunEnds.load() >= 1 && hold->endedByItself() && hold->records() - fromTheStart.load() >= expected.load(); }, 10s))
				<< "the new run played its pass and ended by itself\n" << log.dump();
			owner->waitForItsOwnThread();
			EXPECT_EQ(recordsAtItsEnd.load() - fromTheStart.load(), expected.load()) << "the new run's records before its end, from where it began to the last";
			EXPECT_EQ(hold->records() - fromTheStart.load(), expected.load()) << "the new run's records";
			EXPECT_EQ(newRunEnds.load(), 1) << "the new run's end, announced once";
			EXPECT_TRUE(hold->endedByItself());
		}
		owner.reset();
		// No error but those the contract names for the row.
		for (const LogCapture::Entry& entry : log.atLeastBesidesBacklog(Log::Error))
			EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const std::string& fragment) { return entry.message.find(fragment) != std::string::npos; }))
				<< "[" << entry.category << "] " << entry.message;
	}
}
