#include "host/core/StoppableThread.h"

#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The exit of a program with a thread asked to stop that has not finished: the library adds no
// wait of its own to it, the wait a program asks for (`awaitEndingThreadsAtExit`) is bounded by
// the limit it gives, and a forked child waits for none of its parent's threads.
using namespace std::chrono_literals;
using Quellmar::Threading::StoppableThread;

namespace thread_exit
{
	/// How long the exit of the program with a thread that never finishes took, from its last
	/// line before it returned from main until it had ended; `limitMs` asks for the wait at its
	/// exit. Negative when it did not run as it should.
	double exitSeconds(const std::string& limitMs)
	{
		const std::string command = std::string(QUELLMAR_EXIT_WITH_ENDING_THREAD) + " " + limitMs;
		FILE* program = ::popen(command.c_str(), "r");
		if (!program)
			return -1.0;
		char line[64] = {};
		const bool returning = std::fgets(line, sizeof line, program) && std::string(line) == "returning\n";
		const auto before = std::chrono::steady_clock::now();
		// Reads to the end: the pipe closes as the process ends.
		while (std::fgets(line, sizeof line, program))
		{
		}
		const int status = ::pclose(program);
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
		return returning && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
	}

	TEST(ExitWithAThreadAskedToStop, ThatNeverFinishesIsNotWaitedForUnlessTheProgramAsks)
	{
		const double seconds = exitSeconds("");
		ASSERT_GE(seconds, 0.0) << "the program did not run";
		// Its thread never finishes: any wait of the library's own would last its whole limit.
		EXPECT_LT(seconds, 5.0) << "the exit waited for the stopped thread, which the program did not ask for";
	}

	TEST(ExitWithAThreadAskedToStop, WaitsOnceAtMostTheLimitTheProgramAskedFor)
	{
		const double seconds = exitSeconds("1500");
		ASSERT_GE(seconds, 0.0) << "the program did not run";
		EXPECT_GE(seconds, 1.4) << "the wait it asked for";
		EXPECT_LT(seconds, 1.5 + 5.0) << "an exit held beyond the limit";
	}

	// The test program asks for the wait at its exit (its main); a child forked while a thread of
	// the parent is ending, and that calls exit(), has none of the parent's threads to wait for.
	TEST(ExitWithAThreadAskedToStop, AForkedChildWaitsForNoneOfItsParentsThreads)
	{
		Quellmar::Test::TestLatch release;
		std::atomic<bool> started{false};
		StoppableThread ending([&] {
			started = true;
			release.wait(60s);
		});
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return started.load(); }, 10s));
		ending.requestStop();
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
			std::exit(0);
		int status = 0;
		const bool ended = Quellmar::Test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5s);
		release.open();
		if (!ended)
			::waitpid(child, &status, 0);
		EXPECT_TRUE(ended) << "the child's exit waited for a thread that exists only in its parent";
		// Its status is not asked: a leak check at its exit takes what only the parent's threads
		// held for lost.
		EXPECT_TRUE(WIFEXITED(status));
	}
}
