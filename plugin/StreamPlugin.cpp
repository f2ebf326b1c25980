#include "plugin/StreamPlugin.h"

#include "host/algorithm/PluginAutoRegistrationGuard.h"
#include "host/algorithm/SettingsDialog.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "igtl/Factories.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "stream/StreamSettings.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoCameraStreamOpenPnp.h"
#include "video/VideoFileStreamPlaybackWrapper.h"

#include <algorithm>
#include <memory>

namespace
{
	// Tells the host's loader the plug-in id as soon as the library is loaded.
	Quellmar::PluginAutoRegistrationGuard g_quellmarPluginLoaderGuard(&Quellmar::StreamPlugin::id);
}

namespace Quellmar
{
	StreamPlugin::~StreamPlugin() = default;

	std::string StreamPlugin::author() const { return "Quellmar Stream"; }

	std::string StreamPlugin::description() const
	{
		return "Plugin for real-time streaming of image, tracking, or custom data and network communication";
	}

	int StreamPlugin::init()
	{
		// The settings page "Stream", unless the host's settings dialog has it already.
		const std::string settingsName = GlobalSettings::settingsName<StreamSettings>();
		if (!SettingsDialog::m_customSettingsSchema.subProperties(settingsName, false))
		{
			auto block = std::make_unique<Properties>(settingsName);
			auto settings = std::make_unique<StreamSettings>();
			settings->configuration(block.get());
			SettingsDialog::addCustomSettings(std::move(block));
			settings.reset();
		}

		// The factories' constructors make the registrations; the host takes what it keeps,
		// anything left in a pointer afterwards is destroyed here.
		auto annotationFactory = std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory());
		auto controllerFactory = std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory());
		auto algorithmFactory = std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory());
		registerFactories(algorithmFactory, controllerFactory, annotationFactory);

		// The frame-selection widget's player of video files; one per process, however often
		// the plug-in starts.
		auto& wrappers = SelectionWidget::m_registeredPlaybackWrappers;
		const bool hasVideoWrapper = std::any_of(wrappers.begin(), wrappers.end(),
			[](const auto& wrapper) { return dynamic_cast<const VideoFileStreamPlaybackWrapper*>(wrapper.get()) != nullptr; });
		if (!hasVideoWrapper)
			wrappers.push_back(std::make_unique<VideoFileStreamPlaybackWrapper>());

		// The twelve OpenIGTLink device types, group by group in this order: image, tracking, poly
		// data. The factory lives for the process: a plug-in started again finds them registered
		// and lists each once.
		IGTL::DeviceFactory& deviceFactory = IGTL::DeviceFactory::getInstance();
		for (auto group : {&IGTL::imageStreamBlueprints, &IGTL::trackingStreamBlueprints, &IGTL::polyDataBlueprints})
			for (IGTL::DeviceBlueprint& blueprint : group())
				if (!deviceFactory.getBlueprint(blueprint.name))
					deviceFactory.registerBlueprint(std::move(blueprint));

		// The USB camera backend, last (a second start finds it registered and keeps it).
		VideoCameraIoFactory::get().registerBackend("OpenPNP", &VideoCameraStreamOpenPnp::enumerateDevices,
			[](const std::string& devicePath) -> std::unique_ptr<VideoCameraStream> { return std::make_unique<VideoCameraStreamOpenPnp>(devicePath); });
		return 0;
	}

	const char* StreamPlugin::id() { return "Quellmar.Stream"; }
}

extern "C"
{
	Quellmar::PluginBase* quellmarCreatePlugin() { return new Quellmar::StreamPlugin(); }

	const char* quellmarPluginId() { return Quellmar::StreamPlugin::id(); }

	const char* const quellmarPluginDescriptor =
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
}
