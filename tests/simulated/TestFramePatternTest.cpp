// The test frame of the simulated image stream: sphere parameters, pixel values at known places for
// counters 0 and 45, and the GPU drawing against the CPU one.
#include "host/core/Random.h"
#include "host/image/GlImage.h"
#include "host/math/TestPatternExpressions.h"

#include "SimulatedTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

using namespace Quellmar;
using Quellmar::Test::contentOf;
using Quellmar::Test::cpuPattern;
using Quellmar::Test::elements;

namespace TestFramePatternTests
{
	constexpr double pi = 3.141592653589793;
	const double halfDiagonal100 = 70.71244586351118;

	struct Ball
	{
		double x, y, z, r;
	};

	/// The five spheres of the first image of a 100 x 100 x 1 frame, worked out from the formulas.
	std::vector<Ball> expectedSpheres(unsigned counter)
	{
		const double a = counter;
		std::vector<Ball> balls = {{50.0, 50.0, 0.5, halfDiagonal100 * (std::sin(2 * ((a * pi) / 180)) * 0.34 + 0.66)}};
		Random::Generator generator(0);
		for (int i = 0; i < 4; ++i)
		{
			const double x = generator.getUniformReal<double>(0, 100);
			const double y = generator.getUniformReal<double>(0, 100);
			const double z = generator.getUniformReal<double>(0, 1);
			balls.push_back({x, y, z, (std::cos(((a * 3.0) * pi) / 180) * 0.3 + 1.0) * 6.0});
		}
		return balls;
	}

	/// The stored value of pixel (x, y) of a 100 x 100 x 1 one-channel byte frame: grid, then each
	/// sphere added and stored (rounded, wrapped) in turn.
	int expectedByte(int x, int y, const std::vector<Ball>& balls)
	{
		const auto store = [](double v) { return static_cast<double>(static_cast<std::int64_t>(std::round(v)) & 0xff); };
		double value = store(30.000000000000004 * ((x % 10 >= 6) + (y % 10 >= 6)));
		for (const Ball& b : balls)
		{
			const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (0 - b.z) * (0 - b.z);
			const double r2 = b.r * b.r;
			value = store(value + 0.7 * (d2 < r2 ? (d2 / r2) * 100.0 + 155.0 : 0.0));
		}
		return static_cast<int>(value);
	}

	bool coveredBySmallSphere(int x, int y, const std::vector<Ball>& balls)
	{
		for (std::size_t i = 1; i < balls.size(); ++i)
			if (std::hypot(x - balls[i].x, y - balls[i].y) < balls[i].r + 1)
				return true;
		return false;
	}

	class TestFramePatternGl : public Quellmar::Test::GlTest
	{
	};

	/// The pattern of image 0 drawn by full-image passes: the grid, then every sphere over the
	/// whole image, into a fresh image on the GPU (when `gl`) or in memory.
	std::vector<double> fullPasses(const ImageDescriptor& d, unsigned counter, bool gl)
	{
		using namespace ImageMath;
		auto image = gl ? std::make_shared<SharedImage>(GlImage(d)) : std::make_shared<SharedImage>(d);
		const Coordinates<SharedImage> pixel = makePixelCoordinates(*image);
		SharedImageArray target(*image);
		target = makeGridExpression(pixel, TestFramePattern::cellSize(d), d.channels);
		for (const TestFramePattern::Sphere& s : TestFramePattern::spheres(d, counter, 0))
			target = makeSphereExpression(pixel, *image, Eigen::Vector3d(s.centre[0], s.centre[1], s.centre[2]), s.radius * s.radius,
				ascendingIndices(d.channels), d.channels);
		return contentOf(*image);
	}

	/// Descriptors of the comparisons: channels 1 to 4, a volume computed on several threads,
	/// every element type the GPU draws and two it does not.
	const ImageDescriptor g_boxCases[] = {ImageDescriptor(PixelTypes::UByte, 64, 48, 1, 3), ImageDescriptor(PixelTypes::Short, 30, 20, 12, 1),
		ImageDescriptor(PixelTypes::Float, 50, 40, 1, 2), ImageDescriptor(PixelTypes::UShort, 33, 17, 3, 4), ImageDescriptor(PixelTypes::Double, 40, 30, 1, 1),
		ImageDescriptor(PixelTypes::Int, 20, 20, 1, 2)};
}
using namespace TestFramePatternTests;

TEST(TestFramePattern, SphereParametersAndCells)
{
	const ImageDescriptor d(PixelTypes::UByte, 100, 100, 1, 1);
	for (unsigned counter : {0u, 45u, 60u, 135u, 359u})
	{
		const std::vector<TestFramePattern::Sphere> spheres = TestFramePattern::spheres(d, counter, 0);
		const std::vector<Ball> expected = expectedSpheres(counter);
		ASSERT_EQ(spheres.size(), 5u);
		for (std::size_t i = 0; i < 5; ++i)
		{
			EXPECT_EQ(spheres[i].centre[0], expected[i].x) << counter << " " << i;
			EXPECT_EQ(spheres[i].centre[1], expected[i].y) << counter << " " << i;
			EXPECT_EQ(spheres[i].centre[2], expected[i].z) << counter << " " << i;
			EXPECT_EQ(spheres[i].radius, expected[i].r) << counter << " " << i;
		}
	}
	EXPECT_DOUBLE_EQ(TestFramePattern::spheres(d, 0, 0)[0].radius, 0.66 * halfDiagonal100);
	EXPECT_DOUBLE_EQ(TestFramePattern::spheres(d, 0, 0)[1].radius, 7.8);
	EXPECT_DOUBLE_EQ(TestFramePattern::spheres(d, 45, 0)[0].radius, halfDiagonal100);
	EXPECT_DOUBLE_EQ(TestFramePattern::spheres(d, 60, 0)[4].radius, 4.2);
	EXPECT_DOUBLE_EQ(TestFramePattern::spheres(d, 135, 0)[0].radius, 0.32 * halfDiagonal100);

	// The second image: its large sphere moves by 0.2 m along every axis, its small ones lie elsewhere.
	const auto second = TestFramePattern::spheres(d, 0, 1);
	EXPECT_EQ(second[0].centre[0], 70.0);
	EXPECT_EQ(second[0].centre[1], 70.0);
	EXPECT_EQ(second[0].centre[2], 0.5);
	EXPECT_NE(second[1].centre[0], TestFramePattern::spheres(d, 0, 0)[1].centre[0]);
	// The small spheres stay where they are from frame to frame.
	EXPECT_EQ(TestFramePattern::spheres(d, 7, 1)[3].centre[1], TestFramePattern::spheres(d, 300, 1)[3].centre[1]);

	EXPECT_EQ(TestFramePattern::cellSize(d), 10.0);
	EXPECT_EQ(TestFramePattern::cellSize(ImageDescriptor(PixelTypes::UByte, 20, 20, 1, 1)), 4.0);
	EXPECT_EQ(TestFramePattern::cellSize(ImageDescriptor(PixelTypes::UByte, 64, 64, 8, 1)), 4.0);
	EXPECT_DOUBLE_EQ(TestFramePattern::cellSize(ImageDescriptor(PixelTypes::UByte, 64, 64, 5, 1)), 6.4);
}

TEST(TestFramePattern, ValuesAtCounters0And45OnTheCpu)
{
	const ImageDescriptor d(PixelTypes::UByte, 100, 100, 1, 1);
	for (unsigned counter : {0u, 45u})
	{
		const std::vector<double> drawn = cpuPattern(d, counter);
		const std::vector<Ball> balls = expectedSpheres(counter);
		for (int y = 0; y < 100; ++y)
			for (int x = 0; x < 100; ++x)
				ASSERT_EQ(drawn[static_cast<std::size_t>(y * 100 + x)], expectedByte(x, y, balls)) << counter << ": " << x << ", " << y;

		// Places away from the small spheres, worked out by hand: the centre (inside the large
		// sphere, d^2 = 0.25), (95, 50) inside it at both counters, (99, 99) on the grid (60) at
		// counter 0 and inside the grown sphere at 45, (10, 95) outside at 0 and inside at 45.
		struct Known
		{
			int x, y, at0, at45;
		};
		for (const Known& k : {Known{50, 50, 109, 109}, Known{95, 50, 174, 137}, Known{99, 99, 60, 236}, Known{10, 95, 0, 159}})
		{
			if (coveredBySmallSphere(k.x, k.y, balls))
				continue;
			EXPECT_EQ(drawn[static_cast<std::size_t>(k.y * 100 + k.x)], counter == 0 ? k.at0 : k.at45) << counter << ": " << k.x << ", " << k.y;
		}
	}
}

TEST_F(TestFramePatternGl, GpuDrawsTheCpuPattern)
{
	for (const ImageDescriptor& d : {ImageDescriptor(PixelTypes::UByte, 100, 100, 1, 1), ImageDescriptor(PixelTypes::UByte, 64, 48, 1, 3),
			 ImageDescriptor(PixelTypes::UShort, 40, 30, 8, 4), ImageDescriptor(PixelTypes::Float, 50, 40, 1, 2)})
	{
		for (unsigned counter : {0u, 45u})
		{
			SCOPED_TRACE(d.toString() + " counter " + std::to_string(counter));
			std::vector<std::shared_ptr<SharedImage>> images = {std::make_shared<SharedImage>(GlImage(d)), std::make_shared<SharedImage>(GlImage(d))};
			TestFramePattern::draw(images, d, counter);
			for (int n = 0; n < 2; ++n)
			{
				ASSERT_FALSE(images[static_cast<std::size_t>(n)]->hasMem()) << "not drawn on the GPU";
				const std::vector<double> gpu = elements(*images[static_cast<std::size_t>(n)]->gl()->toMemImage());
				const std::vector<double> cpu = cpuPattern(d, counter, n, 2);
				ASSERT_EQ(gpu.size(), cpu.size());
				// Single and double precision part only at halves and sphere rims: a handful of elements.
				std::size_t different = 0;
				for (std::size_t i = 0; i < gpu.size(); ++i)
				{
					const bool same = d.pixelType == PixelTypes::Float ? std::abs(gpu[i] - cpu[i]) <= 1e-4 * std::max(1.0, std::abs(cpu[i])) : gpu[i] == cpu[i];
					different += same ? 0 : 1;
				}
				EXPECT_LE(different * 1000, gpu.size()) << different << " of " << gpu.size() << " elements differ";
			}
		}
	}
}

TEST_F(TestFramePatternGl, SameCounterGivesTheSameFrame)
{
	const ImageDescriptor d(PixelTypes::UByte, 64, 48, 1, 4);
	std::vector<std::shared_ptr<SharedImage>> first = {std::make_shared<SharedImage>(GlImage(d))};
	std::vector<std::shared_ptr<SharedImage>> second = {std::make_shared<SharedImage>(GlImage(d))};
	TestFramePattern::draw(first, d, 45);
	TestFramePattern::draw(second, d, 12);
	TestFramePattern::draw(second, d, 45);
	EXPECT_EQ(contentOf(*first[0]), contentOf(*second[0]));
	EXPECT_NE(contentOf(*first[0]), cpuPattern(d, 12));
	EXPECT_EQ(cpuPattern(d, 45), cpuPattern(d, 45));
}

// The spheres are drawn over their bounding boxes only; the pixels are those of full-image passes,
// on the CPU and on the GPU alike, for spheres inside, across the edges of and beyond the image.
TEST(TestFramePattern, BoundingBoxesGiveTheFullPassesOnTheCpu)
{
	for (const ImageDescriptor& d : g_boxCases)
		for (unsigned counter : {0u, 45u, 200u})
		{
			SCOPED_TRACE(d.toString() + " counter " + std::to_string(counter));
			const bool enabled = ImageMath::GpuEvaluator::isEnabled();
			ImageMath::GpuEvaluator::setEnabled(false);
			const std::vector<double> full = fullPasses(d, counter, false);
			ImageMath::GpuEvaluator::setEnabled(enabled);
			ASSERT_EQ(cpuPattern(d, counter), full);
		}
}

TEST_F(TestFramePatternGl, BoundingBoxesGiveTheFullPassesOnTheGpu)
{
	for (const ImageDescriptor& d : g_boxCases)
		for (unsigned counter : {0u, 45u, 200u})
		{
			SCOPED_TRACE(d.toString() + " counter " + std::to_string(counter));
			std::vector<std::shared_ptr<SharedImage>> images = {std::make_shared<SharedImage>(GlImage(d))};
			TestFramePattern::draw(images, d, counter);
			ASSERT_EQ(contentOf(*images[0]), fullPasses(d, counter, true));
		}
}

// With a grid cache, images on the GPU get the grid as a copy of one drawn there once: every
// frame is the one drawn without it, bit for bit, for the table's layouts, shift and scale
// included; images in memory, a thread without a context and a switched-off GPU path keep the
// grid drawn in place.
TEST_F(TestFramePatternGl, CopiedGridDrawsTheSameFrame)
{
	ImageDescriptor shifted(PixelTypes::UByte, 40, 30, 1, 1);
	shifted.shift = 3.0;
	shifted.scale = 0.5;
	TestFramePattern::GridCache grids;
	for (const ImageDescriptor& d : {ImageDescriptor(PixelTypes::UByte, 100, 100, 1, 1), ImageDescriptor(PixelTypes::UByte, 64, 48, 1, 3),
			 ImageDescriptor(PixelTypes::UShort, 40, 30, 8, 4), ImageDescriptor(PixelTypes::Float, 50, 40, 1, 2), shifted})
	{
		for (unsigned counter : {0u, 45u, 100u})
		{
			SCOPED_TRACE(d.toString() + " counter " + std::to_string(counter));
			const std::vector<std::shared_ptr<SharedImage>> drawn = {std::make_shared<SharedImage>(GlImage(d)), std::make_shared<SharedImage>(GlImage(d))};
			const std::vector<std::shared_ptr<SharedImage>> copied = {std::make_shared<SharedImage>(GlImage(d)), std::make_shared<SharedImage>(GlImage(d))};
			TestFramePattern::draw(drawn, d, counter);
			TestFramePattern::draw(copied, d, counter, &grids);
			EXPECT_NE(grids.grid(d, TestFramePattern::cellSize(d)), nullptr);
			for (std::size_t n = 0; n < 2; ++n)
			{
				ASSERT_FALSE(copied[n]->hasMem()) << "not drawn on the GPU";
				EXPECT_EQ(contentOf(*copied[n]), contentOf(*drawn[n])) << n;
			}
		}
	}

	const ImageDescriptor d(PixelTypes::UByte, 64, 48, 1, 1);
	const auto withGrids = [&](std::shared_ptr<SharedImage> image) {
		TestFramePattern::draw({image}, d, 45, &grids);
		return contentOf(*image);
	};
	// In memory: drawn on the GPU or the CPU as before.
	{
		auto memory = std::make_shared<SharedImage>(d);
		auto reference = std::make_shared<SharedImage>(d);
		TestFramePattern::draw({reference}, d, 45);
		EXPECT_EQ(withGrids(memory), contentOf(*reference));
	}
	// GPU path off: the CPU draws everything, the grid included.
	ImageMath::GpuEvaluator::setEnabled(false);
	EXPECT_EQ(grids.grid(d, TestFramePattern::cellSize(d)), nullptr);
	EXPECT_EQ(withGrids(std::make_shared<SharedImage>(d)), cpuPattern(d, 45));
	ImageMath::GpuEvaluator::setEnabled(true);
	// Another thread without a context of its own: no grid from this one's.
	std::thread([&] { EXPECT_EQ(grids.grid(d, TestFramePattern::cellSize(d)), nullptr); }).join();
}
