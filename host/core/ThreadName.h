#pragma once

#include <string>

namespace Quellmar::Threading
{
	/// Longest thread name the operating system keeps (bytes, without the terminating zero).
	constexpr std::size_t maxOsThreadNameLength = 15;

	/// Names the calling thread. The full name is kept for `currentThreadName()`; the operating
	/// system's name (shown by debuggers and `top`) is cut to its 15-byte limit, never inside
	/// a UTF-8 character.
	void setCurrentThreadName(const std::string& name);
	/// Same as `setCurrentThreadName`.
	void setThreadName(const std::string& name);

	/// The full name given to the calling thread, or an empty string when it was never named here.
	std::string currentThreadName();
	/// Same as `currentThreadName`.
	std::string threadName();

	/// The operating system's name of the calling thread.
	std::string currentOsThreadName();

	/// The prefix of `name` that fits the operating system's limit.
	std::string osThreadName(const std::string& name);
}
