// The reader of serialized data lists (Serialization::dataFromByteBuffer). Besides not crashing: a
// refused buffer logs an error and hands out nothing; an accepted one holds as many objects as its
// header announces and serializes again to a buffer that reads back to the same number.
#include "network/Serialization.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Quellmar;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	Fuzz::takeErrorCount();
	const auto read = Serialization::dataFromByteBuffer(ByteBufferView(reinterpret_cast<const char*>(data), size));
	if (!read)
	{
		if (Fuzz::takeErrorCount() < 1)
			std::abort();
		return 0;
	}
	if (Fuzz::takeErrorCount() != 0 || size <= Serialization::kHeaderSize)
		std::abort();
	std::int64_t announced = 0;
	std::memcpy(&announced, data + Serialization::ItemCountOffset, sizeof(announced));   // little-endian host
	if (static_cast<std::int64_t>(read->size()) != announced)
		std::abort();
	const auto again = Serialization::dataToByteBuffer(read->dataListView());
	if (!again)
		std::abort();
	const auto twice = Serialization::dataFromByteBuffer(again->view());
	if (!twice || twice->size() != read->size())
		std::abort();
	return 0;
}
