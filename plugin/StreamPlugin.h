#pragma once

#include "host/algorithm/PluginBase.h"

namespace Quellmar
{
	/// The plug-in object of the streaming library. Creating it registers nothing;
	/// `init` hands every contribution of the library to the host.
	class StreamPlugin : public QuellmarLibPlugin
	{
	public:
		~StreamPlugin() override;
		std::string author() const override;
		std::string description() const override;
		/// The start-up sequence: the factories are built and handed to the host; returns 0.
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
