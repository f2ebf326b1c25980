#include "host/image/DisplayOptions2d.h"

#include "host/core/DataComponentFactory.h"

namespace Quellmar
{
	namespace
	{
		// Stored data objects bring their display options back.
		[[maybe_unused]] const bool kDisplayOptions2dRegistered =
			DataComponentFactory::get().registerComponent("DisplayOptions2d", [] { return std::make_unique<DisplayOptions2d>(); });
	}

	std::string DisplayOptions2d::id() const { return "DisplayOptions2d"; }
}
