/*
 * Checks the text ByteSize::toString gives for byte counts around the unit boundaries and up to
 * the 64-bit maximum.
 */
#include "host/core/ByteSize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace Quellmar::ByteSizeTests
{
	TEST(ByteSize, ExactBytesBelowOneKibibyteThenOneDecimalInBinaryUnits)
	{
		struct Case
		{
			std::uint64_t bytes;
			const char* text;
		};
		// 1048575 bytes are 1023.999 KiB, which would round to "1024.0 KiB"; the next unit is
		// expected instead.
		for (const Case& c : {Case{0, "0 B"}, Case{1, "1 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
				 Case{61440, "60.0 KiB"}, Case{1048575, "1.0 MiB"}, Case{1048576, "1.0 MiB"}, Case{62208000, "59.3 MiB"},
				 Case{1ull << 31, "2.0 GiB"}, Case{(1ull << 40) * 3 / 2, "1.5 TiB"}, Case{1ull << 50, "1.0 PiB"},
				 Case{std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"}})
			EXPECT_EQ(ByteSize::toString(c.bytes), c.text) << c.bytes;
	}
}
