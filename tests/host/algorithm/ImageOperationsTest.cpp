/*
 * Compares the host's image operations with direct OpenCV calls on the same generated images, and
 * checks their registration, configuration, refusals and behaviour under a second thread. Most
 * tests create an operation by display name through the shared registry, configure it from a
 * properties block and pass images to processImage(); compute() is tested on whole sets.
 * testImage() supplies repeatable input, sliceOf() lays an OpenCV matrix over image memory, and
 * sameMatrix() compares element by element. A HostRegistry object has to exist while operations
 * are looked up by name.
 */
#include "host/algorithm/BasicImageProcessingAlgorithm.h"
#include "host/algorithm/CommonFiltersAlgorithm.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/HostAlgorithmFactory.h"
#include "host/algorithm/ImageResamplingAlgorithm.h"
#include "host/algorithm/MorphologicalOperationsAlgorithm.h"
#include "host/algorithm/OperationsSequenceAlgorithm.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;

namespace ImageOperationsTest
{
	/// OpenCV's depth of a pixel type, written out here so the test does not lean on the code
	/// under test.
	int cvDepth(int pixelType)
	{
		switch (pixelType)
		{
		case PixelTypes::Byte: return CV_8S;
		case PixelTypes::UByte: return CV_8U;
		case PixelTypes::Short: return CV_16S;
		case PixelTypes::UShort: return CV_16U;
		case PixelTypes::Int: return CV_32S;
		case PixelTypes::Float: return CV_32F;
		case PixelTypes::Double: return CV_64F;
		// Types without an OpenCV depth in this list, such as UInt and HFloat, give -1. sliceOf()
		// must not be used on them.
		default: return -1;
		}
	}

	/// Slice `z` of a memory image over its memory.
	cv::Mat sliceOf(const MemImage& image, int z)
	{
		const ImageDescriptor d = image.descriptor();
		// Slices lie one after another, each height rows of rowBytes() long: with 29 rows, slice 2
		// begins 58 rows in. The const is cast away because cv::Mat takes a writable pointer.
		auto* bytes = static_cast<unsigned char*>(const_cast<void*>(image.data())) + static_cast<std::size_t>(z) * d.height * d.rowBytes();
		// The matrix neither copies nor owns the pixels. The image must outlive it, and writing to
		// the matrix writes to the image, which testImage() makes use of.
		return cv::Mat(d.height, d.width, CV_MAKETYPE(cvDepth(d.pixelType), d.channels), bytes, d.rowBytes());
	}

	/// An image with structure at every scale: a gradient, a grid of bright squares, a dark disc
	/// and pseudo-random noise, spread over most of the type's range (floats from -40 to 300).
	std::shared_ptr<SharedImage> testImage(int pixelType, int channels, int slices = 1, int width = 37, int height = 29)
	{
		ImageDescriptor d(pixelType, width, height, slices, channels);
		// Unequal spacings, so that mixing up the axes would show. The default 37 x 29 image
		// measures 18.5 by 7.25.
		d.setSpacing(0.5, 0.25, 2.0, true);
		std::shared_ptr<MemImage> mem(MemImage::create(d));
		// A fixed start value makes the noise the same on each call with equal arguments, so two
		// calls give equal images.
		std::uint32_t state = 12345u;
		for (int z = 0; z < slices; ++z)
		{
			cv::Mat m = sliceOf(*mem, z);
			// Samples are computed as doubles first and converted at the end, so one formula
			// serves all pixel types.
			cv::Mat wide(height, width, CV_MAKETYPE(CV_64F, channels));
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					for (int c = 0; c < channels; ++c)
					{
						// Unsigned arithmetic wraps at 32 bits, which is what this generator
						// needs.
						state = state * 1664525u + 1013904223u;
						double v = 0.4 * x + 0.3 * y + 17.0 * c + 9.0 * z;
						// Integer division forms squares of 5 pixels, and those whose indices add
						// up to a multiple of 3 are raised: pixel (0, 0) is bright, (5, 0) is not,
						// and (5, 10) is again, as 1 + 2 = 3.
						if ((x / 5 + y / 5) % 3 == 0)
							v += 60.0;
						// Replaces the value, so gradient, square, channel and slice offsets
						// vanish inside a disc of radius about 6.3 around (20, 14). The noise is
						// still added afterwards.
						if ((x - 20) * (x - 20) + (y - 14) * (y - 14) < 40)
							v = 4.0;
						// Uses the upper bits because the low bits of such a generator repeat
						// after a short period. The result is 0 to 22.
						v += (state >> 24) % 23;
						wide.ptr<double>(y)[x * channels + c] = v;
					}
			// The conversions write into the image only because m already has the right size and
			// type; otherwise OpenCV would allocate new memory and leave the image untouched. The
			// factors spread values over the type: at default size with one channel and one slice
			// the samples stay below 105, which times 300 is below 31500 for UShort, and for Short
			// times 200 less 15000 runs from -15000 to below 6000.
			if (pixelType == PixelTypes::Float || pixelType == PixelTypes::Double)
				wide.convertTo(m, m.type(), 2.0, -40.0);
			else if (pixelType == PixelTypes::UShort)
				wide.convertTo(m, m.type(), 300.0);
			else if (pixelType == PixelTypes::Short || pixelType == PixelTypes::Byte)
				wide.convertTo(m, m.type(), pixelType == PixelTypes::Short ? 200.0 : 1.0, pixelType == PixelTypes::Short ? -15000.0 : -90.0);
			else
				wide.convertTo(m, m.type());
		}
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(mem));
	}

	std::unique_ptr<Properties> block(const std::string& text)
	{
		std::unique_ptr<Properties> p = PropertiesIO::loadFromString(text);
		EXPECT_TRUE(p) << text;
		// Text that cannot be parsed has already failed the test; the empty block lets callers
		// dereference the result regardless.
		return p ? std::move(p) : std::make_unique<Properties>();
	}

	/// The block of one parameter.
	template <typename T>
	Properties param(const std::string& key, T value)
	{
		// The type of the value decides how it is stored: 16.0 is stored as a double, 16 as an
		// int.
		Properties p;
		p.setParam(key, value);
		return p;
	}

	/// The registry as the host has it.
	class HostRegistry
	{
	public:
		// Starts from an empty registry, so factories left by something else cannot answer to the
		// names used here. Tests declare this object first, so it is destroyed after the
		// operations they create.
		HostRegistry()
		{
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new HostAlgorithmFactory()));
		}
		~HostRegistry() { FactoryRegistry::get().clear(); }
	};

	/// Creates the host algorithm of that name as the stream executor does (by display name).
	std::unique_ptr<Algorithm> create(const std::string& name, SharedImageSet& set)
	{
		// An unknown name fails the test and gives null, so callers assert on the result. The
		// operation works on the caller's set, which has to stay alive.
		const auto* d = FactoryRegistry::get().algorithmDescriptor(name, true);
		EXPECT_TRUE(d) << name;
		return d ? d->create(DataList{&set}) : nullptr;
	}

	using Expected = std::function<cv::Mat(const cv::Mat& source)>;

	cv::Mat gaussian(const cv::Mat& s, int k, double sigma = 0)
	{
		cv::Mat d;
		// With sigma 0 OpenCV derives it from the kernel size, as the default parameters expect.
		cv::GaussianBlur(s, d, cv::Size(k, k), sigma, sigma);
		return d;
	}

	cv::Mat convert(const cv::Mat& s, double scale, double offset, bool invert)
	{
		cv::Mat d;
		// convertTo() rounds and saturates: a uint8 sample of 200 with scale 1.7 and offset -20
		// would be 320 and becomes 255.
		s.convertTo(d, s.type(), scale, offset);
		// Flipping the bits turns v into 255 - v for uint8 and into -1 - v for int16. It makes no
		// sense for floats, so the float row of the table computes its inversion itself.
		if (invert)
			cv::bitwise_not(d, d);
		return d;
	}

	cv::Mat resized(const cv::Mat& s, double factor, int method)
	{
		cv::Mat d;
		// The size is rounded here and passed explicitly. Halves go away from zero: 37 x 29 at
		// factor 0.5 is 18.5 x 14.5 and becomes 19 x 15. The two zeros let OpenCV take the scale
		// from the sizes.
		cv::resize(s, d, cv::Size(static_cast<int>(std::lround(s.cols * factor)), static_cast<int>(std::lround(s.rows * factor))), 0, 0, method);
		return d;
	}

	cv::Mat morphology(const cv::Mat& s, int op, int shape, int k, int iterations = 1)
	{
		cv::Mat d;
		// The point (-1, -1) puts the anchor at the element's centre. For opening and closing, the
		// iterations repeat each half: two iterations of opening are two erosions followed by two
		// dilations.
		cv::morphologyEx(s, d, op, cv::getStructuringElement(shape, cv::Size(k, k)), cv::Point(-1, -1), iterations);
		return d;
	}

	cv::Mat median(const cv::Mat& s, int k)
	{
		cv::Mat d;
		cv::medianBlur(s, d, k);
		return d;
	}

	/// Every element equal; the first difference otherwise.
	::testing::AssertionResult sameMatrix(const cv::Mat& actual, const cv::Mat& expected)
	{
		// Checked first, because cv::compare() throws on matrices of different size or type.
		if (actual.size() != expected.size() || actual.type() != expected.type())
			return ::testing::AssertionFailure() << "size " << actual.cols << " x " << actual.rows << " type " << actual.type() << ", expected "
												 << expected.cols << " x " << expected.rows << " type " << expected.type();
		cv::Mat difference;
		// Viewed as one channel, since countNonZero() takes no more than that. A difference in one
		// channel therefore counts by itself, and the total in the message is pixels times
		// channels.
		cv::compare(actual.reshape(1), expected.reshape(1), difference, cv::CMP_NE);
		const int different = cv::countNonZero(difference);
		if (different == 0)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << different << " of " << actual.total() * actual.channels() << " elements differ";
	}
}

using namespace ImageOperationsTest;

// Each operation, created by its display name as the stream executor does and configured from a
// properties block, gives exactly what OpenCV's own functions give for the same image.
TEST(HostImageOperations, EachMatchesOpenCvOnTheSameImage)
{
	// Lives through the whole test: create() looks each operation up in it.
	HostRegistry registry;
	struct Row
	{
		std::string name;
		std::string config;   // properties text
		int pixelType;
		int channels;
		int slices;
		// Gets one slice of the source image and returns what the same slice of the result should
		// be.
		Expected expected;    // per slice
	};
	// Wraps a list of parameters into a complete block. An empty list leaves each parameter at its
	// default, which is how the first row of each operation tests the defaults.
	const auto p = [](const std::string& params) { return "{\"name\": \"\", \"params\": [" + params + "]}"; };
	// Each row names an operation, its parameters, the image to generate and the OpenCV call that
	// must match. Integer parameters select modes by number: interpolation 0 to 3 stand for
	// nearest, linear, cubic and area, and morphological operation 0 to 3 for erode, dilate, open
	// and close.
	const std::vector<Row> rows = {
		{"Basic Processing", p(""), PixelTypes::UByte, 1, 1, [](const cv::Mat& s) { return s.clone(); }},
		{"Basic Processing", p(R"({"key": "scale", "type": "double", "value": 1.7}, {"key": "offset", "type": "double", "value": -20})"),
			PixelTypes::UByte, 3, 1, [](const cv::Mat& s) { return convert(s, 1.7, -20, false); }},
		{"Basic Processing", p(R"({"key": "invert", "type": "bool", "value": true})"), PixelTypes::UByte, 1, 2,
			[](const cv::Mat& s) { return convert(s, 1, 0, true); }},
		{"Basic Processing", p(R"({"key": "scale", "type": "double", "value": 2}, {"key": "invert", "type": "bool", "value": true})"),
			PixelTypes::Short, 1, 1, [](const cv::Mat& s) { return convert(s, 2, 0, true); }},
		{"Basic Processing", p(R"({"key": "scale", "type": "double", "value": 0.5}, {"key": "invert", "type": "bool", "value": true})"),
			PixelTypes::Float, 1, 1,
			[](const cv::Mat& s) {
				// For floats inversion mirrors the values within their own range, after scaling: v
				// becomes low + high - v. If they ran from -20 to 80, -20 would become 80 and 80
				// become -20.
				cv::Mat d = convert(s, 0.5, 0, false);
				double low = 0, high = 0;
				// Takes a single channel only, which this row has. It also has one slice, so the
				// range of the slice is that of the image.
				cv::minMaxLoc(d, &low, &high);
				d.convertTo(d, d.type(), -1.0, low + high);
				return d;
			}},
		{"Image Resampling", p(""), PixelTypes::UByte, 1, 1, [](const cv::Mat& s) { return resized(s, 0.5, cv::INTER_LINEAR); }},
		{"Image Resampling", p(R"({"key": "factor", "type": "double", "value": 1.7}, {"key": "interpolation", "type": "int", "value": 2})"),
			PixelTypes::UShort, 3, 1, [](const cv::Mat& s) { return resized(s, 1.7, cv::INTER_CUBIC); }},
		{"Image Resampling", p(R"({"key": "factor", "type": "double", "value": 2}, {"key": "interpolation", "type": "int", "value": 0})"),
			PixelTypes::Float, 1, 2, [](const cv::Mat& s) { return resized(s, 2.0, cv::INTER_NEAREST); }},
		{"Image Resampling", p(R"({"key": "factor", "type": "double", "value": 0.3}, {"key": "interpolation", "type": "int", "value": 3})"),
			PixelTypes::UByte, 4, 1, [](const cv::Mat& s) { return resized(s, 0.3, cv::INTER_AREA); }},
		{"Common Filters", p(""), PixelTypes::UByte, 1, 1, [](const cv::Mat& s) { return gaussian(s, 5); }},
		{"Common Filters", p(R"({"key": "kernelSize", "type": "int", "value": 7}, {"key": "sigma", "type": "double", "value": 2.5})"),
			PixelTypes::Float, 1, 3, [](const cv::Mat& s) { return gaussian(s, 7, 2.5); }},
		{"Common Filters", p(R"({"key": "filter", "type": "int", "value": 1}, {"key": "kernelSize", "type": "int", "value": 3})"),
			PixelTypes::UShort, 1, 1, [](const cv::Mat& s) { return median(s, 3); }},
		{"Common Filters", p(R"({"key": "filter", "type": "int", "value": 1}, {"key": "kernelSize", "type": "int", "value": 9})"),
			PixelTypes::UByte, 3, 1, [](const cv::Mat& s) { return median(s, 9); }},
		{"Common Filters", p(R"({"key": "filter", "type": "int", "value": 2})"), PixelTypes::UByte, 3, 1,
			[](const cv::Mat& s) {
				cv::Mat d;
				// Filter 2 is the box filter, at the default kernel size of 5.
				cv::blur(s, d, cv::Size(5, 5));
				return d;
			}},
		{"Common Filters", p(R"({"key": "kernelSize", "type": "int", "value": 1})"), PixelTypes::Short, 1, 1, [](const cv::Mat& s) { return s.clone(); }},
		{"Morphological Operations", p(""), PixelTypes::UByte, 1, 1, [](const cv::Mat& s) { return morphology(s, cv::MORPH_ERODE, cv::MORPH_RECT, 3); }},
		{"Morphological Operations",
			p(R"({"key": "operation", "type": "int", "value": 1}, {"key": "shape", "type": "int", "value": 1}, {"key": "kernelSize", "type": "int", "value": 5})"),
			PixelTypes::Float, 1, 1, [](const cv::Mat& s) { return morphology(s, cv::MORPH_DILATE, cv::MORPH_ELLIPSE, 5); }},
		{"Morphological Operations",
			p(R"({"key": "operation", "type": "int", "value": 2}, {"key": "shape", "type": "int", "value": 2}, {"key": "iterations", "type": "int", "value": 2})"),
			PixelTypes::UShort, 1, 2, [](const cv::Mat& s) { return morphology(s, cv::MORPH_OPEN, cv::MORPH_CROSS, 3, 2); }},
		{"Morphological Operations", p(R"({"key": "operation", "type": "int", "value": 3}, {"key": "kernelSize", "type": "int", "value": 7})"),
			PixelTypes::UByte, 3, 1, [](const cv::Mat& s) { return morphology(s, cv::MORPH_CLOSE, cv::MORPH_RECT, 7); }},
		// Without configuration: a Gaussian filter, then an inversion.
		{"Operations Sequence", p(""), PixelTypes::UByte, 1, 1, [](const cv::Mat& s) { return convert(gaussian(s, 5), 1, 0, true); }},
		{"Operations Sequence", R"({"name": "", "blocks": [{"name": "Operations", "blocks": [
			{"name": "Image Resampling", "params": [{"key": "interpolation", "type": "int", "value": 0}]},
			{"name": "Common Filters", "params": [{"key": "filter", "type": "int", "value": 1}, {"key": "kernelSize", "type": "int", "value": 3}]},
			{"name": "Morphological Operations", "params": [{"key": "operation", "type": "int", "value": 1}]},
			{"name": "Basic Processing", "params": [{"key": "scale", "type": "double", "value": 3}]}]}]})",
			PixelTypes::UByte, 1, 1,
			[](const cv::Mat& s) {
				// Reads from the inside out in the order of the steps: resample, median, dilate,
				// scale. What a step leaves out keeps its default, such as factor 0.5 and a 3 x 3
				// rectangle. Another order would give other pixels.
				return convert(morphology(median(resized(s, 0.5, cv::INTER_NEAREST), 3), cv::MORPH_DILATE, cv::MORPH_RECT, 3), 3, 0, false);
			}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name + " " + row.config + " on a " + PixelTypes::name(row.pixelType) + " image with " + std::to_string(row.channels) +
			" channel(s) and " + std::to_string(row.slices) + " slice(s)");
		// Records warnings and errors alone, so an empty log after processing means that the
		// configuration was accepted and nothing was refused.
		LogCapture log(Log::Warning);
		std::shared_ptr<SharedImage> image = testImage(row.pixelType, row.channels, row.slices);
		SharedImageSet set(image);
		std::unique_ptr<Algorithm> algorithm = create(row.name, set);
		ASSERT_TRUE(algorithm);
		algorithm->configure(block(row.config).get());
		// The factory hands out the general Algorithm; frame by frame processing is reached
		// through this second interface.
		auto* processor = dynamic_cast<SequentialImageProcessor*>(algorithm.get());
		ASSERT_TRUE(processor);
		processor->setSequentialMode(true);
		DataComponentList components;
		const auto [result, resultComponents] = processor->processImage(image.get(), components);
		ASSERT_TRUE(result) << log.dump();
		EXPECT_TRUE(log.entries().empty()) << log.dump();
		ASSERT_EQ(result->slices(), row.slices);
		EXPECT_EQ(result->pixelType(), row.pixelType);
		// Slices are compared one at a time, so an operation that mixed neighbouring slices or
		// skipped one would fail here.
		for (int z = 0; z < row.slices; ++z)
			EXPECT_TRUE(sameMatrix(sliceOf(*result->mem(), z), row.expected(sliceOf(*image->mem(), z)))) << "slice " << z;
		// The image keeps its physical extent.
		const ImageDescriptor in = image->descriptor();
		const ImageDescriptor out = result->descriptor();
		// Fewer pixels must get a larger spacing: 37 pixels of 0.5 make 18.5, so 19 pixels need
		// about 0.974 each. The tolerance covers the division; the z spacing must match exactly
		// because the slices do not change.
		EXPECT_NEAR(out.spacing.x() * out.width, in.spacing.x() * in.width, 1e-9);
		EXPECT_NEAR(out.spacing.y() * out.height, in.spacing.y() * in.height, 1e-9);
		EXPECT_EQ(out.spacing.z(), in.spacing.z());
		EXPECT_TRUE(out.isMetric);
	}
}

TEST(HostImageOperations, TheExecutorsNamesAreRegisteredWithTheirMenuPaths)
{
	HostRegistry registry;
	struct Row
	{
		const char* name;
		const char* id;
		const char* menuPath;
	};
	// The identifier has no spaces and starts with the factory's name; the last segment of the
	// menu path is the display name used for the lookup.
	const std::vector<Row> rows = {
		{"Basic Processing", "Host.BasicProcessing", "Filters;Basic Processing"},
		{"Image Resampling", "Host.ImageResampling", "Filters;Image Resampling"},
		{"Operations Sequence", "Host.OperationsSequence", "Filters;Operations Sequence"},
		{"Common Filters", "Host.CommonFilters", "Filters;Common Filters"},
		{"Morphological Operations", "Host.MorphologicalOperations", "Filters;Morphological Operations"},
	};
	SharedImageSet set(testImage(PixelTypes::UByte, 1));
	SharedImageSet other(testImage(PixelTypes::UByte, 1));
	for (const Row& row : rows)
	{
		const auto* d = FactoryRegistry::get().algorithmDescriptor(row.name, true);
		ASSERT_TRUE(d) << row.name;
		EXPECT_EQ(d->id, row.id);
		EXPECT_EQ(d->name, row.menuPath);
		EXPECT_FALSE(d->io);
		EXPECT_TRUE(d->compatible(DataList{&set}));
		// An operation takes exactly one image set: neither two nor none will do.
		EXPECT_FALSE(d->compatible(DataList{&set, &other})) << row.name;
		EXPECT_FALSE(d->compatible(DataList{})) << row.name;
		std::unique_ptr<Algorithm> algorithm = d->create(DataList{&set});
		ASSERT_TRUE(algorithm);
		EXPECT_EQ(algorithm->factoryInfo().id, row.id);
		EXPECT_EQ(algorithm->factoryInfo().name, row.name);
		EXPECT_TRUE(dynamic_cast<SequentialImageProcessor*>(algorithm.get()));
	}
}

// Run as a whole, an operation makes a new set of every image of its input.
TEST(HostImageOperations, ComputeMakesANewSetOfEveryImage)
{
	SharedImageSet set(testImage(PixelTypes::UByte, 1));
	// A different pixel type from the first image, so each image has to be handled by its own
	// type.
	set.add(testImage(PixelTypes::UShort, 1));
	set.setName("Input");
	set.setModality(Data::Modality::Ultrasound);
	set.setTimestamp(42.0, 1);
	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	// A shift by 7 along x, set for image 1 alone like the time stamp. The checks below thus show
	// that both are carried over for the right image.
	moved(0, 3) = 7.0;
	set.setMatrix(moved, 1);
	Algorithm* created = nullptr;
	// Calls the class directly and needs no registry. The new object belongs to the caller, hence
	// the unique_ptr below.
	ASSERT_TRUE(CommonFiltersAlgorithm::createCompatible(DataList{&set}, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	int outputs = 0;
	auto watch = algorithm->signalOutputChanged.connect([&]() { ++outputs; });
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
	EXPECT_EQ(outputs, 1);
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* result = dynamic_cast<SharedImageSet*>(output.get(0));
	ASSERT_TRUE(result);
	EXPECT_EQ(result->name(), "Input (filtered)");
	EXPECT_EQ(result->modality(), Data::Modality::Ultrasound);
	ASSERT_EQ(result->size(), 2);
	// Compared with a Gaussian of size 5, the filter's default.
	EXPECT_TRUE(sameMatrix(sliceOf(*result->mem(1), 0), gaussian(sliceOf(*set.mem(1), 0), 5)));
	EXPECT_DOUBLE_EQ(result->timestamp(1), 42.0);
	EXPECT_EQ(result->matrix(1), moved);
	EXPECT_TRUE(algorithm->takeOutput().empty());
	// The slot refers to outputs, which is destroyed before the algorithm, so the connection ends
	// here.
	watch->disconnect();

	// An image the operation cannot process fails the whole computation.
	SharedImageSet mixed(testImage(PixelTypes::UByte, 1));
	mixed.setName("Mixed");
	// Image 0 is acceptable and image 1 is not. The message counts from 0, and the finished first
	// image must not appear as output.
	mixed.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UInt, 4, 4)));
	MorphologicalOperationsAlgorithm failing(&mixed);
	LogCapture log;
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::StatusFailed);
	EXPECT_TRUE(failing.takeOutput().empty());
	EXPECT_EQ(log.count(Log::Error, "MorphologicalOperationsAlgorithm",
				  "Morphological Operations failed on image 1 of Mixed: a uint32 image with 1 channel is not supported"),
		1)
		<< log.dump();
	// No input set was given, which is reported as its own status and not as a failure.
	ImageResamplingAlgorithm empty;
	empty.compute();
	EXPECT_EQ(empty.status(), Algorithm::StatusMissingInput);
}

// Images an operation cannot take give no result frame by frame, and one warning for many.
TEST(HostImageOperations, ImagesTheyCannotTakeGiveNoResult)
{
	struct Row
	{
		std::string name;
		Properties config;
		std::shared_ptr<SharedImage> image;
		std::string reason;
	};
	// Each row pairs an image with the reason that must be logged. The large one would become 2100
	// x 16 = 33600 pixels wide and high, and at 8 bytes each that is about 8.4 GiB. The sequence
	// puts the number and name of the step, counted from 1, before the reason.
	const std::vector<Row> rows = {
		{"Basic Processing", Properties(), std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UInt, 4, 4)), "a uint32 image with 1 channel is not supported"},
		{"Common Filters", Properties(), std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 5)),
			"a uint8 image with 5 channels is not supported"},
		{"Image Resampling", Properties(), std::make_shared<SharedImage>(), "the image is empty"},
		{"Image Resampling", param("factor", 16.0), std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::Double, 2100, 2100)),
			"the result of 33600 x 33600 pixels would exceed 1 GiB"},
		{"Operations Sequence", Properties(), std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::HFloat, 4, 4)),
			"step 1 (Common Filters): a half image with 1 channel is not supported"},
	};
	HostRegistry registry;
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name + ": " + row.reason);
		LogCapture log(Log::Warning);
		SharedImageSet set(testImage(PixelTypes::UByte, 1));
		std::unique_ptr<Algorithm> algorithm = create(row.name, set);
		ASSERT_TRUE(algorithm);
		algorithm->configure(&row.config);
		auto* operation = dynamic_cast<ImageOperationAlgorithm*>(algorithm.get());
		ASSERT_TRUE(operation);
		DataComponentList components;
		// Five refusals must give a single warning. Its text says 1 image because it is written at
		// the first of them.
		for (int i = 0; i < 5; ++i)
			EXPECT_FALSE(operation->processImage(row.image.get(), components).first);
		// A null image gives no result either, and adds no entry to the log.
		EXPECT_FALSE(operation->processImage(nullptr, components).first);
		ASSERT_EQ(log.entries().size(), 1u) << log.dump();
		EXPECT_EQ(log.entries()[0].message, row.name + " gave no result: " + row.reason + " (1 image(s) so far)");
	}

	// OpenCV's own refusal is passed on: its median takes windows beyond 5 for 8-bit images only.
	LogCapture log(Log::Warning);
	CommonFiltersAlgorithm median;
	// Size 9 is odd and within the limits, so configuring raises no warning; the refusal comes
	// from OpenCV when the float image is processed.
	median.configure(block(R"({"name": "", "params": [{"key": "filter", "type": "int", "value": 1}, {"key": "kernelSize", "type": "int", "value": 9}]})").get());
	DataComponentList components;
	EXPECT_FALSE(median.processImage(testImage(PixelTypes::Float, 1).get(), components).first);
	ASSERT_EQ(log.entries().size(), 1u) << log.dump();
	// Searching backwards from position 0 finds the text only at the very start. The rest is
	// OpenCV's own wording and is not compared.
	EXPECT_EQ(log.entries()[0].message.rfind("Common Filters gave no result: ", 0), 0u) << log.dump();
}

// Values outside a parameter's limits are refused with a warning; the other keys of the block
// are applied.
TEST(HostImageOperations, ConfigurationRefusesValuesOutsideTheLimits)
{
	struct Row
	{
		std::string name;
		std::string key;
		// A double for all rows; integer parameters are converted back before they are stored.
		double value;
		std::string category;
		std::string warning;
	};
	// Each row sets one key to a value outside its limits. The warning names the limits, the
	// refused value and the one that stays, which is the default. Kernel size 4 is within the
	// range but even, so it is refused as well.
	const std::vector<Row> rows = {
		{"Common Filters", "kernelSize", 4, "CommonFiltersAlgorithm", "Kernel size must be an odd number between 1 and 31, not 4; it stays 5"},
		{"Common Filters", "kernelSize", 33, "CommonFiltersAlgorithm", "Kernel size must be an odd number between 1 and 31, not 33; it stays 5"},
		{"Common Filters", "filter", 3, "CommonFiltersAlgorithm", "Filter must be between 0 and 2, not 3; it stays 0"},
		{"Common Filters", "sigma", -1, "CommonFiltersAlgorithm", "Sigma must be between 0 and 100, not -1; it stays 0"},
		{"Image Resampling", "factor", 0, "ImageResamplingAlgorithm", "Factor must be between 0.01 and 16, not 0; it stays 0.5"},
		{"Image Resampling", "interpolation", -1, "ImageResamplingAlgorithm", "Interpolation must be between 0 and 3, not -1; it stays 1"},
		{"Morphological Operations", "iterations", 0, "MorphologicalOperationsAlgorithm", "Iterations must be between 1 and 20, not 0; it stays 1"},
		{"Morphological Operations", "shape", 3, "MorphologicalOperationsAlgorithm", "Element shape must be between 0 and 2, not 3; it stays 0"},
		{"Basic Processing", "scale", 1e6, "BasicImageProcessingAlgorithm", "Scale must be between -1000 and 1000, not 1000000; it stays 1"},
	};
	HostRegistry registry;
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name + " " + row.key);
		LogCapture log(Log::Warning);
		SharedImageSet set(testImage(PixelTypes::UByte, 1));
		std::unique_ptr<Algorithm> algorithm = create(row.name, set);
		ASSERT_TRUE(algorithm);
		// A snapshot to compare with: after a refused value the whole configuration has to be the
		// same, not just the key in question.
		Properties before;
		algorithm->configuration(&before);
		Properties p;
		// These three parameters are doubles, the others integers, so each value is stored in its
		// parameter's own type.
		if (row.key == "sigma" || row.key == "factor" || row.key == "scale")
			p.setParam(row.key, row.value);
		else
			p.setParam(row.key, static_cast<int>(row.value));
		// A key the operation does not know; since the configuration must come out unchanged, it
		// may not turn up there.
		p.setParam("unrelated", 1);
		algorithm->configure(&p);
		EXPECT_EQ(log.count(Log::Warning, row.category, row.warning), 1) << log.dump();
		Properties after;
		algorithm->configuration(&after);
		EXPECT_EQ(after, before);
	}

	// The keys that are inside their limits are taken.
	LogCapture log(Log::Warning);
	MorphologicalOperationsAlgorithm morphology;
	Properties p;
	// Even, so it is refused and the size stays 3, while the 4 iterations from the same block are
	// taken. That leaves exactly one warning.
	p.setParam("kernelSize", 2);
	p.setParam("iterations", 4);
	morphology.configure(&p);
	EXPECT_EQ(morphology.settings().kernelSize, 3);
	EXPECT_EQ(morphology.settings().iterations, 4);
	EXPECT_EQ(log.entries().size(), 1u) << log.dump();
}

TEST(HostImageOperations, TheSequenceIsConfiguredByABlockOfSteps)
{
	LogCapture log(Log::Warning);
	OperationsSequenceAlgorithm sequence;
	// The sequence a new object starts with, before it has been configured.
	EXPECT_EQ(sequence.stepNames(), (std::vector<std::string>{"Common Filters", "Basic Processing"}));

	const std::string text = R"({"name": "", "blocks": [{"name": "Operations", "blocks": [
		{"name": "Morphological Operations", "params": [{"key": "operation", "type": "int", "value": 3}]},
		{"name": "Image Resampling", "params": [{"key": "factor", "type": "double", "value": 2.0}]}]}]})";
	int changes = 0;
	auto watch = sequence.signalParametersChanged.connect([&]() { ++changes; });
	sequence.configure(block(text).get());
	EXPECT_EQ(sequence.stepNames(), (std::vector<std::string>{"Morphological Operations", "Image Resampling"}));
	// Replacing the whole list of steps is announced once, not once per step.
	EXPECT_EQ(changes, 1);

	// What it writes configures another sequence the same way.
	Properties written;
	sequence.configuration(&written);
	const Properties* steps = written.subProperties("Operations");
	ASSERT_TRUE(steps);
	ASSERT_EQ(steps->subProperties().size(), 2u);
	int operation = -1;
	// The parameters of each step are written inside the step's own block, in the order of the
	// steps.
	EXPECT_TRUE(steps->subProperties()[0]->param("operation", operation));
	EXPECT_EQ(operation, 3);
	OperationsSequenceAlgorithm copy;
	copy.configure(&written);
	Properties rewritten;
	copy.configuration(&rewritten);
	// Writing, reading and writing again must lose nothing, parameters of the steps included.
	EXPECT_EQ(rewritten, written);

	// A step of another name refuses the new sequence; the old one stays.
	sequence.configure(block(R"({"name": "", "blocks": [{"name": "Operations", "blocks": [{"name": "Basic Processing"}, {"name": "Sharpen"}]}]})").get());
	// The first step of the refused block was valid, yet it is not applied: a new list is taken
	// whole or not at all.
	EXPECT_EQ(sequence.stepNames(), (std::vector<std::string>{"Morphological Operations", "Image Resampling"}));
	EXPECT_EQ(log.count(Log::Warning, "OperationsSequenceAlgorithm",
				  "\"Sharpen\" is not an operation of the sequence (Basic Processing, Image Resampling, Common Filters, Morphological "
				  "Operations); the sequence stays as it was"),
		1)
		<< log.dump();
	// A block without the steps changes nothing.
	sequence.configure(block(R"({"name": "", "params": [{"key": "other", "type": "int", "value": 1}]})").get());
	// Without an "Operations" block the steps are left alone, whereas the empty one used next
	// removes them all.
	EXPECT_EQ(sequence.stepNames().size(), 2u);

	// An empty list of steps copies the image.
	sequence.configure(block(R"({"name": "", "blocks": [{"name": "Operations"}]})").get());
	EXPECT_TRUE(sequence.stepNames().empty());
	std::shared_ptr<SharedImage> image = testImage(PixelTypes::UShort, 2);
	DataComponentList components;
	auto result = sequence.processImage(image.get(), components).first;
	ASSERT_TRUE(result);
	// Even with nothing to do the result has its own memory, so changing it would not touch the
	// source.
	EXPECT_NE(result->mem(), image->mem());
	EXPECT_TRUE(sameMatrix(sliceOf(*result->mem(), 0), sliceOf(*image->mem(), 0)));
	// The slot refers to changes, which goes out of scope before the sequence does.
	watch->disconnect();
}

// The panel changes parameters on the GUI thread while the executor's thread processes: every
// result is one of the two configurations', whole.
TEST(HostImageOperations, ConfiguringWhileAnotherThreadProcesses)
{
	std::shared_ptr<SharedImage> image = testImage(PixelTypes::UByte, 1, 1, 24, 16);
	const cv::Mat source = sliceOf(*image->mem(), 0);
	// The allowed results are computed beforehand: sizes 3 and 9 for the filter, and the plain
	// source or the blurred and inverted one for the sequence. A mix of two configurations would
	// match none of them.
	const cv::Mat small = gaussian(source, 3);
	const cv::Mat large = gaussian(source, 9);
	const cv::Mat inverted = convert(gaussian(source, 5), 1, 0, true);

	CommonFiltersAlgorithm filters;
	// Set before the worker starts. With the default of 5 the first result would be neither of the
	// two the worker accepts.
	filters.kernelSize = 3;
	OperationsSequenceAlgorithm sequence;
	std::atomic<bool> stop{false};
	std::atomic<int> processed{0};
	std::thread worker([&] {
		DataComponentList components;
		while (!stop.load())
		{
			auto a = filters.processImage(image.get(), components).first;
			// A failed assertion leaves this lambda only. The worker then ends and processed stops
			// growing.
			ASSERT_TRUE(a);
			const cv::Mat m = sliceOf(*a->mem(), 0);
			ASSERT_TRUE(sameMatrix(m, small) || sameMatrix(m, large));
			auto b = sequence.processImage(image.get(), components).first;
			ASSERT_TRUE(b);
			const cv::Mat n = sliceOf(*b->mem(), 0);
			// The sequence without steps copies the source; the default one gives the inverted
			// blur. Both occur, depending on when the configuration changed.
			ASSERT_TRUE(sameMatrix(n, source) || sameMatrix(n, inverted));
			++processed;
		}
	});
	// Both blocks are parsed once before the loop, which then just switches between them.
	const auto emptySequence = block(R"({"name": "", "blocks": [{"name": "Operations"}]})");
	const auto defaultSequence = block(R"({"name": "", "blocks": [{"name": "Operations", "blocks": [
		{"name": "Common Filters"}, {"name": "Basic Processing", "params": [{"key": "invert", "type": "bool", "value": true}]}]}]})");
	// Runs for at least 400 rounds, and longer if the worker has not yet finished 20, so that
	// changes and processing really overlap.
	for (int i = 0; i < 400 || processed.load() < 20; ++i)
	{
		// Even rounds set size 9 and the default steps, odd rounds size 3 and no steps.
		filters.kernelSize = (i % 2) ? 3 : 9;
		sequence.configure((i % 2) ? emptySequence.get() : defaultSequence.get());
		// Ends the loop if the worker has stopped early and the count can no longer reach 20.
		if (i > 100000)
			break;
	}
	stop = true;
	worker.join();
	EXPECT_GE(processed.load(), 20);
}
