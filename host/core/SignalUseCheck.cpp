/*
 * Backs the one-thread-at-a-time check with process-wide state: it numbers threads for the mark
 * that `enter` keeps, and turns an overlap into text for the installed handler or, without one, an
 * error and an abort.
 */
#include "host/core/SignalUseCheck.h"

#include "host/core/Log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Quellmar
{
	namespace
	{
		std::atomic<SignalUseCheck::Handler> g_signalUseHandler{nullptr};
		std::atomic<std::uint64_t> g_nextSignalUserToken{1};
	}

	SignalUseCheck::Handler SignalUseCheck::setHandler(Handler handler) { return g_signalUseHandler.exchange(handler); }

	const char* SignalUseCheck::rule()
	{
		return "an unsynchronised signal (SignalImpl<false>) is used by one thread at a time; a signal heard across threads "
			   "must be SignalImpl<true>";
	}

	std::uint64_t SignalUseCheck::threadToken() noexcept
	{
		// Drawn once per thread, on its first use; the mask keeps it to 32 bits, so `me << 32` in
		// `enter` loses nothing.
		thread_local const std::uint64_t token = g_nextSignalUserToken.fetch_add(1, std::memory_order_relaxed) & 0xffffffffu;
		return token;
	}

	void SignalUseCheck::report(const char* operation, std::uint32_t user, std::uint32_t intruder) noexcept
	{
		const std::string text = std::string("Broken signal rule: ") + rule() + ". Thread " + std::to_string(intruder) + " began to " +
								 operation + " while thread " + std::to_string(user) + " was using the signal.";
		// Loaded once, so a concurrent `setHandler(nullptr)` cannot null it between test and call.
		// When it returns, the program continues.
		if (Handler handler = g_signalUseHandler.load())
		{
			handler(text.c_str());
			return;
		}
		QLM_LOG_ERROR("Core.Signal", text);
		// Also where the log is filtered or redirected: the process ends here.
		std::fprintf(stderr, "%s\n", text.c_str());
		std::abort();
	}
}
