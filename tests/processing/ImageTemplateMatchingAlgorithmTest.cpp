/*
 * Checks how the algorithm turns frames into templates, scores new frames against them, edits
 * regions and keeps the set in a file. Except in the last test, frames are pushed by a stream
 * without a worker, so the algorithm has handled a frame by the time the emit returns and the next
 * line can check the result. Images come from a deterministic generator: equal seeds give equal
 * pixels, which is how a similarity of 1 is arranged. A signal recorder, captured log messages and
 * byte comparisons of files show both what happened and what was left undone. The last test runs a
 * simulated stream on its own thread and has to poll instead.
 */
#include "processing/ImageTemplateMatchingAlgorithm.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/gl/ContextManager.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/io/QuellmarFile.h"
#include "processing/ImageStreamCache.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/StreamData.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace Quellmar;

namespace TemplateMatchingTests
{
	// Messages are counted per category, so this must match the one the algorithm logs under.
	const char* const kCategory = "ImageTemplateMatchingAlgorithm";

	/// An 8-bit pattern image; `seed` picks one of several unrelated patterns.
	std::shared_ptr<SharedImage> patternImage(int seed, int width = 16, int height = 12, int pixelType = PixelTypes::UByte)
	{
		auto mem = MemImage::create(ImageDescriptor(pixelType, width, height), nullptr, MemImage::Copy);
		const int n = width * height;
		for (int i = 0; i < n; ++i)
		{
			// Values run from 0 to 192 in steps of 2 and repeat after 97 pixels. Seed 1 steps by
			// 13 from 31: pixel 0 is 31 * 2 = 62, pixel 1 is 44 * 2 = 88. The step must not be a
			// multiple of 97: seed 15 gives 7 + 90 = 97, and all pixels would be equal.
			const int v = ((i * (7 + 6 * seed) + seed * 31) % 97) * 2;
			// Only these three pixel types are filled; for another one the loop writes nothing.
			// The factor 100 takes 16-bit values up to 19200, beyond what 8 bits hold.
			if (pixelType == PixelTypes::UByte)
				static_cast<std::uint8_t*>(mem->data())[i] = static_cast<std::uint8_t>(v);
			else if (pixelType == PixelTypes::UShort)
				static_cast<std::uint16_t*>(mem->data())[i] = static_cast<std::uint16_t>(v * 100);
			else if (pixelType == PixelTypes::Float)
				static_cast<float*>(mem->data())[i] = static_cast<float>(v);
		}
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	/// A record that is not image data.
	class OtherRecord : public StreamData
	{
	public:
		using StreamData::StreamData;
		// The copy needs only the stream, as the record has no data of its own.
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<OtherRecord>(stream()); }
	};

	/// An image stream without worker; the tests emit its frames themselves.
	class TemplateFrameStream : public Quellmar::Test::PassiveStream<ImageStream>
	{
	public:
		TemplateFrameStream() : PassiveStream("Frames") {}
		// Called in the most derived destructor, while the object is still a whole
		// TemplateFrameStream; in a base destructor the derived part would already be gone.
		~TemplateFrameStream() override { closeForDestruction(); }

		void emitImage(std::shared_ptr<SharedImage> image)
		{
			// Held by a shared pointer, so a receiver that keeps a copy of it keeps the frame
			// beyond the emit.
			auto frame = std::make_shared<ImageStreamData>(this);
			frame->setImages({image});
			signalNewData.emitSignal(frame);
		}
		void emitPattern(int seed, int pixelType = PixelTypes::UByte) { emitImage(patternImage(seed, 16, 12, pixelType)); }
		// An image record with no images set, as opposed to emitOther(), whose record is of
		// another type altogether.
		void emitEmpty() { signalNewData.emitSignal(std::make_shared<ImageStreamData>(this)); }
		void emitOther() { signalNewData.emitSignal(std::make_shared<OtherRecord>(this)); }
	};

	/// What the algorithm's signals said, in order.
	struct SignalLog
	{
		// The slots capture `this`, so a log must stay where it was built. Declare it after the
		// algorithm: it is then destroyed first and can still disconnect.
		explicit SignalLog(ImageTemplateMatchingAlgorithm& a)
		{
			connections.push_back(a.signalSelectedTemplateChanged.connect([this](unsigned long i) { events.push_back("selected " + std::to_string(i)); }));
			connections.push_back(a.signalSimilarityChanged.connect([this](double s) {
				// Values are kept apart from the event names, so tests can compare the order of
				// events exactly and the numbers with a tolerance.
				similarities.push_back(s);
				events.push_back("similarity");
			}));
			connections.push_back(a.signalMatchingChanged.connect([this](bool m) { events.push_back(m ? "matching on" : "matching off"); }));
		}
		~SignalLog()
		{
			// Without this, a signal emitted after the log is gone would write into destroyed
			// vectors.
			for (auto& c : connections)
				c->disconnect();
		}
		std::vector<std::string> events;
		std::vector<double> similarities;
		std::vector<std::shared_ptr<SignalConnection>> connections;
	};

	// A fresh directory for each object, so tests can write fixed file names without meeting each
	// other's files.
	class TempDir
	{
	public:
		TempDir()
		{
			std::string pattern = Filesystem::tempDirectory().string() + "/tmatch-XXXXXX";
			// mkdtemp replaces the six X in place, so it needs a writable buffer with a
			// terminating zero; the final name is read back from that buffer.
			std::vector<char> name(pattern.begin(), pattern.end());
			name.push_back('\0');
			EXPECT_NE(::mkdtemp(name.data()), nullptr);
			path = name.data();
		}
		// Removes the directory with whatever the test left in it, so tests need not delete their
		// files one by one.
		~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
		std::string path;
	};

	// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives
	// an empty string, not an error; where that matters, check first that the file exists.
	std::string fileBytes(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	class TemplateMatchingFixture : public ::testing::Test
	{
	protected:
		void SetUp() override { Quellmar::Test::guiApp(); }

		/// Adds a template from a frame of pattern `seed`.
		ImageTemplate* addFrom(ImageTemplateMatchingAlgorithm& a, int seed)
		{
			// The frame must come first: addImageTemplate() takes the newest image the algorithm
			// has received. The new template also becomes the selected one, which many tests rely
			// on.
			stream.emitPattern(seed);
			return a.addImageTemplate();
		}

		// As a fixture member it outlives the algorithms that the test bodies create on it.
		TemplateFrameStream stream;
	};
}

using namespace TemplateMatchingTests;
using ImageTemplateMatchingAlgorithmTest = TemplateMatchingFixture;

TEST_F(ImageTemplateMatchingAlgorithmTest, CompatibleWithExactlyOneImageStream)
{
	// With a null second argument the call only answers whether the data fits; nothing is handed
	// out.
	EXPECT_TRUE(ImageTemplateMatchingAlgorithm::createCompatible(DataList{&stream}, nullptr));
	Algorithm* created = nullptr;
	ASSERT_TRUE(ImageTemplateMatchingAlgorithm::createCompatible(DataList{&stream}, &created));
	// The created algorithm belongs to the caller, so it is taken over before the next check.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_EQ(dynamic_cast<ImageTemplateMatchingAlgorithm*>(created)->stream(), &stream);
	TemplateFrameStream other;
	EXPECT_FALSE(ImageTemplateMatchingAlgorithm::createCompatible(DataList{&stream, &other}, nullptr));
	EXPECT_FALSE(ImageTemplateMatchingAlgorithm::createCompatible(DataList{}, nullptr));
	// An image set holds images but is not a stream, so it is refused as well.
	SharedImageSet set;
	EXPECT_FALSE(ImageTemplateMatchingAlgorithm::createCompatible(DataList{&set}, nullptr));
}

// Templates are made from 8-bit frames only. The test feeds each kind of unsuitable input first
// and checks that there is still nothing to make a template from.
TEST_F(ImageTemplateMatchingAlgorithmTest, FramesOtherThan8BitAndThePlaceholderNeverBecomeTheNewestImage)
{
	Quellmar::Test::LogCapture log;
	{
		// The cache shows its 16x16 placeholder: not a frame.
		ImageTemplateMatchingAlgorithm a(&stream);
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::StatusMissingInput);
		EXPECT_EQ(log.count(Log::Error, kCategory, "Stream image is not available"), 1);
		EXPECT_EQ(a.addImageTemplate(), nullptr);

		stream.emitOther();
		stream.emitEmpty();
		// One message for the foreign record and one for the image record without images.
		EXPECT_EQ(log.count(Log::Error, kCategory, "Input stream empty"), 2);
		stream.emitPattern(1, PixelTypes::UShort);
		stream.emitPattern(1, PixelTypes::Float);
		EXPECT_EQ(a.addImageTemplate(), nullptr);
		stream.emitPattern(1);
		ImageTemplate* t = a.addImageTemplate();
		ASSERT_TRUE(t);
		EXPECT_EQ(t->image()->pixelType(), PixelTypes::UByte);
		// A 16-bit frame later leaves the 8-bit one in place.
		stream.emitPattern(2, PixelTypes::UShort);
		a.selectImageTemplate(t);
		EXPECT_EQ(a.status(), Algorithm::StatusSuccess);
	}
	{
		// With an 8-bit frame on show in the cache, a new algorithm starts from it.
		StreamSharedImageSet shown = ImageStreamCache::ref().image(&stream);
		// Emitted before the algorithm exists, so the signal cannot have delivered it; the
		// template made below can only come from the cache.
		stream.emitPattern(3);
		for (int i = 0; i < 5; ++i)
			QCoreApplication::processEvents();
		// Without a frame in the cache the rest would test the placeholder case again.
		ASSERT_TRUE(ImageStreamCache::ref().hasFrame(&stream));
		ImageTemplateMatchingAlgorithm a(&stream);
		ImageTemplate* t = a.addImageTemplate();
		ASSERT_TRUE(t);
		// Generated anew from the same seed, so equal bytes prove that the template holds the
		// frame's pixels.
		const auto expectedImage = patternImage(3);
		const MemImage* expected = expectedImage->mem();
		EXPECT_EQ(std::memcmp(t->image()->data(), expected->data(), expected->byteSize()), 0);
	}
}

TEST_F(ImageTemplateMatchingAlgorithmTest, TemplateNamesFillTheFirstGap)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	ImageTemplate* t1 = addFrom(a, 1);
	ImageTemplate* t2 = addFrom(a, 2);
	EXPECT_EQ(t1->name(), "template 1");
	EXPECT_EQ(t2->name(), "template 2");
	EXPECT_EQ(a.selectedImageTemplate(), t2);
	a.selectImageTemplate(t1);
	// Leaves only "template 2", so number 1 is free again and the next template takes it instead
	// of "template 3".
	a.deleteSelectedImageTemplate();
	EXPECT_EQ(a.selectedImageTemplate(), t2);   // the first was removed: the new first
	EXPECT_EQ(addFrom(a, 3)->name(), "template 1");

	// Renaming.
	EXPECT_FALSE(a.renameSelectedImageTemplate("template 1"));   // its own name counts as taken
	EXPECT_FALSE(a.renameSelectedImageTemplate("template 2"));
	EXPECT_TRUE(a.renameSelectedImageTemplate("Template 2"));   // case-sensitive
	// Free again, because the template that had this name is now "Template 2".
	EXPECT_TRUE(a.imageTemplateNameAvailable("template 1"));
	EXPECT_FALSE(a.imageTemplateNameAvailable("Template 2"));
}

// The three deletions cover the cases in turn: the first of three, the last of two, and the only
// one left.
TEST_F(ImageTemplateMatchingAlgorithmTest, DeletingMovesTheSelectionToThePreviousOrTheNewFirst)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	ImageTemplate* t1 = addFrom(a, 1);
	ImageTemplate* t2 = addFrom(a, 2);
	ImageTemplate* t3 = addFrom(a, 3);
	a.selectImageTemplate(t1);
	a.deleteSelectedImageTemplate();
	EXPECT_EQ(a.selectedImageTemplate(), t2);
	a.selectImageTemplate(t3);
	// In the list t2, t3 the selected one is at index 1, so the selection moves back to index 0.
	a.deleteSelectedImageTemplate();
	EXPECT_EQ(a.selectedImageTemplate(), t2);
	a.deleteSelectedImageTemplate();
	EXPECT_EQ(a.selectedImageTemplate(), nullptr);
	EXPECT_TRUE(a.imageTemplates().empty());
	a.deleteSelectedImageTemplate();   // nothing selected: nothing happens
	a.compute();
	// The newest frame, pattern 3, is still there; the error comes from having no template.
	// Missing input has a status of its own.
	EXPECT_EQ(a.status(), Algorithm::StatusError);
}

TEST_F(ImageTemplateMatchingAlgorithmTest, MatchingSelectsTheBestTemplateEarlierOnTies)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	ImageTemplate* t1 = addFrom(a, 1);
	ImageTemplate* t2 = addFrom(a, 2);
	// Scores the same as t2 on pattern 2, so the choice between them depends on the order alone:
	// index 1 wins over index 2.
	ImageTemplate* t3 = addFrom(a, 2);   // same image as t2
	// Moves the selection away from the coming winner; otherwise no change of selection would be
	// signalled.
	a.selectImageTemplate(t1);
	SignalLog said(a);

	a.setMatching(true);   // computes on the newest frame (pattern 2) before it announces the flag
	EXPECT_EQ(a.selectedImageTemplate(), t2);
	EXPECT_EQ(said.events, (std::vector<std::string>{"selected 1", "similarity", "matching on"}));
	ASSERT_EQ(said.similarities.size(), 1u);
	// The correlation is a floating-point result, so it is compared with a tolerance.
	EXPECT_NEAR(said.similarities[0], 1.0, 1e-12);

	// The same frame again: the same similarity is not emitted again.
	stream.emitPattern(2);
	EXPECT_EQ(said.events.size(), 3u);
	// While matching, selecting by hand changes nothing.
	a.selectImageTemplate(t3);
	EXPECT_EQ(a.selectedImageTemplate(), t2);

	stream.emitPattern(1);
	EXPECT_EQ(a.selectedImageTemplate(), t1);
	// Pattern 1 against its own template: 1.0 again, so no new similarity.
	EXPECT_EQ(said.events.back(), "selected 0");
	EXPECT_EQ(said.events.size(), 4u);

	// A flat frame matches nothing: status 1, selection and similarity stay, no signal.
	auto flat = patternImage(0);
	// Only the 16x12 buffer of the pattern is used. With every pixel at 9 the mean is 9 and each
	// deviation is 0, so there is no variance to normalize a correlation by.
	std::memset(flat->mem()->data(), 9, flat->mem()->byteSize());
	// Counted before the emit, so that a signal of any kind caused by the flat frame would show.
	const std::size_t before = said.events.size();
	stream.emitImage(flat);
	EXPECT_EQ(a.status(), Algorithm::StatusError);
	EXPECT_EQ(a.selectedImageTemplate(), t1);
	EXPECT_EQ(said.events.size(), before);

	a.setMatching(false);   // no compute
	EXPECT_EQ(said.events.back(), "matching off");
	EXPECT_EQ(said.events.size(), before + 1);
	EXPECT_FALSE(a.isMatching());
}

TEST_F(ImageTemplateMatchingAlgorithmTest, BestMatchIgnoresNonPositiveSimilarities)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	// Index -1 with similarity 0.0 means no match, here because there is no template yet.
	EXPECT_EQ(a.computeBestMatch(*patternImage(1)->mem()), std::make_pair(-1, 0.0));
	addFrom(a, 1);
	// The inverted image correlates at -1.
	auto inverted = patternImage(1);
	auto* p = static_cast<std::uint8_t*>(inverted->mem()->data());
	// A pixel of 62 becomes 193. The deviations from the mean keep their size and change sign,
	// which turns a correlation of 1 into -1.
	for (std::size_t i = 0; i < inverted->mem()->byteSize(); ++i)
		p[i] = static_cast<std::uint8_t>(255 - p[i]);
	// The result is 0.0 and not -1.0: a template must score above zero to count, and a negative
	// score is not passed on.
	EXPECT_EQ(a.computeBestMatch(*inverted->mem()), std::make_pair(-1, 0.0));
	const auto [index, best] = a.computeBestMatch(*patternImage(1)->mem());
	EXPECT_EQ(index, 0);
	EXPECT_NEAR(best, 1.0, 1e-12);
	// Other extents give 0.0: no match.
	EXPECT_EQ(a.computeBestMatch(*patternImage(1, 8, 8)->mem()).first, -1);
}

TEST_F(ImageTemplateMatchingAlgorithmTest, ASimilarityOfZeroFirstIsNotEmitted)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	// The frame went out before the template existed, so no similarity has been emitted so far.
	addFrom(a, 1);
	SignalLog said(a);
	stream.emitImage(patternImage(1, 8, 8));   // other extent: similarity 0.0
	EXPECT_EQ(a.status(), Algorithm::StatusSuccess);
	EXPECT_TRUE(said.similarities.empty());
	// The score rises from 0.0 to 1.0, which is a change and so gives the first signal.
	stream.emitPattern(1);
	EXPECT_EQ(said.similarities.size(), 1u);
}

TEST_F(ImageTemplateMatchingAlgorithmTest, RegionsOfTheSelectedTemplate)
{
	ImageTemplateMatchingAlgorithm a(&stream);
	// No template is selected, so there is nothing to add a region to; the empty name says so.
	EXPECT_EQ(a.addRegion(), "");
	ImageTemplate* t1 = addFrom(a, 1);
	EXPECT_EQ(a.addRegion(), "region 1");
	EXPECT_EQ(a.addRegion(), "region 2");
	// Offsets are distances from the image edges, not corners. A new region has both corners at
	// (0, 0), so the second value is the full extent, 16 - 0 and 12 - 0.
	EXPECT_EQ(a.getRegionOffsets(0), std::make_pair(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(16, 12, 0)));
	// Reset by hand, so that the status tells whether the next call computed.
	a.setStatus(Algorithm::StatusUnknown);
	a.setRegion(2, {1, 1, 0}, {3, 3, 0});   // index equal to the count: ignored, no compute
	EXPECT_EQ(a.status(), Algorithm::StatusUnknown);
	// Regions are two-dimensional: the z value 7 is dropped, and the offsets read back have z 0.
	a.setRegion(0, {2, 3, 7}, {10, 9, 7});
	EXPECT_EQ(a.status(), Algorithm::StatusSuccess);
	EXPECT_EQ(t1->regions()[0].lower, Eigen::Vector2i(2, 3));
	EXPECT_EQ(t1->regions()[0].upper, Eigen::Vector2i(10, 9));
	// The second offset is the extent minus the upper corner: 16 - 10 = 6 and 12 - 9 = 3.
	EXPECT_EQ(a.getRegionOffsets(0), std::make_pair(Eigen::Vector3i(2, 3, 0), Eigen::Vector3i(6, 3, 0)));
	a.renameRegion(1, "region 1");   // region names need not be unique
	EXPECT_EQ(t1->regions()[1].name, "region 1");
	a.deleteRegion(0);
	ASSERT_EQ(t1->regions().size(), 1u);
	// The region left over is the one renamed to "region 1", so 2 is the first free number.
	EXPECT_EQ(a.addRegion(), "region 2");

	// Copying onto itself doubles the list; from another template appends its regions.
	a.copyRegionsFrom(t1);
	EXPECT_EQ(t1->regions().size(), 4u);
	ImageTemplate* t2 = addFrom(a, 2);
	a.copyRegionsFrom(t1);
	// Equal lists also show that the new template started without regions.
	EXPECT_EQ(t2->regions(), t1->regions());
	ImageTemplate stranger(ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	a.copyRegionsFrom(&stranger);
	EXPECT_EQ(t2->regions().size(), 4u);
}

TEST_F(ImageTemplateMatchingAlgorithmTest, SaveLoadAndConfiguration)
{
	TempDir dir;
	const std::string file = dir.path + "/set.qlm";
	{
		ImageTemplateMatchingAlgorithm a(&stream);
		EXPECT_FALSE(a.save(Filesystem::Path()));
		// The missing directory is not created. The failed save also leaves the remembered file
		// path empty.
		EXPECT_FALSE(a.saveTo(dir.path + "/missing/set.qlm"));
		EXPECT_TRUE(a.templatesFile().empty());
		Properties empty;
		a.configuration(&empty);   // no templates file: written as empty text, no file
		// A value other than the empty text, so that the check below proves the parameter was
		// written.
		std::string value = "x";
		EXPECT_TRUE(empty.param("templatesFile", value));
		EXPECT_EQ(value, "");

		addFrom(a, 1);
		a.addRegion();
		a.setRegion(0, {1, 2, 0}, {3, 4, 0});
		addFrom(a, 2);
		a.renameSelectedImageTemplate("second");
		EXPECT_TRUE(a.saveTo(file));
		// A successful save makes this the file of the set.
		EXPECT_EQ(a.templatesFile().string(), file);
		const std::string temporary = a.saveToTemporary();
		EXPECT_EQ(temporary, Filesystem::tempDirectory().string() + "/image_template.qlm");
		// Writing the same set twice gives the same bytes, which the file comparisons further down
		// depend on.
		EXPECT_EQ(fileBytes(temporary), fileBytes(file));
		::unlink(temporary.c_str());
	}
	ImageTemplateMatchingAlgorithm b(&stream);
	Properties config;
	config.setParam("templatesFile", file);
	// Configuring loads the file named in the properties.
	b.configure(&config);
	ASSERT_EQ(b.imageTemplates().size(), 2u);
	EXPECT_EQ(b.imageTemplates()[0]->name(), "template 1");
	EXPECT_EQ(b.imageTemplates()[1]->name(), "second");
	ASSERT_EQ(b.imageTemplates()[0]->regions().size(), 1u);
	EXPECT_EQ(b.imageTemplates()[0]->regions()[0], (ImageTemplate::Region{"region 1", {1, 2}, {3, 4}}));
	// The selection is not restored by loading; callers that need one must select a template
	// themselves.
	EXPECT_EQ(b.selectedImageTemplate(), nullptr);
	Properties back;
	b.configuration(&back);
	std::string value;
	EXPECT_TRUE(back.param("templatesFile", value));
	EXPECT_EQ(value, file);

	// Unchanged since loaded: the configuration does not write the file.
	::unlink(file.c_str());
	b.configuration(&back);
	EXPECT_FALSE(Filesystem::Path(file).exists());
	// Changed: it does.
	b.selectImageTemplate(b.imageTemplates()[0].get());
	b.renameSelectedImageTemplate("first");
	b.configuration(&back);
	ASSERT_TRUE(Filesystem::Path(file).exists());
	ImageTemplateMatchingAlgorithm c(&stream);
	c.load(file);
	ASSERT_EQ(c.imageTemplates().size(), 2u);
	EXPECT_EQ(c.imageTemplates()[0]->name(), "first");

	// A configured path without a file takes the set there on the next configuration.
	const std::string other = dir.path + "/other.qlm";
	Properties moved;
	moved.setParam("templatesFile", other);
	// A missing file is no failed load here: the path is adopted and the set in memory is kept.
	c.configure(&moved);
	EXPECT_EQ(c.imageTemplates().size(), 2u);
	c.configuration(&back);
	EXPECT_EQ(fileBytes(other), fileBytes(file));
}

// Guards the user's data on both sides: the set in memory survives a load that fails, and a file
// that could not be read is not replaced when the configuration is stored.
TEST_F(ImageTemplateMatchingAlgorithmTest, AFailedLoadChangesNothingAndTheFileIsNeverOverwritten)
{
	TempDir dir;
	const std::string good = dir.path + "/good.qlm";
	const std::string broken = dir.path + "/broken.qlm";
	ImageTemplateMatchingAlgorithm a(&stream);
	addFrom(a, 1);
	ASSERT_TRUE(a.saveTo(good));
	{
		std::ofstream out(broken, std::ios::binary);
		out << "QLMDATA\n\x01\x00\x00\x00 cut short";
	}
	// Kept for the comparison at the end, after several calls that could have written the file.
	const std::string brokenBytes = fileBytes(broken);

	Quellmar::Test::LogCapture log;
	ImageTemplateMatchingAlgorithm b(&stream);
	b.load(good);
	ASSERT_EQ(b.imageTemplates().size(), 1u);
	// Loading selects nothing, so a selection is made here to see whether the failed load keeps
	// it.
	b.selectImageTemplate(b.imageTemplates()[0].get());
	b.load(broken);
	EXPECT_EQ(b.imageTemplates().size(), 1u);
	EXPECT_EQ(b.templatesFile().string(), good);
	EXPECT_NE(b.selectedImageTemplate(), nullptr);
	// Unlike configure(), load() does not take over the path of a missing file.
	b.load(dir.path + "/missing.qlm");
	EXPECT_EQ(b.templatesFile().string(), good);
	EXPECT_FALSE(log.atLeast(Log::Error).empty());

	// Configured onto the unreadable file: the set stays, and no configuration writes over it.
	ImageTemplateMatchingAlgorithm c(&stream);
	addFrom(c, 2);
	Properties config;
	config.setParam("templatesFile", broken);
	c.configure(&config);
	EXPECT_EQ(c.imageTemplates().size(), 1u);
	// The unreadable path is not remembered, so configuration() has no file to write to.
	EXPECT_TRUE(c.templatesFile().empty());
	Properties back;
	c.configuration(&back);
	c.saveTo(good);   // the user's own choice of file is written
	// Makes the set differ from what was saved, so the next configuration() has a reason to write;
	// it must not go to the broken file.
	c.renameSelectedImageTemplate("renamed");
	c.configuration(&back);
	EXPECT_EQ(fileBytes(broken), brokenBytes);

	// The file became unreadable after it was loaded: never overwritten either.
	ImageTemplateMatchingAlgorithm d(&stream);
	d.load(good);
	{
		// Replaces the content behind the algorithm's back, while d still remembers this path from
		// its first load.
		std::ofstream out(good, std::ios::binary | std::ios::trunc);
		out << "garbage";
	}
	d.load(good);
	// Changes the set, which would normally make configuration() write to the remembered file.
	d.clearImageTemplates();
	Properties again;
	d.configuration(&again);
	EXPECT_EQ(fileBytes(good), "garbage");
}

TEST_F(ImageTemplateMatchingAlgorithmTest, AFileWithoutImageSetsEmptiesTheSet)
{
	TempDir dir;
	const std::string path = dir.path + "/none.qlm";
	// A readable file with no content. Loading it succeeds, so unlike after a failed load the old
	// templates go and the path is taken over.
	ASSERT_TRUE(QuellmarFile::writeFile(DataList{}, path));
	ImageTemplateMatchingAlgorithm a(&stream);
	addFrom(a, 1);
	a.load(path);
	EXPECT_TRUE(a.imageTemplates().empty());
	EXPECT_EQ(a.selectedImageTemplate(), nullptr);
	EXPECT_EQ(a.templatesFile().string(), path);
}

TEST_F(ImageTemplateMatchingAlgorithmTest, ADeletedStreamIsMissingInput)
{
	// Owned by the test and not by the fixture, so it can be deleted while the algorithm is still
	// alive.
	auto owned = std::make_unique<TemplateFrameStream>();
	ImageTemplateMatchingAlgorithm a(owned.get());
	owned->emitPattern(1);
	a.addImageTemplate();
	owned.reset();
	EXPECT_EQ(a.stream(), nullptr);
	Quellmar::Test::LogCapture log;
	a.compute();
	// A template is present, so the status can only come from the lost stream.
	EXPECT_EQ(a.status(), Algorithm::StatusMissingInput);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Input stream is not available"), 1);

	ImageTemplateMatchingAlgorithm none(nullptr);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::StatusMissingInput);
	// The log spans both algorithms, so the second message raises the count to 2.
	EXPECT_EQ(log.count(Log::Error, kCategory, "Input stream is not available"), 2);
}

// The simulated stream's 8-bit frames, matched on its worker thread.
using ImageTemplateMatchingAlgorithmGl = TemplateMatchingFixture;

TEST_F(ImageTemplateMatchingAlgorithmGl, SimulatedStreamFramesAreMatchedOnItsWorker)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "no OpenGL";
	FakeImageStream fake(64, 48, 1, 1);
	fake.fps = 200.0;
	ImageTemplateMatchingAlgorithm a(&fake);
	// Atomic, because the slot can run on the stream's worker thread while the test thread reads
	// the count.
	std::atomic<int> similarities{0};
	auto connection = a.signalSimilarityChanged.connect([&similarities](double) { ++similarities; });
	ASSERT_TRUE(fake.start());
	ImageTemplate* first = nullptr;
	// Returns null until the first 8-bit frame has arrived, so the call itself serves as the
	// condition to wait for.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return (first = a.addImageTemplate()) != nullptr; }));
	EXPECT_EQ(first->image()->width(), 64);
	EXPECT_EQ(first->image()->pixelType(), PixelTypes::UByte);
	a.setMatching(true);
	// Equal similarities are not repeated, so two signals mean that the score really changed
	// between frames.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return similarities.load() >= 2; }));
	EXPECT_EQ(a.selectedImageTemplate(), first);
	// Stop the worker before anything is taken down: the algorithm and the counter are declared
	// after the stream and destroyed before it.
	fake.stopAsync().wait();
	connection->disconnect();
}
