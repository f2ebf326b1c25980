#pragma once

// Internal: the OpenGL contexts of the calling thread, kept by the host's GL layer.

#include <memory>
#include <vector>

namespace Quellmar::GL
{
	class Context;
}

namespace Quellmar::GL::detail
{
	struct ThreadContexts
	{
		/// Contexts made current on this thread, the current one last.
		std::vector<Context*> stack;
		/// The context `ContextManager::ensureLocalContext` gave this thread (kept until it ends).
		std::unique_ptr<Context> local;
		/// The context `runWithOpenGL` borrows on a thread without a current one.
		std::unique_ptr<Context> helper;

		~ThreadContexts();
	};

	/// The calling thread's record; null once the thread has released it (while it ends, for
	/// objects destroyed after that, which then find no context).
	ThreadContexts* threadContexts();
}
