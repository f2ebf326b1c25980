#pragma once

#include <cstddef>

namespace Quellmar::Test
{
	/// Memory this process holds: its resident size, or under a sanitizer (whose quarantine
	/// keeps freed blocks resident for a while) the bytes its allocator has handed out and not
	/// taken back.
	std::size_t memoryInUse();
}
