#pragma once

namespace Quellmar::GL
{
	/// The largest textures the OpenGL driver holds, in texels per axis.
	struct TextureLimits
	{
		int size2d = 0;    ///< width and height of a 2D texture
		int size3d = 0;    ///< every axis of a 3D texture
	};

	/// The driver's limits, asked in the calling thread's current context or one the context
	/// manager lends; zeros when OpenGL is not available.
	TextureLimits textureLimits();
}
