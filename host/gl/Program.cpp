/*
 * Builds OpenGL programs from shader source and sets their uniforms. A compile call drops the old
 * program, turns each stage into a shader object and, once all have compiled, passes them to link,
 * which stores the new id and an empty location cache only on success. Uniform setters go through
 * uniformLocation, which fills that cache under a mutex, and then write by program id. The
 * setArgument specialisations narrow doubles where needed and forward to setUniform. An id of 0
 * means there is no program.
 */
#include "host/gl/Program.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GlApi.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Quellmar::GL
{
	namespace
	{
		const char* const kProgramCategory = "GL.Program";

		const char* stageName(GLenum stage)
		{
			switch (stage)
			{
			case GL_VERTEX_SHADER:
				return "vertex";
			case GL_FRAGMENT_SHADER:
				return "fragment";
			case GL_COMPUTE_SHADER:
				return "compute";
			default:
				return "unknown";
			}
		}

		std::string shaderLog(GLuint shader)
		{
			GLint length = 0;
			glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
			// The reported length counts the terminating null, so 1 still means an empty log.
			if (length <= 1)
				return {};
			std::vector<char> text(static_cast<std::size_t>(length), '\0');
			glGetShaderInfoLog(shader, length, nullptr, text.data());
			return std::string(text.data());
		}

		std::string programLog(GLuint program)
		{
			GLint length = 0;
			glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
			if (length <= 1)
				return {};
			std::vector<char> text(static_cast<std::size_t>(length), '\0');
			glGetProgramInfoLog(program, length, nullptr, text.data());
			return std::string(text.data());
		}

		/// Compiles one stage; 0 on failure (the messages are appended to `log`).
		GLuint compileStage(GLenum stage, const std::string& source, std::string& log)
		{
			GLuint shader = glCreateShader(stage);
			if (!shader)
				return 0;
			const char* text = source.c_str();
			const GLint length = static_cast<GLint>(source.size());
			glShaderSource(shader, 1, &text, &length);
			glCompileShader(shader);
			GLint ok = GL_FALSE;
			glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
			// Read on success too, so that warnings of a stage that compiled also reach the
			// caller's log.
			const std::string messages = shaderLog(shader);
			if (!messages.empty())
				log += std::string(stageName(stage)) + " shader: " + messages;
			if (ok != GL_TRUE)
			{
				QLM_LOG_ERROR(kProgramCategory, std::string("Compiling the ") + stageName(stage) + " shader failed: " + messages);
				glDeleteShader(shader);
				return 0;
			}
			return shader;
		}
	}

	/// Uniform locations by name; a program may be used on several threads of the share group.
	struct Program::Locations
	{
		// Guards byName, which the const uniformLocation modifies, possibly from several threads
		// at once.
		std::mutex mutex;
		std::unordered_map<std::string, int> byName;
	};

	Program::Program() = default;

	Program::~Program()
	{
		destroy();
	}

	// Leaves 0 in the source, so its destructor finds nothing to delete and the program keeps a
	// single owner.
	Program::Program(Program&& other) noexcept
		: m_id(std::exchange(other.m_id, 0u))
		, m_log(std::move(other.m_log))
		, m_locations(std::move(other.m_locations))
	{
	}

	Program& Program::operator=(Program&& other) noexcept
	{
		if (this != &other)
		{
			// The program held so far must go before its id is overwritten, or nothing could
			// delete it any more.
			destroy();
			m_id = std::exchange(other.m_id, 0u);
			m_log = std::move(other.m_log);
			m_locations = std::move(other.m_locations);
		}
		return *this;
	}

	void Program::destroy()
	{
		// The cached locations are valid only for the program being dropped.
		m_locations.reset();
		if (!m_id)
			return;
		// The id is copied and the member cleared first, so the lambda needs nothing from this
		// object and a second destroy does nothing.
		const GLuint id = m_id;
		m_id = 0;
		ContextManager::get().runInContext([id] {
			if (ContextManager::hasCurrent())
				glDeleteProgram(id);
		});
	}

	bool Program::compile(const std::string& vertexSource, const std::string& fragmentSource)
	{
		// Dropping the old program before any check means that every failure below leaves the
		// object invalid instead of holding the previous program.
		destroy();
		m_log.clear();
		if (!ContextManager::hasCurrent())
		{
			QLM_LOG_ERROR(kProgramCategory, "Cannot compile a shader program without a current OpenGL context");
			return false;
		}
		// Braced initialisers run left to right, so vertex messages precede fragment messages in
		// the log. Both stages are compiled even if the first fails, which reports the errors of
		// both in one go.
		GLuint shaders[2] = {compileStage(GL_VERTEX_SHADER, vertexSource, m_log), compileStage(GL_FRAGMENT_SHADER, fragmentSource, m_log)};
		if (!shaders[0] || !shaders[1])
		{
			// Link, which otherwise deletes the shaders, is not reached here, so a stage that did
			// compile is deleted by hand.
			for (GLuint s : shaders)
				if (s)
					glDeleteShader(s);
			return false;
		}
		return link(shaders, 2);
	}

	bool Program::compileCompute(const std::string& computeSource)
	{
		destroy();
		m_log.clear();
		if (!ContextManager::hasCurrent())
		{
			QLM_LOG_ERROR(kProgramCategory, "Cannot compile a shader program without a current OpenGL context");
			return false;
		}
		GLuint shader = compileStage(GL_COMPUTE_SHADER, computeSource, m_log);
		if (!shader)
			return false;
		return link(&shader, 1);
	}

	// Takes over the shader objects: they are deleted whether linking succeeds or not, so callers
	// must not use them afterwards.
	bool Program::link(const unsigned int* shaders, int count)
	{
		GLuint program = glCreateProgram();
		for (int i = 0; i < count; ++i)
			glAttachShader(program, shaders[i]);
		glLinkProgram(program);
		for (int i = 0; i < count; ++i)
		{
			// A deleted shader lives on while it is attached, so detaching lets the deletion take
			// effect; the linked program no longer needs it.
			glDetachShader(program, shaders[i]);
			glDeleteShader(shaders[i]);
		}
		GLint ok = GL_FALSE;
		glGetProgramiv(program, GL_LINK_STATUS, &ok);
		const std::string messages = programLog(program);
		if (!messages.empty())
			m_log += "link: " + messages;
		if (ok != GL_TRUE)
		{
			QLM_LOG_ERROR(kProgramCategory, "Linking the shader program failed: " + messages);
			glDeleteProgram(program);
			return false;
		}
		m_id = program;
		// A fresh cache for each link, since the same name may have another location in the new
		// program.
		m_locations = std::make_unique<Locations>();
		return true;
	}

	void Program::bind() const
	{
		if (ContextManager::hasCurrent())
			glUseProgram(m_id);
	}

	void Program::release()
	{
		if (ContextManager::hasCurrent())
			glUseProgram(0);
	}

	int Program::uniformLocation(const char* name) const
	{
		if (!m_id || !name || !ContextManager::hasCurrent())
			return -1;
		if (!m_locations)
			return glGetUniformLocation(m_id, name);
		std::lock_guard<std::mutex> lock(m_locations->mutex);
		const auto found = m_locations->byName.find(name);
		if (found != m_locations->byName.end())
			return found->second;
		// A missing name is cached as -1 as well, so setting an absent uniform every frame asks
		// the driver only once.
		const int location = glGetUniformLocation(m_id, name);
		m_locations->byName.emplace(name, location);
		return location;
	}

// Defines one setUniform overload per use. The call argument is pasted into the body, so it can
// refer to location, value and m_id; it is skipped when the location is -1.
#define QLM_PROGRAM_UNIFORM(Type, call)                          \
	bool Program::setUniform(const char* name, Type value)       \
	{                                                            \
		const GLint location = uniformLocation(name);            \
		if (location < 0)                                        \
			return false;                                        \
		call;                                                    \
		return true;                                             \
	}

	// The matrix overload passes its data untransposed (GL_FALSE), because Eigen::Matrix4f stores
	// its columns one after another by default, as OpenGL expects.
	QLM_PROGRAM_UNIFORM(float, glProgramUniform1f(m_id, location, value))
	QLM_PROGRAM_UNIFORM(int, glProgramUniform1i(m_id, location, value))
	QLM_PROGRAM_UNIFORM(unsigned int, glProgramUniform1ui(m_id, location, value))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector2f&, glProgramUniform2f(m_id, location, value.x(), value.y()))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector3f&, glProgramUniform3f(m_id, location, value.x(), value.y(), value.z()))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector4f&, glProgramUniform4f(m_id, location, value.x(), value.y(), value.z(), value.w()))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector2i&, glProgramUniform2i(m_id, location, value.x(), value.y()))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector3i&, glProgramUniform3i(m_id, location, value.x(), value.y(), value.z()))
	QLM_PROGRAM_UNIFORM(const Eigen::Vector4i&, glProgramUniform4i(m_id, location, value.x(), value.y(), value.z(), value.w()))
	QLM_PROGRAM_UNIFORM(const Eigen::Matrix4f&, glProgramUniformMatrix4fv(m_id, location, 1, GL_FALSE, value.data()))
#undef QLM_PROGRAM_UNIFORM

	template <>
	bool Program::setArgument<double>(const char* name, const double& value)
	{
		// Digits beyond float precision are lost: 16777217.0 arrives as 16777216.
		return setUniform(name, static_cast<float>(value));
	}

	template <>
	bool Program::setArgument<float>(const char* name, const float& value)
	{
		return setUniform(name, value);
	}

	template <>
	bool Program::setArgument<int>(const char* name, const int& value)
	{
		return setUniform(name, value);
	}

	template <>
	bool Program::setArgument<Eigen::Vector2d>(const char* name, const Eigen::Vector2d& value)
	{
		// Naming Vector2f turns Eigen's lazy cast expression into a concrete type, which selects
		// the matching setUniform overload.
		return setUniform(name, Eigen::Vector2f(value.cast<float>()));
	}

	template <>
	bool Program::setArgument<Eigen::Vector3d>(const char* name, const Eigen::Vector3d& value)
	{
		return setUniform(name, Eigen::Vector3f(value.cast<float>()));
	}

	template <>
	bool Program::setArgument<Eigen::Vector4d>(const char* name, const Eigen::Vector4d& value)
	{
		return setUniform(name, Eigen::Vector4f(value.cast<float>()));
	}

	template <>
	bool Program::setArgument<Eigen::Vector2f>(const char* name, const Eigen::Vector2f& value)
	{
		return setUniform(name, value);
	}

	template <>
	bool Program::setArgument<Eigen::Vector3f>(const char* name, const Eigen::Vector3f& value)
	{
		return setUniform(name, value);
	}

	template <>
	bool Program::setArgument<Eigen::Vector4f>(const char* name, const Eigen::Vector4f& value)
	{
		return setUniform(name, value);
	}

	template <>
	bool Program::setArgument<Eigen::Matrix4d>(const char* name, const Eigen::Matrix4d& value)
	{
		// The narrowed temporary lives until setUniform returns, so the pointer from its data()
		// stays valid during the upload.
		return setUniform(name, Eigen::Matrix4f(value.cast<float>()));
	}
}
