// The image-math engine's CPU evaluation of the test pattern's grid against a hand-written loop
// that computes the same values.
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "host/math/TestPatternExpressions.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

using namespace Quellmar;
using namespace Quellmar::ImageMath;

namespace
{
	constexpr int size = 512;
	constexpr double cell = 51.2;    // max(4, 0.1 * 512)

	// Baseline: the grid's pixel values written directly.
	void BM_GridHandWritten(benchmark::State& state)
	{
		auto image = TypedImage<std::uint8_t>::create(size, size);
		std::uint8_t* data = image->pointer();
		for (auto _ : state)
		{
			for (int y = 0; y < size; ++y)
				for (int x = 0; x < size; ++x)
				{
					float bits = 0.0f;
					for (int p : {x, y, 0})
					{
						const double q = p / cell;
						bits += q - static_cast<double>(static_cast<float>(static_cast<int>(q))) > 0.5 ? 1.0f : 0.0f;
					}
					const double value = 0.30000000000000004 * (static_cast<double>(bits) * 100.0);
					data[y * size + x] = static_cast<std::uint8_t>(static_cast<std::int32_t>(std::round(value)));
				}
			benchmark::DoNotOptimize(data);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * size * size);
	}
	BENCHMARK(BM_GridHandWritten)->Unit(benchmark::kMillisecond);

	// The engine: the grid tree assigned to a shared image with a memory copy (the GPU path
	// declines, so the tree is converted and evaluated by the CPU loops).
	void BM_GridExpression(benchmark::State& state)
	{
		SharedImage image(ImageDescriptor(PixelTypes::UByte, size, size));
		const auto x = makePixelCoordinates(image);
		const GridExpression grid = makeGridExpression(x, cell, 1);
		SharedImageArray target(image);
		for (auto _ : state)
		{
			target = grid;
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * size * size);
	}
	BENCHMARK(BM_GridExpression)->Unit(benchmark::kMillisecond);

	// The engine's loops alone, over the converted tree.
	void BM_GridMemImageLoop(benchmark::State& state)
	{
		SharedImage image(ImageDescriptor(PixelTypes::UByte, size, size));
		const auto x = makePixelCoordinates(image);
		const MemGridExpression<std::uint8_t> grid = convertGridExpression<std::uint8_t>(makeGridExpression(x, cell, 1));
		MemImageArray<std::uint8_t> target(*dynamic_cast<TypedImage<std::uint8_t>*>(image.mem()));
		for (auto _ : state)
		{
			target = grid;
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * size * size);
	}
	BENCHMARK(BM_GridMemImageLoop)->Unit(benchmark::kMillisecond);
}
