/*
 * Checks how a stream group announces a compound frame, takes in and gives up member streams, and
 * destroys them. Frames are either pushed by hand through `emitMainAndSubSignals` or flow from a
 * running tracking group's producer thread, and recorders turn the emissions into labels that are
 * compared in order. A removal on the GUI thread unlists the member at once but keeps the object
 * alive until the next frame has been announced or the group goes. A removal asked for on another
 * thread is only queued, so the test's thread must pump its events before anything changes. Tests
 * that depend on this create the `GroupAppGuard` before the group.
 */
#include "StreamGroupTestSupport.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	// Ties the record to `stream`, which decides on whose `signalNewData` the group announces it
	// when it is part of a frame. The value may stay 0 where a test checks only who announced.
	std::shared_ptr<const StreamData> recordOf(Stream* stream, int value = 0)
	{
		return std::make_shared<TestStreamData>(stream, value);
	}

	/// Notes every emission of the group's signals and of the streams' `signalNewData`.
	struct EmissionRecorder
	{
		// Shared with the slots, each of which holds its own reference, so the log lives as long
		// as any slot that writes to it.
		std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
		// Kept so that the destructor can cut every connection made through the recorder; a test
		// may push its own connections here for the same treatment.
		std::vector<std::shared_ptr<SignalConnection>> connections;

		void watchData(Stream& stream, const std::string& label)
		{
			// The slot captures this copy of the pointer instead of `this`, so it does not depend
			// on the recorder's address or lifetime.
			auto l = log;
			connections.push_back(stream.signalNewData.connect([l, label](std::shared_ptr<const StreamData>) { l->add(label); }));
		}
		void watchCompound(StreamGroupBase& group, const std::string& label = "compound")
		{
			auto l = log;
			connections.push_back(group.signalNewCompoundData.connect([l, label](std::shared_ptr<const CompoundStreamData>) { l->add(label); }));
		}
		// The tests declare the recorder after the group, so it goes first and disconnects while
		// the signals still exist. Empty connections are skipped.
		~EmissionRecorder()
		{
			for (auto& c : connections)
				if (c)
					c->disconnect();
		}
	};

	// Dereferences each pointer, so the list must hold live streams: take it fresh from
	// `substreams()` after a removal.
	std::vector<std::string> streamNames(const std::vector<Stream*>& streams)
	{
		std::vector<std::string> names;
		for (Stream* s : streams)
			names.push_back(s->name());
		return names;
	}
}

// ---------------------------------------------------------------------------------------------
// The group template over plain test streams

TEST(StreamGroup, NewGroupListsNothingAndAnnouncesProxyRecordAndFrame)
{
	TestGroup group;
	EXPECT_TRUE(group.children().empty());
	EXPECT_TRUE(group.substreams().empty());
	// The group is its own proxy stream. The cast compares the pointers as `Stream*`, whatever
	// other bases the group has.
	EXPECT_EQ(group.proxyStream(), static_cast<Stream*>(&group));

	EmissionRecorder recorder;
	recorder.watchData(group, "proxy");
	recorder.watchCompound(group);
	// The flag asks for member records too, but the frame's list is empty, so just the proxy's
	// record and the frame itself are announced, in that order.
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(recordOf(&group), std::vector<std::shared_ptr<const StreamData>>{}), true);
	EXPECT_EQ(recorder.log->events(), (std::vector<std::string>{"proxy", "compound"}));

	// Without a proxy record only the frame is announced.
	recorder.log->clear();
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), true);
	EXPECT_EQ(recorder.log->events(), (std::vector<std::string>{"compound"}));
}

// The proxy's record comes first, then the frame, then the member records, each on the member it
// belongs to.
TEST(StreamGroup, CompoundFrameAnnouncesProxyFrameAndMemberRecordsInTheFramesOrder)
{
	TestGroup group;
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "A")));
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "B")));
	const std::vector<Stream*> members = group.substreams();
	ASSERT_EQ(streamNames(members), (std::vector<std::string>{"A", "B"}));

	EmissionRecorder recorder;
	recorder.watchData(group, "proxy");
	recorder.watchCompound(group);
	recorder.watchData(*members[0], "A");
	recorder.watchData(*members[1], "B");

	std::shared_ptr<const CompoundStreamData> seenFrame;
	auto frameConnection = group.signalNewCompoundData.connect([&](std::shared_ptr<const CompoundStreamData> frame) { seenFrame = frame; });

	struct Row
	{
		// Passed on as the second argument of `emitMainAndSubSignals`: false leaves out the member
		// records but not the proxy's record or the frame.
		bool emitSubstreamData;
		std::vector<std::string> expected;
	};
	for (const Row& row : {Row{true, {"proxy", "compound", "B", "A"}}, Row{false, {"proxy", "compound"}}})
	{
		SCOPED_TRACE(row.emitSubstreamData);
		recorder.log->clear();
		// The records are listed B before A, the reverse of the order in which the members were
		// added. The expected "B", "A" therefore shows that the frame's order counts, not the
		// group's member list.
		auto frame = std::make_shared<CompoundStreamData>(recordOf(&group, 1), std::vector<std::shared_ptr<const StreamData>>{recordOf(members[1], 2), recordOf(members[0], 3)});
		group.emitMainAndSubSignals(frame, row.emitSubstreamData);
		EXPECT_EQ(recorder.log->events(), row.expected);
		// Compares pointers: receivers get the very frame that was passed in, not a copy.
		// `seenFrame` keeps the previous row's frame alive, so the new frame cannot reuse its
		// address and match by accident.
		EXPECT_EQ(seenFrame, frame);
	}
	frameConnection->disconnect();
}

// An exception from one slot is logged and contained, so that one broken consumer cannot keep the
// frame from the others.
TEST(StreamGroup, ReceiverThatThrowsDoesNotStopTheRestOfTheFrame)
{
	LogCapture cap;
	TestGroup group;
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "A")));
	Stream* member = group.substreams().at(0);

	EmissionRecorder recorder;
	// Sits on the proxy's own data signal, which is the first to be emitted. Both the frame and
	// the member's record would be lost if the exception left `emitMainAndSubSignals`.
	auto throwing = group.signalNewData.connect([](std::shared_ptr<const StreamData>) { throw std::runtime_error("consumer broke"); });
	recorder.watchCompound(group);
	recorder.watchData(*member, "A");
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(recordOf(&group), std::vector<std::shared_ptr<const StreamData>>{recordOf(member)}), true);
	EXPECT_EQ(recorder.log->events(), (std::vector<std::string>{"compound", "A"}));
	EXPECT_TRUE(cap.containsFragment("consumer broke")) << cap.dump();
	throwing->disconnect();
}

TEST(StreamGroup, AddingAnnouncesTheMemberAndListsItInOrder)
{
	TestGroup group;
	std::vector<Data*> added;
	// Collects the announced pointers, so that the same objects can be looked for in
	// `substreams()` and `children()`, in the same order.
	auto connection = group.signalChildAdded.connect([&](Data* data) { added.push_back(data); });
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "A")));
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "B")));

	const std::vector<Stream*> members = group.substreams();
	ASSERT_EQ(members.size(), 2u);
	EXPECT_EQ(added, (std::vector<Data*>{members[0], members[1]}));
	const DataList children = group.children();
	ASSERT_EQ(children.size(), 2u);
	EXPECT_EQ(children[0], members[0]);
	EXPECT_EQ(children[1], members[1]);
	connection->disconnect();
}

TEST(StreamGroup, ForeignOrMissingMemberIsRefused)
{
	TestGroup group;
	TestGroup other("Other group");
	int added = 0;
	auto connection = group.signalChildAdded.connect([&](Data*) { ++added; });

	struct Row
	{
		const char* label;
		// A factory rather than an object, because `addSubstream` takes over the pointer: each row
		// makes its member just when it is needed.
		std::function<std::unique_ptr<SubstreamBase>()> make;
	};
	const std::vector<Row> rows = {
		{"member of another group", [&] { return std::make_unique<Substream<TestStream>>(&other, "Foreign"); }},
		{"member without a group", [] { return std::make_unique<Substream<TestStream>>(nullptr, "Orphan"); }},
		{"no member", [] { return std::unique_ptr<SubstreamBase>(); }},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.label);
		LogCapture cap;
		EXPECT_FALSE(group.addSubstream(row.make()));
		// All three rows, the null pointer included, get false and exactly one warning with the
		// same text.
		EXPECT_EQ(cap.count(Log::Warning, "StreamGroup", "Substream parent must be equivalent to this stream group"), 1) << cap.dump();
	}
	// Counted over all rows: a refused member is not announced, and the foreign one is not listed
	// in its own group either, since constructing a member does not add it.
	EXPECT_EQ(added, 0);
	EXPECT_TRUE(group.substreams().empty());
	EXPECT_TRUE(other.substreams().empty());
	connection->disconnect();
}

// Removal has two stages on this thread: the announcement and unlisting happen inside the call,
// the destruction waits for the next frame.
TEST(StreamGroup, RemovingOnTheGuiThreadAnnouncesAndDefersDestructionToTheNextFrame)
{
	GroupAppGuard app;
	auto events = std::make_shared<EventLog>();
	TestGroup group;
	ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, "A", events)));
	ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, "B", events)));
	// Stays usable after the removal, but just until the frame below is emitted.
	Stream* a = group.substreams().at(0);

	std::vector<Data*> aboutToBeRemoved;
	auto connection = group.signalChildAboutToBeRemoved.connect([&](Data* data) { aboutToBeRemoved.push_back(data); });

	ASSERT_TRUE(group.removeSubstream(a));
	EXPECT_EQ(aboutToBeRemoved, (std::vector<Data*>{a}));
	EXPECT_EQ(streamNames(group.substreams()), (std::vector<std::string>{"B"}));
	EXPECT_EQ(group.children().size(), 1u);
	// Still alive until the next frame has been announced.
	EXPECT_EQ(events->count("destroyed A"), 0u);
	EXPECT_EQ(a->name(), "A");

	// A second removal of the same stream finds no member any more.
	{
		LogCapture cap;
		// The object still exists, but membership is decided by the list, which it has already
		// left. The second call thus fails instead of queueing the member for destruction twice.
		EXPECT_FALSE(group.removeSubstream(a));
		EXPECT_EQ(cap.count(Log::Warning, "StreamGroup", "Removal of substream failed. Substream not found."), 1);
	}

	// The next frame destroys it, also without member records and without a proxy record.
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), false);
	// The frame carries no records and the flag is false, yet it still releases the removed
	// member. Comparing the whole list also shows that B was not touched.
	EXPECT_EQ(events->events(), (std::vector<std::string>{"destroyed A"}));
	// The later destruction does not announce the removal again.
	EXPECT_EQ(aboutToBeRemoved.size(), 1u);
	connection->disconnect();
}

TEST(StreamGroup, RemovingAStreamThatIsNoMemberIsRefused)
{
	TestGroup group;
	TestStream stranger("Stranger");
	// The group itself is refused too: being the proxy stream does not make it a member. The null
	// pointer is answered like any stream that is not found.
	for (Stream* stream : {static_cast<Stream*>(&stranger), static_cast<Stream*>(nullptr), static_cast<Stream*>(&group)})
	{
		LogCapture cap;
		EXPECT_FALSE(group.removeSubstream(stream));
		EXPECT_EQ(cap.count(Log::Warning, "StreamGroup", "Removal of substream failed. Substream not found."), 1) << cap.dump();
	}
}

TEST(StreamGroup, RemovingFromAnotherThreadWaitsForTheGuiThread)
{
	GroupAppGuard app;
	auto events = std::make_shared<EventLog>();
	TestGroup group;
	ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, "A", events)));
	Stream* a = group.substreams().at(0);

	std::thread::id announcedOn;
	auto connection = group.signalChildAboutToBeRemoved.connect([&](Data*) { announcedOn = std::this_thread::get_id(); });

	bool result = false;
	bool listedRightAfter = false;
	// Join gives the order between the threads, so `result` and `listedRightAfter` can be plain
	// variables.
	std::thread worker([&] {
		result = group.removeSubstream(a);
		listedRightAfter = group.substreams().size() == 1;
	});
	worker.join();
	// True here means that the removal was accepted, not that it has happened: the member is still
	// listed when the call returns.
	EXPECT_TRUE(result);
	EXPECT_TRUE(listedRightAfter);
	EXPECT_EQ(group.substreams().size(), 1u);    // the GUI thread has not run it yet

	// The queued removal runs on this thread within the wait, which is why the announcement below
	// carries this thread's id.
	ASSERT_TRUE(waitFor([&] { return group.substreams().empty(); }, 5s));
	EXPECT_EQ(announcedOn, std::this_thread::get_id());
	EXPECT_EQ(events->count("destroyed A"), 0u);
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), true);
	EXPECT_EQ(events->count("destroyed A"), 1u);
	connection->disconnect();
}

// Two requests can both be accepted before either has run; the second must then find nothing left
// to do.
TEST(StreamGroup, RemovalScheduledTwiceRunsOnce)
{
	GroupAppGuard app;
	auto events = std::make_shared<EventLog>();
	TestGroup group;
	ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, "A", events)));
	Stream* a = group.substreams().at(0);
	int announced = 0;
	auto connection = group.signalChildAboutToBeRemoved.connect([&](Data*) { ++announced; });

	std::thread worker([&] {
		// Both calls return true because the member is still listed at each of them: nothing is
		// unlisted until the GUI thread runs the queue.
		EXPECT_TRUE(group.removeSubstream(a));
		EXPECT_TRUE(group.removeSubstream(a));
	});
	worker.join();
	// Run both queued removals, then let a frame destroy the member.
	ASSERT_TRUE(waitFor([&] { return group.substreams().empty(); }, 5s));
	// The wait may end as soon as the first removal has emptied the list, so the events are pumped
	// again to let the second one run while the member still awaits its destruction.
	QCoreApplication::processEvents();
	group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), true);
	// Pumped once more after the member's destruction, so that anything still queued would show up
	// in the counts below.
	QCoreApplication::processEvents();
	EXPECT_EQ(announced, 1);
	EXPECT_EQ(events->count("destroyed A"), 1u);
	connection->disconnect();
}

TEST(StreamGroup, QueuedRemovalDoesNothingOnceTheGroupIsGone)
{
	GroupAppGuard app;
	auto events = std::make_shared<EventLog>();
	{
		// The inner scope ends with the removal still queued, because nothing in it pumps the GUI
		// thread's events.
		TestGroup group;
		ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, "A", events)));
		Stream* a = group.substreams().at(0);
		std::thread worker([&] { EXPECT_TRUE(group.removeSubstream(a)); });
		worker.join();
	}
	// Destroyed with the group as an ordinary member, since its removal never got its turn.
	EXPECT_EQ(events->count("destroyed A"), 1u);
	// The queued removal reaches the GUI thread after the group has gone.
	for (int i = 0; i < 5; ++i)
		QCoreApplication::processEvents();
	// Still once: the late removal neither reaches into the destroyed group nor destroys the
	// member a second time.
	EXPECT_EQ(events->count("destroyed A"), 1u);
}

TEST(StreamGroup, DestructionDestroysRemovedMembersFirstThenTheOthersInOrder)
{
	GroupAppGuard app;
	auto events = std::make_shared<EventLog>();
	{
		TestGroup group;
		for (const char* name : {"A", "B", "C", "D"})
			ASSERT_TRUE(group.addSubstream(std::make_unique<NotingMember>(&group, name, events)));
		// Taken before the removals, so that the indices below keep their meaning: 2 is C and 0 is
		// A.
		const std::vector<Stream*> members = group.substreams();
		ASSERT_TRUE(group.removeSubstream(members[2]));
		ASSERT_TRUE(group.removeSubstream(members[0]));
		EXPECT_TRUE(events->events().empty());
	}
	// C and A go first, in the order of their removal and not of their adding. B and D, still
	// listed, follow in the order they were added.
	EXPECT_EQ(events->events(), (std::vector<std::string>{"destroyed C", "destroyed A", "destroyed B", "destroyed D"}));
}

TEST(StreamGroup, RemovedMemberMayCallTheGroupWhileItIsDestroyed)
{
	// A receiver of the member's last state changes calls back into the group: the member is
	// destroyed outside the group's lock, so this neither deadlocks nor stalls the frame.
	GroupAppGuard app;
	TestGroup group;
	ASSERT_TRUE(group.startAsync().get());
	ASSERT_TRUE(group.addSubstream(std::make_unique<Substream<TestStream>>(&group, "A")));
	Stream* a = group.substreams().at(0);
	// A member added to a running group takes up its state. It has to be running here, so that its
	// destruction has state changes to announce.
	ASSERT_EQ(a->currentState(), Stream::Running);

	std::atomic<int> callsDuringClose{0};
	// Runs while the member is being closed for its destruction. Both calls need the group's lock,
	// so they would block if the emitting thread still held it.
	auto connection = a->signalStateChanged.connect([&](Stream::StateChange) {
		group.substreams();
		group.children();
		++callsDuringClose;
	});
	ASSERT_TRUE(group.removeSubstream(a));

	// The frame that destroys the member is emitted on a thread of its own, as a producer would do
	// it. The join returns only if the receiver's calls into the group got through.
	std::thread producer([&] { group.emitMainAndSubSignals(std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), true); });
	producer.join();
	EXPECT_GT(callsDuringClose.load(), 0);
	EXPECT_EQ(group.currentState(), Stream::Running);
	EXPECT_TRUE(group.closeAsync().get());
}

// ---------------------------------------------------------------------------------------------
// A tracking proxy with an image and a tracking member

TEST(StreamGroupTrackingImage, MembersAreNamedAfterTheGroupAndMirrorItsState)
{
	TrackingImageTestGroup group("Group");
	group.addDefaultMembers();
	const std::vector<Stream*> members = group.substreams();
	ASSERT_EQ(members.size(), 2u);
	// The casts also pin the order in which `addDefaultMembers` adds: the image member first, then
	// the tracking member.
	auto* image = dynamic_cast<ImageStream*>(members[0]);
	auto* tracking = dynamic_cast<TrackingSubstream*>(members[1]);
	ASSERT_NE(image, nullptr);
	ASSERT_NE(tracking, nullptr);
	EXPECT_EQ(image->name(), "Group (child)");
	EXPECT_EQ(tracking->name(), "Group (child)");

	StateRecorder trackingStates(*tracking);
	// Each row is a request and the state it must settle in, and each starts where the one before
	// ended: Closed, Open, Running, Open, Closed. The order of the rows therefore matters.
	for (auto [request, expected] : {std::pair{&Stream::openAsync, Stream::Open}, std::pair{&Stream::startAsync, Stream::Running},
									 std::pair{&Stream::stopAsync, Stream::Open}, std::pair{&Stream::closeAsync, Stream::Closed}})
	{
		ASSERT_TRUE((group.*request)().get());
		EXPECT_EQ(group.currentState(), expected);
		// The group's own state holds as soon as its request is answered; the members are given
		// time to follow.
		EXPECT_TRUE(waitFor([&] { return image->currentState() == expected && tracking->currentState() == expected; }, 5s))
			<< Stream::stateToString(image->currentState()) << " " << Stream::stateToString(tracking->currentState());
	}
	// The member repeats the transitional states too.
	const auto changes = trackingStates.changes();
	// The pairs are old state and new state. Going from Open to Running must show both steps,
	// through Starting, and not one jump.
	EXPECT_NE(std::find(changes.begin(), changes.end(), std::pair{Stream::Open, Stream::Starting}), changes.end());
	EXPECT_NE(std::find(changes.begin(), changes.end(), std::pair{Stream::Starting, Stream::Running}), changes.end());
}

TEST(StreamGroupTrackingImage, CompoundFrameOrderWithTrackingThenImageRecord)
{
	TrackingImageTestGroup group("Group");
	group.addDefaultMembers();
	const std::vector<Stream*> members = group.substreams();
	auto* image = dynamic_cast<ImageStream*>(members[0]);
	auto* tracking = dynamic_cast<TrackingSubstream*>(members[1]);
	ASSERT_TRUE(image && tracking);

	EmissionRecorder recorder;
	auto log = recorder.log;
	recorder.watchData(group, "proxy data");
	recorder.watchCompound(group);
	recorder.watchData(*tracking, "S data");
	recorder.watchData(*image, "I data");
	recorder.connections.push_back(tracking->signalInstrumentsChanged.connect([log] { log->add("S instruments"); }));
	// Writes the store's instrument count into the label: "S main tool 1" says that the new
	// instrument could already be queried when the signal came.
	recorder.connections.push_back(tracking->signalMainInstrumentChanged.connect([log, tracking](const std::string& id) {
		// The store has been brought up to date before the signal.
		log->add("S main " + id + " " + std::to_string(tracking->numInstruments(false)));
	}));

	// Builds a frame with the tracking record before the image record. Just `time` differs between
	// the calls, so the stored timestamp tells which frame the tracking member took in last.
	auto makeFrame = [&](std::uint64_t time) {
		TrackingInstrument instrument(TrackerID("tool", "m1", "Tool"), Eigen::Matrix4d::Identity(), 0.5, time);
		auto trackingRecord = std::make_shared<TrackingStreamData>(tracking, std::vector<TrackingInstrument>{instrument});
		auto imageRecord = std::make_shared<ImageStreamData>(image, std::make_unique<SharedImage>(ImageDescriptor(5121, 4, 4)));
		return std::make_shared<CompoundStreamData>(std::shared_ptr<const StreamData>(group.createTrackingStreamData()),
													std::vector<std::shared_ptr<const StreamData>>{trackingRecord, imageRecord});
	};

	group.emitMainAndSubSignals(makeFrame(10), true);
	// "tool" is new to the member, so its two instrument signals come before its data signal. The
	// image follows because its record is second in the frame, although the image is the first
	// member.
	EXPECT_EQ(log->events(), (std::vector<std::string>{"proxy data", "compound", "S instruments", "S main tool 1", "S data", "I data"}));
	ASSERT_TRUE(tracking->queryInstrument("tool").has_value());
	EXPECT_EQ(tracking->queryInstrument("tool")->timestamp, 10u);
	EXPECT_DOUBLE_EQ(tracking->queryInstrument("tool")->quality, 0.5);

	// Known instruments are only updated: no instrument signal.
	log->clear();
	group.emitMainAndSubSignals(makeFrame(11), true);
	EXPECT_EQ(log->events(), (std::vector<std::string>{"proxy data", "compound", "S data", "I data"}));
	EXPECT_EQ(tracking->queryInstrument("tool")->timestamp, 11u);

	// Without member data no member learns anything.
	log->clear();
	group.emitMainAndSubSignals(makeFrame(12), false);
	EXPECT_EQ(log->events(), (std::vector<std::string>{"proxy data", "compound"}));
	// The frame stamped 12 was announced without member data, so the store keeps 11: the flag
	// holds back the update as well as the signals.
	EXPECT_EQ(tracking->queryInstrument("tool")->timestamp, 11u);
}

// The member is destroyed by whichever thread announces the next frame, so its last state changes
// arrive there and not on the thread that removed it.
TEST(StreamGroupTrackingImage, RemovalOnTheGuiThreadWhileFramesFlowDestroysTheMemberOnTheProducerThread)
{
	GroupAppGuard app;
	TrackingImageTestGroup group("Group");
	group.addDefaultMembers();
	Stream* image = group.substreams().at(0);

	std::atomic<bool> closedAnnounced{false};
	std::thread::id closedOn;
	std::thread::id producerThread;
	auto closedConnection = image->signalStateChanged.connect([&](Stream::StateChange change) {
		if (change.newState == Stream::Closed)
		{
			// Written before the atomic flag is set, so the test may read the id once it has seen
			// the flag. `producerThread` below is published in the same way.
			closedOn = std::this_thread::get_id();
			closedAnnounced = true;
		}
	});
	std::atomic<bool> producerKnown{false};
	auto producerConnection = group.signalNewCompoundData.connect([&](std::shared_ptr<const CompoundStreamData>) {
		if (!producerKnown.load())
		{
			producerThread = std::this_thread::get_id();
			producerKnown = true;
		}
	});

	ASSERT_TRUE(group.startAsync().get());
	// Several frames must have passed, so that the removal meets a flowing stream and the
	// producer's thread id is known.
	ASSERT_TRUE(waitFor([&] { return group.framesAnnounced.load() > 3; }, 5s));
	ASSERT_TRUE(group.removeSubstream(image));
	EXPECT_EQ(group.substreams().size(), 1u);
	ASSERT_TRUE(waitFor([&] { return closedAnnounced.load(); }, 5s));
	EXPECT_EQ(closedOn, producerThread);
	EXPECT_NE(closedOn, std::this_thread::get_id());

	// The group and the other member go on.
	const int before = group.framesAnnounced.load();
	// Measured from a count taken after the member went, so frames announced earlier cannot
	// satisfy it.
	EXPECT_TRUE(waitFor([&] { return group.framesAnnounced.load() > before + 3; }, 5s));
	EXPECT_EQ(group.currentState(), Stream::Running);
	EXPECT_EQ(group.substreams().at(0)->currentState(), Stream::Running);
	// The slot writes to locals declared after the group, which go before it, so it is cut off
	// first.
	producerConnection->disconnect();
	EXPECT_TRUE(group.closeAsync().get());
}

TEST(StreamGroupTrackingImage, RemovalFromTheProducerThreadRunsWhenTheGuiQueueIsPumped)
{
	GroupAppGuard app;
	TrackingImageTestGroup group("Group");
	group.addDefaultMembers();
	Stream* tracking = group.substreams().at(1);

	std::atomic<bool> requested{false};
	std::atomic<bool> result{false};
	std::atomic<bool> stillListed{false};
	std::atomic<bool> destroyed{false};
	std::thread::id aboutToBeRemovedOn;
	auto removalConnection = group.signalChildAboutToBeRemoved.connect([&](Data*) { aboutToBeRemovedOn = std::this_thread::get_id(); });
	auto closedConnection = tracking->signalStateChanged.connect([&](Stream::StateChange change) {
		if (change.newState == Stream::Closed)
			destroyed = true;
	});
	auto producerConnection = group.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
		// The exchange lets just the first frame make the request; the slot runs again for each
		// later frame.
		if (!requested.exchange(true))
		{
			result = group.removeSubstream(tracking);
			// Noted inside the slot, right after the call: a removal asked for on the producer's
			// thread leaves both members listed.
			stillListed = group.substreams().size() == 2;
		}
	});

	ASSERT_TRUE(group.startAsync().get());
	// Without the GUI queue being pumped the member stays listed.
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	// Sleeps instead of using `waitFor`, which would let the queued removal run and spoil the
	// check that the member stays listed.
	while (!requested.load() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	ASSERT_TRUE(requested.load());
	while (group.framesAnnounced.load() < 3 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	EXPECT_TRUE(result.load());
	EXPECT_TRUE(stillListed.load());
	EXPECT_EQ(group.substreams().size(), 2u);
	EXPECT_FALSE(destroyed.load());

	// Here the queue is pumped at last, and the removal is announced on this thread.
	ASSERT_TRUE(waitFor([&] { return group.substreams().size() == 1; }, 5s));
	EXPECT_EQ(aboutToBeRemovedOn, std::this_thread::get_id());
	// The member goes after one of the producer's next frames, hence a second wait once it has
	// left the list.
	EXPECT_TRUE(waitFor([&] { return destroyed.load(); }, 5s));
	producerConnection->disconnect();
	EXPECT_TRUE(group.closeAsync().get());
}

TEST(StreamGroupTrackingImage, DestructionIsDeferredUntilAfterTheNextFrame)
{
	GroupAppGuard app;
	TrackingImageTestGroup group("Group");
	group.addDefaultMembers();
	Stream* image = group.substreams().at(0);
	// A producer that took its member list before the removal still announces a record for it.
	auto staleFrame = group.makeFrame();
	ASSERT_EQ(staleFrame->substreamsStreamData().size(), 2u);

	std::atomic<int> imageFrames{0};
	std::atomic<bool> closed{false};
	auto dataConnection = image->signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++imageFrames; });
	// Stays true once Closed has been seen, whatever states follow.
	auto stateConnection = image->signalStateChanged.connect([&](Stream::StateChange change) { closed = closed || change.newState == Stream::Closed; });
	ASSERT_TRUE(group.openAsync().get());
	ASSERT_TRUE(waitFor([&] { return image->currentState() == Stream::Open; }, 5s));

	ASSERT_TRUE(group.removeSubstream(image));
	EXPECT_FALSE(closed.load());
	// The frame still names the removed image. Its record is announced first and the member
	// destroyed afterwards; in the other order the announcement would reach a stream that no
	// longer exists.
	group.emitMainAndSubSignals(staleFrame, true);
	EXPECT_EQ(imageFrames.load(), 1);    // announced on the removed member, which then went
	EXPECT_TRUE(closed.load());
	EXPECT_EQ(group.currentState(), Stream::Open);
}

TEST(StreamGroupTrackingImage, TeardownWhileFramesFlowDoesNotDeadlock)
{
	GroupAppGuard app;
	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		// The counters and connections are declared outside the inner scope, so they outlive the
		// group, whose destruction still calls the slots that use them.
		std::atomic<int> memberFrames{0};
		std::atomic<int> memberStateChanges{0};
		std::vector<std::shared_ptr<SignalConnection>> connections;
		{
			auto group = std::make_unique<TrackingImageTestGroup>("Group");
			group->addDefaultMembers();
			// The second call adds another image and tracking member: four in all, of which two
			// are removed below.
			group->addDefaultMembers();
			// The slots capture this plain pointer, so they do not own the group and `reset()`
			// below really destroys it.
			TrackingImageTestGroup* g = group.get();
			for (Stream* member : g->substreams())
			{
				connections.push_back(member->signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++memberFrames; }));
				// Receivers that call back into the group from a member's state change.
				connections.push_back(member->signalStateChanged.connect([&, g](Stream::StateChange) {
					g->substreams();
					g->children();
					++memberStateChanges;
				}));
			}
			// A removal from the producer, another from the GUI thread, while frames flow.
			std::atomic<bool> removed{false};
			connections.push_back(g->signalNewCompoundData.connect([&, g](std::shared_ptr<const CompoundStreamData>) {
				// Requested once, from the producer's thread, and therefore queued. It takes the
				// last member, which leaves the first for the removal on the GUI thread.
				if (!removed.exchange(true))
					g->removeSubstream(g->substreams().back());
			}));
			ASSERT_TRUE(g->startAsync().get());
			// The list shrinks from four to three only when this wait lets the queued removal run.
			ASSERT_TRUE(waitFor([&] { return memberFrames.load() > 20 && g->substreams().size() == 3; }, 5s));
			// Takes effect at once, from three members to two, while the producer keeps announcing
			// frames.
			ASSERT_TRUE(g->removeSubstream(g->substreams().front()));
			ASSERT_TRUE(waitFor([&] { return memberFrames.load() > 40; }, 5s));

			// Destroyed while running: the group closes itself, then its members go.
			const auto start = std::chrono::steady_clock::now();
			// Reset explicitly, before the scope ends: the compound slot refers to `removed`,
			// which would otherwise go before the group does.
			group.reset();
			EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
		}
		EXPECT_GT(memberStateChanges.load(), 0);
		// Gives anything the group left in the GUI queue the chance to run after its destruction,
		// before the next round begins.
		for (int i = 0; i < 3; ++i)
			QCoreApplication::processEvents();
	}
}
