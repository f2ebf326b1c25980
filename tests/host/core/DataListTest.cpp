/*
 * Checks two lists of data objects: an `OwningDataList`, which destroys what it still holds, and a
 * `DataList`, which only points at objects living elsewhere, here on the stack. The test classes
 * form a chain from `Item` over `Sequence` to `Special`, with `ImageSetLike` beside it. The kind
 * is passed in separately from the class, so filtering by class and filtering by kind can give
 * different results. The `names` helpers turn a list into strings, so content and order are
 * compared in one step.
 */
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quellmar;

namespace
{
	/// Counts destructions so tests can see who destroys what.
	class Item : public Data
	{
	public:
		Item(const std::string& name, Kind kind, int* destroyed = nullptr)
			: Data(name)
			, m_kind(kind)
			, m_destroyed(destroyed)
		{
		}
		// Writes through a pointer to the test's counter, which must therefore outlive the item.
		~Item() override
		{
			if (m_destroyed)
				++*m_destroyed;
		}
		Kind kind() const override { return m_kind; }

	private:
		Kind m_kind;
		int* m_destroyed;
	};

	class Sequence : public Item
	{
	public:
		explicit Sequence(const std::string& name, Kind kind = Kind::TrackingSequence, int* destroyed = nullptr)
			: Item(name, kind, destroyed)
		{
		}
	};

	class Special : public Sequence
	{
	public:
		explicit Special(const std::string& name)
			: Sequence(name)
		{
		}
	};

	class ImageSetLike : public Item
	{
	public:
		explicit ImageSetLike(const std::string& name)
			: Item(name, Kind::Image)
		{
		}
	};

	// Shows a null entry as "null", so one that slipped into the list would fail the comparison.
	std::vector<std::string> names(const OwningDataList& list)
	{
		std::vector<std::string> result;
		for (const auto& item : list.items())
			result.push_back(item ? item->name() : "null");
		return result;
	}

	// Dereferences each entry without a check, so the vectors given to it must hold no nulls.
	template <typename T>
	std::vector<std::string> names(const std::vector<T>& items)
	{
		std::vector<std::string> result;
		for (const auto& item : items)
			result.push_back(item->name());
		return result;
	}
}

TEST(OwningDataList, BuiltFromATypedVectorInOrder)
{
	// Declared outside the inner block, so it still exists when the list destroys its items there.
	int destroyed = 0;
	std::vector<std::unique_ptr<Sequence>> sequences;
	sequences.push_back(std::make_unique<Sequence>("s0", Data::Kind::TrackingSequence, &destroyed));
	// The null entry is dropped: three entries go in, two names come out.
	sequences.push_back(nullptr);
	sequences.push_back(std::make_unique<Sequence>("s1", Data::Kind::TrackingSequence, &destroyed));
	{
		OwningDataList list(std::move(sequences));
		EXPECT_EQ(names(list), (std::vector<std::string>{"s0", "s1"}));
		EXPECT_EQ(list.dataListView().size(), 2u);
		EXPECT_EQ(destroyed, 0);
	}
	EXPECT_EQ(destroyed, 2);
}

TEST(OwningDataList, ExtractAllByClassAndKind)
{
	auto build = [] {
		std::vector<std::unique_ptr<Data>> items;
		items.push_back(std::make_unique<ImageSetLike>("image"));
		items.push_back(std::make_unique<Sequence>("seq A"));
		items.push_back(std::make_unique<Special>("special"));
		items.push_back(std::make_unique<Sequence>("seq other kind", Data::Kind::Other));
		// Has the kind of a tracking sequence but not the class, so it must stay behind in both
		// extractions.
		items.push_back(std::make_unique<Item>("plain", Data::Kind::TrackingSequence));
		return OwningDataList(std::move(items));
	};

	// Kind "any": every object of the class, subclasses included, whatever its kind.
	OwningDataList all = build();
	const auto sequences = all.extractAll<Sequence>();
	EXPECT_EQ(names(sequences), (std::vector<std::string>{"seq A", "special", "seq other kind"}));
	EXPECT_EQ(names(all), (std::vector<std::string>{"image", "plain"}));

	// A kind other than "any" leaves objects of the class but of another kind in the list.
	OwningDataList byKind = build();
	const auto tracking = byKind.extractAll<Sequence>(Data::Kind::TrackingSequence);
	EXPECT_EQ(names(tracking), (std::vector<std::string>{"seq A", "special"}));
	EXPECT_EQ(names(byKind), (std::vector<std::string>{"image", "seq other kind", "plain"}));

	// Drained into a typed vector, then back into a list.
	OwningDataList again(byKind.extractAll<Item>());
	EXPECT_TRUE(byKind.empty());
	EXPECT_EQ(names(again), (std::vector<std::string>{"image", "seq other kind", "plain"}));
}

TEST(OwningDataList, AddRefusesNullAndObjectsItAlreadyHolds)
{
	Quellmar::Test::LogCapture cap;
	int destroyed = 0;
	OwningDataList list;
	EXPECT_FALSE(list.add(std::unique_ptr<Data>()));
	// The cast picks the overload for raw pointers, which a bare nullptr would leave unclear.
	EXPECT_FALSE(list.add(static_cast<Data*>(nullptr)));
	auto* item = new Item("once", Data::Kind::Image, &destroyed);
	EXPECT_TRUE(list.add(item));
	EXPECT_FALSE(list.add(item));    // neither added twice nor destroyed
	EXPECT_EQ(list.size(), 1u);
	EXPECT_EQ(destroyed, 0);
	EXPECT_EQ(cap.count(Log::Error, "OwningDataList", "Data object is already in the list; not added again."), 1);

	// No item has this kind, so the result is null and the list keeps its item.
	auto first = list.extractFirst(Data::Kind::Volume);
	EXPECT_EQ(first, nullptr);
	// Without a kind the first item is taken. Ownership moves to `first`, which destroys it at the
	// end of the test.
	first = list.extractFirst();
	EXPECT_EQ(first.get(), item);
	EXPECT_TRUE(list.empty());
}

TEST(DataList, GetAllCollectsObjectsOfAClassInOrder)
{
	ImageSetLike set("set");
	Sequence s1("s1");
	Special s2("s2");
	Sequence s3("s3", Data::Kind::Other);
	DataList list{nullptr, &set, &s1, &s2, &s3};

	// The null entry and the image set are skipped; `Special` counts as a `Sequence`.
	EXPECT_EQ(list.getAll<Sequence>(), (std::vector<Sequence*>{&s1, &s2, &s3}));
	EXPECT_EQ(list.getAll<Special>(), (std::vector<Special*>{&s2}));
	EXPECT_EQ(list.getAll<Sequence>(Data::Kind::Other), (std::vector<Sequence*>{&s3}));
	EXPECT_TRUE(DataList{nullptr}.getAll<Data>().empty());

	// Passes over the null at index 0 and returns the first real object.
	EXPECT_EQ(list.getFirst(), &set);
	EXPECT_EQ(list.getFirst(Data::Kind::TrackingSequence), &s1);
	EXPECT_EQ(list.getFirst(Data::Kind::Mesh), nullptr);
	EXPECT_EQ(list.getFirstOf<Special>(), &s2);
	// Index 0 is in range but holds null, while 5 and -1 lie outside the five entries; the result
	// is null in all three cases.
	EXPECT_EQ(list.get(0), nullptr);
	EXPECT_EQ(list.get(5), nullptr);
	EXPECT_EQ(list.get(-1), nullptr);
	// Returns how many entries were removed.
	EXPECT_EQ(list.remove(&s1), 1);
	EXPECT_FALSE(list.contains(&s1));
}
