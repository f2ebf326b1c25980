#pragma once

namespace Quellmar::GL
{
	class ContextManager;

	/// An OpenGL context of the host, sharing its objects (textures, buffers, fences) with
	/// every other context of the process. Made by `ContextManager::createContext`, which leaves
	/// it current on the calling thread; destroying it on that thread releases it and makes the
	/// thread's previous context (if any) current again.
	class Context
	{
	public:
		~Context();
		Context(const Context&) = delete;
		Context& operator=(const Context&) = delete;

		/// Makes this context current on the calling thread (above any context current there
		/// before); false with a logged error when the platform refuses (for instance because the
		/// context is current on another thread).
		bool makeCurrent();
		/// Releases this context from the calling thread; the context current before it becomes
		/// current again. Nothing when it is not current here.
		void doneCurrent();
		/// True when this context is current on the calling thread.
		bool isCurrent() const;

		/// The platform handle (an `EGLContext`).
		void* nativeHandle() const { return m_context; }

	private:
		friend class ContextManager;
		Context(void* display, void* context);

		void* m_display = nullptr;
		void* m_context = nullptr;
	};
}
