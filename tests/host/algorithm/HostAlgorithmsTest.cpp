/*
 * Checks the threshold operation on single images, frame by frame and on whole image sets, then
 * how factories register it and how the registry resolves names. Small images are built by row()
 * and read back by firstRow(), so expectations are plain lists of samples. Two tests run a second
 * thread against one algorithm, changing its parameter or its signal connections meanwhile. The
 * registry is one shared object, so the test that fills it empties it before and after through
 * HostRegistryReset.
 */
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/HostAlgorithmFactory.h"
#include "host/algorithm/ThresholdAlgorithm.h"
#include "host/core/Properties.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include "support/LogCapture.h"
#include "support/PixelRead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;

namespace HostAlgorithmsTest
{
	/// An 8-bit image with the given samples in its first row (the rest 0).
	std::shared_ptr<SharedImage> row(const std::vector<int>& values, int channels = 1)
	{
		// Six values with three channels make an image two pixels wide. The number of values
		// should be a multiple of the channels, or the rest spills into the second row.
		const int width = static_cast<int>(values.size()) / channels;
		auto mem = TypedImage<std::uint8_t>::create(width, 2, 1, channels, nullptr);
		// Gives the second row a defined content, since the loop below writes the first row alone.
		mem->fill(0);
		for (std::size_t i = 0; i < values.size(); ++i)
			mem->pointer()[i] = static_cast<std::uint8_t>(values[i]);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	std::vector<int> firstRow(const SharedImage& image)
	{
		const std::vector<double> all = Quellmar::Test::elements(*image.mem());
		// Counts samples and not pixels: width 2 with 3 channels gives 6. The minimum below keeps
		// the range inside the data if fewer elements come back.
		const std::size_t count = static_cast<std::size_t>(image.width() * image.channels());
		return std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
	}

	// Data that is no image set, used to see that createCompatible() refuses it.
	class NotAnImage : public Data
	{
	public:
		Kind kind() const override { return Kind::Other; }
	};

	/// A second factory whose display name "Threshold" is taken too, and whose identifier equals
	/// the first factory's display name.
	class ShadowAlgorithm : public Algorithm
	{
	public:
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			// A null out only asks whether the data fits; otherwise the caller receives a new
			// object and owns it. The data list is not looked at, so every list fits.
			if (out)
				*out = new ShadowAlgorithm();
			return true;
		}
		void compute() override {}
	};

	class ShadowFactory : public AlgorithmFactory
	{
	public:
		ShadowFactory()
			: AlgorithmFactory("", true)
		{
			// The identifier "Filters" equals the first segment of the host's menu path
			// "Filters;Threshold", and the last segment here repeats its display name. Both
			// clashes are needed by the name rule test.
			registerAlgorithm<ShadowAlgorithm>("Filters", "Other;Threshold");
			registerAlgorithm<ShadowAlgorithm>("Shadow", "Other;Sharpen");
		}
	};

	// Empties the shared registry on entry and on exit, so factories do not carry over from one
	// test to another, even when an assertion ends the test early.
	class HostRegistryReset
	{
	public:
		HostRegistryReset() { FactoryRegistry::get().clear(); }
		~HostRegistryReset() { FactoryRegistry::get().clear(); }
	};
}

using namespace HostAlgorithmsTest;

TEST(ThresholdAlgorithm, ThresholdsEverySampleOfEightBitImages)
{
	struct Row
	{
		int threshold;
		std::vector<int> in;
		int channels;
		std::vector<int> out;
	};
	// A sample equal to the threshold becomes 255: with 128, 127 gives 0 and 128 gives 255. So 0
	// turns everything to 255, and 255 keeps just the full value. In the last row each channel is
	// judged alone, not the pixel as a whole.
	const std::vector<Row> rows = {
		{128, {0, 127, 128, 255}, 1, {0, 0, 255, 255}},
		{0, {0, 1, 200}, 1, {255, 255, 255}},
		{255, {254, 255, 0}, 1, {0, 255, 0}},
		{100, {99, 100, 101, 150, 50, 250}, 3, {0, 255, 255, 255, 0, 255}},
	};
	for (const Row& r : rows)
	{
		auto result = ThresholdAlgorithm::thresholdImage(*row(r.in, r.channels), r.threshold);
		ASSERT_TRUE(result);
		EXPECT_EQ(result->channels(), r.channels);
		EXPECT_EQ(firstRow(*result), r.out) << "threshold " << r.threshold;
	}
	auto floating = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::Float, 4, 4));
	EXPECT_FALSE(ThresholdAlgorithm::thresholdImage(*floating, 1));
	EXPECT_FALSE(ThresholdAlgorithm::thresholdImage(SharedImage(), 1));
}

TEST(ThresholdAlgorithm, FrameByFrame)
{
	LogCapture log;
	ThresholdAlgorithm algorithm;
	EXPECT_FALSE(algorithm.isSequentialMode());
	algorithm.setSequentialMode(true);
	EXPECT_TRUE(algorithm.isSequentialMode());

	auto image = row({10, 200});
	DataComponentList components;
	// The pair holds the new image first; a refused image shows as an empty first element.
	auto [result, resultComponents] = algorithm.processImage(image.get(), components);
	ASSERT_TRUE(result);
	EXPECT_EQ(firstRow(*result), (std::vector<int>{0, 255}));
	EXPECT_EQ(firstRow(*image), (std::vector<int>{10, 200})) << "the input is only read";

	// Images of another type give no result; the warning is thinned out.
	auto floating = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::Float, 4, 4));
	for (int i = 0; i < 5; ++i)
		EXPECT_FALSE(algorithm.processImage(floating.get(), components).first);
	// Five refusals leave one entry, written at the first, which is why it says 1 image.
	EXPECT_EQ(log.count(Log::Warning, "ThresholdAlgorithm", "Threshold gave no result: only unsigned 8-bit images can be thresholded (1 image(s) so far)"), 1)
		<< log.dump();
	EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u);
	EXPECT_FALSE(algorithm.processImage(nullptr, components).first);
}

TEST(ThresholdAlgorithm, ConfigurationAndRefusedValues)
{
	LogCapture log;
	ThresholdAlgorithm algorithm;
	EXPECT_EQ(algorithm.threshold.value(), 128);
	EXPECT_EQ(algorithm.threshold.attribute("min"), "0");
	EXPECT_EQ(algorithm.threshold.attribute("max"), "255");
	Properties p;
	p.setParam("threshold", 50);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.thresholdValue(), 50);
	// The first two values lie just outside the limits. Each has its own text, so a count of
	// exactly one per value holds although the log keeps the earlier ones.
	for (int bad : {-1, 256, 1000})
	{
		Properties q;
		q.setParam("threshold", bad);
		algorithm.configure(&q);
		EXPECT_EQ(algorithm.thresholdValue(), 50);
		EXPECT_EQ(log.count(Log::Warning, "ThresholdAlgorithm",
					  "Threshold must be between 0 and 255, not " + std::to_string(bad) + "; it stays 50"),
			1)
			<< log.dump();
	}
	Properties out;
	algorithm.configuration(&out);
	int value = 0;
	EXPECT_TRUE(out.param("threshold", value));
	EXPECT_EQ(value, 50);
	// Must simply return: there is no block to read.
	algorithm.configure(nullptr);
}

TEST(ThresholdAlgorithm, ConfiguringWhileAnotherThreadProcesses)
{
	ThresholdAlgorithm algorithm;
	auto image = row({100});
	std::atomic<bool> stop{false};
	std::thread worker([&] {
		DataComponentList components;
		while (!stop.load())
		{
			auto result = algorithm.processImage(image.get(), components).first;
			ASSERT_TRUE(result);
			// The sample is 100, so threshold 150 (or the initial 128) gives 0 and 50 gives 255.
			// Which one appears depends on timing; another value would mean a broken result.
			const int v = firstRow(*result)[0];
			ASSERT_TRUE(v == 0 || v == 255);
		}
	});
	for (int i = 0; i < 2000; ++i)
		algorithm.threshold = (i % 2) ? 50 : 150;
	// Must come before join(), which would otherwise wait for a loop that does not end.
	stop = true;
	worker.join();
}

TEST(ThresholdAlgorithm, ComputeOnAnImageSet)
{
	SharedImageSet set(row({10, 200}));
	set.add(row({150, 5}));
	set.setName("Input");
	set.setTimestamp(42.0, 1);
	Algorithm* created = nullptr;
	// The created object arrives as a raw pointer owned by the caller, so it goes into a
	// unique_ptr right away.
	ASSERT_TRUE(ThresholdAlgorithm::createCompatible(DataList{&set}, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	// Exactly one image set is accepted; two entries are refused even if they are the same set.
	// The null argument asks without creating anything.
	EXPECT_FALSE(ThresholdAlgorithm::createCompatible(DataList{&set, &set}, nullptr));
	NotAnImage item;
	EXPECT_FALSE(ThresholdAlgorithm::createCompatible(DataList{&item}, nullptr));
	EXPECT_FALSE(ThresholdAlgorithm::createCompatible(DataList{}, nullptr));

	int outputs = 0;
	auto watch = algorithm->signalOutputChanged.connect([&]() { ++outputs; });
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
	EXPECT_EQ(outputs, 1);
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* result = dynamic_cast<SharedImageSet*>(output.get(0));
	ASSERT_TRUE(result);
	EXPECT_EQ(result->name(), "Input (threshold)");
	EXPECT_EQ(result->modality(), Data::Modality::Label);
	ASSERT_EQ(result->size(), 2);
	// With the default threshold of 128, 10 and 5 become 0 while 200 and 150 become 255.
	EXPECT_EQ(firstRow(*result->get(0)), (std::vector<int>{0, 255}));
	EXPECT_EQ(firstRow(*result->get(1)), (std::vector<int>{255, 0}));
	EXPECT_DOUBLE_EQ(result->timestamp(1), 42.0);
	// The first call handed the output over, so a second finds none.
	EXPECT_TRUE(algorithm->takeOutput().empty());

	// A set with an image of another type fails.
	SharedImageSet mixed(row({1}));
	// The first image could be processed, the second cannot; the set fails as a whole and no
	// partial output is left.
	mixed.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::Float, 2, 2)));
	ThresholdAlgorithm failing(&mixed);
	LogCapture log;
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::StatusFailed);
	EXPECT_TRUE(failing.takeOutput().empty());
	// Constructed without a set, it reports missing input, which is distinct from a failure.
	ThresholdAlgorithm empty;
	empty.compute();
	EXPECT_EQ(empty.status(), Algorithm::StatusMissingInput);
	// The slot refers to outputs, which goes out of scope before the algorithm does, so the
	// connection is cut here.
	watch->disconnect();
}

TEST(HostAlgorithmFactory, RegistersTheThreshold)
{
	HostAlgorithmFactory factory;
	EXPECT_EQ(factory.name(), "Host");
	// The identifier is the factory's name, a dot and the algorithm's own name. The descriptor's
	// name is the whole menu path, whereas factoryInfo().name below is its last segment.
	const auto* d = factory.algorithmDescriptor("Host.Threshold");
	ASSERT_TRUE(d);
	EXPECT_EQ(d->name, "Filters;Threshold");
	EXPECT_FALSE(d->io);
	SharedImageSet set(row({1}));
	EXPECT_TRUE(d->compatible(DataList{&set}));
	auto algorithm = d->create(DataList{&set});
	ASSERT_TRUE(algorithm);
	EXPECT_EQ(algorithm->factoryInfo().id, "Host.Threshold");
	EXPECT_EQ(algorithm->factoryInfo().name, "Threshold");
}

TEST(FactoryRegistryNameRule, IdentifiersFirstThenDisplayNames)
{
	HostRegistryReset reset;
	FactoryRegistry& registry = FactoryRegistry::get();
	// The order matters: both factories offer the display name "Threshold", and the table expects
	// the one registered first.
	registry.registerFactory(std::unique_ptr<AlgorithmFactory>(new HostAlgorithmFactory()));
	registry.registerFactory(std::unique_ptr<AlgorithmFactory>(new ShadowFactory()));

	struct Row
	{
		const char* name;
		bool byIdentifier;
		const char* found;   // identifier of the descriptor found, or null
	};
	const std::vector<Row> rows = {
		{"Host.Threshold", true, "Host.Threshold"},
		{"Threshold", true, "Host.Threshold"},   // display name: the first factory's
		{"Filters", true, "Filters"},            // an identifier wins over a menu segment
		{"Sharpen", true, "Shadow"},
		{"Filters;Threshold", false, "Host.Threshold"},
		{"Threshold", false, nullptr},           // by menu path only whole paths count
		{"threshold", true, nullptr},            // case-sensitive
		{"", true, nullptr},
		{"Nothing", true, nullptr},
	};
	for (const Row& r : rows)
	{
		// With byIdentifier true, identifiers are tried before display names; with false, the name
		// must equal a whole menu path.
		const auto* d = registry.algorithmDescriptor(r.name, r.byIdentifier);
		if (r.found)
		{
			ASSERT_TRUE(d) << r.name;
			EXPECT_EQ(d->id, r.found) << r.name;
		}
		else
			EXPECT_FALSE(d) << r.name;
	}

	// An algorithm's recorded name leads back to its descriptor.
	SharedImageSet set(row({1}));
	auto created = registry.instantiateAlgorithm("Threshold", DataList{&set});
	ASSERT_TRUE(created);
	EXPECT_EQ(registry.algorithmDescriptor(created->factoryInfo().name, true)->id, created->factoryInfo().id);
}

TEST(ThresholdAlgorithm, TheOutputSignalTakesConnectionsWhileAnotherThreadEmits)
{
	ThresholdAlgorithm algorithm;
	std::atomic<bool> stop{false};
	std::atomic<int> emitted{0};
	std::thread emitter([&] {
		while (!stop.load())
		{
			algorithm.signalOutputChanged.emitSignal();
			++emitted;
		}
	});
	// Atomic because the slot runs on the emitting thread. How often it runs depends on
	// scheduling, so the number is not checked.
	std::atomic<int> received{0};
	for (int i = 0; i < 500; ++i)
	{
		auto connection = algorithm.signalOutputChanged.connect([&]() { ++received; });
		std::this_thread::yield();
		connection->disconnect();
	}
	// Keeps the emitter going until it has sent at least 100 signals, even if it started late.
	while (emitted.load() < 100)
		std::this_thread::yield();
	stop = true;
	// Joining also waits for a slot call that may still be running, before the counters it uses go
	// out of scope.
	emitter.join();
	EXPECT_GT(emitted.load(), 0);
}
