/*
 * Checks the two-way coupling between a proxy stream, here a TestGroup, and the stream that a
 * SubstreamWrapper owns. The table tests bring both streams into known states, clear the recorded
 * hook calls, trigger one alignment and compare the resulting state and hook names. The other
 * tests make real requests on one stream and wait for the partner to follow. Hook lists are the
 * main evidence: they show which steps were taken, in which order, and that a change made while
 * following is not echoed back. Groups are declared before the local wrappers that point at them,
 * so those wrappers are destroyed first.
 */
#include "StreamGroupTestSupport.h"

#include "stream/SubstreamWrapper.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	using S = Stream;

	/// Brings a stream into a stable state through its own requests.
	void bringTo(Stream& stream, Stream::State state)
	{
		// A failing ASSERT here returns from this helper only, so the calling test carries on with
		// the stream in the wrong state. Running needs no separate open, because starting a closed
		// stream opens it first.
		switch (state)
		{
			case S::Closed: ASSERT_TRUE(stream.closeAsync().get()); break;
			case S::Open: ASSERT_TRUE(stream.openAsync().get()); break;
			case S::Running: ASSERT_TRUE(stream.startAsync().get()); break;
			// Paused is reached by way of Running. Table rows that begin with a paused wrapped
			// stream therefore set canPause to true.
			case S::Paused:
				ASSERT_TRUE(stream.startAsync().get());
				ASSERT_TRUE(stream.pauseAsync().get());
				break;
			default: FAIL() << "not a stable state";
		}
	}

	/// The stable state a transitional state comes from, for setting a proxy stream up.
	Stream::State stableBefore(Stream::State state)
	{
		// Stable states map to themselves, so a table row can pass its proxy state through without
		// checking its kind. For Stopping the result is Running: the group is really started, and
		// the transitional state is then set on top.
		switch (state)
		{
			case S::Opening: return S::Closed;
			case S::Starting: return S::Open;
			case S::Pausing: return S::Running;
			case S::Resuming: return S::Paused;
			case S::Stopping: return S::Running;
			case S::Closing: return S::Open;
			default: return state;
		}
	}

	std::string describe(Stream::State a, Stream::State b, bool pausing)
	{
		return Stream::stateToString(a) + " / " + Stream::stateToString(b) + (pausing ? " / can pause" : " / cannot pause");
	}
}

TEST(SubstreamWrapper, InitialAlignmentFollowsTheProxyStreamsState)
{
	// Both expected and hooks describe the wrapped stream. The hooks must match in order as well
	// as in content.
	struct Row
	{
		S::State proxy;
		S::State wrapped;
		bool canPause;
		S::State expected;
		std::vector<std::string> hooks;
	};
	// A proxy in transition counts as being at its target, so Opening asks for Open and Stopping
	// also asks for Open. A paused proxy with a closed wrapped stream leads to open, start, pause;
	// if the stream cannot pause, the target becomes Open and the open hook alone runs.
	const std::vector<Row> rows = {
		{S::Closed, S::Running, true, S::Closed, {"stopImpl", "closeImpl"}},
		{S::Closing, S::Open, true, S::Closed, {"closeImpl"}},
		{S::Open, S::Closed, true, S::Open, {"openImpl"}},
		{S::Opening, S::Closed, true, S::Open, {"openImpl"}},
		{S::Open, S::Running, true, S::Open, {"stopImpl"}},
		{S::Stopping, S::Running, false, S::Open, {"stopImpl"}},
		{S::Open, S::Open, true, S::Open, {}},
		{S::Running, S::Closed, true, S::Running, {"openImpl", "startImpl"}},
		{S::Starting, S::Open, false, S::Running, {"startImpl"}},
		{S::Resuming, S::Paused, true, S::Running, {"resumeImpl"}},
		{S::Running, S::Running, false, S::Running, {}},
		{S::Paused, S::Closed, true, S::Paused, {"openImpl", "startImpl", "pauseImpl"}},
		{S::Paused, S::Closed, false, S::Open, {"openImpl"}},
		{S::Pausing, S::Running, false, S::Open, {"stopImpl"}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(describe(row.proxy, row.wrapped, row.canPause));
		TestGroup group;
		bringTo(group, stableBefore(row.proxy));
		if (Stream::isTransitional(row.proxy))
			group.changeState(row.proxy);
		auto stream = std::make_unique<PausingStream>("Wrapped", row.canPause);
		bringTo(*stream, row.wrapped);
		// Reaching the start state ran hooks too; they are dropped so that the list holds just
		// what the wrapper's constructor causes.
		stream->clearHookCalls();
		PausingStream* wrapped = stream.get();

		// No wait follows, so the alignment must be complete when the constructor returns.
		auto wrapper = std::make_unique<SubstreamWrapper>(std::move(stream), &group);
		EXPECT_EQ(wrapper->stream(), wrapped);
		EXPECT_EQ(wrapped->currentState(), row.expected);
		EXPECT_EQ(wrapped->hookNames(), row.hooks);

		// The wrapper goes first, so it cannot react to the group being put back. The group then
		// leaves its forced transitional state before it is destroyed.
		wrapper.reset();
		group.changeState(stableBefore(row.proxy));
	}
}

// The result of initSync is that of the last request it made, and false when it made none. False
// is therefore not a sign of failure by itself.
TEST(SubstreamWrapper, InitialAlignmentReportsTheLastRequest)
{
	TestGroup group;
	SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped"), &group);
	Stream* wrapped = wrapper.stream();
	EXPECT_TRUE(wrapper.initSync(S::Closed));     // a close of a closed stream succeeds
	ASSERT_TRUE(wrapped->openAsync().get());
	// The result of openAsync speaks for the wrapped stream; the group follows separately, hence
	// the wait.
	EXPECT_TRUE(waitFor([&] { return group.currentState() == S::Open; }, 5s));
	EXPECT_FALSE(wrapper.initSync(S::Open));      // nothing to do
	// Stopping aims at Open, where the wrapped stream already is, so no request is made.
	EXPECT_FALSE(wrapper.initSync(S::Stopping));
}

// The state change is passed in by hand while the group itself stays where it was. What happens
// thus depends on the pair of states: Closing to Closed stops and closes a running stream, whereas
// Running directly to Closed does nothing.
TEST(SubstreamWrapper, ProxyStateChangeDrivesTheWrappedStreamByTheTable)
{
	struct Row
	{
		S::State previous;
		S::State next;
		S::State wrapped;
		bool canPause;
		S::State expected;
		std::vector<std::string> hooks;
	};
	// A stream that cannot pause is stopped to Open when the proxy pauses. The matching resume row
	// therefore starts from Open and expects startImpl instead of resumeImpl.
	const std::vector<Row> rows = {
		{S::Closed, S::Open, S::Closed, true, S::Open, {"openImpl"}},
		{S::Opening, S::Open, S::Closed, true, S::Open, {"openImpl"}},
		{S::Open, S::Running, S::Open, true, S::Running, {"startImpl"}},
		{S::Starting, S::Running, S::Closed, false, S::Running, {"openImpl", "startImpl"}},
		{S::Running, S::Open, S::Running, true, S::Open, {"stopImpl"}},
		{S::Stopping, S::Open, S::Running, true, S::Open, {"stopImpl"}},
		{S::Open, S::Closed, S::Open, true, S::Closed, {"closeImpl"}},
		{S::Closing, S::Closed, S::Running, true, S::Closed, {"stopImpl", "closeImpl"}},
		{S::Running, S::Paused, S::Running, true, S::Paused, {"pauseImpl"}},
		{S::Pausing, S::Paused, S::Running, false, S::Open, {"stopImpl"}},
		{S::Paused, S::Running, S::Paused, true, S::Running, {"resumeImpl"}},
		{S::Resuming, S::Running, S::Open, false, S::Running, {"startImpl"}},
		{S::Resuming, S::Running, S::Running, true, S::Running, {}},
		// Failed transitions and other changes leave the wrapped stream alone.
		{S::Opening, S::Closed, S::Closed, true, S::Closed, {}},
		{S::Starting, S::Open, S::Open, true, S::Open, {}},
		{S::Running, S::Closed, S::Running, true, S::Running, {}},
		{S::Open, S::Starting, S::Open, true, S::Open, {}},
		{S::Running, S::Closing, S::Running, true, S::Running, {}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(describe(row.previous, row.next, row.canPause) + " with the wrapped stream " + Stream::stateToString(row.wrapped));
		TestGroup group;
		// Group and wrapped stream begin in the same state, so the constructor finds nothing to
		// align and the row tests the later call alone.
		bringTo(group, row.wrapped);
		auto stream = std::make_unique<PausingStream>("Wrapped", row.canPause);
		bringTo(*stream, row.wrapped);
		PausingStream* wrapped = stream.get();
		SubstreamWrapper wrapper(std::move(stream), &group);
		ASSERT_EQ(wrapped->currentState(), row.wrapped);
		wrapped->clearHookCalls();
		group.clearHookCalls();

		wrapper.syncWithProxyStreamState(S::StateChange{row.previous, row.next});
		EXPECT_EQ(wrapped->currentState(), row.expected);
		EXPECT_EQ(wrapped->hookNames(), row.hooks);
		// The wrapped stream's own changes made here are not fed back to the proxy stream.
		EXPECT_TRUE(group.hookNames().empty());
	}
}

// Here proxy is the common start state of both streams. The wrapped stream never makes the change
// described by previous and next; it is just reported to the wrapper, so any hook on the wrapped
// stream would be an echo.
TEST(SubstreamWrapper, WrappedStreamStateChangeDrivesTheProxyStreamByTheSameTable)
{
	struct Row
	{
		S::State previous;
		S::State next;
		S::State proxy;
		S::State expected;
		std::vector<std::string> hooks;
	};
	const std::vector<Row> rows = {
		{S::Closed, S::Open, S::Closed, S::Open, {"openImpl"}},
		{S::Starting, S::Running, S::Open, S::Running, {"startImpl"}},
		{S::Running, S::Paused, S::Running, S::Paused, {"pauseImpl"}},
		{S::Resuming, S::Running, S::Paused, S::Running, {"resumeImpl"}},
		{S::Stopping, S::Open, S::Running, S::Open, {"stopImpl"}},
		{S::Closing, S::Closed, S::Open, S::Closed, {"closeImpl"}},
		{S::Opening, S::Closed, S::Closed, S::Closed, {}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(describe(row.previous, row.next, true));
		TestGroup group;
		bringTo(group, row.proxy);
		auto stream = std::make_unique<PausingStream>("Wrapped");
		bringTo(*stream, row.proxy);
		PausingStream* wrapped = stream.get();
		SubstreamWrapper wrapper(std::move(stream), &group);
		wrapped->clearHookCalls();
		group.clearHookCalls();

		wrapper.syncProxyStreamState(S::StateChange{row.previous, row.next});
		EXPECT_EQ(group.currentState(), row.expected);
		EXPECT_EQ(group.hookNames(), row.hooks);
		EXPECT_TRUE(wrapped->hookNames().empty());
	}
}

TEST(SubstreamWrapper, StartingEitherStreamStartsTheOtherOnce)
{
	{
		// The wrapped stream on its own: the proxy stream is started (and asked to resume),
		// and its announcements of that start do not come back.
		TestGroup group;
		// The group is opened before the wrapper exists, so the wrapped stream gets to Open
		// through the constructor's alignment. The hooks of that are cleared below.
		ASSERT_TRUE(group.openAsync().get());
		SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped"), &group);
		auto* wrapped = static_cast<PausingStream*>(wrapper.stream());
		ASSERT_EQ(wrapped->currentState(), S::Open);
		wrapped->clearHookCalls();
		group.clearHookCalls();

		ASSERT_TRUE(wrapped->startAsync().get());
		EXPECT_TRUE(waitFor([&] { return group.currentState() == S::Running; }, 5s));
		// The lists must match exactly, so a further start or a resume that reached a hook on
		// either side would show as an extra entry.
		EXPECT_EQ(group.hookNames(), (std::vector<std::string>{"startImpl"}));
		EXPECT_EQ(wrapped->hookNames(), (std::vector<std::string>{"startImpl"}));
	}
	{
		// The proxy stream: the wrapped stream follows, and nothing comes back.
		TestGroup group;
		SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped"), &group);
		auto* wrapped = static_cast<PausingStream*>(wrapper.stream());
		ASSERT_TRUE(group.startAsync().get());
		// The start of the group may complete before the wrapped stream has caught up, so its
		// state is polled.
		EXPECT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));
		EXPECT_EQ(group.hookNames(), (std::vector<std::string>{"openImpl", "startImpl"}));
		EXPECT_EQ(wrapped->hookNames(), (std::vector<std::string>{"openImpl", "startImpl"}));
	}
}

TEST(SubstreamWrapper, StreamThatCannotPauseStopsWithItsGroupAndStartsAgainOnResume)
{
	TestGroup group;
	SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped", false), &group);
	Stream* wrapped = wrapper.stream();
	ASSERT_TRUE(group.startAsync().get());
	ASSERT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));
	ASSERT_TRUE(group.pauseAsync().get());
	EXPECT_TRUE(waitFor([&] { return wrapped->currentState() == S::Open; }, 5s));
	// Stopping the wrapped stream is itself a change from Running to Open. Fed back, it would stop
	// the group, which has to stay Paused.
	EXPECT_EQ(group.currentState(), S::Paused);
	ASSERT_TRUE(group.resumeAsync().get());
	EXPECT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));
	EXPECT_EQ(group.currentState(), S::Running);
}

// A failed open goes from Opening back to Closed, a pair that triggers nothing on the partner.
TEST(SubstreamWrapper, FailedOpenOfOneStreamChangesNothingOnTheOther)
{
	TestGroup group;
	SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped"), &group);
	auto* wrapped = static_cast<PausingStream*>(wrapper.stream());
	wrapped->clearHookCalls();
	group.setOutcome("openImpl", TestStream::Outcome::Fail);
	EXPECT_FALSE(group.openAsync().get());
	EXPECT_EQ(wrapped->currentState(), S::Closed);
	EXPECT_TRUE(wrapped->hookNames().empty());

	wrapped->setOutcome("openImpl", TestStream::Outcome::Fail);
	// The group would now succeed if asked, so its staying Closed means that it was not asked to
	// open.
	group.setOutcome("openImpl", TestStream::Outcome::Succeed);
	group.clearHookCalls();
	EXPECT_FALSE(wrapped->openAsync().get());
	EXPECT_EQ(group.currentState(), S::Closed);
	EXPECT_TRUE(group.hookNames().empty());
}

// The destructor has to cut the data signal before it closes the stream, yet keep state changes
// flowing: the frame sent during Closing must not arrive, while the Closed notice must.
TEST(SubstreamWrapper, DestroyingTheWrapperClosesOnlyTheWrappedStream)
{
	LogCapture cap;
	TestGroup group;
	auto wrapper = std::make_unique<SubstreamWrapper>(std::make_unique<PausingStream>("Wrapped"), &group);
	Stream* wrapped = wrapper->stream();
	ASSERT_TRUE(group.startAsync().get());
	ASSERT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));

	// Atomic because the handlers may run on another thread than the test.
	std::atomic<int> frames{0};
	std::atomic<bool> closed{false};
	auto dataConnection = wrapped->signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++frames; });
	auto stateConnection = wrapped->signalStateChanged.connect([&, wrapped](Stream::StateChange change) {
		if (change.newState == S::Closing)
			wrapped->signalNewData.emitSignal(std::make_shared<TestStreamData>(wrapped));
		if (change.newState == S::Closed)
			closed = true;
	});
	group.clearHookCalls();
	// This must block until the wrapped stream is closed, as the flag is read right after it. From
	// here on the raw pointer dangles, so just the counters and the group are examined.
	wrapper.reset();
	EXPECT_TRUE(closed.load());
	EXPECT_EQ(frames.load(), 0);
	EXPECT_EQ(group.currentState(), S::Running);
	EXPECT_TRUE(group.hookNames().empty());
	EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << cap.dump();
	EXPECT_TRUE(group.closeAsync().get());
}

TEST(SubstreamWrapper, FailureWhileFollowingIsLoggedAndDoesNotReachThePartnersTransition)
{
	LogCapture cap;
	TestGroup group;
	SubstreamWrapper wrapper(std::make_unique<PausingStream>("Wrapped"), &group);
	auto* wrapped = static_cast<PausingStream*>(wrapper.stream());
	ASSERT_TRUE(group.startAsync().get());
	ASSERT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));

	// The query whether the stream can pause now throws. Following a pause depends on that answer,
	// so the failure comes before any request to the wrapped stream.
	wrapped->throwOnPausingQuery = true;
	// A hand-made change leaves the group Running, so the real pause below is still a genuine
	// transition.
	EXPECT_NO_THROW(wrapper.syncWithProxyStreamState(S::StateChange{S::Running, S::Paused}));
	EXPECT_EQ(cap.count(Log::Error, "StreamGroup", "Keeping a wrapped stream in step with its stream group failed: pausing query broke"), 1) << cap.dump();

	// Through a real pause of the group: the group's transition completes as usual.
	cap.clear();
	ASSERT_TRUE(group.pauseAsync().get());
	EXPECT_EQ(group.currentState(), S::Paused);
	// The two streams are now out of step: the error is logged once and the wrapped stream keeps
	// running.
	EXPECT_EQ(wrapped->currentState(), S::Running);
	EXPECT_EQ(cap.count(Log::Error, "StreamGroup", "Keeping a wrapped stream in step with its stream group failed: pausing query broke"), 1) << cap.dump();
	wrapped->throwOnPausingQuery = false;
}

TEST(SubstreamWrapper, WrapperIsAMemberOfItsGroup)
{
	LogCapture cap;
	TestGroup group;
	auto wrapper = std::make_unique<SubstreamWrapper>(std::make_unique<PausingStream>("Wrapped"), &group);
	Stream* wrapped = wrapper->stream();
	ASSERT_TRUE(group.addSubstream(std::move(wrapper)));
	// The group takes over the wrapper but lists the stream inside it, not the wrapper.
	EXPECT_EQ(group.substreams(), (std::vector<Stream*>{wrapped}));
	ASSERT_TRUE(group.startAsync().get());
	EXPECT_TRUE(waitFor([&] { return wrapped->currentState() == S::Running; }, 5s));

	// Without a stream or a group there is nothing to keep in step.
	SubstreamWrapper empty(nullptr, &group);
	EXPECT_EQ(empty.stream(), nullptr);
	// With no proxy there is no state to align with, so the stream stays Closed.
	SubstreamWrapper orphan(std::make_unique<PausingStream>("Orphan"), nullptr);
	EXPECT_EQ(orphan.stream()->currentState(), S::Closed);
	// The capture covers the whole test, so two is the total for the member wrapper and both
	// incomplete ones together.
	EXPECT_EQ(cap.atLeast(Log::Error).size(), 2u) << cap.dump();
}
