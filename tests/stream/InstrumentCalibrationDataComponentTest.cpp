/*
 * Checks a component that keeps a table of calibrations, each a 4 x 4 spatial matrix and a
 * temporal value, under instrument IDs. The table is filled by setCalibration, which announces
 * every call on a signal, or by configure, which merges property blocks in silence; configuration
 * writes the table out in the form configure reads. The other tests cover equality, cloning and
 * assignment, and a reader thread that copies while another thread writes.
 */
#include "stream/InstrumentCalibrationDataComponent.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	namespace
	{
		using Calibration = InstrumentCalibrationDataComponent::Calibration;

		// Gives 16 different entries, so swapped rows and columns would be noticed: matrix(1)
		// holds 1 + 2 * 4 + 3 + 0.125 = 12.125 at (2, 3). With the seeds used here the values are
		// exact in binary, which allows comparing with ==.
		Eigen::Matrix4d matrix(double seed)
		{
			Eigen::Matrix4d m;
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					m(r, c) = seed + r * 4 + c + 0.125;
			return m;
		}

		// Keeps the stored order, because the caller compares the order of the keys too.
		std::vector<std::string> paramKeys(const Properties& block)
		{
			std::vector<std::string> keys;
			for (const auto& param : block.params())
				keys.push_back(param.key);
			return keys;
		}
	}

	TEST(InstrumentCalibrationDataComponent, NewComponent)
	{
		InstrumentCalibrationDataComponent component;
		EXPECT_EQ(component.id(), "InstrumentCalibrationDataComponent");
		// Looking up an unknown ID yields an empty result that tests as false.
		EXPECT_FALSE(component.calibration("a"));
		EXPECT_TRUE(component.calibrations().empty());   // the look-up inserted nothing
		// Identity and 0 are also what configure leaves in place for a value that a block lacks.
		Calibration fresh;
		EXPECT_EQ(fresh.spatial, Eigen::Matrix4d::Identity());
		EXPECT_EQ(fresh.temporal, 0.0);
	}

	TEST(InstrumentCalibrationDataComponent, SetCalibrationAlwaysAnnounces)
	{
		InstrumentCalibrationDataComponent component;
		std::vector<std::pair<std::string, double>> received;
		// The slot calls back into the component, so the signal must not be emitted under a lock
		// that calibration() would wait for.
		auto connection = component.signalCalibrationChanged.connect([&](const std::string& id, const Calibration& calibration) {
			received.emplace_back(id, calibration.temporal);
			// The table is already changed and readable from the slot.
			EXPECT_EQ(component.calibration(id)->temporal, calibration.temporal);
		});

		component.setCalibration("tool", matrix(1), 0.5);
		// Nothing changes here, yet it is announced again: three calls give three announcements
		// but only two table entries.
		component.setCalibration("tool", matrix(1), 0.5);
		Calibration calibration;
		calibration.spatial = matrix(2);
		calibration.temporal = -3.0;
		component.setCalibration("probe", calibration);

		EXPECT_EQ(received, (std::vector<std::pair<std::string, double>>{{"tool", 0.5}, {"tool", 0.5}, {"probe", -3.0}}));
		ASSERT_TRUE(component.calibration("probe"));
		EXPECT_EQ(component.calibration("probe")->spatial, matrix(2));
		EXPECT_EQ(component.calibration("tool")->spatial, matrix(1));
		EXPECT_EQ(component.calibrations().size(), 2u);
		connection->disconnect();
	}

	TEST(InstrumentCalibrationDataComponent, ConfigurationBlocksInIdOrder)
	{
		InstrumentCalibrationDataComponent component;
		Properties empty("InstrumentCalibrationDataComponent");
		// An empty table adds nothing to the block, and the null target further down must be
		// accepted without effect.
		component.configuration(&empty);
		EXPECT_TRUE(empty.isEmpty());
		component.configuration(nullptr);

		// Inserted as b, then a, but written sorted by ID: Calibration0 is "a" with 1.5 and
		// Calibration1 is "b" with 2.5.
		component.setCalibration("b", matrix(20), 2.5);
		component.setCalibration("a", matrix(10), 1.5);
		Properties block("InstrumentCalibrationDataComponent");
		component.configuration(&block);

		const std::vector<const Properties*> blocks = static_cast<const Properties&>(block).subProperties();
		ASSERT_EQ(blocks.size(), 2u);
		EXPECT_EQ(blocks[0]->name(), "Calibration0");
		EXPECT_EQ(blocks[1]->name(), "Calibration1");
		// All values sit in the sub-blocks; the outer block gets no parameters of its own.
		EXPECT_TRUE(block.params().empty());
		for (const Properties* sub : blocks)
		{
			EXPECT_EQ(paramKeys(*sub), (std::vector<std::string>{"spatial", "temporal", "instrument"}));
			EXPECT_TRUE(sub->attributes().empty());
		}
		std::string id;
		Eigen::Matrix4d spatial;
		double temporal = 0;
		ASSERT_TRUE(blocks[0]->param("instrument", id));
		EXPECT_EQ(id, "a");
		ASSERT_TRUE(blocks[0]->param("spatial", spatial));
		EXPECT_EQ(spatial, matrix(10));
		ASSERT_TRUE(blocks[0]->param("temporal", temporal));
		EXPECT_EQ(temporal, 1.5);
		// id still holds "a" from the first block, so the read has to succeed before the
		// comparison means anything.
		ASSERT_TRUE(blocks[1]->param("instrument", id));
		EXPECT_EQ(id, "b");
	}

	TEST(InstrumentCalibrationDataComponent, RoundTripThroughText)
	{
		InstrumentCalibrationDataComponent component;
		component.setCalibration("tool", matrix(1), 0.5);
		// Covers an ID with a space and negative numbers on the way through the text.
		component.setCalibration("probe 2", matrix(-7.25), -12.0);
		component.setCalibration("", matrix(0), 3.0);

		Properties block(component.id());
		component.configuration(&block);
		const std::string text = PropertiesIO::saveToString(block);
		ASSERT_FALSE(text.empty());
		EXPECT_NE(text.find("\"Calibration0\""), std::string::npos) << text;
		// Numbering starts at 0, so the third entry is Calibration2.
		EXPECT_NE(text.find("\"Calibration2\""), std::string::npos) << text;
		EXPECT_NE(text.find("\"spatial\""), std::string::npos) << text;
		EXPECT_NE(text.find("\"temporal\""), std::string::npos) << text;
		EXPECT_NE(text.find("\"instrument\""), std::string::npos) << text;

		std::unique_ptr<Properties> loaded = PropertiesIO::loadFromString(text);
		ASSERT_TRUE(loaded);
		InstrumentCalibrationDataComponent restored;
		int emitted = 0;
		// Connected before configure runs, to show that loading a table announces nothing, unlike
		// setCalibration.
		auto connection = restored.signalCalibrationChanged.connect([&](const std::string&, const Calibration&) { ++emitted; });
		restored.configure(loaded.get());
		EXPECT_EQ(emitted, 0);

		const auto original = component.calibrations();
		const auto copy = restored.calibrations();
		// Equal sizes together with every original ID being found below mean that both tables have
		// the same IDs.
		ASSERT_EQ(copy.size(), original.size());
		for (const auto& entry : original)
		{
			SCOPED_TRACE(entry.first);
			ASSERT_EQ(copy.count(entry.first), 1u);
			// Compared without tolerance: the text form has to bring back exactly the same
			// doubles.
			EXPECT_EQ(copy.at(entry.first).spatial, entry.second.spatial);
			EXPECT_EQ(copy.at(entry.first).temporal, entry.second.temporal);
		}
		connection->disconnect();
	}

	TEST(InstrumentCalibrationDataComponent, ConfigureAddsAndOverwritesOnly)
	{
		InstrumentCalibrationDataComponent component;
		component.setCalibration("keep", matrix(1), 1.0);
		// This entry is named again by a block below, while "keep" is not and must survive
		// untouched.
		component.setCalibration("over", matrix(2), 2.0);

		Properties source("InstrumentCalibrationDataComponent");
		component.configure(&source);   // no sub-blocks: nothing changes
		component.configure(nullptr);
		EXPECT_EQ(component.calibrations().size(), 2u);

		source.addSubProperties("Calibration0")->setParam("instrument", std::string("over"));   // only the ID: identity and 0
		Properties* named = source.addSubProperties("Whatever");   // any name is read
		named->setParam("instrument", std::string("new"));
		named->setParam("temporal", 4.5);
		named->setParam("spatial", std::string("not a matrix"));   // unreadable: keeps identity
		source.addSubProperties("Calibration2")->setParam("temporal", 9.0);   // no ID: the empty one

		component.configure(&source);
		const auto table = component.calibrations();
		// Two entries were there, "over" is replaced in place, and "new" and the block without an
		// ID add one each.
		ASSERT_EQ(table.size(), 4u);
		EXPECT_EQ(table.at("keep").spatial, matrix(1));
		// A block replaces the whole entry: the former matrix(2) and 2.0 are gone although the
		// block names neither value.
		EXPECT_EQ(table.at("over").spatial, Eigen::Matrix4d::Identity());
		EXPECT_EQ(table.at("over").temporal, 0.0);
		EXPECT_EQ(table.at("new").spatial, Eigen::Matrix4d::Identity());
		EXPECT_EQ(table.at("new").temporal, 4.5);
		EXPECT_EQ(table.at("").temporal, 9.0);
	}

	TEST(InstrumentCalibrationDataComponent, EqualityComparesInstrumentIdsOnly)
	{
		InstrumentCalibrationDataComponent a;
		InstrumentCalibrationDataComponent b;
		EXPECT_TRUE(a == b);
		a.setCalibration("x", matrix(1), 1.0);
		b.setCalibration("x", matrix(5), 9.0);
		// Same ID, different matrix and time, still equal. Code that must notice changed
		// calibration values therefore cannot rely on ==.
		EXPECT_TRUE(a == b);
		EXPECT_TRUE(a.equals(b));
		b.setCalibration("y", matrix(1), 1.0);
		EXPECT_FALSE(a == b);
		// Now both tables have two entries, x and z against x and y, so comparing the sizes alone
		// would not be enough.
		a.setCalibration("z", matrix(1), 1.0);
		EXPECT_FALSE(a == b);
		EXPECT_TRUE(a == a);
	}

	TEST(InstrumentCalibrationDataComponent, CloneAndAssignCopyNoConnections)
	{
		InstrumentCalibrationDataComponent source;
		source.setCalibration("s", matrix(3), 0.75);
		int sourceCalls = 0;
		auto sourceConnection = source.signalCalibrationChanged.connect([&](const std::string&, const Calibration&) { ++sourceCalls; });

		std::unique_ptr<DataComponentBase> cloneBase = source.clone();
		// Only a typed view of the clone; cloneBase stays the owner.
		auto* clone = dynamic_cast<InstrumentCalibrationDataComponent*>(cloneBase.get());
		ASSERT_TRUE(clone);
		EXPECT_EQ(clone->calibration("s")->spatial, matrix(3));
		clone->setCalibration("t", matrix(4), 0.0);
		// The clone has its own table and none of the source's slots, so changing it reaches
		// neither.
		EXPECT_EQ(sourceCalls, 0);
		EXPECT_FALSE(source.calibration("t"));

		InstrumentCalibrationDataComponent target;
		// Assignment replaces the table instead of merging as configure does, so this entry has to
		// disappear.
		target.setCalibration("old", matrix(0), 0.0);
		int targetCalls = 0;
		auto targetConnection = target.signalCalibrationChanged.connect([&](const std::string&, const Calibration&) { ++targetCalls; });
		EXPECT_TRUE(target.assign(source));
		EXPECT_EQ(targetCalls, 0);
		EXPECT_FALSE(target.calibration("old"));
		EXPECT_EQ(target.calibration("s")->temporal, 0.75);
		target.setCalibration("after", matrix(0), 0.0);
		EXPECT_EQ(targetCalls, 0);   // disconnected by the assignment
		EXPECT_EQ(sourceCalls, 0);

		// Self-assignment keeps the table.
		EXPECT_TRUE(target.assign(target));
		// The two entries are "s" from the source and "after", set since.
		EXPECT_EQ(target.calibrations().size(), 2u);
		// sourceCalls is declared after source and therefore destroyed first, so the slot that
		// counts into it is cut before that.
		sourceConnection->disconnect();
	}

	TEST(InstrumentCalibrationDataComponent, ReadersOnOtherThreadsGetCopies)
	{
		InstrumentCalibrationDataComponent component;
		// The entry exists before the reader starts and nothing removes it, so the reader may
		// treat a failed look-up or an empty copy as an error. Its 0 in the matrix and 0.0 as time
		// already satisfy the reader's check.
		component.setCalibration("tool", Eigen::Matrix4d::Identity(), 0.0);
		std::atomic<bool> stop{false};
		std::atomic<bool> torn{false};
		std::thread reader([&] {
			while (!stop)
			{
				auto calibration = component.calibration("tool");
				// Writers always set spatial(0, 3) equal to temporal: a mixed read would show.
				if (!calibration || calibration->spatial(0, 3) != calibration->temporal)
					torn = true;
				// Copies the whole table while the writer may be inserting into it, which tests
				// the locking of the copy constructor.
				InstrumentCalibrationDataComponent copy(component);
				if (copy.calibrations().empty())
					torn = true;
			}
		});
		for (int i = 0; i < 2000; ++i)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = i;
			// Matrix and time are handed over in one call, for example both 5 in round 5, so the
			// reader must see them change together.
			component.setCalibration("tool", m, static_cast<double>(i));
			// i % 7 gives other0 to other6: the table grows during the first seven rounds, and
			// later rounds overwrite entries.
			component.setCalibration("other" + std::to_string(i % 7), m, 0.0);
		}
		stop = true;
		// Joining before the check makes the result final, and it keeps the component alive for as
		// long as the reader uses it.
		reader.join();
		EXPECT_FALSE(torn.load());
	}
}
