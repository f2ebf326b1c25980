#include "StreamTestStream.h"
#include "support/TestWait.h"

#include "host/gl/ContextManager.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	class GlStream : public TestStream
	{
	public:
		GlStream(const std::string& name, bool wantsOpenGl)
			: TestStream(name)
			, m_wantsOpenGl(wantsOpenGl)
		{
		}
		~GlStream() override { endForDestruction(); }
		bool workerThreadRequiresOpenGl() const override { return m_wantsOpenGl; }

	private:
		const bool m_wantsOpenGl;
	};
}

// A stream that asks for OpenGL gets a context of its own on its worker; others get none.
TEST(StreamWorkerGl, WorkerHasAContextWhenTheStreamAsks)
{
	ASSERT_TRUE(GL::ContextManager::get().isAvailable());
	for (bool wantsOpenGl : {true, false})
	{
		GlStream stream("GL worker", wantsOpenGl);
		std::atomic<int> hadContext{-1};
		stream.work = [&] {
			hadContext = GL::ContextManager::hasCurrent() ? 1 : 0;
			return Stream::WorkResult();
		};
		ASSERT_TRUE(stream.start());
		ASSERT_TRUE(waitFor([&] { return hadContext.load() >= 0; }));
		EXPECT_EQ(hadContext.load(), wantsOpenGl ? 1 : 0);
		// The calling thread gets no context from this.
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	}
}
