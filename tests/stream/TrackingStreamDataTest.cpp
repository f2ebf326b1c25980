/*
 * Checks how a tracking packet is built, searched, updated and copied, partly with no stream at
 * all so that just the packet's own rules count. Packets are made from short lists of instruments
 * with distinct time stamps, so the packet's device time tells which instrument it was taken from.
 * Where a stream takes part, the tests fill its store directly; the packet compares its number of
 * instruments with the stream's and follows the stream's main instrument when it is updated. A log
 * capture collects the warnings and errors that are counted.
 */
#include "stream/TrackingStreamData.h"

#include "stream/InstrumentCalibrationDataComponent.h"
#include "support/LogCapture.h"
#include "StreamTestStream.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	namespace
	{
		const char* const CountWarning = "Number of instruments does not match the number of instruments of the TrackingStream";

		TrackingInstrument instrument(const std::string& id, const std::string& name, std::uint64_t timestamp, bool active = true)
		{
			return TrackingInstrument(TrackerID(id, "", name), Eigen::Matrix4d::Identity(), 0.5, timestamp, 0, active);
		}

		// "a" comes first with time 10 and "b" second with 20. Many expected values below rest on
		// this order and on the two times being different.
		std::vector<TrackingInstrument> twoInstruments()
		{
			return {instrument("a", "Alpha", 10), instrument("b", "Beta", 20)};
		}
	}

	TEST(TrackingStreamData, CountCheck)
	{
		LogCapture log;
		TestTrackingStream stream;
		{
			// A stream reporting 0 instruments never warns.
			TrackingStreamData packet(&stream, twoInstruments());
			EXPECT_EQ(packet.instruments().size(), 2u);
		}
		EXPECT_EQ(log.count(CountWarning), 0) << log.dump();

		// Filling the store does not touch packets that exist already; the check happens when the
		// next packet is made, here with 2 instruments against 3 in the store.
		stream.store().create(TrackerID("a", "", ""), true);
		stream.store().create(TrackerID("b", "", ""), true);
		stream.store().create(TrackerID("c", "", ""), true);
		TrackingStreamData packet(&stream, twoInstruments());
		// The capture has run since the start of the test, so a count of 1 covers both packets.
		// The mismatch is reported but not corrected: the packet keeps its 2 instruments.
		EXPECT_EQ(log.count(Log::Warning, "TrackingStreamData", CountWarning), 1) << log.dump();
		EXPECT_EQ(packet.instruments().size(), 2u);
		EXPECT_EQ(packet.trackingStream(), &stream);

		// Without a tracking stream there is nothing to check against.
		log.clear();
		// This stream is no tracking stream, so `trackingStream()` gives null while `stream()`
		// still returns it.
		TestStream other;
		TrackingStreamData foreign(&other, twoInstruments());
		TrackingStreamData orphan(nullptr, twoInstruments());
		EXPECT_EQ(foreign.trackingStream(), nullptr);
		EXPECT_EQ(orphan.trackingStream(), nullptr);
		EXPECT_EQ(foreign.stream(), &other);
		EXPECT_EQ(orphan.instruments().size(), 2u);
		EXPECT_TRUE(log.entries().empty()) << log.dump();
	}

	// The device time comes from the first instrument, 10 of {10, 20}, while the arrival time
	// stays 0 until someone sets it. An empty list leaves both the device time and the count at 0.
	TEST(TrackingStreamData, ConstructionStampsTheFirstInstrument)
	{
		TrackingStreamData packet(nullptr, twoInstruments());
		EXPECT_EQ(packet.timestampDevice(), 10u);
		EXPECT_EQ(packet.timestampArrival(), 0u);
		TrackingStreamData empty(nullptr, {});
		EXPECT_EQ(empty.timestampDevice(), 0u);
		EXPECT_EQ(empty.numInstruments(), 0u);
	}

	TEST(TrackingStreamData, LookUpByIdAndName)
	{
		std::vector<TrackingInstrument> list = twoInstruments();
		// The list now holds a/Alpha/10, b/Beta/20, a/Second a/30 and c/Alpha/40, so one ID and
		// one name occur twice and the lookups must choose.
		list.push_back(instrument("a", "Second a", 30));
		list.push_back(instrument("c", "Alpha", 40));
		TrackingStreamData packet(nullptr, list);

		ASSERT_TRUE(packet.instrument("a"));
		EXPECT_EQ(packet.instrument("a")->id.name(), "Alpha");   // the first of two with the same ID
		EXPECT_EQ(packet.instrument("c")->timestamp, 40u);
		// IDs are compared with their case, and an empty ID finds nothing instead of falling back
		// to some instrument.
		EXPECT_FALSE(packet.instrument("A"));
		EXPECT_FALSE(packet.instrument(""));

		ASSERT_TRUE(packet.instrumentByName("Alpha"));
		EXPECT_EQ(packet.instrumentByName("Alpha")->id.ID(), "a");
		// The second "a" is hidden from the lookup by ID but can still be reached by its own name.
		EXPECT_EQ(packet.instrumentByName("Second a")->timestamp, 30u);
		EXPECT_FALSE(packet.instrumentByName("alpha"));
	}

	TEST(TrackingStreamData, Update)
	{
		TrackingStreamData packet(nullptr, twoInstruments());
		packet.setTimestampArrival(77ull);
		// A calibration for "a" is stored first so that the update can show whether components are
		// replaced or merged.
		packet.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("a", Eigen::Matrix4d::Identity(), 1.0);

		// Another packet: its instruments and components, in its order; the first one's time.
		TrackingStreamData other(nullptr, {instrument("z", "Zulu", 500), instrument("a", "A", 600)});
		other.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("z", Eigen::Matrix4d::Identity(), 2.0);
		packet.update(&other);
		ASSERT_EQ(packet.instruments().size(), 2u);
		EXPECT_EQ(packet.instruments()[0].id.ID(), "z");
		EXPECT_EQ(packet.timestampDevice(), 500u);
		// The other packet's arrival time is 0, so 77 shows that an update leaves the arrival time
		// alone.
		EXPECT_EQ(packet.timestampArrival(), 77u);
		auto* calibration = packet.components().get<InstrumentCalibrationDataComponent>();
		ASSERT_TRUE(calibration);
		EXPECT_TRUE(calibration->calibration("z"));
		// The calibration of "a" is gone although the new list holds an instrument "a": the
		// component list is replaced as a whole.
		EXPECT_FALSE(calibration->calibration("a"));

		// An empty packet empties the list, keeps the time stamp and takes its (empty) components.
		TrackingStreamData empty(nullptr, {});
		packet.update(&empty);
		EXPECT_EQ(packet.numInstruments(), 0u);
		EXPECT_EQ(packet.timestampDevice(), 500u);
		EXPECT_TRUE(packet.components().empty());

		// The packet itself: the list stays and the time stamp follows it again.
		TrackingStreamData self(nullptr, twoInstruments());
		// A time of 3 belongs to neither instrument, so the return to 10 proves that the time
		// stamp is worked out again.
		self.setTimestampDevice(3);
		self.update(&self);
		EXPECT_EQ(self.numInstruments(), 2u);
		EXPECT_EQ(self.timestampDevice(), 10u);

		// No packet: refused, nothing changes.
		LogCapture log;
		self.update(nullptr);
		EXPECT_EQ(self.numInstruments(), 2u);
		EXPECT_EQ(log.count(Log::Error, "TrackingStreamData", "update: no packet given"), 1) << log.dump();
	}

	TEST(TrackingStreamData, UpdateStampsWithTheActiveMainInstrument)
	{
		LogCapture log;
		TestTrackingStream stream;
		stream.store().create(TrackerID("a", "", ""), true);
		stream.store().create(TrackerID("b", "", ""), true);
		stream.setMainInstrumentById("b");

		TrackingStreamData packet(&stream, {});
		// The source has no stream, so the choice of "b" can only come from the stream of the
		// packet being updated.
		TrackingStreamData source(nullptr, twoInstruments());
		packet.update(&source);
		EXPECT_EQ(packet.timestampDevice(), 20u);   // "b" is the active main instrument

		// The packet's own copy of the main instrument decides, as when packets are made.
		TrackingStreamData inactiveMain(nullptr, {instrument("a", "", 10), instrument("b", "", 20, false)});
		packet.update(&inactiveMain);
		EXPECT_EQ(packet.timestampDevice(), 10u);
		// Only the store's flag of "a" changes here. The source still carries "b" as active, so
		// the main instrument's 20 applies again.
		stream.setInstrumentActive("a", false);
		packet.update(&source);
		EXPECT_EQ(packet.timestampDevice(), 20u);

		// A packet that does not hold the main instrument takes its first instrument's time.
		TrackingStreamData withoutMain(nullptr, {instrument("a", "", 11), instrument("c", "", 12)});
		packet.update(&withoutMain);
		EXPECT_EQ(packet.timestampDevice(), 11u);
	}

	TEST(TrackingStreamData, CloneCopiesEverything)
	{
		LogCapture log;
		TestTrackingStream stream;
		stream.store().create(TrackerID("only", "", ""), true);
		TrackingStreamData packet(&stream, {instrument("only", "", 1)});
		// Both times differ from the instrument's own time of 1; a copy that stamped itself anew
		// would give 1 instead of 123.
		packet.setTimestampDevice(123);
		packet.setTimestampArrival(456ull);
		packet.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("only", Eigen::Matrix4d::Identity() * 2.0, 0.25);

		stream.store().create(TrackerID("more", "", ""), true);   // a count check now would warn
		std::unique_ptr<StreamData> copy = packet.clone();
		auto* clone = dynamic_cast<TrackingStreamData*>(copy.get());
		ASSERT_TRUE(clone);
		EXPECT_EQ(clone->stream(), &stream);
		EXPECT_EQ(clone->timestampDevice(), 123u);
		EXPECT_EQ(clone->timestampArrival(), 456u);
		ASSERT_EQ(clone->numInstruments(), 1u);
		EXPECT_EQ(clone->instruments()[0], packet.instruments()[0]);
		auto* calibration = clone->components().get<InstrumentCalibrationDataComponent>();
		ASSERT_TRUE(calibration);
		// Different addresses show that the copy has a component of its own, so a later change to
		// one packet's calibration does not reach the other.
		EXPECT_NE(calibration, packet.components().get<InstrumentCalibrationDataComponent>());
		EXPECT_EQ(calibration->calibration("only")->temporal, 0.25);
		EXPECT_EQ(log.count(CountWarning), 0) << log.dump();
	}

	TEST(TrackingStreamData, UpdateComponents)
	{
		TrackingStreamData packet(nullptr, {});
		DataComponentList list;
		list.getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("p", Eigen::Matrix4d::Identity(), 4.0);
		packet.updateComponents(list);
		ASSERT_EQ(packet.components().size(), 1u);
		EXPECT_EQ(packet.components().get<InstrumentCalibrationDataComponent>()->calibration("p")->temporal, 4.0);
		// The packet gets its own list as the source. An update that emptied the target before
		// copying would lose the component here.
		packet.updateComponents(packet.components());
		EXPECT_EQ(packet.components().size(), 1u);
	}
}
