#include "igtl/IgtlCompat.h"

namespace Quellmar::IGTL::Compat
{
	std::uint64_t announcedBodySize(const unsigned char* header)
	{
		// version (2), type (12), device name (20), time stamp (8), then the body size.
		constexpr int offset = 2 + IGTL_HEADER_TYPE_SIZE + IGTL_HEADER_NAME_SIZE + 8;
		std::uint64_t size = 0;
		for (int i = 0; i < 8; ++i)
			size = (size << 8) | header[offset + i];
		return size;
	}

	void initializeLibrary()
	{
		// Any object made through the library's factory sets the factory list up.
		static const bool initialized = [] {
			igtl::MessageBase::Pointer warmUp = igtl::MessageBase::New();
			return warmUp.IsNotNull();
		}();
		(void)initialized;
	}
}
