// A data list of ten 512 x 512 16-bit images as one byte buffer and back: the serialization (header,
// checks, payload copied behind the header) against the native data file's encode and decode alone,
// the same work without the framing.
#include "network/Serialization.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/QuellmarFile.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Quellmar;

namespace
{
	const OwningDataList& tenImages()
	{
		// Built on the first call and then shared by both benchmarks, which fetch it before their
		// timed loops, so filling the images is not measured.
		static const OwningDataList list = [] {
			OwningDataList result;
			for (int i = 0; i < 10; ++i)
			{
				auto set = std::make_unique<SharedImageSet>();
				const ImageDescriptor desc(PixelTypes::UShort, 512, 512);
				std::unique_ptr<MemImage> mem = MemImage::create(desc, nullptr, MemImage::Copy);
				auto* pixels = static_cast<std::uint16_t*>(mem->data());
				// Two bytes per pixel, hence the halved byte size. The cast wraps modulo 65536: in
				// image 0, pixel 9363 gives 65541 and is stored as 5. Adding i makes the ten
				// images differ.
				for (std::size_t p = 0; p < desc.byteSize() / 2; ++p)
					pixels[p] = static_cast<std::uint16_t>(p * 7 + i);
				set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
				result.add(std::move(set));
			}
			return result;
		}();
		return list;
	}

	// 5,242,880 bytes of pixels. Each iteration counts them once although they are both written
	// and read back, and headers are left out, so the two throughputs share one basis.
	constexpr std::int64_t kPixelBytes = 10LL * 512 * 512 * 2;

	void BM_SerializationRoundTrip(benchmark::State& state)
	{
		const DataList data = tenImages().dataListView();
		for (auto _ : state)
		{
			// The buffer is created anew in each iteration, so its allocation is part of the time,
			// and it outlives the view that the next call reads from.
			auto buffer = Serialization::dataToByteBuffer(data);
			if (!buffer)
				std::abort();
			auto read = Serialization::dataFromByteBuffer(buffer->view());
			// A failed or incomplete round trip ends the process, so that no time is reported for
			// work that was not done.
			if (!read || read->size() != 10)
				std::abort();
			benchmark::DoNotOptimize(read);
		}
		state.SetBytesProcessed(state.iterations() * kPixelBytes);
	}

	void BM_QuellmarFileEncodeDecodeBaseline(benchmark::State& state)
	{
		const DataList data = tenImages().dataListView();
		for (auto _ : state)
		{
			// Starts empty in each iteration, so the growth of the string is timed here as well.
			std::string bytes;
			if (!QuellmarFile::encode(data, bytes))
				std::abort();
			OwningDataList read;
			if (!QuellmarFile::decode(bytes.data(), bytes.size(), read) || read.size() != 10)
				std::abort();
			benchmark::DoNotOptimize(read);
		}
		state.SetBytesProcessed(state.iterations() * kPixelBytes);
	}
}

BENCHMARK(BM_SerializationRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuellmarFileEncodeDecodeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
