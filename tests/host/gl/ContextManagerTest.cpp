/*
 * Exercises how OpenGL contexts become current, nest, are shared and are lent to tasks, and what
 * callers get when no context can be made. The bodies run through onNewThread, because the current
 * context belongs to a thread and each case has to start with none. Checks pair the manager's own
 * view, hasCurrent, with the native handle, so that the bookkeeping and the driver cannot drift
 * apart unnoticed.
 */
#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "tests/host/gl/GlTestFunctions.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>


#include <future>
#include <string>
#include <thread>

using namespace Quellmar;

namespace
{
	/// Runs `body` on a new thread and waits for it (each thread starts without a context).
	template <typename F>
	auto onNewThread(F body)
	{
		// The async policy is required: the default one may defer the body and run it inside get()
		// on the calling thread. get() also rethrows what the body threw, so an escaping exception
		// fails the test.
		auto task = std::async(std::launch::async, body);
		return task.get();
	}
}

TEST(ContextManagerGl, CreatedContextIsCurrentUntilDestroyed)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		ASSERT_TRUE(manager.isAvailable());
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		{
			// The inner block ends the context's life, so the checks after it see the state left
			// by its destructor.
			auto context = manager.createContext();
			ASSERT_TRUE(context);
			EXPECT_TRUE(GL::ContextManager::hasCurrent());
			EXPECT_TRUE(context->isCurrent());
			EXPECT_EQ(GL::currentNativeContext(), context->nativeHandle());
			const std::string version = reinterpret_cast<const char*>(QLM_GL(glGetString)(GL_VERSION));
			EXPECT_NE(version.find("4."), std::string::npos) << version;
			GLint profile = 0;
			QLM_GL(glGetIntegerv)(GL_CONTEXT_PROFILE_MASK, &profile);
			// The mask is a bit field, hence the test of a single bit and not of equality.
			EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
		}
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		EXPECT_EQ(GL::currentNativeContext(), nullptr);
	});
}

TEST(ContextManagerGl, NestedContextsRestoreThePreviousOne)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		auto outer = manager.createContext();
		ASSERT_TRUE(outer);
		{
			auto inner = manager.createContext();
			ASSERT_TRUE(inner);
			EXPECT_TRUE(inner->isCurrent());
			EXPECT_FALSE(outer->isCurrent());
		}
		EXPECT_TRUE(outer->isCurrent());
		EXPECT_EQ(GL::currentNativeContext(), outer->nativeHandle());

		// destroyed out of order: the remaining innermost one is current
		auto second = manager.createContext();
		auto third = manager.createContext();
		// second is not the current context when it goes, so third must stay current. When third
		// goes in turn, the manager has to skip the dead second and return to outer.
		second.reset();
		EXPECT_TRUE(third->isCurrent());
		third.reset();
		EXPECT_TRUE(outer->isCurrent());
		outer.reset();
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	});
}

TEST(ContextManagerGl, ContextsShareTextures)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		auto first = manager.createContext();
		GLuint texture = 0;
		QLM_GL(glCreateTextures)(GL_TEXTURE_2D, 1, &texture);
		QLM_GL(glTextureStorage2D)(texture, 1, GL_R8UI, 4, 4);
		// Completes the texture's creation in the first context before another context looks at
		// it.
		QLM_GL(glFinish)();
		auto second = manager.createContext();
		ASSERT_TRUE(second);
		// second is current by now, so the name is looked up in a context that did not create it.
		// It is found only if the two share objects.
		EXPECT_TRUE(QLM_GL(glIsTexture)(texture));
		QLM_GL(glDeleteTextures)(1, &texture);
	});
}

TEST(ContextManagerGl, RunWithOpenGLLendsAContextAndTakesItBack)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		// The counter lives in the shared manager and may already be above zero from earlier
		// tests, so the increase is compared and not the total.
		const int before = manager.runWithOpenGLCount();
		bool hadContext = false;
		void* seen = nullptr;
		// The thread has no context here, so the manager supplies one for the length of the call
		// and leaves none current afterwards.
		EXPECT_TRUE(manager.runWithOpenGL([&] {
			hadContext = GL::ContextManager::hasCurrent();
			seen = GL::currentNativeContext();
		}));
		EXPECT_TRUE(hadContext);
		EXPECT_NE(seen, nullptr);
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		EXPECT_EQ(GL::currentNativeContext(), nullptr);
		EXPECT_EQ(manager.runWithOpenGLCount(), before + 1);

		// with a context of its own the thread keeps using it
		auto context = manager.createContext();
		EXPECT_TRUE(manager.runWithOpenGL([&] { seen = GL::currentNativeContext(); }, true));
		EXPECT_EQ(seen, context->nativeHandle());
		EXPECT_TRUE(context->isCurrent());

		// internal uses are not counted
		const int counted = manager.runWithOpenGLCount();
		manager.runInContext([] {});
		EXPECT_EQ(manager.runWithOpenGLCount(), counted);
	});
}

TEST(ContextManagerGl, RunWithOpenGLRestoresContextsWhenTheTaskThrows)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		// The exception must pass through runWithOpenGL to the caller, and the lent context must
		// be released on that path too.
		EXPECT_THROW(manager.runWithOpenGL([] { throw std::runtime_error("task failed"); }), std::runtime_error);
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		EXPECT_EQ(GL::currentNativeContext(), nullptr);
		// and the borrowed context still works afterwards
		bool ran = false;
		EXPECT_TRUE(manager.runWithOpenGL([&] { ran = GL::ContextManager::hasCurrent(); }));
		EXPECT_TRUE(ran);
	});
}

TEST(ContextManagerGl, EnsureLocalContextLastsForTheThread)
{
	onNewThread([] {
		auto& manager = GL::ContextManager::get();
		EXPECT_TRUE(manager.ensureLocalContext());
		EXPECT_TRUE(GL::ContextManager::hasCurrent());
		const void* local = GL::currentNativeContext();
		EXPECT_NE(local, nullptr);
		// a second call keeps it
		EXPECT_TRUE(manager.ensureLocalContext());
		EXPECT_EQ(GL::currentNativeContext(), local);
		GL::flush();
		GL::finish();
	});
	// the thread ended: its context went with it, nothing is left current here
	EXPECT_FALSE(GL::ContextManager::hasCurrent());
}

TEST(ContextManagerGl, FlushAndFinishWithoutContextDoNothing)
{
	onNewThread([] {
		GL::flush();
		GL::finish();
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	});
}

TEST(ContextManagerFailure, ForcedFailureLogsOneErrorAndGivesNoContext)
{
	onNewThread([] {
		// Capturing starts before the failure is forced, so the first report cannot be missed.
		Quellmar::Test::LogCapture log;
		// The switch is static and outlives this body; left on, it would deny contexts to the
		// tests that follow. It is therefore turned off again before the assertion that can leave
		// the body early.
		GL::ContextManager::setFailureForTesting(true);
		auto& manager = GL::ContextManager::get();
		EXPECT_FALSE(manager.isAvailable());
		EXPECT_FALSE(manager.createContext());
		EXPECT_FALSE(manager.createContext());
		EXPECT_FALSE(manager.ensureLocalContext());
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		bool ran = false;
		bool hadContext = true;
		// The task runs even though no context could be made, and false tells the caller so. ran
		// starts false and hadContext starts true, so both checks hold only if the task really
		// wrote them.
		EXPECT_FALSE(manager.runWithOpenGL([&] {
			ran = true;
			hadContext = GL::ContextManager::hasCurrent();
		}));
		EXPECT_TRUE(ran);
		EXPECT_FALSE(hadContext);
		GL::flush();
		GL::finish();
		GL::ContextManager::setFailureForTesting(false);

		const auto errors = log.atLeast(Log::Error);
		// Several requests were refused above, but the reason is logged once and not per request.
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_EQ(errors[0].category, "GL.ContextManager");
		EXPECT_EQ(errors[0].message, "OpenGL is not available: disabled for testing. Images are kept in CPU memory only.");
	});
}
