#pragma once

#include "host/image/ViewDisplayOptions.h"

#include <string>

namespace Quellmar
{
	/// How a data object is drawn in the 2D views; see `ViewDisplayOptions`.
	class DisplayOptions2d : public ViewDisplayOptions<DisplayOptions2d>
	{
	public:
		using ViewDisplayOptions::ViewDisplayOptions;

		/// "DisplayOptions2d"
		std::string id() const override;
	};
}
