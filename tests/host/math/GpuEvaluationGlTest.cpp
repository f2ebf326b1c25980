// The GPU evaluation of the test-pattern expressions against the CPU loops: the same layers drawn
// into an OpenGL image and into a memory image give bit-identical values.
#include "host/core/Random.h"
#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/image/GlImage.h"
#include "host/image/MemImage.h"
#include "host/math/GpuEvaluator.h"
#include "host/math/GpuShaderAssembly.h"
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"
#include "support/LogCapture.h"
#include "support/PixelRead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::ImageMath;

namespace GpuEvaluationGlTests
{
	struct Sphere
	{
		Eigen::Vector3d centre;
		double radius;
	};

	/// One comparison: the image, what is drawn, and how values are stored.
	struct Case
	{
		int pixelType;
		int width, height, slices, channels;
		bool grid;              ///< the grid first; otherwise the image starts with `prefill`
		double shift = 0.0;
		double scale = 1.0;
	};

	std::string describe(const Case& c)
	{
		return std::string(PixelTypes::name(c.pixelType)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.slices) + " c"
			+ std::to_string(c.channels) + (c.grid ? " grid" : " prefilled") + " shift " + std::to_string(c.shift) + " scale " + std::to_string(c.scale);
	}

	ImageDescriptor descriptorOf(const Case& c)
	{
		ImageDescriptor d(c.pixelType, c.width, c.height, c.slices, c.channels);
		d.shift = c.shift;
		d.scale = c.scale;
		return d;
	}

	/// A stored prefill value of element i that covers the type's range (negative ones included).
	std::vector<unsigned char> prefillBytes(const ImageDescriptor& d)
	{
		std::vector<unsigned char> bytes(d.byteSize());
		const std::size_t n = d.pixelCount() * static_cast<std::size_t>(d.channels);
		for (std::size_t i = 0; i < n; ++i)
		{
			const long v = static_cast<long>((i * 37 + i / 7) % 256);
			switch (d.pixelType)
			{
			case PixelTypes::Byte:
				reinterpret_cast<std::int8_t*>(bytes.data())[i] = static_cast<std::int8_t>(v - 128);
				break;
			case PixelTypes::UByte:
				bytes[i] = static_cast<unsigned char>(v);
				break;
			case PixelTypes::UShort:
				reinterpret_cast<std::uint16_t*>(bytes.data())[i] = static_cast<std::uint16_t>(v * 250);
				break;
			case PixelTypes::Short:
				reinterpret_cast<std::int16_t*>(bytes.data())[i] = static_cast<std::int16_t>(v * 250 - 32000);
				break;
			case PixelTypes::Float:
				reinterpret_cast<float*>(bytes.data())[i] = static_cast<float>(v) * 0.75f - 40.0f;
				break;
			default:
				break;
			}
		}
		return bytes;
	}

	/// The spheres of a frame: the large one at the centre, one shifted as for a second image, and
	/// small ones at pseudo-random places.
	std::vector<Sphere> spheresFor(const ImageDescriptor& d)
	{
		const double w = d.width, h = d.height, s = d.slices;
		int m = std::min(d.width, d.height);
		if (d.slices > 5)
			m = std::min(m, d.slices);
		const double halfDiagonal = 0.5 * std::sqrt((s * s + h * h) + w * w);
		std::vector<Sphere> spheres;
		spheres.push_back({Eigen::Vector3d(std::fmod(0.5 * w, w), std::fmod(0.5 * h, h), std::fmod(0.5 * s, s)), halfDiagonal * 0.66});
		spheres.push_back({Eigen::Vector3d(std::fmod(0.5 * w + 0.2 * m, w), std::fmod(0.5 * h + 0.2 * m, h), std::fmod(0.5 * s + 0.2 * m, s)), halfDiagonal * 0.4});
		Random::Generator generator(0);
		for (int i = 0; i < 3; ++i)
		{
			const double cx = generator.getUniformReal<double>(0, w);
			const double cy = generator.getUniformReal<double>(0, h);
			const double cz = generator.getUniformReal<double>(0, s);
			spheres.push_back({Eigen::Vector3d(cx, cy, cz), 4.2 + 1.2 * i});
		}
		return spheres;
	}

	/// Grid (optionally) and spheres, as the test frames are drawn; `source` is the image the
	/// spheres add to (the target itself unless given).
	void draw(SharedImage& target, SharedImage& source, bool grid, double cell, const std::vector<Sphere>& spheres)
	{
		const int channels = target.channels();
		const auto x = makePixelCoordinates(target);
		SharedImageArray leaf(target);
		if (grid)
			leaf = makeGridExpression(x, cell, channels);
		const std::vector<unsigned long> ascending = ascendingIndices(channels);
		for (const Sphere& sphere : spheres)
			leaf = makeSphereExpression(x, source, sphere.centre, sphere.radius * sphere.radius, ascending, channels);
	}

	double cellOf(const ImageDescriptor& d)
	{
		int m = std::min(d.width, d.height);
		if (d.slices > 5)
			m = std::min(m, d.slices);
		return std::max(4.0, 0.1 * m);
	}

	/// The test thread's context, for the whole test.
	class GpuEvaluationGl : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::ContextManager::get().isAvailable());
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
			GpuEvaluator::setEnabled(true);
		}
		void TearDown() override
		{
			GpuEvaluator::setEnabled(true);
			m_context.reset();
		}

		/// An image held on the GPU only, with the given content (or undefined content).
		static std::unique_ptr<SharedImage> gpuImage(const ImageDescriptor& d, const void* data = nullptr)
		{
			auto image = std::make_unique<SharedImage>(GlImage(d, GlImage::Default, data));
			EXPECT_TRUE(image->hasGl());
			EXPECT_FALSE(image->hasMem());
			return image;
		}

		/// An image held in memory only, with the given content (or zeros).
		static std::unique_ptr<SharedImage> memoryImage(const ImageDescriptor& d, const void* data = nullptr)
		{
			auto image = std::make_unique<SharedImage>(d);
			if (data)
				std::memcpy(image->mem()->data(), data, d.byteSize());
			return image;
		}

		/// Compares a GPU result with the CPU one: the GPU computes in double precision and stores
		/// by the CPU's rules, so every element is the same.
		static void expectSameValues(const Case& c, const MemImage& gpu, const MemImage& cpu)
		{
			const std::vector<double> g = Quellmar::Test::elements(gpu);
			const std::vector<double> r = Quellmar::Test::elements(cpu);
			ASSERT_EQ(g.size(), r.size());
			int failures = 0;
			for (std::size_t i = 0; i < g.size() && failures < 10; ++i)
			{
				if (g[i] != r[i])
				{
					++failures;
					ADD_FAILURE() << describe(c) << ": element " << i << " (pixel " << i / static_cast<std::size_t>(c.channels) << ", channel " << i % static_cast<std::size_t>(c.channels)
								  << ") GPU " << g[i] << ", CPU " << r[i];
				}
			}
		}

		std::unique_ptr<GL::Context> m_context;
	};
}
using namespace GpuEvaluationGlTests;

TEST_F(GpuEvaluationGl, TestPatternGivesTheCpuValues)
{
	// Every channel count in bytes; 16-bit and float images, 2D and 8-slice volumes.
	std::vector<Case> cases;
	for (int channels = 1; channels <= 4; ++channels)
		cases.push_back({PixelTypes::UByte, 64, 48, 1, channels, true});
	cases.push_back({PixelTypes::UByte, 40, 36, 8, 1, true});
	cases.push_back({PixelTypes::UByte, 40, 36, 8, 4, true});
	cases.push_back({PixelTypes::UShort, 64, 48, 1, 3, true});
	cases.push_back({PixelTypes::UShort, 40, 36, 8, 2, true});
	cases.push_back({PixelTypes::Float, 64, 48, 1, 1, true});
	cases.push_back({PixelTypes::Float, 40, 36, 8, 4, true});
	// Values that wrap (prefilled near the top of the range, signed types), shift and scale, and a
	// volume the CPU spreads over threads.
	cases.push_back({PixelTypes::UByte, 50, 30, 1, 3, false});
	cases.push_back({PixelTypes::Byte, 50, 30, 1, 2, false});
	cases.push_back({PixelTypes::Short, 31, 29, 1, 1, false});
	cases.push_back({PixelTypes::UShort, 33, 17, 1, 1, false, 10.0, 2.0});
	cases.push_back({PixelTypes::Float, 33, 17, 1, 4, false, -3.5, 0.5});
	cases.push_back({PixelTypes::UByte, 24, 24, 9, 1, true});

	for (const Case& c : cases)
	{
		SCOPED_TRACE(describe(c));
		const ImageDescriptor d = descriptorOf(c);
		const std::vector<unsigned char> start = c.grid ? std::vector<unsigned char>(d.byteSize(), 0) : prefillBytes(d);
		auto gpu = gpuImage(d, start.data());
		auto cpu = memoryImage(d, start.data());
		const std::vector<Sphere> spheres = spheresFor(d);
		draw(*gpu, *gpu, c.grid, cellOf(d), spheres);
		draw(*cpu, *cpu, c.grid, cellOf(d), spheres);

		// Drawn on the GPU: the image still has no memory copy.
		EXPECT_FALSE(gpu->hasMem());
		ASSERT_TRUE(gpu->hasGl());
		const std::unique_ptr<MemImage> gpuValues = gpu->gl()->toMemImage();
		ASSERT_TRUE(gpuValues);
		expectSameValues(c, *gpuValues, *cpu->mem());
	}
}

TEST_F(GpuEvaluationGl, ReadingAnotherImageAndReusingPrograms)
{
	const ImageDescriptor d(PixelTypes::UByte, 32, 20, 1, 2);
	const std::vector<unsigned char> first = prefillBytes(d);
	std::vector<unsigned char> second(first.rbegin(), first.rend());
	auto gpuTarget = gpuImage(d, first.data());
	auto gpuSource = gpuImage(d, second.data());
	auto cpuTarget = memoryImage(d, first.data());
	auto cpuSource = memoryImage(d, second.data());
	const std::vector<Sphere> spheres = {{Eigen::Vector3d(10.3, 7.7, 0.5), 9.0}};

	const int compiledBefore = GpuEvaluator::compiledProgramCount();
	draw(*gpuTarget, *gpuSource, false, 4.0, spheres);
	draw(*cpuTarget, *cpuSource, false, 4.0, spheres);
	const std::unique_ptr<MemImage> result = gpuTarget->gl()->toMemImage();
	ASSERT_TRUE(result);
	expectSameValues({d.pixelType, d.width, d.height, d.slices, d.channels, false}, *result, *cpuTarget->mem());
	// The source is unchanged.
	const std::unique_ptr<MemImage> source = gpuSource->gl()->toMemImage();
	EXPECT_EQ(std::memcmp(source->data(), second.data(), d.byteSize()), 0);

	// The same expression again, with other values: no new program (reading the target itself adds
	// the program that copies it, once).
	EXPECT_LE(GpuEvaluator::compiledProgramCount() - compiledBefore, 1);
	draw(*gpuTarget, *gpuTarget, false, 4.0, {{Eigen::Vector3d(3, 4, 0), 5.0}});
	const int compiledOnce = GpuEvaluator::compiledProgramCount();
	draw(*gpuTarget, *gpuTarget, false, 4.0, {{Eigen::Vector3d(3, 4, 0), 5.0}, {Eigen::Vector3d(20, 14, 0), 3.0}});
	draw(*gpuTarget, *gpuSource, false, 4.0, {{Eigen::Vector3d(13, 4, 0), 2.0}});
	EXPECT_EQ(GpuEvaluator::compiledProgramCount(), compiledOnce);
}

// Programs are kept by the structure of the expression, not by its values: drawing the same
// structure with other values compiles nothing and gives the new values' results (no value of an
// earlier draw stays behind in the kept program); structures that differ only in which constants
// hold identical values (their uses then read one uniform) or in the channels have keys and
// programs of their own, each giving the CPU's values, and are found again when drawn again. (A
// structure may have been compiled by an earlier test: programs belong to the share group, and a
// new context may get an ended one's handle. So first draws compile at most their own programs.)
TEST_F(GpuEvaluationGl, ProgramsKeptByStructure)
{
	const auto drawAndCompare = [&](const ImageDescriptor& d, double cell, const std::vector<Sphere>& spheres) {
		const Case c{d.pixelType, d.width, d.height, d.slices, d.channels, true};
		std::ostringstream trace;
		trace.precision(17);
		trace << describe(c) << " cell " << cell << " spheres " << spheres.size() << (spheres.empty() ? 0.0 : spheres.front().radius);
		SCOPED_TRACE(trace.str());
		const std::vector<unsigned char> zeros(d.byteSize(), 0);
		auto gpu = gpuImage(d, zeros.data());
		auto cpu = memoryImage(d, zeros.data());
		draw(*gpu, *gpu, true, cell, spheres);
		draw(*cpu, *cpu, true, cell, spheres);
		ASSERT_FALSE(gpu->hasMem());
		const std::unique_ptr<MemImage> values = gpu->gl()->toMemImage();
		ASSERT_TRUE(values);
		expectSameValues(c, *values, *cpu->mem());
	};
	const ImageDescriptor d(PixelTypes::UByte, 230, 40, 1, 1);
	const std::vector<Sphere> first = {{Eigen::Vector3d(40.25, 20.5, 0.0), 17.5}, {Eigen::Vector3d(180.0, 10.75, 0.0), 6.3}};
	const std::vector<Sphere> second = {{Eigen::Vector3d(120.5, 30.25, 0.0), 25.1}, {Eigen::Vector3d(12.0, 33.0, 0.0), 3.7}};

	// One structure, several values.
	drawAndCompare(d, 48.0, first);
	const int compiled = GpuEvaluator::compiledProgramCount();
	drawAndCompare(d, 40.0, second);
	drawAndCompare(d, 7.0, {second.back(), first.front()});
	drawAndCompare(d, 48.0, first);
	EXPECT_EQ(GpuEvaluator::compiledProgramCount(), compiled);

	// A cell equal to the grid's factor 100, a sphere whose squared radius equals the shading's
	// 100, and a cell equal to the grid's weight 1 - 0.7 (but not 0.3): each a structure of its
	// own. Each is drawn before the structure without the coincidence is drawn again, whose values
	// a program reading one uniform for both constants would get wrong.
	struct Variant
	{
		double cell;
		std::vector<Sphere> spheres;
		int newPrograms;    ///< grid and sphere programs not drawn before in this test
	};
	const Variant variants[] = {
		{100.0, first, 1},
		{48.0, {{Eigen::Vector3d(60.5, 20.0, 0.0), 10.0}}, 1},
		{1.0 - 0.7, first, 1},
		{0.3, first, 1},
	};
	for (const Variant& variant : variants)
	{
		const int before = GpuEvaluator::compiledProgramCount();
		drawAndCompare(d, variant.cell, variant.spheres);
		EXPECT_LE(GpuEvaluator::compiledProgramCount() - before, variant.newPrograms) << "cell " << variant.cell;
	}
	const int all = GpuEvaluator::compiledProgramCount();
	for (const Variant& variant : variants)
		drawAndCompare(d, variant.cell, variant.spheres);
	drawAndCompare(d, 40.0, second);
	EXPECT_EQ(GpuEvaluator::compiledProgramCount(), all);

	// Other channel counts swizzle otherwise: programs of their own, with the right values.
	for (int channels = 2; channels <= 4; ++channels)
	{
		const ImageDescriptor wide(PixelTypes::UByte, 230, 40, 1, channels);
		const int before = GpuEvaluator::compiledProgramCount();
		drawAndCompare(wide, 48.0, first);
		EXPECT_LE(GpuEvaluator::compiledProgramCount() - before, 2) << channels << " channels";
		const int drawn = GpuEvaluator::compiledProgramCount();
		drawAndCompare(wide, 40.0, second);
		EXPECT_EQ(GpuEvaluator::compiledProgramCount(), drawn) << channels << " channels";
	}

	// The keys themselves: equal for other values, different for each coincidence and channel
	// count.
	const auto keyOf = [](const internal::GlExprInterface& root, const ImageDescriptor& target) {
		internal::tagAndAssignNamesHelper(root, std::string());
		GpuShaderAssembly::TargetFacts facts;
		facts.largestExtent = std::max({target.width, target.height, target.slices});
		std::string key;
		EXPECT_TRUE(GpuShaderAssembly::structureKey(root, target.pixelType, true, true, facts, key));
		return key;
	};
	{
		auto target = gpuImage(d);
		const auto pixel = makePixelCoordinates(*target);
		const auto grid = [&](double cell, const ImageDescriptor& on) { return keyOf(makeGridExpression(pixel, cell, on.channels), on); };
		const auto sphere = [&](const Sphere& s, const ImageDescriptor& on) {
			return keyOf(makeSphereExpression(pixel, *target, s.centre, s.radius * s.radius, ascendingIndices(on.channels), on.channels), on);
		};
		EXPECT_EQ(grid(48.0, d), grid(40.0, d));
		EXPECT_EQ(sphere(first.front(), d), sphere(second.back(), d));
		for (double cell : {100.0, 1.0 - 0.7, 0.3})
			EXPECT_NE(grid(48.0, d), grid(cell, d)) << cell;
		EXPECT_NE(grid(1.0 - 0.7, d), grid(0.3, d));
		EXPECT_NE(sphere(first.front(), d), sphere({Eigen::Vector3d(60.5, 20.0, 0.0), 10.0}, d));
		const ImageDescriptor three(PixelTypes::UByte, 230, 40, 1, 3);
		EXPECT_NE(grid(48.0, d), grid(48.0, three));
		EXPECT_NE(sphere(first.front(), d), sphere(first.front(), three));
		ImageDescriptor wider = d;
		wider.pixelType = PixelTypes::UShort;
		EXPECT_NE(grid(48.0, d), grid(48.0, wider));
	}

	// The shader text reads one uniform for constants of identical values only: the grid's
	// quotients share the cell's, a cell of 100 also the factor's.
	auto image = gpuImage(d);
	const auto x = makePixelCoordinates(*image);
	const std::string apart = GpuEvaluator::fragmentShader(makeGridExpression(x, 48.0, 1), d, false);
	const std::string shared = GpuEvaluator::fragmentShader(makeGridExpression(x, 100.0, 1), d, false);
	EXPECT_EQ(apart.find("float(scalard2)"), std::string::npos) << apart;
	EXPECT_NE(apart.find("(dvec4(scalard4))"), std::string::npos) << apart;
	EXPECT_EQ(shared.find("(dvec4(scalard4))"), std::string::npos) << shared;
	EXPECT_NE(shared.find("(dvec4(scalard1))"), std::string::npos) << shared;
}

// The framebuffer the evaluations draw with is kept per context: contexts made and ended in turn
// (a new one may get an ended one's handle) and contexts taking turns on one thread each draw the
// CPU's values, also after frames that held framebuffers of their own.
TEST_F(GpuEvaluationGl, ContextsMadeEndedAndTakingTurns)
{
	const ImageDescriptor d(PixelTypes::UByte, 30, 20, 1, 2);
	const Case c{d.pixelType, d.width, d.height, d.slices, d.channels, true};
	auto cpu = memoryImage(d);
	draw(*cpu, *cpu, true, cellOf(d), spheresFor(d));
	const auto drawAndCompare = [&] {
		auto gpu = gpuImage(d);
		draw(*gpu, *gpu, true, cellOf(d), spheresFor(d));
		EXPECT_FALSE(gpu->hasMem());
		const std::unique_ptr<MemImage> values = gpu->gl()->toMemImage();
		ASSERT_TRUE(values);
		expectSameValues(c, *values, *cpu->mem());
	};
	drawAndCompare();
	for (int round = 0; round < 4; ++round)
	{
		SCOPED_TRACE("round " + std::to_string(round));
		{
			auto inner = GL::ContextManager::get().createContext();
			ASSERT_TRUE(inner);
			// Framebuffers of the caller's, which may carry the names an ended context's had.
			using Framebuffers = void (*)(int, unsigned int*);
			const auto create = reinterpret_cast<Framebuffers>(GL::procAddress("glCreateFramebuffers"));
			const auto remove = reinterpret_cast<void (*)(int, const unsigned int*)>(GL::procAddress("glDeleteFramebuffers"));
			ASSERT_TRUE(create && remove);
			unsigned int own[2] = {0, 0};
			if (round % 2 == 1)
				create(2, own);
			drawAndCompare();
			ASSERT_TRUE(m_context->makeCurrent());
			drawAndCompare();
			ASSERT_TRUE(inner->makeCurrent());
			drawAndCompare();
			if (own[0])
				remove(2, own);
		}
		ASSERT_TRUE(m_context->isCurrent() || m_context->makeCurrent());
		drawAndCompare();
	}
}

TEST_F(GpuEvaluationGl, FragmentShaderOfTheSphere)
{
	// Shift and scale map the values read and stored.
	ImageDescriptor d(PixelTypes::UByte, 8, 8, 1, 3);
	d.shift = 0.5;
	d.scale = 2.0;
	auto image = gpuImage(d);
	const auto x = makePixelCoordinates(*image);
	const SphereExpression sphere = makeSphereExpression(x, *image, Eigen::Vector3d(1, 2, 0), 4.0, ascendingIndices(3), 3);
	const std::string source = GpuEvaluator::fragmentShader(sphere, PixelTypes::UByte, false);
	// The tree's uniforms, declared as the nodes declare them, in double precision like the CPU.
	for (const char* line : {"uniform dvec3 channelWiseScalard0;\n", "uniform dvec4 channelWiseScalard2;\n", "uniform double scalard0;\n", "uniform double scalard4;\n",
			 "uniform usampler2D image0;\n", "uniform double image0_shift;\n", "uniform int qlmSlice;\n", "out uvec4 qlmOut;\n", "lessThan((", "precise dvec4 qlmValue"})
		EXPECT_NE(source.find(line), std::string::npos) << line << "\n" << source;
	EXPECT_EQ(source.find("uninitialized"), std::string::npos) << source;
	// Float targets take the value as it is; unsupported targets get no shader.
	EXPECT_NE(GpuEvaluator::fragmentShader(sphere, PixelTypes::Float, true).find("qlmOut = vec4(qlmValue);"), std::string::npos);
	EXPECT_TRUE(GpuEvaluator::fragmentShader(sphere, PixelTypes::Double, false).empty());
	EXPECT_NE(GpuEvaluator::fragmentShader(sphere, d, false).find("(qlmValue + qlmTargetShift) * qlmTargetScale"), std::string::npos);

	// Without shift and scale the leaf reads the stored values as they are, and an integer
	// target stores the values as they are (a float one still adds 0, turning -0 into 0).
	const ImageDescriptor plain(PixelTypes::UByte, 8, 8, 1, 3);
	auto plainImage = gpuImage(plain);
	const SphereExpression plainSphere = makeSphereExpression(x, *plainImage, Eigen::Vector3d(1, 2, 0), 4.0, ascendingIndices(3), 3);
	const std::string plainSource = GpuEvaluator::fragmentShader(plainSphere, plain, false);
	EXPECT_NE(plainSource.find("(dvec4(texelFetch(image0, ivec2(gl_FragCoord.xy), 0)))+"), std::string::npos) << plainSource;
	EXPECT_EQ(plainSource.find("image0_shift"), std::string::npos) << plainSource;
	EXPECT_EQ(plainSource.find("qlmTargetShift) *"), std::string::npos) << plainSource;
	const ImageDescriptor plainFloat(PixelTypes::Float, 8, 8, 1, 3);
	EXPECT_NE(GpuEvaluator::fragmentShader(plainSphere, plainFloat, false).find("(qlmValue + qlmTargetShift) * qlmTargetScale"), std::string::npos);
}

TEST_F(GpuEvaluationGl, FragmentShaderOfTheGrid)
{
	const ImageDescriptor d(PixelTypes::UByte, 640, 480, 1, 1);
	auto image = gpuImage(d);
	const auto x = makePixelCoordinates(*image);
	// An integer cell: the cell test in single precision, the rest in double precision.
	const std::string single = GpuEvaluator::fragmentShader(makeGridExpression(x, 48.0, 1), d, false);
	EXPECT_NE(single.find("dvec4(vec4(greaterThan((((vec4(vec3(floor(gl_FragCoord.xy), float(qlmSlice)), 1.0))/(vec4(float(scalard1))))"), std::string::npos)
		<< single;
	EXPECT_NE(single.find("(vec4(float(scalard3)))))"), std::string::npos) << single;
	EXPECT_NE(single.find("uniform double scalard1;\n"), std::string::npos) << single;
	EXPECT_NE(single.find("*(dvec4(scalard4))"), std::string::npos) << single;
	// Values bounded far within the int range: rounded and converted without the checks for NaN,
	// infinities and values beyond the int range; not so with a shift that takes them beyond 2^30.
	EXPECT_EQ(single.find("isnan"), std::string::npos) << single;
	ImageDescriptor shifted = d;
	shifted.shift = 1.1e9;
	EXPECT_NE(GpuEvaluator::fragmentShader(makeGridExpression(x, 48.0, 1), shifted, false).find("isnan"), std::string::npos);
	// A cell that is no integer, a target too large for the proof, or no target known: double precision.
	for (const std::string& source : {GpuEvaluator::fragmentShader(makeGridExpression(x, 6.4, 1), d, false),
			 GpuEvaluator::fragmentShader(makeGridExpression(x, 48.0, 1), ImageDescriptor(PixelTypes::UByte, (1 << 20) + 1, 1, 1, 1), false),
			 GpuEvaluator::fragmentShader(makeGridExpression(x, 48.0, 1), PixelTypes::UByte, false)})
	{
		EXPECT_EQ(source.find("dvec4(vec4("), std::string::npos) << source;
		EXPECT_NE(source.find("greaterThan((((dvec4(dvec3(floor(gl_FragCoord.xy), double(qlmSlice)), 1.0))/(dvec4(scalard1)))"), std::string::npos) << source;
	}
}

// Integer targets whose values are bounded below 2^30 take the short rounding: values at the
// rounding halves, negative ones, grids shifted to just below the bound and beyond it (the full
// rounding: beyond the int range, beyond 2^32 and beyond the 64-bit range), prefilled images, and
// spheres so small that their shading is unbounded, as the CPU stores them.
TEST_F(GpuEvaluationGl, RoundingOfBoundedAndUnboundedValues)
{
	std::vector<Case> cases;
	for (double shift : {0.0, -300.0, 1073741000.0, 1073741900.0, 2147483000.0, 4294967000.0, -2147483900.0, 9.3e18})
		cases.push_back({PixelTypes::UShort, 37, 23, 1, 2, true, shift, 1.0});
	cases.push_back({PixelTypes::UShort, 37, 23, 1, 2, false, 0.0, 1.0});
	cases.push_back({PixelTypes::Short, 37, 23, 1, 1, false, 0.25, -4.0});
	cases.push_back({PixelTypes::Byte, 37, 23, 1, 3, true, -0.5, 1.0});
	cases.push_back({PixelTypes::UByte, 37, 23, 1, 1, true, 0.0, 0.5});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(describe(c));
		const ImageDescriptor d = descriptorOf(c);
		const std::vector<unsigned char> start = c.grid ? std::vector<unsigned char>(d.byteSize(), 0) : prefillBytes(d);
		for (const std::vector<Sphere>& spheres : {spheresFor(d), std::vector<Sphere>{{Eigen::Vector3d(10.5, 7.25, 0.0), 1e-3}, {Eigen::Vector3d(20.0, 9.0, 0.0), 2.5}}})
		{
			auto gpu = gpuImage(d, start.data());
			auto cpu = memoryImage(d, start.data());
			draw(*gpu, *gpu, c.grid, cellOf(d), spheres);
			draw(*cpu, *cpu, c.grid, cellOf(d), spheres);
			EXPECT_FALSE(gpu->hasMem());
			const std::unique_ptr<MemImage> gpuValues = gpu->gl()->toMemImage();
			ASSERT_TRUE(gpuValues);
			expectSameValues(c, *gpuValues, *cpu->mem());
		}
	}
}

// The grid's cell test runs in single precision for integer cells: every coordinate of the largest
// 2D texture along x and y and of a deep volume along z, for small and large cells, odd and
// even (even ones put fragments exactly at the half), gives the CPU's values; cells that are no
// integer (computed in double precision) too.
TEST_F(GpuEvaluationGl, GridCellTestOverEveryCoordinate)
{
	const double cells[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 10.0, 12.0, 16.0, 24.0, 33.0, 48.0, 64.0, 100.0, 127.0, 128.0, 255.0, 256.0, 1000.0,
		1024.0, 4095.0, 4096.0, 8191.0, 16383.0, 16384.0, 6.4, 2.5, 48.00000000000001, 0.1 * 64};
	for (const ImageDescriptor& d : {ImageDescriptor(PixelTypes::UByte, 16384, 2, 1, 1), ImageDescriptor(PixelTypes::UByte, 2, 16384, 1, 1),
			 ImageDescriptor(PixelTypes::UByte, 2, 2, 600, 1)})
		for (double cell : cells)
		{
			const Case c{d.pixelType, d.width, d.height, d.slices, d.channels, true};
			std::ostringstream trace;
			trace.precision(17);
			trace << describe(c) << " cell " << cell;
			SCOPED_TRACE(trace.str());
			const std::vector<unsigned char> zeros(d.byteSize(), 0);
			auto gpu = gpuImage(d, zeros.data());
			auto cpu = memoryImage(d, zeros.data());
			draw(*gpu, *gpu, true, cell, {});
			draw(*cpu, *cpu, true, cell, {});
			ASSERT_FALSE(gpu->hasMem());
			const std::unique_ptr<MemImage> gpuValues = gpu->gl()->toMemImage();
			ASSERT_TRUE(gpuValues);
			expectSameValues(c, *gpuValues, *cpu->mem());
		}
}

TEST_F(GpuEvaluationGl, DecliningLeavesTheWorkToTheCpu)
{
	const ImageDescriptor d(PixelTypes::UByte, 40, 30, 1, 1);
	auto reference = memoryImage(d);
	draw(*reference, *reference, true, 4.0, spheresFor(d));
	const std::vector<double> expected = Quellmar::Test::elements(*reference->mem());

	// Switched off: an image held only on the GPU gets a memory copy, drawn by the CPU loops, which
	// is then the current copy.
	{
		GpuEvaluator::setEnabled(false);
		auto image = gpuImage(d);
		draw(*image, *image, true, 4.0, spheresFor(d));
		ASSERT_TRUE(image->hasMem());
		EXPECT_FALSE(image->isMemOutOfDate());
		EXPECT_TRUE(image->isGlOutOfDate());
		EXPECT_EQ(Quellmar::Test::elements(*image->sharedMem()), expected);
		GpuEvaluator::setEnabled(true);
	}

	// A thread without a current context: the CPU draws (the context manager lends one for the copy).
	{
		std::vector<double> drawn = std::async(std::launch::async, [&] {
			EXPECT_FALSE(GL::ContextManager::hasCurrent());
			auto image = gpuImage(d);
			draw(*image, *image, true, 4.0, spheresFor(d));
			EXPECT_FALSE(image->isMemOutOfDate());
			return Quellmar::Test::elements(*image->mem());
		}).get();
		EXPECT_EQ(drawn, expected);
	}

	// Images the GPU path leaves to the CPU (int and double are not rendered): drawn in memory.
	for (int pixelType : {PixelTypes::Int, PixelTypes::Double})
	{
		const ImageDescriptor wide(pixelType, 40, 30, 1, 1);
		auto image = gpuImage(wide);
		auto memory = memoryImage(wide);
		draw(*image, *image, true, 4.0, spheresFor(wide));
		draw(*memory, *memory, true, 4.0, spheresFor(wide));
		ASSERT_TRUE(image->hasMem());
		EXPECT_FALSE(image->isMemOutOfDate());
		EXPECT_EQ(std::memcmp(image->mem()->data(), memory->mem()->data(), wide.byteSize()), 0) << PixelTypes::name(pixelType);
	}

	// An empty image stays empty and unmarked.
	SharedImage empty;
	SharedImageArray target(empty);
	target = makeGridExpression(makePixelCoordinates(empty), 4.0, 1);
	EXPECT_TRUE(empty.isEmpty());
}
