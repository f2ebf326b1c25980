/*
 * Turns OpenGL error codes into the names of their constants and drains the error flags of the
 * current context into one string, which is useful for logging or for discarding stale errors.
 */
#include "host/gl/GlApi.h"

namespace Quellmar::GL::detail
{
	const char* errorName(GLenum error)
	{
		switch (error)
		{
		case GL_NO_ERROR:
			return "GL_NO_ERROR";
		case GL_INVALID_ENUM:
			return "GL_INVALID_ENUM";
		case GL_INVALID_VALUE:
			return "GL_INVALID_VALUE";
		case GL_INVALID_OPERATION:
			return "GL_INVALID_OPERATION";
		case GL_INVALID_FRAMEBUFFER_OPERATION:
			return "GL_INVALID_FRAMEBUFFER_OPERATION";
		case GL_OUT_OF_MEMORY:
			return "GL_OUT_OF_MEMORY";
		case GL_STACK_UNDERFLOW:
			return "GL_STACK_UNDERFLOW";
		case GL_STACK_OVERFLOW:
			return "GL_STACK_OVERFLOW";
		default:
			return "unknown OpenGL error";
		}
	}

	std::string takeErrors()
	{
		std::string result;
		// bounded: a context that is lost can report errors forever
		for (int i = 0; i < 16; ++i)
		{
			const GLenum e = glGetError();
			if (e == GL_NO_ERROR)
				break;
			// Two pending errors read "GL_INVALID_ENUM, GL_INVALID_VALUE"; the first gets no
			// separator.
			if (!result.empty())
				result += ", ";
			result += errorName(e);
		}
		return result;
	}
}
