/*
 * Builds the GLSL fragments and sets the uniforms through which an image leaf reads its texel in a
 * shader. The naming pass in tag must come first, since text, declare and upload all work from the
 * name and ownership flag it settles. Text, declaration and upload each ask mapsStoredValues, so a
 * shift or scale uniform is used, declared and set under the same condition.
 */
#include "host/math/ImageLeafGl.h"

#include "host/math/ArrayBase.h"
#include "host/math/UniformUpload.h"

#include <cctype>

namespace Quellmar::ImageMath::internal::ImageLeafGl
{
	namespace
	{
		// The number at the end of a leaf's name ("image3" -> 3); -1 without one.
		int trailingNumber(const std::string& name)
		{
			std::size_t start = name.size();
			while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1])))
				--start;
			// Nine digits at most keep the value below the int limit, so std::stoi cannot throw
			// for a long digit run; "image" and a ten-digit ending both give -1.
			if (start == name.size() || name.size() - start > 9)
				return -1;
			return std::stoi(name.substr(start));
		}
	}

	void tag(const void* image, std::type_index imageType, std::string& name, bool& ownsUniforms,
		TagMap& tags, CounterMap& counters, const std::string& prefix)
	{
		const int number = claimName(TaggingIndex(image, imageType), std::type_index(typeid(ArrayBase)), name, tags, counters);
		// A negative number means this leaf does not own the uniforms, so declare and upload do
		// nothing for it and the name is left as claimName set it.
		ownsUniforms = number >= 0;
		if (ownsUniforms)
			name = prefix + "image" + std::to_string(number);
	}

	std::string samplerType(const ImageDescriptor& descriptor)
	{
		std::string type;
		switch (descriptor.pixelType)
		{
		case PixelTypes::UByte:
		case PixelTypes::UShort:
		case PixelTypes::UInt:
			type = "usampler";
			break;
		case PixelTypes::Byte:
		case PixelTypes::Short:
		case PixelTypes::Int:
			type = "isampler";
			break;
		default:
			type = "sampler";
			break;
		}
		return type + (descriptor.slices > 1 ? "3D" : "2D");
	}

	bool mapsStoredValues(const ImageDescriptor& descriptor, bool ignoreShiftAndScale)
	{
		// v / 1 - 0 is v for every v (-0 and NaN included), so the identity is left out.
		return !ignoreShiftAndScale && !(descriptor.shift == 0.0 && descriptor.scale == 1.0);
	}

	std::string fetch(const std::string& name, const ImageDescriptor& descriptor)
	{
		const std::string position = descriptor.slices > 1 ? "ivec3(ivec2(gl_FragCoord.xy), qlmSlice)" : "ivec2(gl_FragCoord.xy)";
		return "texelFetch(" + name + ", " + position + ", 0)";
	}

	std::string text(const std::string& name, const ImageDescriptor& descriptor, bool ignoreShiftAndScale)
	{
		// The vec4 constructor turns the uvec4 or ivec4 of an integer sampler into floats, so the
		// division below is not an integer one.
		const std::string stored = "vec4(" + fetch(name, descriptor) + ")";
		if (!mapsStoredValues(descriptor, ignoreShiftAndScale))
			return stored;
		return "(" + stored + " / " + name + "_scale - " + name + "_shift)";
	}

	void declare(std::string& out, const std::string& name, bool ownsUniforms, const ImageDescriptor& descriptor, bool ignoreShiftAndScale)
	{
		if (!ownsUniforms)
			return;
		out += "uniform " + samplerType(descriptor) + " " + name + ";\n";
		if (mapsStoredValues(descriptor, ignoreShiftAndScale))
			out += "uniform float " + name + "_shift;\nuniform float " + name + "_scale;\n";
	}

	bool upload(GL::Program& program, const std::vector<int>& indices, const std::string& name, bool ownsUniforms,
		const ImageDescriptor& descriptor, bool ignoreShiftAndScale)
	{
		if (!ownsUniforms)
			return false;
		const int number = trailingNumber(name);
		// With indices {5, 6}, "image1" gets unit 6 and "image3" falls back to unit 3; a name
		// without a number gets unit 0.
		const int unit = number >= 0 && static_cast<std::size_t>(number) < indices.size() ? indices[static_cast<std::size_t>(number)] : (number < 0 ? 0 : number);
		bool set = uploadUniform(program, name, unit);
		if (mapsStoredValues(descriptor, ignoreShiftAndScale))
		{
			// The call stands left of the || so that it runs even when set is already true.
			set = uploadUniform(program, name + "_shift", descriptor.shift) || set;
			set = uploadUniform(program, name + "_scale", descriptor.scale) || set;
		}
		return set;
	}
}
