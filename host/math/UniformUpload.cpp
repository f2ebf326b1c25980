/*
 * Sends expression constants to a GL program as named uniforms, choosing the argument type by
 * overload or, for a run of doubles, by its length. The result of setArgument is returned as it
 * is, so the caller learns of a refused upload.
 */
#include "host/math/UniformUpload.h"

#include "host/core/Log.h"
#include "host/gl/Program.h"

namespace Quellmar::ImageMath::internal
{
	bool uploadUniform(GL::Program& program, const std::string& name, double value) { return program.setArgument<double>(name.c_str(), value); }

	bool uploadUniform(GL::Program& program, const std::string& name, int value) { return program.setArgument<int>(name.c_str(), value); }

	// `values` must hold at least `count` doubles when count is 1 to 4; a count of 3, for example,
	// goes up as one Vector3d.
	bool uploadUniform(GL::Program& program, const std::string& name, const double* values, int count)
	{
		switch (count)
		{
		case 1:
			return program.setArgument<double>(name.c_str(), values[0]);
		case 2:
			return program.setArgument<Eigen::Vector2d>(name.c_str(), Eigen::Vector2d(values[0], values[1]));
		case 3:
			return program.setArgument<Eigen::Vector3d>(name.c_str(), Eigen::Vector3d(values[0], values[1], values[2]));
		case 4:
			return program.setArgument<Eigen::Vector4d>(name.c_str(), Eigen::Vector4d(values[0], values[1], values[2], values[3]));
		// Other counts, zero included, are logged and refused without reading `values`.
		default:
			QLM_LOG_ERROR("ImageMath", "Cannot upload " + std::to_string(count) + " values as the uniform " + name);
			return false;
		}
	}

	bool uploadUniform(GL::Program& program, const std::string& name, const Eigen::Matrix4d& value)
	{
		return program.setArgument<Eigen::Matrix4d>(name.c_str(), value);
	}
}
