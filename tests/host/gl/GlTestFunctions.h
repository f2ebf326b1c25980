#pragma once

// OpenGL calls for tests that do not link the OpenGL libraries: the prototypes of
// <GL/glcorearb.h> give the types (unevaluated), the host's loader the addresses.

#include "host/gl/GL.h"
#include "host/gl/GlApi.h"

/// `QLM_GL(glIsTexture)(id)` calls glIsTexture through the host's function loader.
#define QLM_GL(function) (reinterpret_cast<decltype(&::function)>(::Quellmar::GL::procAddress(#function)))
