#pragma once

#include "host/gl/Context.h"
#include "host/gl/GL.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::GL
{
	namespace detail
	{
		/// The context current on the calling thread (the last one made current that is still
		/// held), null when none; kept by `Context`. The host library is linked by its
		/// executables, never opened later, so the variable sits in the static thread-local
		/// block and every library reads it with one load.
		extern __thread Context* t_currentContext __attribute__((tls_model("initial-exec")));
	}

	/// The process's source of OpenGL contexts.
	///
	/// Contexts come from EGL on Mesa's surfaceless platform (no window system needed), as
	/// desktop OpenGL 4.5 core-profile contexts. All of them share one root context, so a
	/// texture made on one thread can be used on another after a fence (`SyncObject`).
	///
	/// When EGL or such a context is not available, the manager logs one error and from then on
	/// hands out no context; images then stay in CPU memory.
	class ContextManager
	{
	public:
		/// The process-wide manager (never destroyed).
		static ContextManager& get();

		ContextManager(const ContextManager&) = delete;
		ContextManager& operator=(const ContextManager&) = delete;

		/// A new context, current on the calling thread until it is destroyed (or released with
		/// `Context::doneCurrent`); null when OpenGL is not available.
		std::unique_ptr<Context> createContext();

		/// True when the calling thread has a current context of this manager. Inline: stream
		/// workers ask it after every record.
		static bool hasCurrent() { return detail::t_currentContext != nullptr; }

		/// Gives the calling thread a context of its own when it has no current one; the context
		/// stays current until the thread ends. False when OpenGL is not available.
		bool ensureLocalContext();

		/// Runs `task` on the calling thread with a context current: the thread's current one, or
		/// else a context kept for such calls (made current for the call and released afterwards).
		/// With `wait` the call waits for the OpenGL work to finish (`glFinish`), otherwise it only
		/// flushes. Without OpenGL the task still runs, without a context, and the result is false.
		/// Exceptions of the task pass to the caller; the thread's contexts are restored first.
		bool runWithOpenGL(const std::function<void()>& task, bool wait = false);

		/// True when contexts can be made (initialises EGL on first use).
		bool isAvailable();
		/// OpenGL version and renderer texts, empty without OpenGL.
		std::string rendererInfo();

		/// Number of `runWithOpenGL` calls so far (the host's own internal uses are not counted).
		int runWithOpenGLCount() const { return m_runCount.load(); }

		/// As `runWithOpenGL`, without counting: for the host's image classes.
		bool runInContext(const std::function<void()>& task, bool wait = false);

		/// Test hook: while set, the manager behaves as if OpenGL were not available (no context
		/// is created, one error is logged at the next request). Contexts made before keep working.
		/// The environment variable QUELLMAR_DISABLE_OPENGL=1 has the same effect for the process.
		static void setFailureForTesting(bool fail);

	private:
		ContextManager();
		/// Makes sure EGL is set up; false when OpenGL is not available (logged once).
		bool ensureInitialized();
		void* createNativeContext();
		void reportUnavailable(const std::string& reason);

		enum class State
		{
			Uninitialized,
			Ready,
			Failed
		};

		std::mutex m_mutex;
		State m_state = State::Uninitialized;
		void* m_display = nullptr;
		void* m_config = nullptr;
		void* m_root = nullptr;
		std::string m_rendererInfo;
		std::atomic<bool> m_ready{false};   ///< m_state is Ready (read without the mutex)
		std::atomic<int> m_runCount{0};
		std::atomic<bool> m_forcedFailureLogged{false};
	};
}
