#include "support/ProcessMemory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Quellmar::Test
{
	std::size_t memoryInUse()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		// The sanitizer sums each thread's own count of what it allocated and freed. A thread that
		// ends while the sum is taken can be counted twice, live and among the ended ones: one read
		// then shows that thread's whole balance on top (hundreds of MB for an encoder thread whose
		// packets another thread freed). Such a read stands alone; what is really held shows in
		// every read, so the lowest of three is the figure.
		std::size_t lowest = __sanitizer_get_current_allocated_bytes();
		for (int i = 0; i < 2; ++i)
			lowest = std::min(lowest, __sanitizer_get_current_allocated_bytes());
		return lowest;
#else
		std::ifstream statm("/proc/self/statm");
		std::size_t pages = 0, resident = 0;
		statm >> pages >> resident;
		return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
	}
}
