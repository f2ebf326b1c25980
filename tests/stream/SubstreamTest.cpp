/*
 * Checks substreams, the members of a group that take their state from the group's proxy stream. A
 * request on a member goes to the group, whose hook runs, and the new state then comes back to the
 * members; tests therefore wait for the group's future but poll the members' states. Destroying a
 * member must close it alone, promptly and without touching the group, even while the group is
 * held at a gate. The last test covers how a tracking substream merges instrument lists and which
 * signals it emits.
 */
#include "StreamGroupTestSupport.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	/// Brings a test group into `state` through its own requests.
	void bringGroupTo(TestGroup& group, Stream::State state)
	{
		// A failed ASSERT leaves just this helper, so the calling test goes on and reports its own
		// mismatches as well.
		switch (state)
		{
			case Stream::Closed: ASSERT_TRUE(group.closeAsync().get()); break;
			case Stream::Open: ASSERT_TRUE(group.openAsync().get()); break;
			case Stream::Running: ASSERT_TRUE(group.startAsync().get()); break;
			// Paused is reached by way of Running, so it takes two requests.
			case Stream::Paused:
				ASSERT_TRUE(group.startAsync().get());
				ASSERT_TRUE(group.pauseAsync().get());
				break;
			default: FAIL() << "not a stable state";
		}
	}

	Stream* addMember(TestGroup& group, const std::string& name)
	{
		auto member = std::make_unique<Substream<TestStream>>(&group, name);
		// Fetched before the move, which leaves `member` empty. The result does not own the
		// stream, so it may be used as long as the group keeps the member.
		Stream* stream = member->stream();
		// EXPECT, because ASSERT returns without a value and does not compile in a function that
		// returns a pointer.
		EXPECT_TRUE(group.addSubstream(std::move(member)));
		return stream;
	}
}

TEST(Substream, ReportsTheProxyStreamsStateFromTheStart)
{
	for (Stream::State state : {Stream::Closed, Stream::Open, Stream::Running, Stream::Paused})
	{
		SCOPED_TRACE(Stream::stateToString(state));
		TestGroup group;
		bringGroupTo(group, state);
		// Created after the group has reached its state, so the member must pick that state up by
		// itself; no later change announces it. Being declared after the group, it is also
		// destroyed first.
		Substream<TestStream> member(&group, "Member");
		EXPECT_EQ(member.currentState(), state);
		// The member takes over the state without running hooks of its own.
		EXPECT_TRUE(member.hookNames().empty());
		EXPECT_TRUE(group.closeAsync().get());
		EXPECT_TRUE(waitFor([&] { return member.currentState() == Stream::Closed; }, 5s));
	}
}

TEST(Substream, RequestOnAMemberDrivesTheWholeGroup)
{
	TestGroup group;
	ASSERT_TRUE(group.openAsync().get());
	Stream* a = addMember(group, "A");
	Stream* b = addMember(group, "B");

	struct Row
	{
		std::shared_future<bool> (Stream::*request)();
		const char* proxyHook;
		Stream::State expected;
	};
	// The order matters: each request starts from the state the row before it left, from Open
	// through Running, Paused, Running, Open and Closed back to Open.
	const std::vector<Row> rows = {
		{&Stream::startAsync, "startImpl", Stream::Running}, {&Stream::pauseAsync, "pauseImpl", Stream::Paused},
		{&Stream::resumeAsync, "resumeImpl", Stream::Running}, {&Stream::stopAsync, "stopImpl", Stream::Open},
		{&Stream::closeAsync, "closeImpl", Stream::Closed}, {&Stream::openAsync, "openImpl", Stream::Open},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.proxyHook);
		group.clearHookCalls();
		EXPECT_TRUE((a->*row.request)().get());
		EXPECT_EQ(group.currentState(), row.expected);
		// Exactly one hook: the group makes the transition once, although two members follow it.
		EXPECT_EQ(group.hookNames(), (std::vector<std::string>{row.proxyHook}));
		EXPECT_TRUE(waitFor([&] { return a->currentState() == row.expected && b->currentState() == row.expected; }, 5s));
	}
}

TEST(Substream, FailedRequestOnTheProxyFailsTheMembersRequest)
{
	TestGroup group;
	ASSERT_TRUE(group.openAsync().get());
	Stream* a = addMember(group, "A");
	group.setOutcome("startImpl", TestStream::Outcome::Fail);
	// The member's future carries the group's failure, and both end up in Open, where they began.
	EXPECT_FALSE(a->startAsync().get());
	EXPECT_EQ(group.currentState(), Stream::Open);
	EXPECT_TRUE(waitFor([&] { return a->currentState() == Stream::Open; }, 5s));
}

TEST(Substream, PausingSupportIsThatOfTheProxyStream)
{
	for (bool pausing : {true, false})
	{
		TestGroup group;
		group.pausing = pausing;
		Substream<TestStream> member(&group, "Member");
		EXPECT_EQ(member.supportsPausing(), pausing);
	}
	// Without a proxy stream there is nothing to follow: the member stays Closed, and a request
	// yields false instead of waiting.
	Substream<TestStream> orphan(nullptr, "Orphan");
	EXPECT_FALSE(orphan.supportsPausing());
	EXPECT_EQ(orphan.currentState(), Stream::Closed);
	EXPECT_FALSE(orphan.openAsync().get());
}

TEST(Substream, DestroyingAMemberOfARunningGroupClosesItAlone)
{
	LogCapture cap;
	TestGroup group;
	ASSERT_TRUE(group.startAsync().get());
	auto member = std::make_unique<Substream<TestStream>>(&group, "Member");
	Substream<TestStream> other(&group, "Other");
	ASSERT_EQ(member->currentState(), Stream::Running);

	// Outlives the member: the recorded changes are read after the reset, and the recorder keeps
	// its connection through a shared pointer.
	StateRecorder states(*member);
	std::atomic<int> frames{0};
	auto dataConnection = member->signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++frames; });
	// A frame announced while the member goes never reaches its receivers.
	Stream* raw = member.get();
	// Captures the raw pointer because unique_ptr::reset clears `member` before it deletes the
	// stream, so `member` is already null when this runs.
	auto stateConnection = member->signalStateChanged.connect([raw](Stream::StateChange change) {
		if (change.newState == Stream::Closing)
			raw->signalNewData.emitSignal(std::make_shared<TestStreamData>(raw));
	});
	// Drops the hooks of the group's start, so that any hook found below would come from the
	// member's destruction.
	group.clearHookCalls();
	member.reset();

	EXPECT_EQ(states.changes(), (std::vector<std::pair<Stream::State, Stream::State>>{
									{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Open}, {Stream::Open, Stream::Closed}}));
	EXPECT_EQ(frames.load(), 0);
	EXPECT_TRUE(group.hookNames().empty());
	EXPECT_EQ(group.currentState(), Stream::Running);
	EXPECT_EQ(other.currentState(), Stream::Running);
	EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << cap.dump();
	EXPECT_TRUE(group.closeAsync().get());
}

TEST(Substream, DestroyingAMemberLeftInATransitionalStateByTheGroupEndsClosed)
{
	// The group is closing (its close waits at a gate), so the member mirrors Closing; once it
	// no longer follows the group nothing would end that state.
	LogCapture cap;
	TestGroup group;
	ASSERT_TRUE(group.openAsync().get());
	auto gate = std::make_shared<Gate>();
	group.setGate("closeImpl", gate);
	auto member = std::make_unique<Substream<TestStream>>(&group, "Member");
	StateRecorder states(*member);
	auto closing = group.closeAsync();
	// From here on closeImpl is known to be waiting, so the group stays in Closing until the gate
	// opens.
	ASSERT_TRUE(gate->waitReached());
	ASSERT_EQ(member->currentState(), Stream::Closing);

	const auto start = std::chrono::steady_clock::now();
	member.reset();
	// A gate gives up after 10 s, so a destructor that waited for the group's close would exceed
	// these 2 s.
	EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
	// Guards the back() below, which must not be called on an empty list.
	ASSERT_FALSE(states.changes().empty());
	EXPECT_EQ(states.changes().back().second, Stream::Closed);
	EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << cap.dump();

	// Opened after the reset, so the member had to reach Closed without the group's help; the
	// group's own close can now finish.
	gate->open();
	EXPECT_TRUE(closing.get());
}

TEST(Substream, DestroyingAMemberWhoseRequestWaitsForTheGroupDoesNotHang)
{
	// The member's own start waits for the group's start, which is held at a gate.
	LogCapture cap;
	TestGroup group;
	ASSERT_TRUE(group.openAsync().get());
	auto gate = std::make_shared<Gate>();
	group.setGate("startImpl", gate);
	auto member = std::make_unique<Substream<TestStream>>(&group, "Member");
	auto starting = member->startAsync();
	ASSERT_TRUE(gate->waitReached());

	const auto start = std::chrono::steady_clock::now();
	member.reset();
	EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
	// The request must be settled by the destruction itself, as the gate is still shut; it yields
	// false because the member is gone before the group has started.
	EXPECT_TRUE(waitReady(starting));
	EXPECT_FALSE(starting.get());
	EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << cap.dump();

	gate->open();
	// The group's start outlives the member that asked for it and still completes.
	EXPECT_TRUE(waitFor([&] { return group.currentState() == Stream::Running; }, 5s));
	EXPECT_TRUE(group.closeAsync().get());
}

// ---------------------------------------------------------------------------------------------
// Tracking substreams

namespace
{
	TrackingInstrument instrumentOf(const std::string& id, std::uint64_t time, double quality = 0.5, int flags = 0)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// `time` is both the timestamp and the x translation: 5 gives pose(0, 3) = 5.0, so a test
		// can tell which update a pose came from.
		pose(0, 3) = static_cast<double>(time);
		return TrackingInstrument(TrackerID(id, "model", "Name " + id), pose, quality, time, flags);
	}

	// Writes the signals into one list in the order they arrive. Data signals are logged too, so
	// an expected list without "data" also shows that no frame was announced.
	struct InstrumentSignals
	{
		explicit InstrumentSignals(TrackingStream& stream)
		{
			connections.push_back(stream.signalInstrumentsChanged.connect([this] { events.add("instruments"); }));
			connections.push_back(stream.signalMainInstrumentChanged.connect([this](const std::string& id) { events.add("main " + id); }));
			connections.push_back(stream.signalNewData.connect([this](std::shared_ptr<const StreamData>) { events.add("data"); }));
		}
		// The handlers capture `this`, so they must be disconnected before `events` goes.
		~InstrumentSignals()
		{
			for (auto& c : connections)
				c->disconnect();
		}
		EventLog events;
		std::vector<std::shared_ptr<SignalConnection>> connections;
	};
}

TEST(TrackingSubstream, SetInstrumentsCreatesNewInstrumentsAndUpdatesKnownOnes)
{
	using Setter = void (TrackingSubstream::*)(std::vector<TrackingInstrument>);
	// Both setters must pass the same steps, each on a fresh group and member.
	for (Setter setter : {&TrackingSubstream::setInstruments, &TrackingSubstream::setDevices})
	{
		TestGroup group;
		TrackingSubstream member(&group, "Tracking");
		InstrumentSignals emitted(member);

		// Empty: nothing at all.
		(member.*setter)({});
		EXPECT_TRUE(emitted.events.events().empty());
		EXPECT_EQ(member.numInstruments(false), 0);

		// New instruments: created active, written, announced (the first one became the main instrument).
		(member.*setter)({instrumentOf("b", 5, 0.25, 3), instrumentOf("a", 6, 0.75, 1)});
		// Two new instruments cause one "instruments" signal, followed by the main one. "b"
		// becomes main because it comes first in the list, though "a" sorts before it.
		EXPECT_EQ(emitted.events.events(), (std::vector<std::string>{"instruments", "main b"}));
		ASSERT_EQ(member.numInstruments(false), 2);
		const auto b = member.queryInstrument("b");
		ASSERT_TRUE(b.has_value());
		EXPECT_TRUE(b->active);
		EXPECT_EQ(b->timestamp, 5u);
		EXPECT_DOUBLE_EQ(b->quality, 0.25);
		EXPECT_EQ(b->flags, 3);
		EXPECT_DOUBLE_EQ(b->pose(0, 3), 5.0);
		EXPECT_EQ(b->id.name(), "Name b");

		// Known instruments: updated only; the missing one stays, an inactive one stays inactive.
		emitted.events.clear();
		member.setInstrumentActive("a", false);
		(member.*setter)({instrumentOf("a", 9, 0.5, 0)});
		EXPECT_TRUE(emitted.events.events().empty());
		// Inactive instruments still take new values: the timestamp goes from 6 to 9 while "a"
		// stays inactive.
		EXPECT_EQ(member.queryInstrument("a")->timestamp, 9u);
		EXPECT_FALSE(member.isInstrumentActive("a"));
		EXPECT_EQ(member.queryInstrument("b")->timestamp, 5u);

		// A further new instrument is announced, the main instrument stays.
		(member.*setter)({instrumentOf("c", 10)});
		EXPECT_EQ(emitted.events.events(), (std::vector<std::string>{"instruments"}));
		EXPECT_EQ(member.mainInstrumentId(), "b");
	}
}
