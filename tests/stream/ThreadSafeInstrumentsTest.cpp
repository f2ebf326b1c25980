/*
 * Checks a store of tracking instruments keyed by ID, first through its base interface with two
 * payload types, then through the members that work on payloads. Calls that change the store
 * return flags saying what changed, and 0 when nothing did or the call was refused; the tests
 * compare these flags exactly. Records are kept sorted by ID, and the main instrument is followed
 * by its ID, so its index shifts as others come and go. Problems such as an unknown ID or a
 * throwing callable are not passed on as exceptions; where an error is logged, the tests match its
 * text.
 */
#include "stream/ThreadSafeInstruments.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	namespace
	{
		constexpr int D = static_cast<int>(InstrumentModification::DataChanged);
		constexpr int M = static_cast<int>(InstrumentModification::MainInstrumentChanged);
		constexpr int I = static_cast<int>(InstrumentModification::InstrumentsChanged);
		const char* const Category = "ThreadSafeInstruments";

		// Comparing the raw bits makes an expectation exact: an extra flag fails the test just as
		// a missing one does.
		int bits(Flags<InstrumentModification> flags)
		{
			return flags.bits();
		}

		// The order of the store is kept, so one comparison checks both which instruments exist
		// and how they are sorted.
		std::vector<std::string> ids(const std::vector<TrackingInstrument>& instruments)
		{
			std::vector<std::string> result;
			for (const TrackingInstrument& instrument : instruments)
				result.push_back(instrument.id.ID());
			return result;
		}

		Eigen::Matrix4d translation(double x)
		{
			// Any nonzero x gives a pose that differs from the identity of a new record, which
			// makes an overwritten or reset pose visible.
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = x;
			return m;
		}

		/// A polymorphic payload cloned through its base, as simulated devices are.
		class ClonablePayload
		{
		public:
			// Clones are owned through a pointer to this base, so deleting them properly needs a
			// virtual destructor.
			virtual ~ClonablePayload() = default;
			// The result has the base type, while getAllSpecials hands out the concrete payload.
			// Converting back is thus the job of the store.
			virtual std::unique_ptr<ClonablePayload> clone() const = 0;
		};

		class TestDevice : public ClonablePayload
		{
		public:
			explicit TestDevice(int value = 0)
				: value(value)
			{
			}
			// Copying the whole object carries the value over and keeps the concrete type, and the
			// copy shares nothing with its source.
			std::unique_ptr<ClonablePayload> clone() const override { return std::make_unique<TestDevice>(*this); }
			int value;
		};

		/// A plain copyable payload without a clone member.
		struct PlainPayload
		{
			int value = 0;
		};
	}

	// --- the common interface, over the default payload and a test payload ---

	template <typename T>
	class ThreadSafeInstrumentsCommon : public ::testing::Test
	{
	protected:
		// Held through the base, so the tests reach the common interface alone and the payload
		// type must not influence the results. The fixture is built anew for each test, which
		// gives an empty store and log.
		std::unique_ptr<ThreadSafeInstrumentsBase> store = std::make_unique<ThreadSafeInstruments<T>>();
		LogCapture log;
	};

	using PayloadTypes = ::testing::Types<UnusedSpecial, TestDevice>;
	TYPED_TEST_SUITE(ThreadSafeInstrumentsCommon, PayloadTypes);

	TYPED_TEST(ThreadSafeInstrumentsCommon, NewStoreIsEmptyAndReportsNothing)
	{
		// The fixture base depends on the template parameter, so its members have to be reached
		// through this.
		auto& s = *this->store;
		EXPECT_EQ(s.size(), 0u);
		EXPECT_TRUE(s.instruments().empty());
		EXPECT_FALSE(s.mainInstrument());
		EXPECT_FALSE(s.find("a"));
		EXPECT_EQ(s.mainName(), "");
		EXPECT_EQ(s.mainId(), "");
		// An index of 0 does not tell an empty store from one whose first instrument is the main
		// one; mainInstrument does.
		EXPECT_EQ(s.mainIndex(), 0u);
		EXPECT_EQ(bits(s.clear()), 0);
		// Although 5 is a new time stamp, there is no record to receive it, so no data has
		// changed.
		EXPECT_EQ(bits(s.prepareUpdate(5)), 0);
		bool ran = false;
		EXPECT_EQ(bits(s.modifyAll([&](const std::string&, TrackingInstrument&) { ran = true; })), 0);
		EXPECT_FALSE(ran);
		EXPECT_TRUE(this->log.atLeast(Log::Warning).empty()) << this->log.dump();
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, FirstInstrumentBecomesMainLaterOnesDoNot)
	{
		auto& s = *this->store;
		// Two things change at once: the set of instruments grows, and the main instrument goes
		// from none to this one.
		EXPECT_EQ(bits(s.create(TrackerID("b", "M1", "Bee"), true)), I | M);
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(s.mainName(), "Bee");
		EXPECT_EQ(s.mainIndex(), 0u);

		const auto record = s.find("b");
		ASSERT_TRUE(record);
		EXPECT_EQ(record->id, TrackerID("b", "M1", "Bee"));
		EXPECT_EQ(record->pose, Eigen::Matrix4d::Identity());
		EXPECT_EQ(record->quality, 0.0);
		EXPECT_EQ(record->timestamp, 0u);
		EXPECT_EQ(record->flags, 0);
		EXPECT_TRUE(record->active);

		// A second instrument that sorts first keeps the main instrument; the index follows it.
		EXPECT_EQ(bits(s.create(TrackerID("a", "", "Ay"), false)), I);
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(s.mainIndex(), 1u);
		EXPECT_FALSE(s.isActive("a"));
		EXPECT_EQ(ids(s.instruments()), (std::vector<std::string>{"a", "b"}));
		ASSERT_TRUE(s.mainInstrument());
		EXPECT_EQ(s.mainInstrument()->id.ID(), "b");
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, DuplicateIdIsRefusedAndKeepsTheRecord)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "M", "Old"), true);
		// The record now differs from a freshly created one in pose, quality, time stamp and
		// flags, so a replacement by the refused call could not go unnoticed.
		s.update("a", translation(3), 0.5, 7, 1);
		EXPECT_EQ(bits(s.create(TrackerID("a", "X", "New"), false)), 0);
		EXPECT_EQ(this->log.count(Log::Error, Category, "create: Instrument with ID a already exists"), 1) << this->log.dump();
		const auto record = s.find("a");
		ASSERT_TRUE(record);
		EXPECT_EQ(record->id.name(), "Old");
		EXPECT_EQ(record->pose, translation(3));
		EXPECT_EQ(record->timestamp, 7u);
		EXPECT_TRUE(record->active);
		EXPECT_EQ(s.size(), 1u);
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, GeneratedIdsFillGapsAndSortByteWise)
	{
		auto& s = *this->store;
		s.create(TrackerID("p0", "", ""), true);
		s.create(TrackerID("p2", "", ""), true);
		// The lowest free number is used. With p0 and p2 taken that is 1, not 3.
		EXPECT_EQ(bits(s.createWithPrefix("p", "Probe", "Model 7", false)), I);
		const auto record = s.find("p1");
		ASSERT_TRUE(record);
		EXPECT_EQ(record->id, TrackerID("p1", "Model 7", "Probe"));
		EXPECT_EQ(record->pose, Eigen::Matrix4d::Identity());
		EXPECT_EQ(record->quality, 0.0);
		EXPECT_EQ(record->timestamp, 0u);
		EXPECT_EQ(record->flags, 0);
		EXPECT_FALSE(record->active);

		// With 0, 1 and 2 in use, eight more calls yield p3 to p10. Sorting by bytes puts p10
		// before p2, so positions do not follow the numbers.
		for (int i = 0; i < 8; ++i)
			EXPECT_EQ(bits(s.createWithPrefix("p", "", "", true)), I);
		EXPECT_EQ(ids(s.instruments()), (std::vector<std::string>{"p0", "p1", "p10", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}));

		// An empty prefix gives bare numbers; a prefix that is a key of its own sorts first.
		EXPECT_EQ(bits(s.createWithPrefix("", "", "", true)), I);
		EXPECT_TRUE(s.find("0"));
		s.create(TrackerID("p", "", ""), true);
		// Position 0 belongs to the instrument "0", whose digit sorts before the letter. "p" comes
		// next because a string sorts before its own extensions.
		EXPECT_EQ(ids(s.instruments()).at(1), "p");
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, SetMainByPosition)
	{
		auto& s = *this->store;
		// Empty store: the current index reports nothing, another one is kept and reported.
		EXPECT_EQ(bits(s.setMain(0)), 0);
		// With no instruments there is no range to check against, so even position 4 is accepted.
		// It lasts until the first instrument is created, which becomes main at index 0.
		EXPECT_EQ(bits(s.setMain(4)), M);
		EXPECT_EQ(s.mainIndex(), 4u);
		EXPECT_EQ(s.mainId(), "");
		EXPECT_EQ(bits(s.setMain(4)), 0);

		s.create(TrackerID("a", "", "A"), true);
		s.create(TrackerID("b", "", "B"), true);
		s.create(TrackerID("c", "", "C"), true);
		EXPECT_EQ(s.mainId(), "a");
		EXPECT_EQ(s.mainIndex(), 0u);

		EXPECT_EQ(bits(s.setMain(2)), M);
		EXPECT_EQ(s.mainId(), "c");
		EXPECT_EQ(s.mainName(), "C");
		EXPECT_EQ(s.mainIndex(), 2u);
		EXPECT_EQ(bits(s.setMain(2)), 0);

		this->log.clear();
		// Three instruments make 2 the last valid position. Unlike in an empty store, a position
		// past the end is now refused and the main instrument stays.
		EXPECT_EQ(bits(s.setMain(3)), 0);
		EXPECT_EQ(this->log.count(Log::Error, Category, "Index 3 exceeds size of instruments"), 1) << this->log.dump();
		EXPECT_EQ(s.mainId(), "c");
		EXPECT_EQ(s.mainIndex(), 2u);
	}

	// What counts is the instrument at the position, not whether the number was used before.
	// Asking for position 1 twice is a change the second time, because another instrument has
	// moved there in between.
	TYPED_TEST(ThreadSafeInstrumentsCommon, SetMainSwitchesWhenThePositionNowNamesAnotherInstrument)
	{
		auto& s = *this->store;
		s.create(TrackerID("b", "", ""), true);
		s.create(TrackerID("c", "", ""), true);
		EXPECT_EQ(bits(s.setMain(1)), M);
		EXPECT_EQ(s.mainId(), "c");

		// "a" moves "c" to position 2; position 1 now names "b".
		s.create(TrackerID("a", "", ""), true);
		EXPECT_EQ(s.mainIndex(), 2u);
		EXPECT_EQ(bits(s.setMain(1)), M);
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(s.mainIndex(), 1u);

		// Removing an instrument before the main one moves the index too.
		s.remove("a");
		// Without "a" the order is "b", "c", so the main instrument "b" is back at 0. Selecting
		// position 0 then changes nothing, and position 1 names "c".
		EXPECT_EQ(s.mainIndex(), 0u);
		EXPECT_EQ(bits(s.setMain(0)), 0);
		EXPECT_EQ(bits(s.setMain(1)), M);
		EXPECT_EQ(s.mainId(), "c");
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, SetMainById)
	{
		auto& s = *this->store;
		// The current main ID reports nothing, even when it names no instrument.
		EXPECT_EQ(bits(s.setMainById("")), 0);
		EXPECT_EQ(bits(s.setMainById("x")), 0);
		EXPECT_EQ(this->log.count(Log::Error, Category, "setMainById: Instrument with ID x not found"), 1) << this->log.dump();

		s.create(TrackerID("a", "", ""), true);
		s.create(TrackerID("b", "", ""), true);
		// Creating "a" in the empty store already made it main, so naming it again is no change.
		EXPECT_EQ(bits(s.setMainById("a")), 0);
		EXPECT_EQ(bits(s.setMainById("b")), M);
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(s.mainIndex(), 1u);
		// An unknown ID is refused with an error and does not disturb the current choice.
		EXPECT_EQ(bits(s.setMainById("zz")), 0);
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(this->log.count(Log::Error, Category, "setMainById: Instrument with ID zz not found"), 1);
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, RemoveKeepsAMainInstrument)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "", ""), true);
		s.create(TrackerID("b", "", ""), true);
		s.create(TrackerID("c", "", ""), true);
		s.setMainById("b");

		// "c" sorts behind the main instrument, so its removal leaves the main index alone and the
		// main flag unset.
		EXPECT_EQ(bits(s.remove("c")), I);   // another instrument
		EXPECT_EQ(s.mainId(), "b");
		EXPECT_EQ(s.mainIndex(), 1u);

		EXPECT_EQ(bits(s.remove("b")), I | M);   // the main one: the smallest remaining ID takes over
		EXPECT_EQ(s.mainId(), "a");
		EXPECT_EQ(s.mainIndex(), 0u);

		// No successor is left, so the main instrument itself goes away, and that too is reported
		// as a change of main.
		EXPECT_EQ(bits(s.remove("a")), I | M);   // the only one
		EXPECT_EQ(s.mainId(), "");
		EXPECT_EQ(s.mainIndex(), 0u);
		EXPECT_FALSE(s.mainInstrument());

		// Removing an ID a second time is an error in the log and reports no change.
		EXPECT_EQ(bits(s.remove("a")), 0);
		EXPECT_EQ(this->log.count(Log::Error, Category, "remove: Instrument with ID a not found"), 1) << this->log.dump();
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, RemovingTheMainPicksTheFirstEntryEvenWithAnEmptyId)
	{
		auto& s = *this->store;
		s.create(TrackerID("m", "", "Main"), true);
		s.create(TrackerID("", "", "Nameless"), true);
		s.create(TrackerID("z", "", ""), true);
		// The successor is chosen by its place in key order, whatever its ID looks like. Whether a
		// main instrument exists is therefore a question for mainInstrument, not for the text of
		// mainId.
		EXPECT_EQ(bits(s.remove("m")), I | M);
		EXPECT_EQ(s.mainId(), "");
		ASSERT_TRUE(s.mainInstrument());
		EXPECT_EQ(s.mainName(), "Nameless");
		EXPECT_EQ(s.mainIndex(), 0u);

		// The empty-ID main instrument removed in turn: the next one takes over.
		EXPECT_EQ(bits(s.remove("")), I | M);
		EXPECT_EQ(s.mainId(), "z");
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, ClearReportsOnlyWhatChanged)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "", ""), true);
		s.create(TrackerID("b", "", ""), true);
		// Moving main off the first position makes the reset visible: clear must bring the index
		// from 1 back to 0.
		s.setMainById("b");
		EXPECT_EQ(bits(s.clear()), I | M);
		EXPECT_EQ(s.size(), 0u);
		EXPECT_EQ(s.mainId(), "");
		EXPECT_EQ(s.mainIndex(), 0u);
		EXPECT_EQ(bits(s.clear()), 0);
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, UpdateAndPrepareUpdate)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "", ""), false);
		s.create(TrackerID("b", "", ""), true);

		EXPECT_EQ(bits(s.update("a", translation(1), 0.9, 42, 3)), D);
		// No comparison with the stored values takes place here, unlike in modify, so each update
		// of a known instrument reports changed data.
		EXPECT_EQ(bits(s.update("a", translation(1), 0.9, 42, 3)), D);   // equal values still count
		// An unknown ID gives 0 and, as the log check at the end shows, no warning or error.
		EXPECT_EQ(bits(s.update("zz", translation(1), 0.9, 42, 3)), 0);
		auto a = s.find("a");
		ASSERT_TRUE(a);
		EXPECT_EQ(a->pose, translation(1));
		EXPECT_EQ(a->quality, 0.9);
		EXPECT_EQ(a->timestamp, 42u);
		EXPECT_EQ(a->flags, 3);
		EXPECT_FALSE(a->active);

		// Every record loses its measurement: identity pose, zero quality and flags, and the new
		// time stamp. The active flag is kept, so "a" stays inactive and "b" active.
		EXPECT_EQ(bits(s.prepareUpdate(50)), D);
		a = s.find("a");
		EXPECT_EQ(a->pose, Eigen::Matrix4d::Identity());
		EXPECT_EQ(a->quality, 0.0);
		EXPECT_EQ(a->timestamp, 50u);
		EXPECT_EQ(a->flags, 0);
		EXPECT_FALSE(a->active);
		EXPECT_TRUE(s.isActive("b"));

		// The records are already reset and carry stamp 50, so nothing differs. The next call
		// changes the stamp alone, and that is enough to report data.
		EXPECT_EQ(bits(s.prepareUpdate(50)), 0);
		EXPECT_EQ(bits(s.prepareUpdate(51)), D);
		EXPECT_TRUE(this->log.atLeast(Log::Warning).empty()) << this->log.dump();
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, ModifyClassifiesTheChange)
	{
		// The expected bits apply to the first run of the change on a fresh record.
		struct Case
		{
			const char* what;
			std::function<void(TrackingInstrument&)> change;
			int expected;
		};
		const double nan = std::numeric_limits<double>::quiet_NaN();
		const std::vector<Case> cases = {
			{"rename", [](TrackingInstrument& r) { r.id.setName("Renamed"); }, I},
			{"model number", [](TrackingInstrument& r) { r.id.setModelNumber("M2"); }, I},
			{"pose", [](TrackingInstrument& r) { r.pose(1, 3) = 2.0; }, D},
			{"quality", [](TrackingInstrument& r) { r.quality = 0.5; }, D},
			{"time stamp", [](TrackingInstrument& r) { r.timestamp = 9; }, D},
			{"flags", [](TrackingInstrument& r) { r.flags = 4; }, D},
			{"rename and pose", [](TrackingInstrument& r) { r.id.setName("X"); r.pose(0, 0) = 3.0; }, I | D},
			{"nothing", [](TrackingInstrument&) {}, 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			// Rebuilding the record gives each case the same starting point, so no earlier change
			// can hide or add a flag.
			this->store->clear();
			this->store->create(TrackerID("a", "M1", "Name"), true);
			EXPECT_EQ(bits(this->store->modify("a", [&](const std::string& id, TrackingInstrument& r) {
				EXPECT_EQ(id, "a");
				c.change(r);
			})), c.expected);
			// Running the same change again reports nothing, because the flags come from comparing
			// the record before and after the callable, not from the fact that it ran. A quality
			// of 0.5 set to 0.5 is no change.
			EXPECT_EQ(bits(this->store->modifyAll([&](const std::string&, TrackingInstrument& r) { c.change(r); })), 0);
		}

		// The active flag alone reports nothing, but stays.
		EXPECT_EQ(bits(this->store->modify("a", [](const std::string&, TrackingInstrument& r) { r.active = false; })), 0);
		EXPECT_FALSE(this->store->isActive("a"));

		// A NaN in the pose counts as changed every time.
		this->store->update("a", translation(nan), 0.0, 0, 0);
		EXPECT_EQ(bits(this->store->modify("a", [](const std::string&, TrackingInstrument&) {})), D);
		EXPECT_TRUE(this->log.atLeast(Log::Warning).empty()) << this->log.dump();
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, ChangingTheIdIsUndone)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "M", "Name"), true);
		s.create(TrackerID("b", "", ""), true);
		// A copy of the whole record, so that the checks below cover each field compared by its
		// equality operator and not just the ID.
		const TrackingInstrument before = *s.find("a");
		// The ID is what the record is found by, so changing it rejects the complete edit. Name,
		// pose and active flag, valid changes on their own, are rolled back with it and the result
		// is 0.
		EXPECT_EQ(bits(s.modify("a", [](const std::string&, TrackingInstrument& r) {
			r.id.setID("x");
			r.id.setName("Other");
			r.pose(0, 3) = 5;
			r.active = false;
		})), 0);
		const char* message = "ID must not be modified. TrackingInstrument is reset to state before modification";
		EXPECT_EQ(this->log.count(Log::Error, Category, message), 1) << this->log.dump();
		ASSERT_TRUE(s.find("a"));
		EXPECT_EQ(*s.find("a"), before);
		EXPECT_FALSE(s.find("x"));

		// In modifyAll the other records' changes still count.
		EXPECT_EQ(bits(s.modifyAll([](const std::string& id, TrackingInstrument& r) {
			if (id == "a")
				r.id.setID("y");
			else
				r.quality = 1.0;
		})), D);
		EXPECT_EQ(this->log.count(Log::Error, Category, message), 2);
		EXPECT_EQ(*s.find("a"), before);
		EXPECT_EQ(s.find("b")->quality, 1.0);
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, ModifyOfAnUnknownIdNeverRunsTheCallable)
	{
		bool ran = false;
		EXPECT_EQ(bits(this->store->modify("none", [&](const std::string&, TrackingInstrument&) { ran = true; })), 0);
		EXPECT_FALSE(ran);
		// Nothing is logged at any level, whereas remove and setMainById treat an unknown ID as an
		// error.
		EXPECT_TRUE(this->log.entries().empty()) << this->log.dump();
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, AThrowingCallableLosesNoChanges)
	{
		auto& s = *this->store;
		s.create(TrackerID("a", "", ""), true);
		s.create(TrackerID("b", "", ""), true);
		s.create(TrackerID("c", "", ""), true);

		std::vector<std::string> visited;
		// Changes made before the exception stay and are reported: the quality of "a" gives the
		// data flag, the new name of "b" the instruments flag. The walk ends at "b", so "c" is not
		// visited.
		const auto flags = s.modifyAll([&](const std::string& id, TrackingInstrument& r) {
			visited.push_back(id);
			if (id == "a")
				r.quality = 0.7;
			if (id == "b")
			{
				r.id.setName("Half done");
				throw std::runtime_error("device lost");
			}
		});
		EXPECT_EQ(bits(flags), D | I);
		EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
		EXPECT_EQ(s.find("a")->quality, 0.7);
		EXPECT_EQ(s.find("b")->id.name(), "Half done");
		EXPECT_EQ(this->log.count(Log::Error, Category, "modifyAll: Exception while modifying instrument with ID b: device lost"), 1) << this->log.dump();

		// The single form reports and logs the same way; the store stays usable.
		EXPECT_EQ(bits(s.modify("c", [](const std::string&, TrackingInstrument& r) {
			r.timestamp = 3;
			// Something not derived from std::exception carries no text, so the log speaks of an
			// unknown exception instead.
			throw 17;
		})), D);
		EXPECT_EQ(this->log.count(Log::Error, Category, "modify: Unknown exception while modifying instrument with ID c"), 1) << this->log.dump();
		EXPECT_EQ(s.find("c")->timestamp, 3u);

		// An empty callable is logged, not thrown.
		EXPECT_EQ(bits(s.modify("c", ThreadSafeInstrumentsBase::ModifyFunction())), 0);
		EXPECT_EQ(s.size(), 3u);
	}

	TYPED_TEST(ThreadSafeInstrumentsCommon, ActiveFlags)
	{
		auto& s = *this->store;
		// An unknown ID gives the same answer as an inactive instrument; the log entry is what
		// tells them apart.
		EXPECT_FALSE(s.isActive("q"));
		EXPECT_EQ(this->log.count(Log::Error, Category, "isActive: Instrument with ID q not found"), 1) << this->log.dump();
		// Setting the flag of an unknown ID does not create a record, as the size below confirms.
		s.setActive("q", true);
		EXPECT_EQ(this->log.count(Log::Error, Category, "setActive: Instrument with ID q not found"), 1);
		EXPECT_EQ(s.size(), 0u);

		s.create(TrackerID("a", "", ""), true);
		s.setActive("a", false);
		EXPECT_FALSE(s.isActive("a"));
		EXPECT_FALSE(s.find("a")->active);
		s.setActive("a", true);
		EXPECT_TRUE(s.isActive("a"));
	}

	// --- payload members ---

	TEST(ThreadSafeInstruments, PayloadMembers)
	{
		LogCapture log;
		ThreadSafeInstruments<TestDevice> s;
		EXPECT_EQ(bits(s.createWithPrefix("dev", "First", std::make_unique<TestDevice>(1), "M", true)), I | M);
		EXPECT_EQ(bits(s.create(TrackerID("dev1", "", "Plain"), true)), I);
		// Generated numbers also avoid IDs that were given by hand: dev0 and dev1 are taken, so
		// this one becomes dev2.
		EXPECT_EQ(bits(s.createWithPrefix("dev", "Third", std::make_unique<TestDevice>(3), "M", false)), I);
		EXPECT_EQ(ids(s.instruments()), (std::vector<std::string>{"dev0", "dev1", "dev2"}));
		EXPECT_EQ(s.find("dev2")->id, TrackerID("dev2", "M", "Third"));
		EXPECT_FALSE(s.isActive("dev2"));

		// The instrument made by the plain `create` has no payload.
		bool ran = false;
		// A callable with a third parameter selects the payload form. Without a payload there is
		// nothing to pass as that argument, so the callable is not run and the record stays as it
		// is.
		EXPECT_EQ(bits(s.modify("dev1", [&](const std::string&, TrackingInstrument&, TestDevice&) { ran = true; })), 0);
		EXPECT_FALSE(ran);
		EXPECT_EQ(log.count(Log::Error, Category, "modify: Special object for instrument with ID dev1 does not exist"), 1) << log.dump();
		EXPECT_EQ(bits(s.modify("zz", [&](const std::string&, TrackingInstrument&, TestDevice&) { ran = true; })), 0);
		EXPECT_FALSE(ran);

		EXPECT_EQ(bits(s.modify("dev0", [](const std::string&, TrackingInstrument& r, TestDevice& d) {
			d.value = 10;
			r.pose(2, 3) = 1.0;
		})), D);

		std::vector<std::string> visited;
		// The payload values change as well, yet the instruments flag for the new names is all
		// that is reported: payload changes leave no trace in the flags. "dev1" is skipped with an
		// error and keeps its name, while the walk goes on to "dev2".
		EXPECT_EQ(bits(s.modifyAll([&](const std::string& id, TrackingInstrument& r, TestDevice& d) {
			visited.push_back(id);
			d.value += 100;
			r.id.setName(r.id.name() + "!");
		})), I);
		EXPECT_EQ(visited, (std::vector<std::string>{"dev0", "dev2"}));
		EXPECT_EQ(log.count(Log::Error, Category, "modifyAll: Special object for instrument with ID dev1 does not exist"), 1) << log.dump();
		EXPECT_EQ(s.find("dev1")->id.name(), "Plain");

		// The map has an entry for each instrument, with a null pointer for "dev1", so callers
		// must check before use. The value of dev0 went from 1 to 10 to 110, that of dev2 from 3
		// to 103.
		auto specials = s.getAllSpecials();
		ASSERT_EQ(specials.size(), 3u);
		ASSERT_TRUE(specials["dev0"]);
		EXPECT_EQ(specials["dev0"]->value, 110);
		EXPECT_FALSE(specials["dev1"]);
		ASSERT_TRUE(specials["dev2"]);
		EXPECT_EQ(specials["dev2"]->value, 103);

		// The copies are the caller's own.
		specials["dev0"]->value = -1;
		EXPECT_EQ(s.getAllSpecials()["dev0"]->value, 110);

		// Duplicate ID: the payload handed in is dropped, the present one stays.
		EXPECT_EQ(bits(s.create(TrackerID("dev0", "", ""), true)), 0);
		EXPECT_EQ(s.getAllSpecials()["dev0"]->value, 110);
	}

	TEST(ThreadSafeInstruments, PayloadWithoutCloneMemberIsCopied)
	{
		ThreadSafeInstruments<PlainPayload> s;
		auto payload = std::make_unique<PlainPayload>();
		payload->value = 5;
		s.createWithPrefix("x", "", std::move(payload), "", true);
		// The first generated ID for prefix "x" is x0. Its payload type offers no clone member, so
		// the value 5 has to arrive by ordinary copying.
		auto specials = s.getAllSpecials();
		ASSERT_TRUE(specials["x0"]);
		EXPECT_EQ(specials["x0"]->value, 5);
	}

	TEST(ThreadSafeInstruments, PayloadModifyAllSurvivesAThrowingCallable)
	{
		LogCapture log;
		ThreadSafeInstruments<TestDevice> s;
		s.createWithPrefix("d", "", std::make_unique<TestDevice>(), "", true);
		s.createWithPrefix("d", "", std::make_unique<TestDevice>(), "", true);
		// The stamp on "d0" is set before the exception and therefore kept and reported as changed
		// data. The walk stops there, which is why "d1" still has time stamp 0.
		const auto flags = s.modifyAll([](const std::string& id, TrackingInstrument& r, TestDevice& d) {
			d.value = 1;
			r.timestamp = 8;
			if (id == "d0")
				throw std::runtime_error("broken");
		});
		EXPECT_EQ(bits(flags), D);
		EXPECT_EQ(log.count(Log::Error, Category, "modifyAll: Exception while modifying instrument with ID d0: broken"), 1) << log.dump();
		EXPECT_EQ(s.find("d0")->timestamp, 8u);
		EXPECT_EQ(s.find("d1")->timestamp, 0u);
	}
}
