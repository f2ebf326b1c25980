/*
 * Asks the driver for its largest 2D and 3D texture sizes within a context.
 */
#include "host/gl/TextureLimits.h"

#include "host/gl/ContextManager.h"
#include "host/gl/GlApi.h"

namespace Quellmar::GL
{
	TextureLimits textureLimits()
	{
		TextureLimits limits;
		ContextManager::get().runInContext([&] {
			if (!ContextManager::hasCurrent())
				return;
			GLint size = 0;
			glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
			limits.size2d = size;
			// Reset so that a failed 3D query yields 0, not the 2D limit.
			size = 0;
			glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &size);
			limits.size3d = size;
			detail::takeErrors();
		});
		return limits;
	}
}
