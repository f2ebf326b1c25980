/*
 * Checks how algorithm, controller and annotation factories are filled, searched and handed over
 * to the single FactoryRegistry. A controller factory registers types under menu names; its
 * creators report which name fits the data and build only when that name is requested. The
 * registry takes ownership of factories and asks them in order of registration, so the first
 * answer wins. Since it is shared by the whole process, each test starts with a RegistryCleaner.
 */
#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataAnnotationFactory.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/PluginBase.h"
#include "host/core/Data.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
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

	/// Stands for controllers, which are GUI objects: the tests only compare these addresses.
	int g_controllerToken[4];
	DataController* token(int i) { return reinterpret_cast<DataController*>(&g_controllerToken[i]); }
	AlgorithmController* algorithmToken(int i) { return reinterpret_cast<AlgorithmController*>(&g_controllerToken[i]); }

	/// A data controller that fits lists of one item; records the slot it was given.
	struct StreamControls
	{
		// Shows the test whether the fit check received a slot to write to or null; static because
		// createCompatible has no object to record into.
		static inline DataController** lastSlot = nullptr;
		static inline int calls = 0;
		static bool createCompatible(const DataList& data, DataController** out)
		{
			++calls;
			lastSlot = out;
			// A list that does not fit leaves the slot untouched, so the caller has to initialise
			// it.
			if (data.size() != 1)
				return false;
			if (out)
				*out = token(0);
			return true;
		}
	};

	// Fits every list, even an empty one, so it remains as an answer where StreamControls refuses.
	struct AnyControls
	{
		static bool createCompatible(const DataList&, DataController** out)
		{
			if (out)
				*out = token(1);
			return true;
		}
	};

	class ControllerFactory : public AlgorithmControllerFactory
	{
	public:
		explicit ControllerFactory(int answer = -1)
			: AlgorithmControllerFactory("Stream", true)
			, m_answer(answer)
		{
		}
		template <typename T>
		void add(const std::string& name)
		{
			registerDataController<T>(name);
		}
		// A negative answer stands for a factory that has no controller for the algorithm; 0 to 3
		// picks one of the token addresses.
		AlgorithmController* create(Algorithm*) const override { return m_answer < 0 ? nullptr : algorithmToken(m_answer); }

	private:
		int m_answer;
	};

	// Clears on entry to drop what earlier tests left, and on exit even when a fatal assertion
	// returns early. Declare it first in a test, so that it is destroyed last.
	class RegistryCleaner
	{
	public:
		RegistryCleaner() { FactoryRegistry::get().clear(); }
		~RegistryCleaner() { FactoryRegistry::get().clear(); }
	};

	class PlainAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		// With a null slot this only reports that the data fits. Otherwise the new object goes to
		// the caller as a raw pointer, to be owned there.
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new PlainAlgorithm();
			return true;
		}
	};
}

TEST(AlgorithmControllerFactory, CreatorsBuildOnlyWhenAskedByName)
{
	RegistryCleaner cleaner;
	ControllerFactory factory;
	factory.add<StreamControls>("Stream;Stream Controls");
	factory.add<AnyControls>("Streaming;Any Controls");
	EXPECT_EQ(factory.dataControllerNames(), (std::vector<std::string>{"Stream;Stream Controls", "Streaming;Any Controls"}));
	EXPECT_EQ(factory.dataControllerName<StreamControls>(), "Stream;Stream Controls");
	// ControllerFactory merely serves as a type that was never registered, which yields an empty
	// name.
	EXPECT_EQ(factory.dataControllerName<ControllerFactory>(), "");

	Item a("a"), b("b");
	const auto& creator = factory.dataControllerCreators().at(0);
	struct Case
	{
		DataList data;
		std::string requested;
		std::string answer;
		bool built;
	};
	// The answer tells whether the data fits, built whether a controller was made. The full name
	// or the part after the semicolon builds, but "stream controls" does not, because requests are
	// case-sensitive. Two items do not fit, so the answer is empty even though the name matches.
	const Case cases[] = {
		{DataList{&a}, "", "Stream;Stream Controls", false},
		{DataList{&a}, "Stream;Stream Controls", "Stream;Stream Controls", true},
		{DataList{&a}, "Stream Controls", "Stream;Stream Controls", true},
		{DataList{&a}, "stream controls", "Stream;Stream Controls", false},
		{DataList{&a}, "Streaming;Any Controls", "Stream;Stream Controls", false},
		{DataList{&a, &b}, "Stream;Stream Controls", "", false},
	};
	for (const auto& c : cases)
	{
		DataController* slot = nullptr;
		EXPECT_EQ(creator(c.data, c.requested, &slot), c.answer) << c.requested;
		EXPECT_EQ(slot, c.built ? token(0) : nullptr) << c.requested;
	}
	// With a null slot nothing can be built, even when named.
	EXPECT_EQ(creator(DataList{&a}, "Stream Controls", nullptr), "Stream;Stream Controls");
	// The fit check was handed the null slot, so it had nowhere to put a controller.
	EXPECT_EQ(StreamControls::lastSlot, nullptr);

	EXPECT_EQ(factory.compatibleDataControllers(DataList{&a}), (std::vector<std::string>{"Stream;Stream Controls", "Streaming;Any Controls"}));
	EXPECT_EQ(factory.compatibleDataControllers(DataList{&a, &b}), std::vector<std::string>{"Streaming;Any Controls"});
	EXPECT_EQ(factory.createDataController("Any Controls", DataList{&a, &b}), token(1));
	// A matching name is not enough: two items do not fit StreamControls.
	EXPECT_EQ(factory.createDataController("Stream Controls", DataList{&a, &b}), nullptr);
	// An empty name builds nothing, although both controllers would fit a single item.
	EXPECT_EQ(factory.createDataController("", DataList{&a}), nullptr);
}

TEST(AlgorithmControllerFactory, NamesAlreadyInTheRegistryAreRefusedIgnoringCase)
{
	RegistryCleaner cleaner;
	Quellmar::Test::LogCapture cap;
	auto first = std::make_unique<ControllerFactory>();
	first->add<StreamControls>("Stream;Stream Controls");
	// Not in the registry yet: the factory's own names are not searched.
	first->add<AnyControls>("Other;STREAM CONTROLS");
	EXPECT_EQ(first->dataControllerNames().size(), 2u);
	// From here on the registry owns the factory, and its names count when other factories
	// register theirs.
	FactoryRegistry::get().registerFactory(std::move(first));

	ControllerFactory second;
	// Refused: without regard to case, the part after the semicolon equals the registered "Stream
	// Controls", and the different menu does not help. The next name passes because it only begins
	// with the same words.
	second.add<StreamControls>("Elsewhere;stream controls");
	second.add<AnyControls>("Elsewhere;Stream Controls 2");
	EXPECT_EQ(second.dataControllerNames(), std::vector<std::string>{"Elsewhere;Stream Controls 2"});
	EXPECT_EQ(second.dataControllerName<StreamControls>(), "");
	// The refusal leaves no log entry; the missing name is the only sign of it.
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();
}

TEST(FactoryRegistry, SearchesFactoriesInOrder)
{
	RegistryCleaner cleaner;
	Quellmar::Test::LogCapture cap;
	FactoryRegistry& registry = FactoryRegistry::get();
	auto a = std::make_unique<AlgorithmFactory>("A", true);
	a->registerAlgorithm<PlainAlgorithm>("Plain", "Menu;Plain");
	auto b = std::make_unique<AlgorithmFactory>("B", true);
	// Same short id and menu name as in the first factory. The ids still differ, because the
	// factory name is put in front: A.Plain and B.Plain.
	b->registerAlgorithm<PlainAlgorithm>("Plain", "Menu;Plain");
	registry.registerFactory(std::move(a));
	registry.registerFactory(std::move(b));
	// A null factory is ignored, so the count below stays at 2.
	registry.registerFactory(std::unique_ptr<AlgorithmFactory>());
	ASSERT_EQ(registry.getAlgorithmFactories().size(), 2u);

	// Both factories offer this menu name; the one registered first answers.
	EXPECT_EQ(registry.algorithmDescriptor("Menu;Plain", false)->id, "A.Plain");
	EXPECT_EQ(registry.algorithmDescriptor("B.Plain")->id, "B.Plain");
	EXPECT_EQ(registry.algorithmDescriptors().size(), 2u);
	EXPECT_EQ(registry.compatibleDescriptors(DataList()).size(), 2u);
	auto algorithm = registry.instantiateAlgorithm("B.Plain", DataList());
	ASSERT_TRUE(algorithm);
	// PlainAlgorithm sets no id itself, so the id must have been attached on the way through the
	// factory and the registry.
	EXPECT_EQ(algorithm->factoryInfo().id, "B.Plain");
	EXPECT_FALSE(registry.instantiateAlgorithm("Vexilo.USSweepRecorder", DataList()));
	EXPECT_EQ(cap.count(Log::Debug, "FactoryRegistry", "No algorithm registered as Vexilo.USSweepRecorder"), 1) << cap.dump();

	registry.registerFactory(std::make_unique<ControllerFactory>());
	registry.registerFactory(std::make_unique<ControllerFactory>(2));
	registry.registerFactory(std::make_unique<ControllerFactory>(3));
	// The first factory returns null and is passed over, the second answers with token 2, and the
	// third is not needed.
	EXPECT_EQ(registry.createAlgorithmController(algorithm.get()), algorithmToken(2));
	// These factories would return a token even for null, so the registry itself has to turn a
	// null algorithm away.
	EXPECT_EQ(registry.createAlgorithmController(nullptr), nullptr);

	registry.clear();
	EXPECT_TRUE(registry.getAlgorithmFactories().empty());
	EXPECT_TRUE(registry.getAlgorithmControllerFactories().empty());
	EXPECT_FALSE(registry.algorithmDescriptor("A.Plain"));
}

namespace
{
	// Overrides just these two methods, so that the plugin test can check the base class defaults
	// for description, icon, attributes and cloning.
	class AnnotationFactory : public DataAnnotationFactory
	{
	public:
		AnnotationFactory()
			: DataAnnotationFactory("DataAnnotation", false)
		{
		}
		DataAnnotation* createDataAnnotation(const std::string&, Data&) const override { return nullptr; }
		std::vector<std::string> compatibleDataAnnotations(Data&) const override { return {}; }
	};

	class FactoryPlugin : public QuellmarLibPlugin
	{
	public:
		std::string author() const override { return "Test"; }
		std::string description() const override { return "Test"; }
		int init() override
		{
			std::unique_ptr<AlgorithmFactory> algorithms = std::make_unique<AlgorithmFactory>("P", true);
			std::unique_ptr<AlgorithmControllerFactory> controllers;
			std::unique_ptr<DataAnnotationFactory> annotations = std::make_unique<AnnotationFactory>();
			// Passes the three pointers as lvalues and expects them back empty. The controller
			// pointer is null from the start, which must be accepted and add no entry.
			registerFactories(algorithms, controllers, annotations);
			leftOver = algorithms || controllers || annotations;
			return 0;
		}
		// Starts as true so that the test fails if init() does not get as far as the handover.
		bool leftOver = true;
	};
}

TEST(FactoryRegistry, PluginsHandOverTheirFactories)
{
	RegistryCleaner cleaner;
	FactoryPlugin plugin;
	EXPECT_TRUE(plugin.dependencies().empty());
	EXPECT_EQ(plugin.init(), 0);
	EXPECT_FALSE(plugin.leftOver);
	FactoryRegistry& registry = FactoryRegistry::get();
	ASSERT_EQ(registry.getAlgorithmFactories().size(), 1u);
	EXPECT_EQ(registry.getAlgorithmFactories()[0]->name(), "P");
	EXPECT_TRUE(registry.getAlgorithmControllerFactories().empty());
	ASSERT_EQ(registry.getDataAnnotationFactories().size(), 1u);
	const DataAnnotationFactory* annotations = registry.getDataAnnotationFactories()[0];
	EXPECT_EQ(annotations->name(), "DataAnnotation");
	EXPECT_FALSE(annotations->isListedInMenus());
	Item item("x");
	EXPECT_EQ(annotations->dataDescription(item), "");
	EXPECT_EQ(annotations->dataIconPath(item), "");
	EXPECT_TRUE(annotations->dataAttributes(item).empty());
	EXPECT_FALSE(annotations->cloneData(&item));
}
