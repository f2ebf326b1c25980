#pragma once

#include <cstdint>
#include <string>

namespace Quellmar
{
	/// Readable texts of byte counts, for status lines and memory estimates.
	class ByteSize
	{
	public:
		/// The count in binary units, e.g. "0 B", "1023 B", "1.0 KiB", "59.3 MiB", "2.0 GiB".
		///
		/// Below 1024 the exact count and " B". From 1024 on the value in the largest unit of
		/// KiB (2^10), MiB (2^20), GiB (2^30), TiB (2^40), PiB (2^50) or EiB (2^60) in which it is
		/// at least 1, with one decimal (rounded half up; a value that rounds up to 1024.0 is
		/// written in the next unit, so 1048575 gives "1.0 MiB"), a blank and the unit.
		static std::string toString(std::uint64_t bytes);
	};
}
