#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/math/ImageMathTypes.h"

namespace Quellmar::ImageMath
{
	/// Expression face of an image-math node: the shape of its result and where it may run.
	/// The queries are const, keep no state and answer afresh on every call.
	class ExprInterface
	{
	public:
		virtual ~ExprInterface();

		/// Descriptor of the image the node's values form.
		virtual ImageDescriptor imgDesc() const = 0;
		/// Number of images the node's values span.
		virtual int numImgs() const = 0;
		/// Where the node may be evaluated.
		virtual DeviceStrategy deviceStrategy() const = 0;
	};
}
