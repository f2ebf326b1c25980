#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Quellmar::GL
{
	/// A linked OpenGL shader program (vertex + fragment, or compute).
	///
	/// Compiling and linking need a current context; failures are logged with the compiler's
	/// messages and leave the program invalid. Uniforms are set on the program directly
	/// (`glProgramUniform*`), so it need not be in use. Programs belong to the share group:
	/// one compiled on one thread may be used on another.
	class Program
	{
	public:
		Program();
		~Program();
		Program(Program&& other) noexcept;
		Program& operator=(Program&& other) noexcept;
		Program(const Program&) = delete;
		Program& operator=(const Program&) = delete;

		/// Compiles both stages and links them; replaces a program held before. False (logged)
		/// when there is no current context or a stage does not compile or link.
		bool compile(const std::string& vertexSource, const std::string& fragmentSource);
		/// Compiles and links a compute program; as `compile` otherwise.
		bool compileCompute(const std::string& computeSource);

		bool isValid() const { return m_id != 0; }
		unsigned int id() const { return m_id; }
		/// The compiler's and linker's messages of the last `compile` (empty when there were none).
		const std::string& log() const { return m_log; }

		/// Makes the program the current one of the calling thread's context.
		void bind() const;
		/// Makes no program current.
		static void release();

		/// Location of a uniform, -1 when the program has none of that name. Each name is looked
		/// up once per linked program (locations do not change until the next link).
		int uniformLocation(const char* name) const;

		/// Set a uniform; false when the program is invalid or has no such uniform.
		bool setUniform(const char* name, float value);
		bool setUniform(const char* name, int value);
		bool setUniform(const char* name, unsigned int value);
		bool setUniform(const char* name, const Eigen::Vector2f& value);
		bool setUniform(const char* name, const Eigen::Vector3f& value);
		bool setUniform(const char* name, const Eigen::Vector4f& value);
		bool setUniform(const char* name, const Eigen::Vector2i& value);
		bool setUniform(const char* name, const Eigen::Vector3i& value);
		bool setUniform(const char* name, const Eigen::Vector4i& value);
		bool setUniform(const char* name, const Eigen::Matrix4f& value);

		/// Sets a single-precision uniform from a double-precision value (narrowed): T is double,
		/// float, int, Eigen::Vector3d/4d/2d, Eigen::Vector3f/4f/2f or Eigen::Matrix4d.
		template <typename T>
		bool setArgument(const char* name, const T& value);

	private:
		struct Locations;

		bool link(const unsigned int* shaders, int count);
		void destroy();

		unsigned int m_id = 0;
		std::string m_log;
		/// The locations looked up so far, by name (made by each link).
		mutable std::unique_ptr<Locations> m_locations;
	};

	template <>
	bool Program::setArgument<double>(const char* name, const double& value);
	template <>
	bool Program::setArgument<float>(const char* name, const float& value);
	template <>
	bool Program::setArgument<int>(const char* name, const int& value);
	template <>
	bool Program::setArgument<Eigen::Vector2d>(const char* name, const Eigen::Vector2d& value);
	template <>
	bool Program::setArgument<Eigen::Vector3d>(const char* name, const Eigen::Vector3d& value);
	template <>
	bool Program::setArgument<Eigen::Vector4d>(const char* name, const Eigen::Vector4d& value);
	template <>
	bool Program::setArgument<Eigen::Vector2f>(const char* name, const Eigen::Vector2f& value);
	template <>
	bool Program::setArgument<Eigen::Vector3f>(const char* name, const Eigen::Vector3f& value);
	template <>
	bool Program::setArgument<Eigen::Vector4f>(const char* name, const Eigen::Vector4f& value);
	template <>
	bool Program::setArgument<Eigen::Matrix4d>(const char* name, const Eigen::Matrix4d& value);
}
