#pragma once

#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataDisplayHandler.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/core/DataComponentBase.h"
#include "host/core/DataComponentFactory.h"

#include <memory>
#include <string>

namespace Quellmar
{
	/// The plug-in's catalogue of algorithms, category "Stream". Its constructor makes every
	/// registration: the display handlers, the algorithms (identifier "Stream.<id>" and menu
	/// path) and the data components, each group in catalogue order. The plug-in's start-up
	/// builds it once and hands it to the host.
	class StreamAlgorithmFactory : public AlgorithmFactory
	{
	public:
		StreamAlgorithmFactory();

		/// Registers handler class `T` under `name`; its creator returns a new, default-constructed handler.
		template <typename T>
		static void registerDisplayHandler(const std::string& name)
		{
			DataDisplayHandlerFactory::registerHandler(name, []() -> std::unique_ptr<DataDisplayHandler> { return std::make_unique<T>(); });
		}

		/// Registers component class `T` under the id a temporary instance reports; its creator
		/// returns a new, default-constructed component on every call.
		template <typename T>
		static void registerDataComponent()
		{
			const T temporary;
			DataComponentFactory::get().registerComponent(
				temporary.id(), []() -> std::unique_ptr<DataComponentBase> { return std::make_unique<T>(); });
		}
	};
}
