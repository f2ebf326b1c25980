#include "host/image/DisplayOptions3d.h"

#include "host/core/DataComponentFactory.h"

namespace Quellmar
{
	namespace
	{
		// Stored data objects bring their display options back.
		[[maybe_unused]] const bool kDisplayOptions3dRegistered =
			DataComponentFactory::get().registerComponent("DisplayOptions3d", [] { return std::make_unique<DisplayOptions3d>(); });
	}

	std::string DisplayOptions3d::id() const { return "DisplayOptions3d"; }
}
