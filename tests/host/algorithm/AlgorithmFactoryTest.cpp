/*
 * Checks how algorithm classes are registered under identifiers, looked up, matched against data
 * and instantiated, and how an algorithm runs its named actions. The small classes at the top each
 * play one role through a static createCompatible, which answers whether the data fits and builds
 * an object only when given an out pointer. Factories keep descriptors that lead back to those
 * functions, so a test registers first, then queries or creates, and inspects the returned object
 * and the captured log. Instance counters and the global settings folder are static state that
 * outlives a single test.
 */
#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/Data.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Quellmar;

namespace
{
	class Item : public Data
	{
	public:
		using Data::Data;
		Kind kind() const override { return Kind::Other; }
	};

	/// Accepts exactly one data item; counts its live instances.
	class OneItemAlgorithm : public Algorithm
	{
	public:
		OneItemAlgorithm() { ++alive; }
		~OneItemAlgorithm() override { --alive; }
		void compute() override { setStatus(StatusSuccess); }
		// Answers and builds in one call: a null out asks only about compatibility, a non-null one
		// receives a new raw object that the caller must own. On refusal out is left untouched.
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			++tests;
			if (data.size() != 1)
				return false;
			if (out)
				*out = new OneItemAlgorithm();
			return true;
		}
		// Shared by every test in the process, so compare it with a value taken beforehand instead
		// of expecting zero.
		static inline int alive = 0;
		static inline int tests = 0;
	};

	// Accepts whatever data it gets, which leaves identifier clashes, declined registration and
	// search order as the only things that decide whether it is created.
	class OtherAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new OtherAlgorithm();
			return true;
		}
	};

	/// An IO algorithm with one parameter, to watch global settings and registered properties.
	class ReaderAlgorithm : public IoAlgorithm
	{
	public:
		ReaderAlgorithm()
			: IoAlgorithm(IoAlgorithm::Input, IoAlgorithm::LocationFile)
		{
		}
		void compute() override {}
		// The mixed case in "Csv" is deliberate test data: a lookup for "table.CSV" succeeds only
		// if extensions are compared without regard to case.
		std::vector<std::string> supportedFileExtensions() const override { return {"txt", "Csv"}; }
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			// Takes no input data, the opposite of OneItemAlgorithm, so an empty list and a
			// one-item list each select exactly one of the two in the lookup test.
			if (!data.empty())
				return false;
			if (out)
				*out = new ReaderAlgorithm();
			return true;
		}
		// The parameter names are the keys looked up in stored and registered properties; renaming
		// one here means changing the keys in the configuration test too.
		Parameter<int> level{"level", 1, this};
		Parameter<std::string> mode{"mode", "plain", this};
	};

	/// Creates its object, then throws.
	class ThrowingAlgorithm : public Algorithm
	{
	public:
		ThrowingAlgorithm() { ++alive; }
		~ThrowingAlgorithm() override { --alive; }
		void compute() override {}
		// The object is already in out when the exception leaves, so the creating side has to
		// release it; the alive counter reveals whether it did.
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new ThrowingAlgorithm();
			throw std::runtime_error("no device");
		}
		static inline int alive = 0;
	};

	class ForeignThrowAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		// Throws an int, which a handler for std::exception does not match, and does so even for a
		// pure compatibility query.
		static bool createCompatible(const DataList&, Algorithm**) { throw 42; }
	};

	/// Says yes but builds nothing.
	class EmptyAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		// Leaves out unwritten while returning true, so the caller can notice the missing object
		// only if its pointer started as null.
		static bool createCompatible(const DataList&, Algorithm**) { return true; }
	};

	class TestFactory : public AlgorithmFactory
	{
	public:
		using AlgorithmFactory::AlgorithmFactory;
		bool decline = false;

	protected:
		// The flag is read at each registration. When it is set, the short circuit keeps the base
		// class from ever seeing the descriptor.
		bool registerDescriptor(const Descriptor& d) override { return !decline && AlgorithmFactory::registerDescriptor(d); }
	};
}

TEST(AlgorithmFactory, RegistersUnderTheCategoryAndRefusesDuplicates)
{
	Quellmar::Test::LogCapture cap;
	AlgorithmFactory factory("Stream", true);
	factory.registerAlgorithm<OneItemAlgorithm>("One", "Streaming;One Item", AlgorithmAttributes::Advanced);
	factory.registerAlgorithm<ReaderAlgorithm>("Reader", "IO;Streaming;Reader");
	// Class and menu path are both new here; only the identifier "Stream.One" collides, and that
	// alone causes the refusal.
	factory.registerAlgorithm<OtherAlgorithm>("One", "Elsewhere;Other");

	EXPECT_EQ(cap.count(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Stream.One"), 1) << cap.dump();
	const auto all = factory.algorithmDescriptors();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0]->id, "Stream.One");
	EXPECT_EQ(all[0]->name, "Streaming;One Item");
	EXPECT_EQ(all[0]->attributes.bits(), 4);
	EXPECT_FALSE(all[0]->io);
	EXPECT_EQ(all[1]->id, "Stream.Reader");
	EXPECT_TRUE(all[1]->io);
	EXPECT_EQ(all[1]->attributes.bits(), 0);

	EXPECT_EQ(factory.algorithmId<OneItemAlgorithm>(), "Stream.One");
	EXPECT_EQ(factory.algorithmId<ReaderAlgorithm>(), "Stream.Reader");
	// The refused class has no identifier of its own, although "Stream.One" exists for another
	// class.
	EXPECT_EQ(factory.algorithmId<OtherAlgorithm>(), "");

	// The first class stays the one created for the identifier.
	Item item("item");
	auto created = factory.instantiateAlgorithm("Stream.One", DataList{&item});
	ASSERT_TRUE(created);
	EXPECT_TRUE(dynamic_cast<OneItemAlgorithm*>(created.get()));
}

TEST(AlgorithmFactory, EmptyCategoryAndDeclinedDescriptors)
{
	Quellmar::Test::LogCapture cap;
	TestFactory plain("", true);
	plain.registerAlgorithm<OtherAlgorithm>("Other", "Other");
	// With an empty category the identifier is the bare name, without a leading dot.
	EXPECT_EQ(plain.algorithmId<OtherAlgorithm>(), "Other");
	EXPECT_TRUE(plain.algorithmDescriptor("Other"));

	TestFactory declining("Stream", true);
	declining.decline = true;
	declining.registerAlgorithm<OtherAlgorithm>("Other", "Other");
	EXPECT_EQ(declining.algorithmId<OtherAlgorithm>(), "");
	EXPECT_TRUE(declining.algorithmDescriptors().empty());
	// Declining a descriptor is silent, unlike a duplicate, which logs a warning.
	EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();

	AlgorithmFactory unnamed;
	EXPECT_EQ(unnamed.name(), "");
}

TEST(AlgorithmFactory, CreateFunctionSetsFactoryInfoAndConfiguration)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	// The settings folder is process-wide, so it is pointed at a temporary directory before
	// anything is stored and reset at the end, before that directory is removed.
	GlobalSettings::setFolder(dir.path().toStdString());

	Properties stored;
	stored.setParam("level", 7);
	stored.setParam("mode", "stored");
	// Settings are filed under the full identifier, not the class. "Stream.Plain" creates the same
	// class below and still finds nothing stored.
	ASSERT_TRUE(GlobalSettings::storeProperties(IoAlgorithm::globalSettingsName("Stream.Reader"), stored));

	Properties registered;
	registered.setParam("mode", "registered");

	AlgorithmFactory factory("Stream", true);
	factory.registerAlgorithm<ReaderAlgorithm>("Reader", "IO;Streaming;Reader", {}, registered);
	factory.registerAlgorithm<ReaderAlgorithm>("Plain", "IGTLink Data IO");
	factory.registerAlgorithm<OneItemAlgorithm>("One", "Streaming;One Item");

	const auto* d = factory.algorithmDescriptor("Stream.Reader");
	ASSERT_TRUE(d);
	auto algorithm = d->create(DataList());
	ASSERT_TRUE(algorithm);
	auto* reader = dynamic_cast<ReaderAlgorithm*>(algorithm.get());
	ASSERT_TRUE(reader);
	EXPECT_EQ(reader->factoryInfo().id, "Stream.Reader");
	EXPECT_EQ(reader->factoryInfo().name, "Reader");
	EXPECT_TRUE(reader->factoryInfo().data.empty());
	// Global settings first, then the registered block on top.
	EXPECT_EQ(reader->level.value(), 7);
	// mode goes from its default "plain" to "stored" and then "registered". level goes from 1 to 7
	// and stays there, because the registered block has no such key.
	EXPECT_EQ(reader->mode.value(), "registered");

	// No stored settings for this identifier; a menu path without ';' is its own display name.
	auto plain = factory.instantiateIoAlgorithm("Stream.Plain", DataList());
	ASSERT_TRUE(plain);
	EXPECT_EQ(plain->factoryInfo().name, "IGTLink Data IO");
	EXPECT_EQ(static_cast<ReaderAlgorithm*>(plain.get())->level.value(), 1);

	Item item("item");
	auto one = factory.instantiateAlgorithm("Stream.One", DataList{&item});
	ASSERT_TRUE(one);
	EXPECT_EQ(one->factoryInfo().data, DataList{&item});
	EXPECT_EQ(one->factoryInfo().name, "One Item");
	// The data would be accepted, but the descriptor is not an IO one, so this route returns null.
	EXPECT_FALSE(factory.instantiateIoAlgorithm("Stream.One", DataList{&item}));

	GlobalSettings::setFolder("");
}

TEST(AlgorithmFactory, CompatibilityAndCreationFailures)
{
	Quellmar::Test::LogCapture cap;
	AlgorithmFactory factory("Stream", true);
	factory.registerAlgorithm<OneItemAlgorithm>("One", "Streaming;One Item");
	factory.registerAlgorithm<ThrowingAlgorithm>("StreamForwarder", "Streaming;Forward to OutStream");
	factory.registerAlgorithm<EmptyAlgorithm>("Empty", "Empty");
	factory.registerAlgorithm<ForeignThrowAlgorithm>("Foreign", "Foreign");

	Item a("a"), b("b");
	const auto* one = factory.algorithmDescriptor("Stream.One");
	ASSERT_TRUE(one);
	const int aliveBefore = OneItemAlgorithm::alive;
	EXPECT_TRUE(one->compatible(DataList{&a}));
	EXPECT_FALSE(one->compatible(DataList{&a, &b}));
	EXPECT_FALSE(one->compatible(DataList()));
	EXPECT_EQ(OneItemAlgorithm::alive, aliveBefore);   // the test creates nothing
	EXPECT_FALSE(one->create(DataList{&a, &b}));

	// Accepting without building an object: no algorithm, no message.
	EXPECT_FALSE(factory.instantiateAlgorithm("Stream.Empty", DataList()));
	// Has to stay ahead of the throwing case, which adds an error to the same capture.
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();

	// A standard exception: one error naming the menu path, nothing left over.
	EXPECT_FALSE(factory.instantiateAlgorithm("Stream.StreamForwarder", DataList()));
	EXPECT_EQ(cap.count(Log::Error, "Stream.PlaybackStreamBase", "Cannot create algorithm Streaming;Forward to OutStream: no device"), 1)
		<< cap.dump();
	// Zero shows that the object built just before the throw was destroyed.
	EXPECT_EQ(ThrowingAlgorithm::alive, 0);

	// Other exceptions pass to the caller.
	EXPECT_THROW(factory.instantiateAlgorithm("Stream.Foreign", DataList()), int);
	EXPECT_FALSE(factory.instantiateAlgorithm("Stream.Unknown", DataList()));
}

TEST(AlgorithmFactory, LookupsByIdentifierMenuPathDataAndFileExtension)
{
	Quellmar::Test::LogCapture cap;
	AlgorithmFactory factory("Stream", true);
	factory.registerAlgorithm<OneItemAlgorithm>("One", "Streaming;One Item");
	factory.registerAlgorithm<ReaderAlgorithm>("Reader", "IO;Streaming;Reader");
	factory.registerAlgorithm<ForeignThrowAlgorithm>("Foreign", "Foreign");

	// The flag chooses the search key: true for the identifier, false for the menu path. Equal
	// pointers show that both reach the same descriptor, and the next two checks that neither key
	// works in the other's mode.
	EXPECT_EQ(factory.algorithmDescriptor("IO;Streaming;Reader", false), factory.algorithmDescriptor("Stream.Reader", true));
	EXPECT_FALSE(factory.algorithmDescriptor("IO;Streaming;Reader", true));
	EXPECT_FALSE(factory.algorithmDescriptor("Stream.Reader", false));

	Item a("a");
	auto ids = [](const std::vector<const AlgorithmFactory::Descriptor*>& list) {
		std::vector<std::string> result;
		for (const auto* d : list)
			result.push_back(d->id);
		return result;
	};
	// A compatibility test that throws something other than a standard exception is not caught.
	EXPECT_THROW(factory.compatibleDescriptors(DataList{&a}), int);

	// A second factory without the Foreign entry, whose compatibility test would throw out of
	// every search by data.
	AlgorithmFactory safe("Stream", true);
	safe.registerAlgorithm<OneItemAlgorithm>("One", "Streaming;One Item");
	safe.registerAlgorithm<ReaderAlgorithm>("Reader", "IO;Streaming;Reader");
	EXPECT_EQ(ids(safe.compatibleDescriptors(DataList{&a})), std::vector<std::string>{"Stream.One"});
	EXPECT_EQ(ids(safe.compatibleDescriptors(DataList())), std::vector<std::string>{"Stream.Reader"});
	EXPECT_EQ(ids(safe.compatibleIoDescriptors(DataList())), std::vector<std::string>{"Stream.Reader"});
	EXPECT_TRUE(safe.compatibleIoDescriptors(DataList{&a}).empty());
	EXPECT_EQ(ids(safe.ioAlgorithmDescriptors()), std::vector<std::string>{"Stream.Reader"});
	// The explicit std::string selects the overload that searches by file name instead of by data.
	EXPECT_EQ(ids(safe.compatibleIoDescriptors(std::string("/data/table.CSV"))), std::vector<std::string>{"Stream.Reader"});
	EXPECT_EQ(ids(safe.compatibleIoDescriptors(std::string("notes.txt"))), std::vector<std::string>{"Stream.Reader"});
	EXPECT_TRUE(safe.compatibleIoDescriptors(std::string("image.png")).empty());
	// The dot belongs to the folder; the file itself has no extension, so "txt" must not match.
	EXPECT_TRUE(safe.compatibleIoDescriptors(std::string("folder.txt/file")).empty());

	// A factory added to the front is searched first.
	auto front = std::make_unique<AlgorithmFactory>("Stream", true);
	front->registerAlgorithm<OtherAlgorithm>("One", "Front;One");
	safe.addAlgorithmFactoryToFront(std::move(front));
	EXPECT_EQ(safe.algorithmDescriptor("Stream.One")->name, "Front;One");
	// Listing does not merge equal identifiers: both "Stream.One" entries appear, the front
	// factory's first, which is why a lookup by identifier finds that one.
	EXPECT_EQ(ids(safe.algorithmDescriptors()), (std::vector<std::string>{"Stream.One", "Stream.One", "Stream.Reader"}));
	EXPECT_TRUE(dynamic_cast<OtherAlgorithm*>(safe.instantiateAlgorithm("Stream.One", DataList{&a}).get()));
}

namespace
{
	class ActionAlgorithm : public Algorithm
	{
	public:
		ActionAlgorithm()
		{
			// Returns 0 on the first call and 5 afterwards, so the test can tell that each run
			// really calls the function and passes its result through.
			registerAction("reset", "Reset", [this]() { return ++resets == 1 ? 0 : 5; });
			registerAction("hiddenOne", "Hidden", []() { return 1001; }, true);
			// The return type must be spelled out: a body that only throws would deduce void.
			registerAction("broken", "Broken", []() -> int { throw std::runtime_error("jammed"); });
		}
		void compute() override
		{
			++computes;
			setStatus(StatusMissingInput);
		}
		int computes = 0;
		int resets = 0;
	};
}

TEST(Algorithm, ActionsStatusAndOutput)
{
	Quellmar::Test::LogCapture cap;
	ActionAlgorithm algorithm;
	EXPECT_EQ(algorithm.status(), Algorithm::StatusUnknown);
	// Three actions are registered by the class; "compute" comes from the base, whose constructor
	// runs first, and so sits at index 0.
	ASSERT_EQ(algorithm.actions().size(), 4u);
	EXPECT_EQ(algorithm.actions()[0].id, "compute");
	EXPECT_FALSE(algorithm.actions()[0].hidden);
	EXPECT_EQ(algorithm.actions()[2].id, "hiddenOne");
	EXPECT_TRUE(algorithm.actions()[2].hidden);

	// compute() returns nothing, so the result is the status it set.
	EXPECT_EQ(algorithm.runAction("compute"), Algorithm::StatusMissingInput);
	EXPECT_EQ(algorithm.computes, 1);
	EXPECT_EQ(algorithm.runAction("reset"), 0);
	EXPECT_EQ(algorithm.runAction("reset"), 5);
	// Hidden affects only the listed flag; the action still runs by its identifier.
	EXPECT_EQ(algorithm.runAction("hiddenOne"), 1001);
	// An exception inside an action does not reach the caller; it becomes an error status and one
	// log entry.
	EXPECT_EQ(algorithm.runAction("broken"), Algorithm::StatusError);
	EXPECT_EQ(cap.count(Log::Error, "Algorithm", "Action broken failed: jammed"), 1) << cap.dump();
	EXPECT_EQ(algorithm.runAction("nothing"), Algorithm::StatusInvalidAction);
	EXPECT_EQ(cap.count(Log::Warning, "Algorithm", "Unknown action: nothing"), 1) << cap.dump();

	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_FALSE(algorithm.survivesDataDeletion());
	EXPECT_EQ(algorithm.progress(), nullptr);

	int changes = 0;
	auto c = algorithm.signalOutputChanged.connect([&changes]() { ++changes; });
	algorithm.signalOutputChanged.emitSignal();
	EXPECT_EQ(changes, 1);
}
