#include "host/core/ThreadName.h"

#include <pthread.h>

namespace Quellmar::Threading
{
	namespace
	{
		thread_local std::string t_threadName;
	}

	std::string osThreadName(const std::string& name)
	{
		if (name.size() <= maxOsThreadNameLength)
			return name;
		std::size_t length = maxOsThreadNameLength;
		// Step back over UTF-8 continuation bytes so no character is cut in half.
		while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
			--length;
		return name.substr(0, length);
	}

	void setCurrentThreadName(const std::string& name)
	{
		t_threadName = name;
		const std::string osName = osThreadName(name);
		pthread_setname_np(pthread_self(), osName.c_str());
	}

	void setThreadName(const std::string& name) { setCurrentThreadName(name); }

	std::string currentThreadName() { return t_threadName; }

	std::string threadName() { return t_threadName; }

	std::string currentOsThreadName()
	{
		char buffer[64] = {};
		if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
			return std::string();
		return buffer;
	}
}
