/*
 * Checks the plug-in library from three sides: through its exported C symbols, by creating and
 * initialising the plug-in object directly, and through the plug-in manager. Construction must
 * leave the factory registry empty; init() fills it. The registry is shared by the whole process,
 * so tests that count its entries empty it before and after.
 */
#include "host/algorithm/FactoryRegistry.h"
#include "support/TestPaths.h"
#include "host/algorithm/PluginAutoRegistrationGuard.h"
#include "host/algorithm/PluginDescriptor.h"
#include "host/algorithm/PluginManager.h"
#include "igtl/Common.h"
#include "igtl/Factories.h"
#include "plugin/StreamPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

using namespace Quellmar;

namespace
{
	// Clears on construction, so leftovers from earlier tests are not counted, and on destruction,
	// even when an ASSERT leaves the test early. Declare it first in a test: it is then destroyed
	// last, after the plug-in or manager.
	class RegistryCleaner
	{
	public:
		RegistryCleaner() { FactoryRegistry::get().clear(); }
		~RegistryCleaner() { FactoryRegistry::get().clear(); }
	};
}

TEST(StreamPlugin, EntryPointsAndTexts)
{
	// RTLD_NOLOAD loads nothing: it yields a handle only if the library is already in the process,
	// which is the case because the test links it.
	void* handle = dlopen((Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_TRUE(handle) << "the test links the plug-in library";
	auto id = reinterpret_cast<const char* (*)()>(dlsym(handle, "quellmarPluginId"));
	auto create = reinterpret_cast<PluginBase* (*)()>(dlsym(handle, "quellmarCreatePlugin"));
	// The descriptor is a variable, not a function. dlsym returns the variable's address, hence
	// the extra pointer level and the dereference below.
	auto descriptor = static_cast<const char* const*>(dlsym(handle, "quellmarPluginDescriptor"));
	ASSERT_TRUE(id && create && descriptor);
	EXPECT_STREQ(id(), "Quellmar.Stream");
	EXPECT_STREQ(StreamPlugin::id(), "Quellmar.Stream");
	EXPECT_STREQ(*descriptor, "__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=");
	std::string error;
	EXPECT_TRUE(PluginDescriptor::parse(*descriptor, error)) << error;
	// The library's registration guard announced the id when it was loaded.
	EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Quellmar.Stream"));

	std::unique_ptr<PluginBase> plugin(create());
	ASSERT_TRUE(dynamic_cast<StreamPlugin*>(plugin.get()));
	EXPECT_EQ(plugin->author(), "Quellmar Stream");
	EXPECT_EQ(plugin->description(), "Plugin for real-time streaming of image, tracking, or custom data and network communication");
	EXPECT_TRUE(plugin->dependencies().empty());
	// Gives back the reference taken by dlopen. The plug-in object is destroyed after this line,
	// and its code is still mapped then because the test itself links the library.
	dlclose(handle);
}

TEST(StreamPlugin, CreatingRegistersNothingInitHandsOverTheFactories)
{
	RegistryCleaner cleaner;
	FactoryRegistry& registry = FactoryRegistry::get();
	auto plugin = std::make_unique<StreamPlugin>();
	EXPECT_TRUE(registry.getAlgorithmFactories().empty());
	EXPECT_TRUE(registry.getAlgorithmControllerFactories().empty());
	EXPECT_TRUE(registry.getDataAnnotationFactories().empty());

	EXPECT_EQ(plugin->init(), 0);
	// The size is asserted before the first element is read, so an empty list ends the test
	// instead of being indexed.
	ASSERT_EQ(registry.getAlgorithmFactories().size(), 1u);
	EXPECT_EQ(registry.getAlgorithmFactories()[0]->name(), "Stream");
	EXPECT_TRUE(registry.getAlgorithmFactories()[0]->isListedInMenus());
	ASSERT_EQ(registry.getAlgorithmControllerFactories().size(), 1u);
	EXPECT_EQ(registry.getAlgorithmControllerFactories()[0]->name(), "Stream");
	EXPECT_TRUE(registry.getAlgorithmControllerFactories()[0]->isListedInMenus());
	ASSERT_EQ(registry.getDataAnnotationFactories().size(), 1u);
	EXPECT_EQ(registry.getDataAnnotationFactories()[0]->name(), "DataAnnotation");
	EXPECT_FALSE(registry.getDataAnnotationFactories()[0]->isListedInMenus());

	// The factories outlive the plug-in object.
	plugin.reset();
	EXPECT_EQ(registry.getAlgorithmFactories().size(), 1u);
}

TEST(StreamPlugin, InitRegistersTheOpenIgtLinkDeviceTypesOnce)
{
	RegistryCleaner cleaner;
	// The second run repeats the start-up in the same process. Registration that appended again
	// would lengthen the list and break the comparison.
	for (int run = 0; run < 2; ++run)
	{
		auto plugin = std::make_unique<StreamPlugin>();
		EXPECT_EQ(plugin->init(), 0);
		const std::vector<std::string> names = IGTL::SupportedDeviceTypes::listSupported();
		EXPECT_EQ(names,
				  (std::vector<std::string>{"Igtlink Input Image Stream", "Igtlink Output Image Stream", "Igtlink Input Image Data",
											"Igtlink Output Image Data", "Igtlink Input Tracking Stream", "Igtlink Output Tracking Stream",
											"Igtlink Input PolyData Stream", "Igtlink Output PolyData Stream", "Igtlink Input Mesh Data",
											"Igtlink Output Mesh Data", "Igtlink Input Point Cloud Data", "Igtlink Output Point Cloud Data"}))
			<< run;
		const auto inputs = IGTL::DeviceFactory::getInstance().supportedIgtlDevices(IGTL::Device::IO::Input);
		ASSERT_EQ(inputs.size(), 6u) << run;
		// Names alternate between input and output, so an even index means input. Twelve names
		// therefore give the six input devices asserted above.
		for (std::size_t i = 0; i < names.size(); ++i)
			EXPECT_EQ(IGTL::DeviceFactory::getInstance().ioConfiguration(names[i]), i % 2 == 0 ? IGTL::Device::IO::Input : IGTL::Device::IO::Output)
				<< names[i];
		EXPECT_EQ(std::count(names.begin(), names.end(), "Igtlink Input Image Stream"), 1) << run;
	}
}

TEST(StreamPlugin, LoadedThroughThePluginManager)
{
	RegistryCleaner cleaner;
	PluginManager manager;
	std::string error;
	PluginBase* plugin = manager.loadPlugin(Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so", &error);
	ASSERT_TRUE(plugin) << error;
	EXPECT_TRUE(manager.isPluginLoaded("Quellmar.Stream"));
	EXPECT_FALSE(manager.isPluginLoaded("Quellmar.US"));
	EXPECT_EQ(manager.loadedPluginIds(), std::vector<std::string>{"Quellmar.Stream"});
	EXPECT_EQ(manager.plugin("Quellmar.Stream"), plugin);
	EXPECT_EQ(FactoryRegistry::get().getAlgorithmFactories().size(), 1u);

	// Loading the same library again yields null and fills the error text, which names both the
	// plug-in id and the refused path.
	EXPECT_FALSE(manager.loadPlugin(Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so", &error));
	EXPECT_EQ(error, "Plug-in 'Quellmar.Stream' is already loaded; '" + Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so' is refused (a plug-in is loaded once)");
	manager.unloadAll();
	EXPECT_FALSE(manager.isPluginLoaded("Quellmar.Stream"));
}
