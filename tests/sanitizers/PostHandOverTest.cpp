// What `QtHelpers::postTo` shows ThreadSanitizer orders only the post and the call it delivers.
// Two threads, the second one started after the first has ended, on the first one's stack: the
// first writes a value and posts, the second posts from the same frame and then reads the value.
// Nothing orders the write before the read (the posts go to an object whose events are never
// handled), so the read is a race, and the sanitizer must report it with the posts as without
// them. A hand-over marked on the address of a copy of the call (a temporary of the posting
// frame, the same address in both threads) orders the second thread after all the first did and
// hides the race.
#include "host/core/QtHelpers.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>
#include <thread>

namespace PostHandOverTests
{
	constexpr int kAttempts = 20;

	/// Everything the threads share; relaxed atomics only, which order nothing.
	struct Scenario
	{
		QObject* context = nullptr;
		bool post = true;
		/// Plain: per attempt, written by its first thread and read by its second.
		long value[kAttempts] = {};
		long seen[kAttempts] = {};
		std::atomic<int> attempt{0};
		std::atomic<std::uintptr_t> firstFrame{0};
		std::atomic<pid_t> firstThread{0};   // the first thread's kernel id
		std::atomic<bool> firstDone{false};
		std::atomic<int> secondOutcome{0};   // 1: read on the first one's stack, 2: another stack
	};

	Scenario scenario;
	char firstRole;
	char secondRole;

	/// Posts from one frame, whose address both threads compare: the same address means the same
	/// stack, and the same place on it for the posting frame's temporaries.
	__attribute__((noinline)) std::uintptr_t postFromTheFrame(Scenario& s)
	{
		volatile char marker = 0;
		if (s.post)
			Quellmar::QtHelpers::postTo(s.context, [] {});
		return reinterpret_cast<std::uintptr_t>(&marker);
	}

	/// Both threads' body, so that both reach the posting frame through the same frames.
	void* body(void* role)
	{
		Scenario& s = scenario;
		const int attempt = s.attempt.load(std::memory_order_relaxed);
		if (role == &firstRole)
		{
			s.firstThread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
			s.value[attempt] = 1;
		}
		const std::uintptr_t frame = postFromTheFrame(s);
		if (role == &firstRole)
		{
			s.firstFrame.store(frame, std::memory_order_relaxed);
			s.firstDone.store(true, std::memory_order_relaxed);
		}
		else if (frame == s.firstFrame.load(std::memory_order_relaxed))
		{
			s.seen[attempt] = s.value[attempt];
			s.secondOutcome.store(1, std::memory_order_relaxed);
		}
		else
			s.secondOutcome.store(2, std::memory_order_relaxed);
		return nullptr;
	}

	/// A detached thread: nothing is ordered by its start (beyond the starting thread's past) nor
	/// by its end.
	bool startDetached(char& role)
	{
		pthread_attr_t attributes;
		pthread_attr_init(&attributes);
		pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
		pthread_t thread;
		const bool started = pthread_create(&thread, &attributes, body, &role) == 0;
		pthread_attr_destroy(&attributes);
		return started;
	}

	/// Polls a relaxed flag: a wait that orders nothing.
	template <typename Condition>
	bool waitUnordered(Condition condition)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!condition())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	/// True once the thread of that kernel id has wholly ended: then its stack is the one the
	/// next thread started gets (the most recently freed one, of the same size).
	bool ended(pid_t thread)
	{
		return !std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
	}

	/// Runs the two threads (both again until the second one runs on the first one's stack) and
	/// ends the process: 0 when the read went unreported, 66 (the sanitizer's) when it was
	/// reported, 3 when no second thread got the first one's stack.
	[[noreturn]] void runAndExit(bool post)
	{
		int argc = 1;
		char name[] = "test_sanitizers";
		char* argv[] = {name, nullptr};
		static QCoreApplication* app = new QCoreApplication(argc, argv);
		static QObject context;
		Scenario& s = scenario;
		s.context = &context;
		s.post = post;
		for (int attempt = 0; attempt < kAttempts; ++attempt)
		{
			s.attempt.store(attempt, std::memory_order_relaxed);
			s.firstDone.store(false, std::memory_order_relaxed);
			s.secondOutcome.store(0, std::memory_order_relaxed);
			if (!startDetached(firstRole) || !waitUnordered([&] { return s.firstDone.load(std::memory_order_relaxed); })
				|| !waitUnordered([&] { return ended(s.firstThread.load(std::memory_order_relaxed)); }))
				std::_Exit(4);
			if (!startDetached(secondRole) || !waitUnordered([&] { return s.secondOutcome.load(std::memory_order_relaxed) != 0; }))
				std::_Exit(4);
			if (s.secondOutcome.load(std::memory_order_relaxed) == 1)
				std::exit(0);   // a report that halted nothing still ends with the sanitizer's code
		}
		(void)app;
		std::fprintf(stderr, "no second thread ran on the first one's stack\n");
		std::_Exit(3);
	}

#ifdef QUELLMAR_TSAN
	class PostHandOverDeathTest : public ::testing::TestWithParam<bool>
	{
	protected:
		void SetUp() override
		{
			GTEST_FLAG_SET(death_test_style, "threadsafe");
			// The child reports to its stderr, whatever log file the run's options name, and
			// stops at the first report.
			const char* given = std::getenv("TSAN_OPTIONS");
			m_options = given ? given : "";
			setenv("TSAN_OPTIONS", (m_options + " log_path=stderr halt_on_error=1").c_str(), 1);
		}
		void TearDown() override { setenv("TSAN_OPTIONS", m_options.c_str(), 1); }

	private:
		std::string m_options;
	};

	TEST_P(PostHandOverDeathTest, ARaceBetweenTwoPostingThreadsOnOneStackIsReported)
	{
		EXPECT_EXIT(runAndExit(GetParam()), testing::ExitedWithCode(66), "ThreadSanitizer: data race.*PostHandOverTest.cpp");
	}

	INSTANTIATE_TEST_SUITE_P(WithAndWithoutPosts, PostHandOverDeathTest, testing::Values(true, false),
		[](const testing::TestParamInfo<bool>& info) { return info.param ? std::string("BothPost") : std::string("NeitherPosts"); });
#else
	TEST(PostHandOverDeathTest, ARaceBetweenTwoPostingThreadsOnOneStackIsReported)
	{
		GTEST_SKIP() << "needs ThreadSanitizer";
	}
#endif
}
