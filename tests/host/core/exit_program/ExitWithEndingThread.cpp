// Starts a thread that never finishes, asks it to stop, and returns from main. With an argument N,
// it first asks for the wait at its exit, at most N milliseconds. It prints "returning" before it
// returns, so that the caller times the exit alone.
#include "host/core/StoppableThread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace
{
	/// Reachable to the end (no leak is reported); never destroyed, which would join the thread.
	Quellmar::Threading::StoppableThread* g_neverFinishing = nullptr;
	std::atomic<bool> g_started{false};
}

int main(int argc, char** argv)
{
	if (argc > 1)
		Quellmar::Threading::StoppableThread::awaitEndingThreadsAtExit(std::chrono::milliseconds(std::atoll(argv[1])));
	g_neverFinishing = new Quellmar::Threading::StoppableThread([] {
		g_started = true;
		while (true)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	});
	while (!g_started.load())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	g_neverFinishing->requestStop();
	std::printf("returning\n");
	std::fflush(stdout);
	return 0;
}
