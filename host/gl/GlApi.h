#pragma once

// Internal: the OpenGL core-profile API for the host's sources. Include only from .cpp files;
// public headers keep OpenGL types out (texture ids are unsigned int, fences void*).

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>

#include <string>

namespace Quellmar::GL::detail
{
	/// Readable name of an OpenGL error code ("GL_INVALID_VALUE", ...).
	const char* errorName(GLenum error);
	/// Collects all pending OpenGL errors; empty when there were none, else their names.
	std::string takeErrors();
}
