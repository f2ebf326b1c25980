#pragma once

#include "host/algorithm/PluginBase.h"

namespace Quellmar
{
	/// The plug-in object of the streaming library. Creating it registers nothing;
	/// `init` makes every registration.
	class StreamPlugin : public QuellmarLibPlugin
	{
	public:
		~StreamPlugin() override;
		std::string author() const override;
		std::string description() const override;
		int init() override;

		/// The plug-in id "Quellmar.Stream".
		static const char* id();
	};
}

extern "C"
{
	__attribute__((visibility("default"))) Quellmar::PluginBase* quellmarCreatePlugin();
	__attribute__((visibility("default"))) const char* quellmarPluginId();
	__attribute__((visibility("default"))) extern const char* const quellmarPluginDescriptor;
}
