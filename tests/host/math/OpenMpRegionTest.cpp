// The OpenMP regions of the tree, run with several threads and compared with one. The thread
// sanitizer's preset runs every region on its calling thread (OMP_THREAD_LIMIT=1: the pool's
// hand-overs go through futexes it cannot see), so what the region's threads share is checked
// here instead, in the other builds: every kind of expression node and leaf, into targets of
// several element types, over volumes deep enough to be spread over the threads, must store
// exactly what one thread stores (the address sanitizer build also sees a block written outside
// its target). A new region in the tree fails TheRegionsOfTheTreeAreTheOnesRunHere until it has
// rows here.
#include "host/math/CpuEvaluation.h"
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::ImageMath;

namespace OpenMpRegionTests
{
	// Deeper than the slice count from which the region spreads the slices over the threads, and
	// not a multiple of 2 or 3 threads: the blocks differ in size.
	constexpr int kWidth = 37, kHeight = 5, kSlices = internal::parallelSliceThreshold * 2 + 1, kChannels = 3;
	static_assert(kSlices > internal::parallelSliceThreshold);

	using Coords = Coordinates<const TypedImage<double>>;

	internal::CoordinatesImpl coordinateState(CoordinateType type, const Eigen::Matrix4d& world = Eigen::Matrix4d::Identity(),
		const Eigen::Vector4d& projection = Eigen::Vector4d::Zero(), bool projecting = false)
	{
		ImageDescriptor descriptor(PixelTypes::Double, kWidth, kHeight, kSlices, kChannels);
		descriptor.spacing = Eigen::Vector3d(0.7, 1.3, 2.1);
		return internal::CoordinatesImpl({descriptor}, {world}, {world.inverse()}, projection, projecting, type);
	}

	/// The bytes an evaluation stored, with the number of threads the region ran on.
	using Evaluation = std::function<std::vector<unsigned char>()>;

	template <class T, class E>
	std::vector<unsigned char> stored(const E& expression)
	{
		auto image = TypedImage<T>::create(kWidth, kHeight, kSlices, kChannels);
		std::memset(image->pointer(), 0x5a, sizeof(T) * kWidth * kHeight * kSlices * kChannels);
		MemImageArray<T> target(image.get(), false, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Cpu);
		target = expression;
		const auto* bytes = reinterpret_cast<const unsigned char*>(image->pointer());
		return std::vector<unsigned char>(bytes, bytes + sizeof(T) * kWidth * kHeight * kSlices * kChannels);
	}

	struct Row
	{
		std::string name;
		Evaluation evaluate;
	};

	/// One row per kind of node or leaf, each into a double target and into a byte target (the
	/// region is instantiated per element type and expression).
	std::vector<Row> rows()
	{
		static auto source = [] {
			auto image = TypedImage<std::uint16_t>::create(kWidth, kHeight, kSlices, kChannels);
			for (int i = 0; i < kWidth * kHeight * kSlices * kChannels; ++i)
				image->pointer()[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
			image->setShiftScale(3, 0.5);
			return image;
		}();
		Eigen::Matrix4d world;
		world << 0.5, 0.25, 0.0, 3.0, -0.1, 2.0, 0.0, -1.0, 0.0, 0.3, 1.5, 7.0, 0.0, 0.0, 0.0, 1.0;
		const Coords pixel(coordinateState(CoordinateType::Pixel));
		const Coords inWorld(coordinateState(CoordinateType::World, world));
		const Coords texture(coordinateState(CoordinateType::Texture));
		const Coords projected(coordinateState(CoordinateType::Pixel, world, Eigen::Vector4d(1, 2, 0, 5), true));
		const MemImageArray<std::uint16_t> leaf(*source);

		// Each expression is made where it is evaluated, from the leaves the maker holds.
		std::vector<Row> table;
		const auto add = [&table](const std::string& name, auto make) {
			table.push_back({name + " into doubles", [make] { return stored<double>(make()); }});
			table.push_back({name + " into bytes", [make] { return stored<std::uint8_t>(make()); }});
		};
		add("a constant", [] { return Scalar<double>(7.25) * 1.0; });
		add("per-channel constants", [] { return ChannelWiseScalar<double, 3>(Eigen::Vector3d(1, 2, 4)) * 2.0; });
		add("pixel coordinates", [pixel] { return pixel * 1.0; });
		add("world coordinates", [inWorld] { return inWorld * 1.0; });
		add("texture coordinates", [texture] { return texture * 300.0; });
		add("a projection", [projected] { return projected * 0.5; });
		add("an image", [leaf] { return leaf * 1.0; });
		add("an image beside coordinates", [leaf, pixel] { return (leaf - pixel) / 3.0 + 1.0; });
		add("a square", [inWorld] { return pow2(inWorld - 10.0) * 0.25; });
		add("casts", [inWorld] { return cast<float>(cast<int>(inWorld * 1e3)) * 0.01; });
		add("a comparison", [pixel] { return (pixel > 10.0) * 200.0; });
		add("a channel sum", [inWorld] { return channelSum(swizzle(inWorld, {1, 0, 2})) * 0.1; });
		add("a swizzle", [leaf] { return swizzle(leaf * 1.0, {2, 0, 1}); });
		add("a selection", [inWorld] { return select(inWorld < 5.0, inWorld, Scalar<double>(-3.0)) * 2.0; });
		add("a quotient", [pixel] { return 2.0 / (pow2(pixel) + 1.0); });
		return table;
	}

	/// What `evaluate` stores with the region on `threads` threads.
	std::vector<unsigned char> on(int threads, const Evaluation& evaluate)
	{
		const int previous = omp_get_max_threads();
		omp_set_num_threads(threads);
		std::vector<unsigned char> bytes = evaluate();
		omp_set_num_threads(previous);
		return bytes;
	}

	/// The test patterns of the simulated image streams, drawn into a shared image: the region
	/// as the plug-in reaches it (through `SharedImageArray`).
	std::vector<unsigned char> testPattern()
	{
		auto image = Quellmar::Test::memoryImage(PixelTypes::UByte, kWidth, kHeight, kSlices, kChannels);
		const auto x = makePixelCoordinates(*image);
		SharedImageArray target(*image);
		target = makeGridExpression(x, 4.0, kChannels);
		target = makeSphereExpression(x, *image, Eigen::Vector3d(18, 2, 8), 40.0, ascendingIndices(kChannels), kChannels);
		const auto* memory = Quellmar::Test::typedMemory<std::uint8_t>(*image);
		const auto* bytes = memory->pointer();
		return std::vector<unsigned char>(bytes, bytes + kWidth * kHeight * kSlices * kChannels);
	}

	bool severalThreadsPossible()
	{
		return omp_get_thread_limit() >= 3;
	}

	TEST(OpenMpRegion, EveryNodeStoresOnSeveralThreadsWhatOneThreadStores)
	{
		if (!severalThreadsPossible())
			GTEST_SKIP() << "OpenMP is limited to " << omp_get_thread_limit() << " thread(s) (the thread sanitizer's preset)";
		for (const Row& row : rows())
		{
			const std::vector<unsigned char> one = on(1, row.evaluate);
			EXPECT_EQ(on(2, row.evaluate), one) << row.name << " on 2 threads";
			EXPECT_EQ(on(3, row.evaluate), one) << row.name << " on 3 threads";
		}
		const std::vector<unsigned char> one = on(1, testPattern);
		EXPECT_EQ(on(2, testPattern), one) << "the test pattern on 2 threads";
	}

	TEST(OpenMpRegion, TheRegionsOfTheTreeAreTheOnesRunHere)
	{
		// Every OpenMP region of the project's sources, by file: the rows above run each.
		const std::set<std::string> known{"host/math/CpuEvaluation.h"};
		std::set<std::string> found;
		const std::filesystem::path root(Quellmar::Test::sourceDir());
		for (const char* top : {"app", "display", "host", "igtl", "network", "plugin", "processing", "recording", "simulated", "stream", "video"})
		{
			for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top))
			{
				const std::string extension = entry.path().extension().string();
				if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
					continue;
				std::ifstream file(entry.path());
				for (std::string line; std::getline(file, line);)
					if (line.find("#pragma omp") != std::string::npos)
						found.insert(std::filesystem::relative(entry.path(), root).generic_string());
			}
		}
		EXPECT_EQ(found, known) << "an OpenMP region needs rows in this test: the thread sanitizer's preset runs it on one thread only";
	}
}
