#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/math/GlExprInterface.h"

#include <string>
#include <typeindex>

namespace Quellmar::ImageMath::internal
{
	/// GLSL operations of the image leaves' GL faces (`ArrayGl`), shared by every leaf type.
	///
	/// A leaf reads its image's texel at the fragment with `texelFetch` (integer images through
	/// isampler/usampler, volumes through 3D samplers) and, unless it ignores shift and scale, maps
	/// the stored value v to v / scale - shift (left out, with its uniforms, for a shift of 0 and a
	/// scale of 1, which give v itself). The first leaf of an image in a naming pass owns the
	/// sampler uniform "image<n>" (`glFlag`); further leaves of the same image take its name.
	namespace ImageLeafGl
	{
		void tag(const void* image, std::type_index imageType, std::string& name, bool& ownsUniforms,
			TagMap& tags, CounterMap& counters, const std::string& prefix);

		/// Whether the leaf maps its stored values (`mapsStoredValues`: not ignored, not the identity).
		bool mapsStoredValues(const ImageDescriptor& descriptor, bool ignoreShiftAndScale);

		/// The texel read of the leaf's stored values at the fragment (a `uvec4`, `ivec4` or `vec4`
		/// as the sampler's type), as `text` embeds it.
		std::string fetch(const std::string& name, const ImageDescriptor& descriptor);

		std::string text(const std::string& name, const ImageDescriptor& descriptor, bool ignoreShiftAndScale);

		/// "sampler2D", "usampler3D", ... for the descriptor's pixel type and slices.
		std::string samplerType(const ImageDescriptor& descriptor);

		void declare(std::string& out, const std::string& name, bool ownsUniforms, const ImageDescriptor& descriptor, bool ignoreShiftAndScale);

		/// Sets the sampler's texture unit (the index list's entry for the leaf's number, else the
		/// number itself) and the shift and scale.
		bool upload(GL::Program& program, const std::vector<int>& indices, const std::string& name, bool ownsUniforms,
			const ImageDescriptor& descriptor, bool ignoreShiftAndScale);
	}
}
