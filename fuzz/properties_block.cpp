// The properties block reader on top of the text reader: a configuration text applied to the
// simulated image stream (Configurable::configure). Besides not crashing: the configuration the
// stream then reports, applied again, changes nothing.
#include "host/core/PropertiesIO.h"
#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "simulated/FakeImageStream.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

using namespace Quellmar;

namespace
{
	std::unique_ptr<GL::Context> g_context;

	/// Elements of all the images a configuration asks for, in either form of the size keys. Large
	/// image sets within the stream's limit (1 GiB) only cost time: the driver allocates and
	/// clears every image, seconds under the sanitizers. The target leaves them out; sets beyond
	/// the limit stay in, since the stream must refuse them without allocating anything.
	double requestedElements(const Properties& block)
	{
		const Properties* sizes = block.subProperties("descriptor");
		if (!sizes)
			sizes = &block;
		double elements = 1;
		for (const char* key : {"width", "height", "slices", "channels"})
		{
			double v = 1;
			if (sizes->param(key, v) && v > 1)
				elements *= v;
		}
		int count = 1;   // what the stream takes: 0 to 1000 images
		if (block.param("numImages", count) && count > 1 && count <= 1000)
			elements *= count;
		return elements;
	}
	constexpr double kLargeElements = 8.0 * 1024 * 1024;   // 64 MiB of doubles
	constexpr double kLimitElements = 1024.0 * 1024 * 1024;   // 1 GiB of bytes
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	if (!GL::ContextManager::get().isAvailable() || !(g_context = GL::ContextManager::get().createContext()))
	{
		std::fprintf(stderr, "No OpenGL context for the simulated image stream\n");
		std::exit(1);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const auto block = PropertiesIO::loadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
	if (!block)
		return 0;
	const double elements = requestedElements(*block);
	if (elements > kLargeElements && elements <= kLimitElements)
		return 0;
	FakeImageStream stream(4, 4, 1, 1);
	stream.configure(block.get());
	Properties reported;
	stream.configuration(&reported);
	stream.configure(&reported);
	Properties again;
	stream.configuration(&again);
	if (again != reported)
		std::abort();
	return 0;
}
