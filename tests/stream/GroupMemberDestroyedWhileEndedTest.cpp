// A group's member destroyed with its group in a slot of its own record (on the group's worker)
// while another thread's stop or close of the member waits for that slot: the destruction marks
// its callback as waiting and takes over the member's transition under way, so that neither
// waits for the other and nothing freed is touched. Started through the member (which then has a
// worker of its own, where its stop or close runs) or through the group's proxy (the member has
// no worker: the stop or close runs on the thread that asked). Each case runs in a child process
// with a time-out of its own, so that a hang fails the case rather than the suite.

#include "host/core/CallbackGate.h"

#include "StreamGroupTestSupport.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::TestLatch;
using Quellmar::Test::waitFor;

namespace group_member_destroyed_while_ended
{
	struct MemberEndCase
	{
		std::string name;
		bool startedThroughMember;
		bool close;
	};

	std::ostream& operator<<(std::ostream& out, const MemberEndCase& row) { return out << row.name; }

	/// The child's watchdog: a case that has not finished by then hangs, and the child says so.
	void endChildAfter(std::chrono::seconds limit)
	{
		std::thread([limit] {
			std::this_thread::sleep_for(limit);
			std::fprintf(stderr, "the case hangs\n");
			std::_Exit(3);
		}).detach();
	}

	/// The scenario: the child ends with 0 when everything returned and the member's request was
	/// answered, with another code (and a line saying why) when not.
	void runScenario(const MemberEndCase& row)
	{
		Quellmar::Test::GroupAppGuard app;
		endChildAfter(60s * Quellmar::Test::kWaitScale);
		auto group = std::make_unique<Quellmar::Test::TrackingImageTestGroup>();
		group->addDefaultMembers();
		Stream* member = group->substreams().front();
		TestLatch inSlot;
		TestLatch asked;
		std::atomic<bool> armed{false};
		std::atomic<bool> destroyed{false};
		std::atomic<bool> askedReturned{false};
		member->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (!armed.exchange(false))
				return;
			inSlot.open();
			asked.wait(30s * Quellmar::Test::kWaitScale);
			// The stop or close of the other thread has closed the member's gate, and waits there
			// for this slot to leave: on the member's worker, once the request has returned to the
			// thread that asked (a stream is not destroyed under a call of its own); without a worker
			// on that thread, inside its call.
			if (!waitFor([&] { return !member->callbackGate().isOpen() && (!row.startedThroughMember || askedReturned.load()); }, 10s))
				std::fprintf(stderr, "the other thread's request never came to wait for the slot\n"), std::_Exit(4);
			group.reset();
			destroyed = true;
		});
		const bool started = row.startedThroughMember ? member->startAsync().get() : group->startAsync().get();
		if (!started)
			std::fprintf(stderr, "not started\n"), std::_Exit(5);
		armed = true;
		if (!inSlot.wait(30s * Quellmar::Test::kWaitScale))
			std::fprintf(stderr, "no record came\n"), std::_Exit(6);
		// Asked on a thread of its own: without a worker the member's request runs right there.
		std::promise<std::shared_future<bool>> request;
		std::thread asker([&] {
			request.set_value(row.close ? member->closeAsync() : member->stopAsync());
			askedReturned = true;
		});
		asked.open();
		asker.join();
		std::shared_future<bool> answer = request.get_future().get();
		if (!waitFor([&] { return destroyed.load(); }, 30s))
			std::fprintf(stderr, "the destruction in the slot never returned\n"), std::_Exit(7);
		try
		{
			// Abandoned, or carried out, by the destruction: answered either way.
			if (answer.wait_for(30s * Quellmar::Test::kWaitScale) != std::future_status::ready)
				std::fprintf(stderr, "the request was never answered\n"), std::_Exit(8);
			(void)answer.get();
		}
		catch (const std::exception&)
		{
		}
		std::_Exit(0);
	}

	class GroupMemberDestroyedInItsSlot : public ::testing::TestWithParam<MemberEndCase>
	{
	};

	TEST_P(GroupMemberDestroyedInItsSlot, WhileAnotherThreadsEndWaitsForTheSlot)
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		EXPECT_EXIT(runScenario(GetParam()), ::testing::ExitedWithCode(0), "");
	}

	INSTANTIATE_TEST_SUITE_P(Group, GroupMemberDestroyedInItsSlot,
							 ::testing::Values(MemberEndCase{"StartedThroughMemberStopped", true, false},
											   MemberEndCase{"StartedThroughMemberClosed", true, true},
											   MemberEndCase{"StartedThroughProxyStopped", false, false},
											   MemberEndCase{"StartedThroughProxyClosed", false, true}),
							 [](const ::testing::TestParamInfo<MemberEndCase>& info) { return info.param.name; });
}
