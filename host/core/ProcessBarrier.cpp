#include "host/core/ProcessBarrier.h"

#include <exception>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quellmar::Threading
{
	bool processBarrierAvailable()
	{
#if defined(__SANITIZE_THREAD__)
		return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
		return false;
#endif
#endif
		static const bool available = [] {
			const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
			if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
				return false;
			return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
		}();
		return available;
	}

	void processWideBarrier()
	{
		// The process registered for the expedited form when it was first found available; a child
		// made by fork is not registered (registration belongs to the address space) and registers
		// here, or falls back to the slower global form.
		if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
			return;
		if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
			syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
			return;
		if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0)
			return;
		std::terminate(); // a favoured thread could not be excluded: running on would be a race
	}
}
