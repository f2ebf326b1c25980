#pragma once

#include "host/image/ViewDisplayOptions.h"

#include <string>

namespace Quellmar
{
	/// How a data object is drawn in the 3D views (as the volume's slices); see `ViewDisplayOptions`.
	class DisplayOptions3d : public ViewDisplayOptions<DisplayOptions3d>
	{
	public:
		using ViewDisplayOptions::ViewDisplayOptions;

		/// "DisplayOptions3d"
		std::string id() const override;
	};
}
