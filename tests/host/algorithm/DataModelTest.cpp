/*
 * Runs a DataModel through adding, grouping, taking and removing, and checks mainly the order in
 * which things happen. Items write to a Journal from their destructor and watch() makes the
 * model's signals write to the same Journal, so announcements and deletions form one list that a
 * test compares as a whole. Items and slots hold a plain pointer or reference to the Journal, so
 * each test declares it before the model and it outlives both.
 */
#include "host/algorithm/DataModel.h"
#include "host/core/Data.h"
#include "host/core/DataGroup.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	/// Records what happens to data objects, in order.
	struct Journal
	{
		std::vector<std::string> events;
	};

	// A data object that reports its own destruction. The journal is not owned and may be null, in
	// which case nothing is written.
	class Item : public Data
	{
	public:
		Item(const std::string& name, Journal* journal)
			: Data(name)
			, m_journal(journal)
		{
		}
		~Item() override
		{
			// The name is still readable here because the Data part is destroyed after this body.
			// The expected lists rely on the same order: "destroyed" comes before "deletion
			// signal".
			if (m_journal)
				m_journal->events.push_back("destroyed " + name());
		}
		Kind kind() const override { return Kind::Other; }

	private:
		Journal* m_journal;
	};

	// Takes the vector by value because its elements can only be moved; callers hand it over with
	// std::move.
	OwningDataList listOf(std::vector<std::unique_ptr<Data>> items) { return OwningDataList(std::move(items)); }

	std::vector<std::string> names(const DataList& list)
	{
		std::vector<std::string> result;
		// A null entry becomes "<null>", so a wrong list shows up as a failed comparison and not
		// as a crash.
		for (Data* d : list)
			result.push_back(d ? d->name() : "<null>");
		return result;
	}

	// Records from the moment it is called: objects added earlier leave no "added" entry. Calling
	// it twice on one model would double the entries.
	void watch(DataModel& model, Journal& journal)
	{
		model.signalDataAdded.connect([&journal](Data* d) { journal.events.push_back("added " + d->name()); });
		model.signalDataAboutToBeRemoved.connect([&journal, &model](Data* d) {
			// Asking the model during the announcement shows whether the object is still held at
			// that moment.
			journal.events.push_back(std::string("removing ") + d->name() + (model.contains(d) ? " (in model)" : " (gone)"));
			// Connected once per announcement, so each removal yields one "deletion signal". The
			// slot ignores its argument, since the object is already being destroyed.
			d->signalDeleted.connect([&journal](const Data*) { journal.events.push_back("deletion signal"); });
		});
	}
}

TEST(DataModel, AddsListsAndRemovesWithAnnouncementFirst)
{
	// Declared outside the inner block because the model still writes to it while it is destroyed
	// at the block's end.
	Journal journal;
	{
		DataModel model;
		watch(model, journal);
		std::vector<std::unique_ptr<Data>> items;
		items.push_back(std::make_unique<Item>("a", &journal));
		items.push_back(std::make_unique<Item>("b", &journal));
		OwningDataList list = listOf(std::move(items));
		const DataList added = model.add(std::move(list), "", nullptr);
		EXPECT_TRUE(list.empty());
		EXPECT_EQ(names(added), (std::vector<std::string>{"a", "b"}));
		EXPECT_EQ(model.size(), 2u);
		EXPECT_EQ(names(model.topLevelData()), (std::vector<std::string>{"a", "b"}));

		EXPECT_TRUE(model.remove(added[0]));
		// The object is gone by now; the same address must give false and add nothing to the
		// journal.
		EXPECT_FALSE(model.remove(added[0]));
		EXPECT_EQ(names(model.dataList()), std::vector<std::string>{"b"});
		EXPECT_EQ(journal.events,
			(std::vector<std::string>{"added a", "added b", "removing a (in model)", "destroyed a", "deletion signal"}));
		// Emptied so that the check after the block sees just what the model's destructor causes.
		journal.events.clear();
	}
	// The model deletes what it still holds.
	EXPECT_EQ(journal.events, (std::vector<std::string>{"removing b (in model)", "destroyed b", "deletion signal"}));
}

TEST(DataModel, GroupsByNameAndByGroup)
{
	Journal journal;
	DataModel model;
	std::vector<std::unique_ptr<Data>> items;
	items.push_back(std::make_unique<Item>("s1", &journal));
	items.push_back(std::make_unique<Item>("s2", &journal));
	// The returned list has the two items, while the model counts the new group too: 2 + 1 = 3.
	// The group comes first in dataList().
	const DataList added = model.add(listOf(std::move(items)), "Output", nullptr);
	ASSERT_EQ(added.size(), 2u);
	ASSERT_EQ(model.size(), 3u);
	auto* group = dynamic_cast<DataGroup*>(model.dataList()[0]);
	ASSERT_TRUE(group);
	EXPECT_EQ(group->name(), "Output");
	EXPECT_EQ(names(group->children()), (std::vector<std::string>{"s1", "s2"}));
	EXPECT_EQ(model.parentGroup(added[1]), group);
	EXPECT_EQ(names(model.topLevelData()), std::vector<std::string>{"Output"});

	Data* third = model.add(std::make_unique<Item>("s3", &journal), group);
	ASSERT_TRUE(third);
	EXPECT_EQ(group->size(), 3u);

	// A group that is not in the model is ignored.
	Quellmar::Test::LogCapture cap;
	DataGroup outside("outside");
	Data* loose = model.add(std::make_unique<Item>("loose", &journal), &outside);
	EXPECT_EQ(model.parentGroup(loose), nullptr);
	EXPECT_EQ(outside.size(), 0u);
	EXPECT_EQ(cap.count(Log::Warning, "DataModel", "The group 'outside' is not in the data model; data is added at top level"), 1);

	// Removing a group removes its children first, last first.
	journal.events.clear();
	// Watching starts after the adds, so the journal holds the removal alone.
	watch(model, journal);
	EXPECT_TRUE(model.remove(group));
	// Three entries for each of the three children, then two for the group: it is a DataGroup and
	// not an Item, so it writes no "destroyed".
	EXPECT_EQ(journal.events, (std::vector<std::string>{"removing s3 (in model)", "destroyed s3", "deletion signal", "removing s2 (in model)",
								  "destroyed s2", "deletion signal", "removing s1 (in model)", "destroyed s1", "deletion signal",
								  "removing Output (in model)", "deletion signal"}));
	EXPECT_EQ(names(model.dataList()), std::vector<std::string>{"loose"});
}

TEST(DataModel, ReentrantRemovalTakeAndDuplicates)
{
	Quellmar::Test::LogCapture cap;
	Journal journal;
	DataModel model;
	Data* a = model.add(std::make_unique<Item>("a", &journal));
	Data* b = model.add(std::make_unique<Item>("b", &journal));
	Data* c = model.add(std::make_unique<Item>("c", &journal));

	// A slot that removes another object, and one that removes the announced object itself.
	// It tells the objects apart by name: once deleted, an object's address may be handed to
	// the next one, so the slot never compares with the address of a removed object.
	model.signalDataAboutToBeRemoved.connect([&](Data* d) {
		// Removing a enters this slot, which removes b before the outer call goes on; hence
		// "destroyed b" precedes "destroyed a".
		if (d->name() == "a")
			model.remove(b);
		// Here the inner call removes c while the outer remove(c) is still running. The outer one
		// must still return true, and c must be destroyed just once.
		if (d->name() == "c")
			model.remove(c);
	});
	EXPECT_TRUE(model.remove(a));
	EXPECT_FALSE(model.contains(b));
	EXPECT_TRUE(model.remove(c));
	EXPECT_EQ(model.size(), 0u);
	EXPECT_EQ(journal.events, (std::vector<std::string>{"destroyed b", "destroyed a", "destroyed c"}));

	Data* d = model.add(std::make_unique<Item>("d", &journal));
	// Taking passes ownership to the caller, so d stays alive in taken and the later calls with d
	// use a valid pointer.
	std::unique_ptr<Data> taken = model.take(d);
	EXPECT_EQ(taken.get(), d);
	EXPECT_FALSE(model.contains(d));
	EXPECT_FALSE(model.take(d));

	// An object the model already holds is refused and not deleted.
	Data* e = model.add(std::make_unique<Item>("e", &journal));
	// For a moment two owners claim e. The model has to let go of the incoming pointer without
	// deleting it, or it would be left holding a dead object.
	EXPECT_EQ(model.add(std::unique_ptr<Data>(e)), nullptr);
	EXPECT_EQ(cap.count(Log::Error, "DataModel", "Data object 'e' is already in the data model"), 1) << cap.dump();
	EXPECT_TRUE(model.contains(e));
	EXPECT_EQ(model.add(std::unique_ptr<Data>()), nullptr);
	EXPECT_EQ(model.size(), 1u);
}
