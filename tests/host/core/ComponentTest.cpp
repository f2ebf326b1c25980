/*
 * Checks how a list of data components chooses between adding a component and merging it, how
 * lists are copied, configured and tied to a parent, and how factories map ids to classes. The
 * small component classes carry plain visible values, so a test can tell a merge (same pointer,
 * new value) from an append (new pointer, larger size). A ChangeCounter connected to a list
 * separates announced changes from silent ones. The two tests that register components do so in
 * the shared factory returned by `DataComponentFactory::get()`, so they unregister their ids
 * before they end.
 */
#include "host/algorithm/AlgorithmFactory.h"
#include "host/core/Data.h"
#include "host/core/DataComponent.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataComponentWithParentInterface.h"
#include "host/core/ElementwiseDataComponentList.h"
#include "host/core/Properties.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quellmar;

namespace
{
	/// A component with one value, written to and read from configurations.
	class Label : public DataComponent<Label>
	{
	public:
		Label() = default;
		explicit Label(std::string text)
			: text(std::move(text))
		{
		}
		std::string id() const override { return "Label"; }
		bool operator==(const Label& other) const { return text == other.text; }
		void configure(const Properties* p) override
		{
			// Without a block nothing is read and the present text stays.
			if (p)
				p->param("text", text);
		}
		void configuration(Properties* p) const override
		{
			if (p)
				p->setParam("text", text);
		}

		std::string text;
	};

	/// A subclass: a different class, so it never matches a present `Label`.
	class FancyLabel : public Label
	{
	public:
		using Label::Label;
		// The base is `DataComponent<Label>`, which knows only `Label` as its derived class, so
		// the copy is made here. A copy that came out as a plain `Label` would lose the class that
		// matching depends on.
		std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<FancyLabel>(*this); }
	};

	// Adds no configuration of its own; in the round-trip test its id is enough to make it appear
	// in the stored block.
	class Counter : public DataComponent<Counter>
	{
	public:
		std::string id() const override { return "Counter"; }
		bool operator==(const Counter& other) const { return value == other.value; }
		int value = 0;
	};

	/// Components from a scripting layer are told apart by id, not by class.
	class PyDataComponentAlpha : public DataComponent<PyDataComponentAlpha>
	{
	public:
		// The id is a constructor argument, so two objects of this one class can differ in id,
		// which the matching tests rely on.
		explicit PyDataComponentAlpha(std::string id = "py", int value = 0)
			: m_id(std::move(id))
			, value(value)
		{
		}
		std::string id() const override { return m_id; }
		bool operator==(const PyDataComponentAlpha& other) const { return m_id == other.m_id && value == other.value; }
		std::string m_id;
		int value;
	};

	// Twin of `PyDataComponentAlpha` with a double instead of an int. Both can carry the same id,
	// so the id alone cannot tell them apart.
	class PyDataComponentBeta : public DataComponent<PyDataComponentBeta>
	{
	public:
		explicit PyDataComponentBeta(std::string id = "py", double weight = 0.0)
			: m_id(std::move(id))
			, weight(weight)
		{
		}
		std::string id() const override { return m_id; }
		bool operator==(const PyDataComponentBeta& other) const { return m_id == other.m_id && weight == other.weight; }
		std::string m_id;
		double weight;
	};

	// Records the last parent it was handed and how often that happened, so a test can tell a new
	// hand-over from a merge that leaves the parent alone.
	class ParentAware : public DataComponent<ParentAware>, public DataComponentWithParentInterface
	{
	public:
		ParentAware() = default;
		// Unlike the assignment below, this copies `parent` and `calls` too. A copied component
		// therefore points at the source's parent until `setParentData` is called on it.
		ParentAware(const ParentAware& other) = default;
		/// Content only: the parent belongs to the list the component is in.
		ParentAware& operator=(const ParentAware&) { return *this; }
		std::string id() const override { return "ParentAware"; }
		// There is no content to compare; the parent and the call count are deliberately not part
		// of equality.
		bool operator==(const ParentAware&) const { return true; }
		void setParentData(Data* p) override
		{
			parent = p;
			++calls;
		}
		Data* parent = nullptr;
		int calls = 0;
	};

	class ComponentOwner : public Data
	{
	public:
		Kind kind() const override { return Kind::Image; }
	};

	// Counts the change signals of one list. The slot captures `this`, so the counter must stay at
	// its address while it is connected.
	struct ChangeCounter
	{
		explicit ChangeCounter(const DataComponentList& list)
			: connection(list.signalComponentsChanged.connect([this] { ++count; }))
		{
		}
		// Declared before `connection`, so it is already zero when the slot is connected.
		int count = 0;
		std::shared_ptr<SignalConnection> connection;
	};
}

TEST(DataComponentList, AddAppendsNewClassesAndUpdatesPresentOnesInPlace)
{
	DataComponentList list;
	ChangeCounter changes(list);

	Label* first = list.add(std::make_unique<Label>("one"));
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(changes.count, 1);
	EXPECT_EQ(list.size(), 1u);

	// Same class: the present component takes the new content and is returned; no announcement.
	Label* again = list.add(std::make_unique<Label>("two"));
	// The same address proves the merge: the object passed in was only a source of content, and
	// pointers held by callers stay valid.
	EXPECT_EQ(again, first);
	EXPECT_EQ(first->text, "two");
	EXPECT_EQ(list.size(), 1u);
	EXPECT_EQ(changes.count, 1);

	// A subclass is a different class: appended.
	FancyLabel* fancy = list.add(std::make_unique<FancyLabel>("fancy"));
	EXPECT_NE(static_cast<Label*>(fancy), first);
	EXPECT_EQ(list.size(), 2u);
	EXPECT_EQ(changes.count, 2);
	// The present `Label` keeps its text, so the subclass object was not merged into it.
	EXPECT_EQ(first->text, "two");

	Counter* counter = list.add(std::make_unique<Counter>());
	EXPECT_EQ(list.components().back().get(), counter);
	EXPECT_EQ(changes.count, 3);

	// A null component gives null back and changes neither the size nor the signal count.
	EXPECT_EQ(list.add(std::unique_ptr<Label>()), nullptr);
	EXPECT_EQ(list.size(), 3u);
	EXPECT_EQ(changes.count, 3);
}

TEST(DataComponentList, GetOrCreateMakesOneComponentOfTheExactClass)
{
	DataComponentList list;
	ChangeCounter changes(list);
	Counter& a = list.getOrCreate<Counter>();
	a.value = 7;
	Counter& b = list.getOrCreate<Counter>();
	EXPECT_EQ(&a, &b);
	EXPECT_EQ(b.value, 7);
	EXPECT_EQ(list.size(), 1u);
	// Only the first call created something, so the second one is silent.
	EXPECT_EQ(changes.count, 1);

	// A present subclass is not of the exact class: a Label is created beside it.
	list.add(std::make_unique<FancyLabel>("f"));
	Label& label = list.getOrCreate<Label>();
	EXPECT_EQ(typeid(label), typeid(Label));
	// Counter, FancyLabel and the new Label make three.
	EXPECT_EQ(list.size(), 3u);
	// The lookup returns the exact `Label` although the `FancyLabel` was added before it.
	EXPECT_EQ(list.get<Label>(), &label);
	// Unlike the exact match of `getOrCreate`, `getAll` accepts subclasses, so it finds both the
	// `FancyLabel` and the `Label`.
	EXPECT_EQ(list.getAll<Label>().size(), 2u);
}

TEST(DataComponentList, ScriptComponentsMatchByIdButOnlyWithinTheirOwnClass)
{
	DataComponentList list;
	ChangeCounter changes(list);
	PyDataComponentAlpha* alpha = list.add(std::make_unique<PyDataComponentAlpha>("py", 1));

	// Same class, other id: appended.
	PyDataComponentAlpha* otherId = list.add(std::make_unique<PyDataComponentAlpha>("other", 2));
	EXPECT_NE(otherId, alpha);
	EXPECT_EQ(list.size(), 2u);

	// Same class, same id: merged.
	EXPECT_EQ(list.add(std::make_unique<PyDataComponentAlpha>("py", 3)), alpha);
	EXPECT_EQ(alpha->value, 3);
	EXPECT_EQ(list.size(), 2u);
	// Two appends were announced; the merge was not.
	EXPECT_EQ(changes.count, 2);

	// Another class sharing the id "py": the present Alpha must not come back as a Beta.
	PyDataComponentBeta* beta = list.add(std::make_unique<PyDataComponentBeta>("py", 0.5));
	ASSERT_NE(beta, nullptr);
	// Neither class converts to the other, so the addresses are compared as void pointers.
	EXPECT_NE(static_cast<void*>(beta), static_cast<void*>(alpha));
	EXPECT_EQ(typeid(*beta), typeid(PyDataComponentBeta));
	EXPECT_EQ(beta->weight, 0.5);
	EXPECT_EQ(alpha->value, 3);
	EXPECT_EQ(list.size(), 3u);
	EXPECT_EQ(changes.count, 3);

	// With both present, each class finds its own.
	EXPECT_EQ(list.add(std::make_unique<PyDataComponentBeta>("py", 0.75)), beta);
	EXPECT_EQ(beta->weight, 0.75);
	EXPECT_EQ(list.add(std::make_unique<PyDataComponentAlpha>("py", 4)), alpha);
	EXPECT_EQ(alpha->value, 4);
}

TEST(DataComponent, AssignAndEqualsRefuseComponentsOfAnotherClass)
{
	Counter counter;
	counter.value = 3;
	Label label("x");
	// A refused assignment reports false and leaves the value at 3.
	EXPECT_FALSE(counter.assign(label));
	EXPECT_EQ(counter.value, 3);
	EXPECT_FALSE(counter.equals(label));

	Counter other;
	other.value = 3;
	EXPECT_TRUE(counter.equals(other));
	other.value = 9;
	EXPECT_FALSE(counter.equals(other));
	EXPECT_TRUE(counter.assign(other));
	EXPECT_EQ(counter.value, 9);

	auto copy = counter.clone();
	ASSERT_TRUE(copy);
	EXPECT_EQ(typeid(*copy), typeid(Counter));
	EXPECT_TRUE(copy->equals(counter));
}

TEST(DataComponentList, CopiesCloneAndAssignmentReplacesAndAnnounces)
{
	DataComponentList source;
	source.add(std::make_unique<Label>("a"));
	source.getOrCreate<Counter>().value = 5;

	DataComponentList copy(source);
	ASSERT_EQ(copy.size(), 2u);
	// Different addresses show that the copy holds clones, so the edit below cannot reach the
	// source.
	EXPECT_NE(copy.components()[0].get(), source.components()[0].get());
	EXPECT_TRUE(copy.equals(source));
	copy.get<Counter>()->value = 6;
	EXPECT_FALSE(copy.equals(source));
	EXPECT_EQ(source.get<Counter>()->value, 5);

	DataComponentList target;
	target.add(std::make_unique<FancyLabel>("old"));
	ChangeCounter changes(target);
	// The old `FancyLabel` must be gone for the lists to be equal. Replacing one component by two
	// still gives a single announcement.
	target.assign(source);
	EXPECT_TRUE(target.equals(source));
	EXPECT_EQ(changes.count, 1);
	// Assigning a list to itself is silent; the `Label` removed below is still there afterwards.
	target.assign(target);
	EXPECT_EQ(changes.count, 1);

	EXPECT_TRUE(target.remove(target.get<Label>()));
	// The pointer belongs to `source`, so `target` refuses it, and the count rises only for the
	// successful removal.
	EXPECT_FALSE(target.remove(source.get<Counter>()));
	EXPECT_EQ(changes.count, 2);
	target.clear();
	// Clearing an empty list announces nothing, so two calls add one to the count.
	target.clear();
	EXPECT_EQ(changes.count, 3);
}

TEST(DataComponentList, ComponentsWantingTheirParentReceiveIt)
{
	ComponentOwner owner;
	ParentAware* aware = owner.components().add(std::make_unique<ParentAware>());
	EXPECT_EQ(aware->parent, &owner);

	DataComponentList free;
	ParentAware* loose = free.add(std::make_unique<ParentAware>());
	// A list without an owner still makes the call, once, with a null parent.
	EXPECT_EQ(loose->parent, nullptr);
	EXPECT_EQ(loose->calls, 1);

	// A merge does not hand the parent again.
	owner.components().add(std::make_unique<ParentAware>());
	EXPECT_EQ(aware->calls, 1);

	ComponentOwner other;
	// The copy constructor of `ParentAware` carries `&owner` along, so the check below holds only
	// if the new list hands over its own parent.
	other.components().assign(owner.components());
	EXPECT_EQ(other.components().get<ParentAware>()->parent, &other);
}

TEST(DataComponentList, ConfigurationRoundTripCreatesComponentsThroughTheFactory)
{
	DataComponentFactory::get().registerComponent("Label", [] { return std::make_unique<Label>(); });
	DataComponentList source;
	source.add(std::make_unique<Label>("stored text"));
	source.add(std::make_unique<Counter>());    // not registered: written, but cannot be recreated

	Properties block("components");
	source.configuration(&block);
	ASSERT_EQ(block.subPropertiesCount(), 2);

	Quellmar::Test::LogCapture cap;
	DataComponentList restored;
	restored.configure(&block);
	ASSERT_EQ(restored.size(), 1u);
	ASSERT_NE(restored.get<Label>(), nullptr);
	EXPECT_EQ(restored.get<Label>()->text, "stored text");
	// Counted before the second `configure` below, which reads the same block while "Counter" is
	// still unregistered.
	EXPECT_EQ(cap.count(Log::Warning, "DataComponentList", "Unknown data component \"Counter\" skipped."), 1) << cap.dump();

	// A present component reads its block in place.
	Label* present = restored.get<Label>();
	// Changed on purpose, so that the stored text can only return if the block is read again.
	present->text = "changed";
	restored.configure(&block);
	EXPECT_EQ(restored.get<Label>(), present);
	EXPECT_EQ(present->text, "stored text");
	DataComponentFactory::get().unregisterComponent("Label");
}

TEST(DataComponentFactory, RegistersCreatesAndReplacesById)
{
	auto& factory = DataComponentFactory::get();
	EXPECT_FALSE(factory.registerComponent("", [] { return std::make_unique<Counter>(); }));
	// A null creator is refused, so the id stays free for the next registration.
	EXPECT_FALSE(factory.registerComponent("TestCounter", nullptr));
	EXPECT_TRUE(factory.registerComponent("TestCounter", [] { return std::make_unique<Counter>(); }));
	EXPECT_TRUE(factory.isRegistered("TestCounter"));
	auto created = factory.createComponent("TestCounter");
	ASSERT_TRUE(created);
	EXPECT_EQ(typeid(*created), typeid(Counter));

	// Registering a taken id succeeds and replaces the creator; the next object created is a
	// `Label`.
	EXPECT_TRUE(factory.registerComponent("TestCounter", [] { return std::make_unique<Label>("replacement"); }));
	created = factory.createComponent("TestCounter");
	ASSERT_TRUE(created);
	EXPECT_EQ(typeid(*created), typeid(Label));

	EXPECT_EQ(factory.createComponent("Nothing"), nullptr);
	EXPECT_TRUE(factory.unregisterComponent("TestCounter"));
	// The id is already gone, so the second removal reports false.
	EXPECT_FALSE(factory.unregisterComponent("TestCounter"));
	EXPECT_EQ(factory.createComponent("TestCounter"), nullptr);
}

TEST(ElementwiseDataComponentList, OneListPerElement)
{
	ElementwiseDataComponentList lists;
	DataComponentList frame;
	frame.add(std::make_unique<Label>("frame 0"));
	lists.add(frame);
	lists.add(DataComponentList());
	// Two lists were added, so growing to 4 appends two empty ones.
	lists.resize(4);
	ASSERT_EQ(lists.size(), 4);
	EXPECT_EQ(lists.element(0).get<Label>()->text, "frame 0");
	// The list stores a copy of `frame`, not the component itself.
	EXPECT_NE(lists.element(0).get<Label>(), frame.get<Label>());
	// Valid indices are 0 to 3; `get` answers null on both sides of that range.
	EXPECT_EQ(lists.get(4), nullptr);
	EXPECT_EQ(lists.get(-1), nullptr);

	ElementwiseDataComponentList copy = lists;
	copy.element(0).get<Label>()->text = "changed";
	EXPECT_EQ(lists.element(0).get<Label>()->text, "frame 0");

	lists.insert(1, frame);
	EXPECT_EQ(lists.size(), 5);
	EXPECT_NE(lists.element(1).get<Label>(), nullptr);
	lists.remove(-1, 3);    // the range -1..1 removes elements 0 and 1
	EXPECT_EQ(lists.size(), 3);
	// The two lists holding a label were at 0 and 1; what remains are the three empty ones.
	EXPECT_EQ(lists.element(0).get<Label>(), nullptr);
	// The count is cut at the end of the list: of 3 elements only index 2 goes, leaving 2.
	lists.remove(2, 100);
	EXPECT_EQ(lists.size(), 2);
}

namespace
{
	// Empty types used only for their type identity as lookup keys.
	struct KnownAlgorithm
	{
	};
	struct UnknownAlgorithm
	{
	};

	// Derives from the factory to fill its id table directly, keyed by the type index of the
	// algorithm class.
	class TestAlgorithmFactory : public AlgorithmFactory
	{
	public:
		TestAlgorithmFactory() { m_algorithmIds.emplace(std::type_index(typeid(KnownAlgorithm)), "Stream.Known"); }
	};
}

TEST(AlgorithmFactory, AlgorithmIdOfRegisteredAndUnknownClasses)
{
	const TestAlgorithmFactory factory;
	EXPECT_EQ(factory.algorithmId<KnownAlgorithm>(), "Stream.Known");
	EXPECT_EQ(factory.algorithmId<UnknownAlgorithm>(), "");
}
