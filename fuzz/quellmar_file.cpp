// The native data file reader (QuellmarFile::decode). Besides not crashing: a refused input logs an
// error and hands out nothing, and an accepted one writes back to bytes that read as the same data
// (writing what was read a second time gives the same bytes).
#include "host/io/QuellmarFile.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Quellmar;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	Fuzz::takeErrorCount();
	OwningDataList read;
	if (!QuellmarFile::decode(data, size, read))
	{
		if (Fuzz::takeErrorCount() < 1 || !read.empty())
			std::abort();
		return 0;
	}
	// an accepted file may still log errors about frame files it refers to (missing frames are
	// left out), so errors are not checked here
	Fuzz::takeErrorCount();
	std::string once;
	if (!QuellmarFile::encode(read.dataListView(), once))
		std::abort();
	OwningDataList again;
	std::string twice;
	if (!QuellmarFile::decode(once.data(), once.size(), again) || again.size() != read.size()
		|| !QuellmarFile::encode(again.dataListView(), twice) || twice != once)
		std::abort();
	return 0;
}
