#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <QCoreApplication>

namespace Quellmar::Test
{
	/// How much longer a wait may take in this build: the thread sanitizer runs code
	/// several times slower (encoders, large messages), so its waits get more time.
	/// Only a failing wait lasts its time-out; a passing one ends when its condition holds.
	constexpr int kWaitScale =
#if defined(__SANITIZE_THREAD__)
		4;
#else
		1;
#endif

	/// Polls `condition` until it holds or `timeout` (times `kWaitScale`) passes; processes
	/// Qt events between polls when an application object exists. Returns the last result.
	inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout * kWaitScale;
		while (true)
		{
			if (QCoreApplication::instance())
				QCoreApplication::processEvents();
			if (condition())
				return true;
			if (std::chrono::steady_clock::now() > deadline)
				return condition();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	/// For a wait that a hang would never end (a call that can only be waited for, on a thread it
	/// does not return from): waits like `waitFor`, and when the condition still does not hold,
	/// prints `what` and ends the process, so that the hang fails the test within a bounded time
	/// instead of blocking the suite.
	inline void endProcessUnless(const std::function<bool()>& condition, std::chrono::milliseconds timeout, const std::string& what)
	{
		if (waitFor(condition, timeout))
			return;
		std::fprintf(stderr, "[  FAILED  ] hang: %s\n", what.c_str());
		std::fflush(stderr);
		std::abort();
	}
}
