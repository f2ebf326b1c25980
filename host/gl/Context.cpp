#include "host/gl/Context.h"

#include "host/core/Log.h"
#include "host/gl/ThreadContexts.h"

#include <EGL/egl.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace Quellmar::GL
{
	namespace
	{
		const char* const kContextCategory = "GL.Context";

		bool makeCurrentOnThread(EGLDisplay display, EGLContext context)
		{
			// the bound client API is per thread; our contexts are desktop OpenGL ones
			eglBindAPI(EGL_OPENGL_API);
			return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
		}
	}

	namespace detail
	{
		namespace
		{
			// The host library is linked by its executables, never opened later, so its
			// thread-local pointer sits in the static block: every stream worker asks
			// after each record whether its thread has a context, and that read is then
			// one load instead of a call into the dynamic loader.
			__attribute__((tls_model("initial-exec"))) thread_local ThreadContexts* t_contexts = nullptr;
			thread_local bool t_released = false;

			/// Releases the thread's record when the thread ends.
			struct RecordOwner
			{
				~RecordOwner()
				{
					delete t_contexts;
					t_contexts = nullptr;
					t_released = true;
				}
			};
			thread_local RecordOwner t_owner;
		}

		ThreadContexts::~ThreadContexts()
		{
			// the thread ends: release what the host gave it, innermost first
			helper.reset();
			local.reset();
		}

		ThreadContexts* threadContexts()
		{
			if (t_released)
				return nullptr;
			if (!t_contexts)
			{
				(void)&t_owner;   // registers the release at thread end
				t_contexts = new ThreadContexts();
			}
			return t_contexts;
		}

		bool threadHasCurrentContext()
		{
			// A thread without a record (or one that released it) has no context.
			const ThreadContexts* contexts = t_contexts;
			return contexts && !contexts->stack.empty();
		}
	}

	Context::Context(void* display, void* context)
		: m_display(display)
		, m_context(context)
	{
	}

	Context::~Context()
	{
		if (!m_context)
			return;
		doneCurrent();
		if (eglGetCurrentContext() == static_cast<EGLContext>(m_context))
			makeCurrentOnThread(static_cast<EGLDisplay>(m_display), EGL_NO_CONTEXT);
		// a context still current on another thread is destroyed once that thread lets it go
		eglDestroyContext(static_cast<EGLDisplay>(m_display), static_cast<EGLContext>(m_context));
	}

	bool Context::makeCurrent()
	{
		detail::ThreadContexts* contexts = detail::threadContexts();
		if (!contexts)
			return false;
		auto& stack = contexts->stack;
		if (!makeCurrentOnThread(static_cast<EGLDisplay>(m_display), static_cast<EGLContext>(m_context)))
		{
			if (Log::isAccepted(Log::Error, kContextCategory))
			{
				char code[16];
				std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
				Log::log(Log::Error, kContextCategory, std::string("Could not make the OpenGL context current: EGL error ") + code, "", -1);
			}
			// the previous context stays current
			if (!stack.empty())
				makeCurrentOnThread(static_cast<EGLDisplay>(stack.back()->m_display), static_cast<EGLContext>(stack.back()->m_context));
			return false;
		}
		stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
		stack.push_back(this);
		return true;
	}

	void Context::doneCurrent()
	{
		detail::ThreadContexts* contexts = detail::threadContexts();
		if (!contexts)
			return;
		auto& stack = contexts->stack;
		const auto it = std::find(stack.begin(), stack.end(), this);
		if (it == stack.end())
			return;
		const bool wasCurrent = (it + 1 == stack.end());
		stack.erase(it);
		if (!wasCurrent)
			return;
		if (stack.empty())
			makeCurrentOnThread(static_cast<EGLDisplay>(m_display), EGL_NO_CONTEXT);
		else if (!makeCurrentOnThread(static_cast<EGLDisplay>(stack.back()->m_display), static_cast<EGLContext>(stack.back()->m_context)))
		{
			QLM_LOG_ERROR(kContextCategory, "Could not make the previous OpenGL context current again");
			stack.clear();
			makeCurrentOnThread(static_cast<EGLDisplay>(m_display), EGL_NO_CONTEXT);
		}
	}

	bool Context::isCurrent() const
	{
		const detail::ThreadContexts* contexts = detail::threadContexts();
		return contexts && !contexts->stack.empty() && contexts->stack.back() == this;
	}
}
