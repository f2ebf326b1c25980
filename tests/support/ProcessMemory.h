#pragma once

#include <cstddef>

namespace Quellmar::Test
{
	/// Memory this process holds: its resident size, or under a sanitizer (whose quarantine
	/// keeps freed blocks resident for a while) the bytes its allocator has handed out and not
	/// taken back, the lowest over 20 ms (a thread that ends while the sanitizer's figure is read
	/// can show in it for that long with what it or the others allocated; see the definition).
	std::size_t memoryInUse();
}
