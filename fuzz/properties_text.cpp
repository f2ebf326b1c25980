// The properties text reader (PropertiesIO::loadFromString). Besides not crashing: a refused text
// logs exactly one error, and an accepted one is a block that writes back, in both layouts, to a
// text that reads as the same block.
#include "host/core/PropertiesIO.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace Quellmar;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	Fuzz::takeErrorCount();
	const auto block = PropertiesIO::loadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
	const int errors = Fuzz::takeErrorCount();
	if (!block)
	{
		if (errors != 1)
			std::abort();
		return 0;
	}
	if (errors != 0)
		std::abort();
	for (const char* indent : {"", "\t"})
	{
		const std::string text = PropertiesIO::saveToString(*block, PropertiesIO::Format::Text, indent);
		const auto again = PropertiesIO::loadFromString(text);
		if (!again || *again != *block || PropertiesIO::saveToString(*again, PropertiesIO::Format::Text, indent) != text)
			std::abort();
	}
	return 0;
}
