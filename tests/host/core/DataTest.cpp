/*
 * Exercises the `Data` base object through a minimal subclass, and a `DataGroup` that refers to
 * children it does not own. Signals carry most of the behavior: a changed matrix, the deletion of
 * an object, and children joining or leaving a group. Inner blocks control when objects die, so
 * the variables that slots write to are declared outside them. A group follows the deletion of its
 * children, and either side may be destroyed first.
 */
#include "host/core/Data.h"
#include "host/core/DataGroup.h"
#include "host/core/SignalReceiver.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	// Supplies the `kind()` that a concrete object needs; everything else tested here comes from
	// `Data`.
	class TestData : public Data
	{
	public:
		explicit TestData(const std::string& name = "", Kind kind = Kind::Image)
			: Data(name)
			, m_kind(kind)
		{
		}
		TestData(const TestData&) = default;
		Kind kind() const override { return m_kind; }

	private:
		Kind m_kind;
	};
}

TEST(Data, DefaultsOfTheHostDataObject)
{
	TestData data("first");
	EXPECT_EQ(data.name(), "first");
	data.setName("renamed");
	EXPECT_EQ(data.name(), "renamed");
	EXPECT_EQ(data.modality(), Data::Modality::NA);
	EXPECT_EQ(data.matrixConvention(), 0);
	EXPECT_TRUE(data.matrix().isIdentity());
	EXPECT_FALSE(data.isAnnotationType());
	EXPECT_TRUE(data.bounds().isEmpty());
	EXPECT_EQ(data.describe(), "");
	EXPECT_TRUE(data.components().empty());
	EXPECT_EQ(data.components().parent(), &data);
	// Pins the numeric values, so inserting or reordering enumerators makes this test fail.
	EXPECT_EQ(static_cast<int>(Data::Kind::ImageStream), 5);
	EXPECT_EQ(static_cast<int>(Data::Kind::VolumeStream), 6);
	EXPECT_EQ(static_cast<int>(Data::Kind::TrackingStream), 9);
	EXPECT_EQ(static_cast<int>(Data::Kind::PolyDataStream), 13);
}

TEST(Data, ModalityTexts)
{
	EXPECT_EQ(Data::modalityString(Data::Modality::NA), "");
	EXPECT_EQ(Data::modalityString(Data::Modality::Ultrasound), "Ultrasound");
	EXPECT_EQ(Data::modalityString(Data::Modality::Label), "Label");
	EXPECT_EQ(Data::modalityString(static_cast<Data::Modality>(77)), "");
}

TEST(Data, MatrixChangesAreAnnouncedOnce)
{
	TestData data;
	std::vector<const Data*> announced;
	auto connection = data.signalTransformationChanged.connect([&](const Data* d) { announced.push_back(d); });

	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 5.0;
	data.setMatrix(m);
	data.setMatrix(m);    // same value: nothing to announce
	EXPECT_EQ(announced, (std::vector<const Data*>{&data}));
	EXPECT_EQ(data.matrixToWorld(), m);
	EXPECT_TRUE(data.matrixFromWorld().isApprox(m.inverse()));

	// The argument is the inverse direction, so the stored matrix is its inverse: a shift of +5 in
	// x becomes -5. That differs from the current matrix and gives the second announcement.
	data.setMatrixFromWorld(m);
	EXPECT_TRUE(data.matrix().isApprox(m.inverse()));
	EXPECT_EQ(announced.size(), 2u);
}

TEST(Data, DeletionIsAnnouncedWithTheObject)
{
	const Data* deleted = nullptr;
	const Data* address = nullptr;
	int calls = 0;
	// Kept outside the block so the connection can still be asked after the object is gone.
	std::shared_ptr<SignalConnection> kept;
	{
		TestData data("doomed");
		address = &data;
		kept = data.signalDeleted.connect([&](const Data* d) {
			deleted = d;
			++calls;
		});
		EXPECT_EQ(calls, 0);
	}
	EXPECT_EQ(calls, 1);
	// Only the addresses are compared; the object no longer exists and must not be dereferenced.
	EXPECT_EQ(deleted, address);
	EXPECT_FALSE(kept->isConnected());    // the signal went with the object
}

TEST(Data, DeletionSlotsCanBeDisconnectedFirst)
{
	int calls = 0;
	{
		TestData data;
		auto connection = data.signalDeleted.connect([&](const Data*) { ++calls; });
		// Disconnected while the object is alive, so its destruction at the end of the block
		// reaches no slot.
		EXPECT_TRUE(data.signalDeleted.disconnect(connection.get()));
	}
	EXPECT_EQ(calls, 0);
}

TEST(Data, CopiesTakeStateAndComponentsButNoConnections)
{
	TestData source("source");
	source.setModality(Data::Modality::Ultrasound);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(1, 3) = 2.0;
	source.setMatrix(m);
	int deletions = 0;
	auto connection = source.signalDeleted.connect([&](const Data*) { ++deletions; });
	{
		// The slot is connected to `source` only. The copy dies at the end of this block, and
		// `deletions` stays 0 because it took no connection along.
		TestData copy(source);
		EXPECT_EQ(copy.name(), "source");
		EXPECT_EQ(copy.modality(), Data::Modality::Ultrasound);
		EXPECT_EQ(copy.matrix(), m);
		// The copied component list belongs to the copy, not to the source.
		EXPECT_EQ(copy.components().parent(), &copy);
	}
	EXPECT_EQ(deletions, 0);
}

TEST(DataGroup, ChildrenDesignatedMemberAndDeletedChildren)
{
	DataGroup group("group");
	EXPECT_EQ(group.kind(), Data::Kind::Group);
	std::vector<std::string> events;
	auto added = group.signalChildAdded.connect([&](Data* d) { events.push_back("added " + d->name()); });
	// Also emitted for a child that is being destroyed, so the slot leaves the object alone and
	// records a fixed word.
	auto removed = group.signalChildAboutToBeRemoved.connect([&](Data* d) { events.push_back("removing"); });

	TestData a("a");
	// Held by a pointer so the test can destroy it while the group still refers to it.
	auto b = std::make_unique<TestData>("b");
	EXPECT_TRUE(group.add(&a));
	EXPECT_TRUE(group.add(b.get()));
	// A child already present, null and the group itself are refused, and none of them adds an
	// event.
	EXPECT_FALSE(group.add(&a));
	EXPECT_FALSE(group.add(nullptr));
	EXPECT_FALSE(group.add(&group));
	EXPECT_EQ(group.children(), (DataList{&a, b.get()}));

	EXPECT_FALSE(group.setDesignatedMember(&group));
	EXPECT_TRUE(group.setDesignatedMember(b.get()));
	EXPECT_EQ(group.designatedMember(), b.get());

	b.reset();    // a destroyed child leaves the group by itself
	EXPECT_EQ(group.children(), (DataList{&a}));
	// The designation is dropped with the child, so no dangling pointer remains.
	EXPECT_EQ(group.designatedMember(), nullptr);

	EXPECT_TRUE(group.remove(&a));
	EXPECT_FALSE(group.remove(&a));
	EXPECT_TRUE(group.children().empty());
	// One "removing" comes from the destruction of b, the other from `remove(&a)`; the failed
	// second removal adds none.
	EXPECT_EQ(events, (std::vector<std::string>{"added a", "added b", "removing", "removing"}));
}

TEST(DataGroup, ChildrenOutlivingTheGroupAreLeftAlone)
{
	// The group's connection to the child's deletion ends with the group: destroying the child
	// afterwards must not reach the destroyed group (the sanitizer would report it).
	TestData child("child");
	{
		DataGroup group;
		group.add(&child);
	}
	SUCCEED();
}
