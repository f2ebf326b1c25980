#include "plugin/StreamPlugin.h"

namespace Quellmar
{
	StreamPlugin::~StreamPlugin() = default;

	std::string StreamPlugin::author() const { return "Quellmar Medical Imaging"; }

	std::string StreamPlugin::description() const
	{
		return "Plugin for real-time streaming of image, tracking, or custom data and network communication";
	}

	int StreamPlugin::init() { return 0; }

	const char* StreamPlugin::id() { return "Quellmar.Stream"; }
}

extern "C"
{
	Quellmar::PluginBase* quellmarCreatePlugin() { return new Quellmar::StreamPlugin(); }

	const char* quellmarPluginId() { return Quellmar::StreamPlugin::id(); }

	const char* const quellmarPluginDescriptor =
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
}
