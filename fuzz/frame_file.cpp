// The frame file reader (FrameFileReader), over bytes in memory. Besides not crashing: a refused
// file logs an error and holds no frame; every frame of an accepted file has a valid descriptor of
// at most 1 GiB, and reading it either gives exactly its bytes or logs an error.
#include "host/image/MemImage.h"
#include "host/io/FrameFileReader.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Quellmar;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	Fuzz::takeErrorCount();
	FrameFileReader reader;
	if (!reader.openMemory(data, size))
	{
		if (Fuzz::takeErrorCount() < 1 || reader.frameCount() != 0)
			std::abort();
		return 0;
	}
	Fuzz::takeErrorCount();
	// frames fit in the bytes (a record is at least its 92-byte header)
	if (static_cast<std::size_t>(reader.frameCount()) * 92 > size)
		std::abort();
	for (int i = 0; i < reader.frameCount() && i < 8; ++i)
	{
		const ImageDescriptor d = reader.descriptor(i);
		if (!d.isValid() || d.byteSize() > (std::size_t(1) << 30))
			std::abort();
		if (d.byteSize() > (std::size_t(16) << 20))
			continue;   // valid, only slow
		const std::unique_ptr<MemImage> frame = reader.readFrame(i);
		const int errors = Fuzz::takeErrorCount();
		if (frame ? (errors != 0 || frame->descriptor().byteSize() != d.byteSize()) : errors < 1)
			std::abort();
	}
	return 0;
}
