#pragma once

namespace Quellmar::GL
{
	/// Flushes the OpenGL commands of the calling thread's current context (`glFlush`);
	/// nothing without a current context.
	void flush();
	/// Waits until the OpenGL commands of the calling thread's current context have finished
	/// (`glFinish`); nothing without a current context.
	void finish();

	/// The address of an OpenGL or EGL function by name (core functions included), for code that
	/// does not link the OpenGL libraries itself; null when unknown or without OpenGL.
	void* procAddress(const char* name);
	/// The platform handle of the calling thread's current OpenGL context (an `EGLContext`),
	/// null when there is none.
	void* currentNativeContext();
}
