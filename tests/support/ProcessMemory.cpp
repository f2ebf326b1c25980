#include "support/ProcessMemory.h"

#include <unistd.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Quellmar::Test
{
	std::size_t memoryInUse()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return __sanitizer_get_current_allocated_bytes();
#else
		std::ifstream statm("/proc/self/statm");
		std::size_t pages = 0, resident = 0;
		statm >> pages >> resident;
		return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
	}
}
