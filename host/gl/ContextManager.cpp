/*
 * Sets up EGL once for the process and hands out OpenGL contexts that share objects with one root
 * context. The outcome of the setup, good or bad, is kept for later calls, and isAvailable puts a
 * test switch in front of it. A thread can get a context to keep, through createContext or
 * ensureLocalContext, or borrow one for a single task through runInContext, whose helper context
 * lives in the thread's own record and is reused.
 */
#include "host/gl/ContextManager.h"

#include "host/core/Log.h"
#include "host/gl/GlApi.h"
#include "host/gl/ThreadContexts.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Quellmar::GL
{
	namespace
	{
		const char* const kContextManagerCategory = "GL.ContextManager";
		// Consulted by isAvailable ahead of the real state and leaves m_state alone, so clearing
		// it brings back whatever the setup had found.
		std::atomic<bool> g_forceFailure{false};

		std::string eglErrorText()
		{
			char code[32];
			std::snprintf(code, sizeof code, "EGL error 0x%04x", static_cast<unsigned>(eglGetError()));
			return code;
		}

		bool hasExtension(const char* list, const char* name)
		{
			if (!list)
				return false;
			const std::size_t n = std::strlen(name);
			for (const char* p = std::strstr(list, name); p; p = std::strstr(p + 1, name))
			{
				// Accepts whole words only: a name that is merely the start of a longer extension
				// name is passed over and the search goes on. p[-1] is read only when p is past
				// the start of the list.
				const bool startOk = (p == list || p[-1] == ' ');
				const bool endOk = (p[n] == '\0' || p[n] == ' ');
				if (startOk && endOk)
					return true;
			}
			return false;
		}

		bool disabledByEnvironment()
		{
			const char* v = std::getenv("QUELLMAR_DISABLE_OPENGL");
			// Unset, empty and "0" leave OpenGL enabled; other values disable it, even "false".
			return v && *v && std::strcmp(v, "0") != 0;
		}

		/// Makes `context` current for the lifetime of the guard, then lets it go again.
		struct BorrowedContext
		{
			Context* context;
			bool wait;
			// Done in a destructor so that it also happens when the task throws. The flush or
			// finish comes before doneCurrent because OpenGL calls need the context to be current.
			~BorrowedContext()
			{
				if (wait)
					glFinish();
				else
					glFlush();
				context->doneCurrent();
			}
		};
	}

	ContextManager::ContextManager() = default;

	ContextManager& ContextManager::get()
	{
		// never destroyed: images may release textures during static destruction
		static ContextManager* manager = new ContextManager();
		return *manager;
	}

	void ContextManager::setFailureForTesting(bool fail)
	{
		// Re-arms the message before the switch is set, so each forced failure can be logged once
		// more.
		if (fail)
			get().m_forcedFailureLogged = false;
		g_forceFailure = fail;
	}

	void ContextManager::reportUnavailable(const std::string& reason)
	{
		QLM_LOG_ERROR(kContextManagerCategory, "OpenGL is not available: " + reason + ". Images are kept in CPU memory only.");
	}

	bool ContextManager::ensureInitialized()
	{
		// Fast path without the mutex. The acquire pairs with the release store at the end of the
		// setup, so a thread that sees true also sees the display, config and root written before
		// it.
		if (m_ready.load(std::memory_order_acquire))
			return true;
		std::lock_guard<std::mutex> lock(m_mutex);
		// Looked at again under the mutex, since another thread may have finished the setup
		// meanwhile. A failed setup is final: later calls return false without a new attempt or a
		// second message.
		if (m_state != State::Uninitialized)
			return m_state == State::Ready;

		const auto fail = [this](const std::string& reason) {
			m_state = State::Failed;
			reportUnavailable(reason);
			return false;
		};

		if (disabledByEnvironment())
			return fail("disabled by QUELLMAR_DISABLE_OPENGL");

		const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
		if (!hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
			return fail("EGL offers no surfaceless platform (EGL_MESA_platform_surfaceless)");

		EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
		if (display == EGL_NO_DISPLAY)
			return fail("no surfaceless EGL display (" + eglErrorText() + ")");
		EGLint major = 0;
		EGLint minor = 0;
		if (!eglInitialize(display, &major, &minor))
			return fail("the surfaceless EGL display could not be initialised (" + eglErrorText() + ")");
		if (!eglBindAPI(EGL_OPENGL_API))
			return fail("EGL does not offer desktop OpenGL (" + eglErrorText() + ")");

		// Contexts need no config where the display supports that; otherwise one that can render
		// desktop OpenGL is chosen.
		EGLConfig config = EGL_NO_CONFIG_KHR;
		if (!hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context"))
		{
			const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
			EGLint count = 0;
			// eglChooseConfig can succeed with no match, hence the separate test of the count.
			if (!eglChooseConfig(display, attributes, &config, 1, &count) || count < 1)
				return fail("no EGL configuration for desktop OpenGL (" + eglErrorText() + ")");
		}
		// Stored before the root is made, because createNativeContext reads both members.
		m_display = display;
		m_config = config;

		// m_root is still null during this call, so the root shares with nothing; later contexts
		// name it as their share partner.
		m_root = createNativeContext();
		if (!m_root)
			return fail("no OpenGL 4.5 core-profile context (" + eglErrorText() + ")");

		// check the root context once and read what it runs on
		if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(m_root)))
		{
			const auto text = [](GLenum name) {
				const GLubyte* s = glGetString(name);
				return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
			};
			m_rendererInfo = "OpenGL " + text(GL_VERSION) + " on " + text(GL_RENDERER);
			// Lets the root go, so it does not stay current on whichever thread happened to ask
			// first.
			eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
		}
		else
		{
			eglDestroyContext(display, static_cast<EGLContext>(m_root));
			m_root = nullptr;
			return fail("the OpenGL context cannot be made current (" + eglErrorText() + ")");
		}
		m_state = State::Ready;
		// Published last, once everything the lock-free readers use is in place.
		m_ready.store(true, std::memory_order_release);
		QLM_LOG_INFO(kContextManagerCategory, m_rendererInfo + " (EGL " + std::to_string(major) + "." + std::to_string(minor) + ", surfaceless)");
		return true;
	}

	void* ContextManager::createNativeContext()
	{
		// The bound API is a per-thread setting, so the binding made during setup does not cover
		// other calling threads. Callers hold m_mutex here.
		eglBindAPI(EGL_OPENGL_API);
		const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
			EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
		EGLContext context = eglCreateContext(static_cast<EGLDisplay>(m_display), static_cast<EGLConfig>(m_config),
			m_root ? static_cast<EGLContext>(m_root) : EGL_NO_CONTEXT, attributes);
		return context == EGL_NO_CONTEXT ? nullptr : context;
	}

	bool ContextManager::isAvailable()
	{
		if (g_forceFailure)
		{
			// exchange lets just one of several simultaneous callers log the message.
			if (!m_forcedFailureLogged.exchange(true))
				reportUnavailable("disabled for testing");
			return false;
		}
		return ensureInitialized();
	}

	std::string ContextManager::rendererInfo()
	{
		if (!isAvailable())
			return {};
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_rendererInfo;
	}

	std::unique_ptr<Context> ContextManager::createContext()
	{
		if (!isAvailable())
			return nullptr;
		void* native = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			native = createNativeContext();
		}
		if (!native)
		{
			QLM_LOG_ERROR(kContextManagerCategory, "Could not create an OpenGL context (" + eglErrorText() + ")");
			return nullptr;
		}
		// The Context owns the native handle from here on; if makeCurrent fails, its destructor
		// destroys the handle.
		std::unique_ptr<Context> context(new Context(m_display, native));
		if (!context->makeCurrent())
			return nullptr;
		return context;
	}

	bool ContextManager::ensureLocalContext()
	{
		if (hasCurrent())
			return true;
		detail::ThreadContexts* contexts = detail::threadContexts();
		if (!contexts)
			return false;
		// A local context that was released earlier is made current again instead of being
		// replaced.
		if (contexts->local)
			return contexts->local->makeCurrent();
		contexts->local = createContext();
		return static_cast<bool>(contexts->local);
	}

	bool ContextManager::runWithOpenGL(const std::function<void()>& task, bool wait)
	{
		++m_runCount;
		return runInContext(task, wait);
	}

	bool ContextManager::runInContext(const std::function<void()>& task, bool wait)
	{
		// With a context already current the task runs directly in it. Nothing is borrowed or
		// released, so the caller's context is still current afterwards.
		if (hasCurrent())
		{
			if (task)
				task();
			if (wait)
				glFinish();
			return true;
		}

		detail::ThreadContexts* contexts = detail::threadContexts();
		// The record is null once the thread has released it at its end; testing it first also
		// avoids starting EGL at that point.
		const bool available = contexts && isAvailable();
		// Made on the thread's first borrowing and then kept, so later tasks skip the cost of
		// creating a context. The mutex covers only the native creation, not the task.
		if (available && !contexts->helper)
		{
			void* native = nullptr;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				native = createNativeContext();
			}
			if (native)
				contexts->helper.reset(new Context(m_display, native));
			else
				QLM_LOG_ERROR(kContextManagerCategory, "Could not create an OpenGL context (" + eglErrorText() + ")");
		}
		if (!available || !contexts->helper || !contexts->helper->makeCurrent())
		{
			// no OpenGL: let the task do what it can without (image classes check for a context)
			if (task)
				task();
			return false;
		}
		// Declared before the task runs, so its destructor releases the helper on a normal return
		// and on an exception alike.
		BorrowedContext borrowed{contexts->helper.get(), wait};
		if (task)
			task();
		return true;
	}

	void flush()
	{
		if (ContextManager::hasCurrent())
			glFlush();
	}

	void finish()
	{
		if (ContextManager::hasCurrent())
			glFinish();
	}

	void* procAddress(const char* name)
	{
		// Asking for availability may itself start EGL, so this works before a context has been
		// requested.
		if (!name || !ContextManager::get().isAvailable())
			return nullptr;
		return reinterpret_cast<void*>(eglGetProcAddress(name));
	}

	void* currentNativeContext()
	{
		// Asks EGL itself and not the host's own bookkeeping, so a context made current by other
		// code is reported too.
		const EGLContext context = eglGetCurrentContext();
		return context == EGL_NO_CONTEXT ? nullptr : context;
	}
}
