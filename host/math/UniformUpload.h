#pragma once

#include <Eigen/Core>

#include <string>

namespace Quellmar::GL
{
	class Program;
}

namespace Quellmar::ImageMath::internal
{
	/// Uniform uploads of the GL faces, kept out of the headers so that only one source file
	/// needs the program class. Each answers whether the value was set.
	bool uploadUniform(GL::Program& program, const std::string& name, double value);
	bool uploadUniform(GL::Program& program, const std::string& name, int value);
	/// `count` doubles as a float, vec2, vec3 or vec4; other counts are refused (logged).
	bool uploadUniform(GL::Program& program, const std::string& name, const double* values, int count);
	bool uploadUniform(GL::Program& program, const std::string& name, const Eigen::Matrix4d& value);
}
