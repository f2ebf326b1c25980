#include "support/ProcessMemory.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Quellmar::Test
{
	std::size_t memoryInUse()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		// The sanitizer sums each thread's own count of what it allocated and freed, and a thread
		// that ends moves its count to the ended threads' sum in steps that a read can fall
		// between: the thread counted twice, live and among the ended ones (its whole balance on
		// top: hundreds of MB for an encoder thread whose packets another thread freed), or left
		// out before it is added there (what it freed missing: every byte the other threads ever
		// allocated on top, for a thread that freed their blocks). Such a read lasts only while
		// that thread ends, which on a busy machine can take a few milliseconds; what is really
		// held shows in every read. So the figure is the lowest read over 20 ms.
		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
		std::size_t lowest = __sanitizer_get_current_allocated_bytes();
		while (std::chrono::steady_clock::now() < until)
		{
			std::this_thread::sleep_for(std::chrono::microseconds(500));
			lowest = std::min(lowest, __sanitizer_get_current_allocated_bytes());
		}
		return lowest;
#else
		std::ifstream statm("/proc/self/statm");
		std::size_t pages = 0, resident = 0;
		statm >> pages >> resident;
		return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
	}
}
