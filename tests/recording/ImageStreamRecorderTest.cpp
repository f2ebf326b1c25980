/*
 * Feeds synthetic frames into an image stream recorder and checks what it keeps in memory, writes
 * to frame files and hands over at the end. FrameSource emits frames whose pixels and arrival
 * times follow from the frame number, so an expected image can be rebuilt later and compared byte
 * by byte. The tests mostly follow one order: set options, start, send frames, stop, take the
 * output. Frame files are read back with FrameFileReader, while containers of a running recording
 * are read under the recorder's lock. Released frames are recognised by sharing their pixel memory
 * with an earlier frame.
 */
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "recording/ImageStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::ImageRecorderTest
{
	using Test::LogCapture;

	// At one byte per value the two formats take 16*8 = 128 and 24*6*3 = 432 bytes, so pixels
	// stored under the wrong format show up as a wrong size.
	const ImageDescriptor kSmall(PixelTypes::UByte, 16, 8);
	const ImageDescriptor kWide(PixelTypes::UByte, 24, 6, 1, 3);

	/// A memory image whose bytes are (seed + i) mod 251.
	std::shared_ptr<SharedImage> patternImage(const ImageDescriptor& descriptor, int seed)
	{
		// Each call allocates a new image, so two frames built from the same seed have equal bytes
		// but separate memory. That keeps the pixel-sharing checks meaningful.
		auto image = std::make_shared<SharedImage>(descriptor);
		auto* bytes = static_cast<unsigned char*>(image->mem()->data());
		// The sequence wraps at 251, which is no multiple of either row width, so neighbouring
		// rows differ. Seed 250, for example, starts 250, 0, 1.
		for (std::size_t i = 0; i < descriptor.byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>((static_cast<std::size_t>(seed) + i) % 251);
		// The writes above go through a bare pointer that the image cannot observe, so the change
		// has to be announced after them.
		image->setDirtyMem();
		return image;
	}

	std::vector<unsigned char> bytesOf(const MemImage* image)
	{
		// A null image yields an empty vector, so a frame that could not be read fails the
		// comparison with real pixels instead of crashing the test run.
		if (!image)
			return {};
		const auto* data = static_cast<const unsigned char*>(image->data());
		return std::vector<unsigned char>(data, data + image->byteSize());
	}

	// Stands in for a device. Emission runs on the calling thread, and the tests read the
	// recorder's counters straight after a send, so they rely on the frame having been handled by
	// the time emitSignal returns.
	class FrameSource : public Test::PassiveStream<ImageStream>
	{
	public:
		FrameSource() : PassiveStream<ImageStream>("Image recorder test stream") {}
		/// A setting of the stream, so that its configuration is not empty.
		Parameter<int> gain{"gain", 3, this};
		/// Emits one frame of these images (shared with the caller) stamped `arrival` ms.
		void sendImages(const std::vector<std::shared_ptr<SharedImage>>& images, unsigned long long arrival)
		{
			auto data = std::make_shared<ImageStreamData>(this);
			// The pointers are converted to const ones, but the pixels stay those of the caller. A
			// caller that reuses its buffer therefore changes what this frame shows.
			std::vector<std::shared_ptr<const SharedImage>> frame(images.begin(), images.end());
			data->setImages(frame);
			data->setTimestampArrival(arrival);
			signalNewData.emitSignal(data);
		}
		/// Emits frame `n` of images in these formats (pattern seeded by n and the image index).
		void sendFrame(const std::vector<ImageDescriptor>& formats, int n)
		{
			std::vector<std::shared_ptr<SharedImage>> images;
			// Seeds are n * 7 plus the image index, so they stay distinct for up to seven images
			// per frame. Frame 2, image 1 gets seed 15.
			for (std::size_t i = 0; i < formats.size(); ++i)
				images.push_back(patternImage(formats[i], n * 7 + static_cast<int>(i)));
			// Frames arrive 40 ms apart from 1000 ms on. Frame 2 is stamped 1080, which the
			// containers report as 1.08 seconds.
			sendImages(images, 1000 + 40 * static_cast<unsigned long long>(n));
		}
	};

	/// Reads container `index` under the recorder's lock.
	template <typename F>
	void withContainer(const ImageStreamRecorder& recorder, int index, F&& read)
	{
		const SharedImageSet* container = nullptr;
		// The lock lives until this function returns, so the callback runs entirely under it. A
		// failed assertion here or in the callback leaves just that function, and the calling test
		// carries on.
		auto lock = recorder.currentRecordingContainer(&container, index);
		ASSERT_NE(container, nullptr);
		read(*container);
	}

	/// Whether frame i of the container shares the pixels of frame `other`.
	bool sharesPixels(const SharedImageSet& container, int i, int other)
	{
		// Compares the memory objects, not their contents. A released frame keeps its place in the
		// container but points at the pixels of a frame that was kept, which is what this detects.
		return container.get(i)->sharedMem() == container.get(other)->sharedMem();
	}

	std::string stringParam(const SharedImageSet& set, const std::string& key)
	{
		std::string value;
		set.properties().param(key, value);
		return value;
	}

	/// The frame file holds exactly the container's frames.
	void expectFileEqualsContainer(const std::string& path, const SharedImageSet& container)
	{
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(path)) << path;
		EXPECT_TRUE(reader.isComplete());
		// Must hold before the loop, because the container's size is used as the index range for
		// the file as well.
		ASSERT_EQ(reader.frameCount(), container.size()) << path;
		for (int i = 0; i < container.size(); ++i)
		{
			EXPECT_EQ(reader.descriptor(i), container.get(i)->descriptor()) << path << " frame " << i;
			// The image returned by readFrame is a temporary that lives until the end of this
			// statement, and bytesOf copies its pixels before then.
			EXPECT_EQ(bytesOf(reader.readFrame(i).get()), bytesOf(container.get(i)->mem())) << path << " frame " << i;
		}
	}

	TEST(ImageStreamRecorderTest, TwoImagesPerFrameGiveTwoContainersAndTwoFiles)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string stem = dir.filePath("rec3").toStdString();
		FrameSource stream;
		stream.components().getOrCreate<DisplayOptions2d>().opacity = 0.25;
		ImageStreamRecorder recorder(stream);
		// Options apply to the next recording, so they are set before start(). The recorder
		// already counts as live recording at this point.
		recorder.setNextAsyncRecordingOptions(stem, false);
		EXPECT_TRUE(recorder.isLiveRecording());
		recorder.start();
		for (int n = 0; n < 6; ++n)
			stream.sendFrame({kSmall, kWide}, n);
		EXPECT_EQ(recorder.recordedSamples(), 6);
		// One sample is a whole frame, whereas the bytes add up over its images: 6 * (128 + 432) =
		// 3360.
		EXPECT_EQ(recorder.recordedBytes(), 6 * (kSmall.byteSize() + kWide.byteSize()));
		{
			LogCapture log;
			// Changing the path in mid-recording is refused with an error and has no effect: the
			// file names checked below still come from the first stem.
			recorder.setNextAsyncRecordingOptions(stem + "x", true);
			EXPECT_EQ(log.count(Log::Error, "Stream.ImageStreamRecorder",
			                    "Cannot change the recording file path and compression type during recording."),
			          1);
		}
		EXPECT_TRUE(recorder.takeOutput().empty()) << "nothing is handed over while recording";
		recorder.stop();
		EXPECT_FALSE(recorder.isLiveRecording()) << "the options hold for one recording";

		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 2u);
		// The first image of a frame goes to the plain stem and the second gets the suffix _1.
		const std::vector<std::string> files = {stem + ".bin", stem + "_1.bin"};
		for (int i = 0; i < 2; ++i)
		{
			// The list owns the set, so this pointer is valid as long as the list is.
			auto* set = dynamic_cast<SharedImageSet*>(output.get(i));
			ASSERT_NE(set, nullptr);
			ASSERT_EQ(set->size(), 6);
			EXPECT_EQ(stringParam(*set, "liveRecordingPath"), files[static_cast<std::size_t>(i)]);
			bool topDown = false;
			EXPECT_TRUE(set->properties().param("topDown", topDown));
			EXPECT_TRUE(topDown);
			const Properties* metadata = set->properties().subProperties("StreamMetaData");
			ASSERT_NE(metadata, nullptr);
			int gain = 0;
			EXPECT_TRUE(metadata->param("gain", gain));
			EXPECT_EQ(gain, 3);
			for (int n = 0; n < 6; ++n)
				EXPECT_DOUBLE_EQ(set->timestamp(n), (1000 + 40 * n) / 1000.0);
			// The display options set on the stream before the recording are found again on each
			// of the two sets.
			const auto* options = set->components().get<DisplayOptions2d>();
			ASSERT_NE(options, nullptr);
			EXPECT_EQ(options->opacity.value(), 0.25);
			expectFileEqualsContainer(files[static_cast<std::size_t>(i)], *set);
		}
		EXPECT_TRUE(recorder.takeOutput().empty()) << "a second call hands over nothing";
	}

	// A recording that its sample limit ends on the producer while the stream is shown and the
	// user changes its windowing on the GUI thread (here the test's thread, which owns the stream's
	// list). Nothing orders the two, so ThreadSanitizer reports a read of the stream's list or
	// options on the producer. The output handed over on the GUI thread carries the windowing as
	// the user left it.
	TEST(ImageStreamRecorderTest, ALimitReachedOnTheProducerWhileTheWindowingChangesKeepsTheGuisOptions)
	{
		FrameSource stream;
		stream.components().getOrCreate<DisplayOptions2d>().window = 2.0;
		ImageStreamRecorder recorder(stream);
		recorder.setSamplesLimit(3);
		recorder.start();
		std::thread producer([&] {
			for (int n = 0; n < 3; ++n)
				stream.sendFrame({kSmall}, n);
		});
		// May run before, during or after the producer's frames. The expected result is the same
		// in each case, since the options are compared after the take, which comes later than this
		// change.
		stream.components().getOrCreate<DisplayOptions2d>().window = 5.0;   // the user, meanwhile
		// Joining orders the producer's work before the checks below, so they need no further
		// synchronisation. No stop() is called: the third frame has already ended the recording.
		producer.join();
		EXPECT_FALSE(recorder.isRecording());
		EXPECT_TRUE(recorder.hasReachedLimit());
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->size(), 3);
		const auto* options = set->components().get<DisplayOptions2d>();
		ASSERT_NE(options, nullptr);
		EXPECT_EQ(options->window.value(), 5.0);
	}

	// Containers that were not taken go on with the next recording: the take then holds both
	// recordings, without the frames that came while the recorder was idle, and the samples
	// counted (and so the samples limit) start again at the new start.
	TEST(ImageStreamRecorderTest, ARecordingStartedBeforeTheTakeGoesOnInTheSameContainers)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setSamplesLimit(3);
		recorder.start();
		for (int n = 0; n < 3; ++n)
			stream.sendFrame({kSmall}, n);
		ASSERT_FALSE(recorder.isRecording()) << "the samples limit stopped the recording";
		stream.sendFrame({kSmall}, 3);   // idle: not recorded
		// Counting starts at zero again, so the two frames that follow stay below the limit of
		// three although the container already holds three.
		recorder.start();
		stream.sendFrame({kSmall}, 4);
		stream.sendFrame({kSmall}, 5);
		EXPECT_EQ(recorder.recordedSamples(), 2);
		EXPECT_TRUE(recorder.isRecording());
		recorder.stop();
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->size(), 5);
		// Container positions and frame numbers part after the idle frame: position 3 holds frame
		// 4, stamped 1160 ms.
		const int frames[] = {0, 1, 2, 4, 5};
		for (int i = 0; i < 5; ++i)
			EXPECT_DOUBLE_EQ(set->timestamp(i), (1000 + 40 * frames[i]) / 1000.0) << "frame " << i;
		EXPECT_TRUE(recorder.takeOutput().empty());
	}

	TEST(ImageStreamRecorderTest, ImageCountChangeAnnouncesDescriptorsOnly)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		std::vector<std::vector<ImageDescriptor>> announced;
		int structureChanges = 0;
		auto a = recorder.signalImageDescriptorsChanged.connect([&](std::vector<ImageDescriptor> d) { announced.push_back(d); });
		auto b = recorder.signalImageStructureChanged.connect([&](StreamRecorder* r) {
			EXPECT_EQ(r, &recorder);
			++structureChanges;
		});
		recorder.start();
		stream.sendFrame({kSmall, kSmall}, 0);
		stream.sendFrame({kSmall, kSmall}, 1);
		EXPECT_TRUE(announced.empty()) << "the first frame of a recording announces nothing";
		LogCapture log;
		// A third image per frame cannot go on in two containers, so these are dropped. The
		// warning counts stored images, not samples: two frames of two images make 4.
		stream.sendFrame({kSmall, kSmall, kWide}, 2);
		ASSERT_EQ(announced.size(), 1u);
		EXPECT_EQ(announced[0], (std::vector<ImageDescriptor>{kSmall, kSmall, kWide}));
		EXPECT_EQ(structureChanges, 0);
		EXPECT_EQ(log.count(Log::Warning, "Stream.ImageStreamRecorder",
		                    "The number of images per frame changed: 4 recorded frames were dropped from memory and the recording starts over"),
		          1)
		    << log.dump();
		EXPECT_EQ(recorder.recordedSamples(), 1) << "the statistics start again";

		// A format change with the number unchanged announces both and goes on in the same containers.
		stream.sendFrame({kSmall, kWide, kWide}, 3);
		ASSERT_EQ(announced.size(), 2u);
		EXPECT_EQ(announced[1], (std::vector<ImageDescriptor>{kSmall, kWide, kWide}));
		EXPECT_EQ(structureChanges, 1);
		EXPECT_EQ(recorder.recordedSamples(), 2);
		// Container 1 follows the second image of the frames. It holds kSmall from frame 2 and
		// kWide from frame 3, which shows that a container may mix formats.
		withContainer(recorder, 1, [](const SharedImageSet& c) {
			ASSERT_EQ(c.size(), 2);
			EXPECT_EQ(c.get(0)->descriptor(), kSmall);
			EXPECT_EQ(c.get(1)->descriptor(), kWide);
		});
		recorder.stop();
		EXPECT_EQ(recorder.takeOutput().size(), 3u);
	}

	TEST(ImageStreamRecorderTest, AListenerThatStopsKeepsTheChangedFrameOut)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		// The listener runs inside the recorder's handling of the new frame, so stop() has to work
		// when called from within the signal.
		auto connection = recorder.signalImageDescriptorsChanged.connect([&](std::vector<ImageDescriptor>) { recorder.stop(); });
		recorder.start();
		stream.sendFrame({kSmall}, 0);
		stream.sendFrame({kSmall, kSmall}, 1);
		EXPECT_FALSE(recorder.isRecording());
		// The announcement comes before the old containers are dropped and the new frame is
		// stored. Stopping there keeps the first frame and leaves the two-image frame out.
		EXPECT_EQ(recorder.recordedSamples(), 1);
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		EXPECT_EQ(dynamic_cast<SharedImageSet*>(output.get(0))->size(), 1);
	}

	TEST(ImageStreamRecorderTest, DiscardedContainersFinishTheirFilesAndTheNextOnesWriteElsewhere)
	{
		QTemporaryDir dir;
		const std::string stem = dir.filePath("take").toStdString();
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setNextAsyncRecordingOptions(stem, true);
		recorder.start();
		for (int n = 0; n < 4; ++n)
			stream.sendFrame({kSmall}, n);
		// The image count goes from 1 to 2 here and back to 1 in the next loop. Each change starts
		// new containers and a new file group: the plain stem, then -2, then -3, with _1 added for
		// a second image.
		for (int n = 4; n < 7; ++n)
			stream.sendFrame({kSmall, kWide}, n);
		for (int n = 7; n < 9; ++n)
			stream.sendFrame({kWide}, n);
		recorder.stop();
		// Just the files of the current containers are listed. Those of the dropped ones exist on
		// disk but have to be opened by name.
		EXPECT_EQ(recorder.filePaths(), (std::vector<std::string>{stem + "-3.bin"}));
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		EXPECT_EQ(stringParam(*set, "liveRecordingPath"), stem + "-3.bin");
		expectFileEqualsContainer(stem + "-3.bin", *set);

		// The files of the dropped containers were finished with every frame they were given.
		const std::vector<std::pair<std::string, int>> earlier = {{stem + ".bin", 4}, {stem + "-2.bin", 3}, {stem + "-2_1.bin", 3}};
		for (const auto& [path, frames] : earlier)
		{
			FrameFileReader reader;
			ASSERT_TRUE(reader.open(path)) << path;
			EXPECT_TRUE(reader.isComplete()) << path;
			EXPECT_EQ(reader.frameCount(), frames) << path;
		}
	}

	TEST(ImageStreamRecorderTest, MemoryCapReleasesFramesTwoBehindTheReports)
	{
		QTemporaryDir dir;
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setMaxImagesKeptInMemory(2);
		recorder.setNextAsyncRecordingOptions(dir.filePath("cap").toStdString(), false);
		recorder.start();
		for (int n = 0; n < 3; ++n)
			stream.sendFrame({kSmall, kWide}, n);
		// Reports arrive asynchronously, so without this wait the number of releasable frames at
		// the next send would depend on timing.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return recorder.framesReported(0) == 3 && recorder.framesReported(1) == 3; }));
		// Reports of frames 1 and 2 release nothing.
		stream.sendFrame({kSmall, kWide}, 3);
		for (int c = 0; c < 2; ++c)
			withContainer(recorder, c, [](const SharedImageSet& set) {
				for (int i = 1; i < set.size(); ++i)
					EXPECT_FALSE(sharesPixels(set, i, 0)) << "frame " << i;
			});
		for (int n = 4; n < 8; ++n)
			stream.sendFrame({kSmall, kWide}, n);
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return recorder.framesReported(0) == 8 && recorder.framesReported(1) == 8; }));
		// The report of frame 7 releases frame 5 (and those before it), when the next frame comes.
		stream.sendFrame({kSmall, kWide}, 8);
		for (int c = 0; c < 2; ++c)
			withContainer(recorder, c, [](const SharedImageSet& set) {
				ASSERT_EQ(set.size(), 9);
				for (int i = 1; i <= 5; ++i)
					EXPECT_TRUE(sharesPixels(set, i, 0)) << "frame " << i;
				// Frame 6 could go only once frame 8 is reported, since 8 - 2 = 6. Frame 8 has
				// just been sent, so frames 6 to 8 still own their pixels.
				for (int i = 6; i < 9; ++i)
					EXPECT_FALSE(sharesPixels(set, i, 0)) << "frame " << i;
			});
		// Stopping finishes the files and applies the last reports without needing another frame,
		// so frame 6 is released as well.
		recorder.stop();
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 2u);
		for (int c = 0; c < 2; ++c)
		{
			auto* set = dynamic_cast<SharedImageSet*>(output.get(c));
			// Once the file is finished, everything but frame 0 and the last two lies on disk only.
			for (int i = 1; i <= 6; ++i)
				EXPECT_TRUE(sharesPixels(*set, i, 0)) << "frame " << i;
			for (int i = 7; i < 9; ++i)
				EXPECT_FALSE(sharesPixels(*set, i, 0)) << "frame " << i;
			// Releasing replaces the pixels but must not change the format a frame describes.
			for (int i = 0; i < 9; ++i)
				EXPECT_EQ(set->get(i)->descriptor(), c == 0 ? kSmall : kWide);
		}
	}

	TEST(ImageStreamRecorderTest, ReleasedFramesKeepPixelsOfTheirOwnFormat)
	{
		QTemporaryDir dir;
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setMaxImagesKeptInMemory(0);
		recorder.setNextAsyncRecordingOptions(dir.filePath("formats").toStdString(), false);
		recorder.start();
		stream.sendFrame({kSmall}, 0);
		// The format changes but the number of images does not, so all six frames end up in one
		// container.
		for (int n = 1; n < 6; ++n)
			stream.sendFrame({kWide}, n);
		recorder.stop();
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_EQ(set->size(), 6);
		EXPECT_EQ(set->get(0)->descriptor(), kSmall);
		// Frame 1 is the first one in kWide and keeps its own pixels, seed 1 * 7 + 0 = 7, even
		// with a cap of 0. Sharing frame 0 instead would give 128 bytes to a frame described as
		// 432.
		EXPECT_EQ(bytesOf(set->get(1)->mem()), bytesOf(patternImage(kWide, 7)->mem()));
		for (int i = 1; i < 6; ++i)
		{
			EXPECT_EQ(set->get(i)->descriptor(), kWide) << "frame " << i;
			EXPECT_EQ(set->get(i)->mem()->byteSize(), kWide.byteSize());
			if (i > 1)
			{
				EXPECT_TRUE(sharesPixels(*set, i, 1)) << "frame " << i << " shares the first frame of its format";
			}
		}
	}

	TEST(ImageStreamRecorderTest, WithACapFramesAreOwnedCopies)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setMaxImagesKeptInMemory(2);
		recorder.start();
		// The producer draws every frame into the same buffer.
		auto buffer = patternImage(kSmall, 0);
		for (int n = 0; n < 10; ++n)
		{
			// Overwrites the pixels the previous frame was sent with. If the recorder kept a
			// reference instead of a copy, earlier frames would all show the latest value.
			std::memset(buffer->mem()->data(), n, kSmall.byteSize());
			buffer->setDirtyMem();
			stream.sendImages({buffer}, static_cast<unsigned long long>(n));
		}
		// Without this last overwrite, frame 9 would still match even if it merely shared the
		// buffer.
		std::memset(buffer->mem()->data(), 0xEE, kSmall.byteSize());
		recorder.stop();
		OwningDataList output = recorder.takeOutput();
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		// All ten frames remain in spite of the cap of 2, because no file is being written from
		// which released pixels could be recovered.
		ASSERT_EQ(set->size(), 10);
		for (int n = 0; n < 10; ++n)
		{
			EXPECT_EQ(bytesOf(set->get(n)->mem()), std::vector<unsigned char>(kSmall.byteSize(), static_cast<unsigned char>(n)));
			if (n > 0)
			{
				EXPECT_FALSE(sharesPixels(*set, n, 0)) << "no release without live recording";
			}
		}
	}

	TEST(ImageStreamRecorderTest, UnusableInputRecordsNothing)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setCaptureMode(StreamRecorder::CaptureMode::OnRequest);
		recorder.start();
		// Arms the capture of one sample. The two unusable emissions below must neither record
		// anything nor use up the request.
		recorder.setCaptureNextSample();
		stream.signalNewData.emitSignal(std::make_shared<ImageStreamData>(&stream));   // no images
		stream.signalNewData.emitSignal(std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>{}));
		EXPECT_EQ(recorder.recordedSamples(), 0);
		stream.sendFrame({kSmall}, 0);
		EXPECT_EQ(recorder.recordedSamples(), 1) << "the request stayed armed";
		{
			LogCapture log;
			// A recognisable non-null marker that is compared but never dereferenced. It shows
			// that an invalid index leaves the caller's pointer as it was.
			const SharedImageSet* container = reinterpret_cast<const SharedImageSet*>(&recorder);
			// With one container the valid index is 0, so these are the nearest invalid ones on
			// either side. Each message names its index, hence a count of one per pass.
			for (int index : {-1, 1})
			{
				auto lock = recorder.currentRecordingContainer(&container, index);
				EXPECT_EQ(container, reinterpret_cast<const SharedImageSet*>(&recorder)) << "left alone";
				EXPECT_EQ(log.count(Log::Error, "Stream.ImageStreamRecorder",
				                    "No image recording container available for the requested frame index: " + std::to_string(index)),
				          1);
			}
		}
		recorder.stop();
		const SharedImageSet* container = nullptr;
		{
			auto lock = recorder.currentRecordingContainer(&container, 0);
		}
		EXPECT_EQ(container, nullptr) << "null when not recording";
	}

	TEST(ImageStreamRecorderTest, AFileThatCannotBeCreatedLeavesTheRecordingInMemory)
	{
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setMaxImagesKeptInMemory(1);
		// The folder does not exist, so creating the file fails when the recording needs it.
		recorder.setNextAsyncRecordingOptions("/nonexistent-folder-for-recorder-test/rec", false);
		recorder.start();
		{
			LogCapture log;
			for (int n = 0; n < 5; ++n)
				stream.sendFrame({kSmall}, n);
		}
		recorder.stop();
		OwningDataList output = recorder.takeOutput();
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_EQ(set->size(), 5);
		EXPECT_FALSE(set->properties().hasParam("liveRecordingPath"));
		// With a cap of 1, earlier frames would be released if a file were being written. Here
		// they must still hold their own patterns, as memory is the only place they exist.
		for (int n = 1; n < 5; ++n)
			EXPECT_EQ(bytesOf(set->get(n)->mem()), bytesOf(patternImage(kSmall, n * 7)->mem())) << "frame " << n;
	}

	/// Limits the size of the files this process writes, for one test.
	class FileSizeLimit
	{
	public:
		// The limit applies to the whole process, so any other file written while this object
		// lives is affected too. Keep its scope small.
		explicit FileSizeLimit(rlim_t bytes)
		{
			// By default this signal ends the process, so it has to be ignored before the limit is
			// lowered.
			m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);   // a write beyond the limit fails with EFBIG
			getrlimit(RLIMIT_FSIZE, &m_previous);
			rlimit limit = m_previous;
			// Only the soft limit is lowered. An unprivileged process could not raise the hard
			// limit again, and the destructor would be unable to restore it.
			limit.rlim_cur = bytes;
			setrlimit(RLIMIT_FSIZE, &limit);
		}
		~FileSizeLimit()
		{
			// The limit is lifted before the handler comes back, so no write can meet the default
			// action while the low limit is still in force.
			setrlimit(RLIMIT_FSIZE, &m_previous);
			std::signal(SIGXFSZ, m_previousHandler);
		}

	private:
		rlimit m_previous{};
		void (*m_previousHandler)(int) = nullptr;
	};

	TEST(ImageStreamRecorderTest, AFailedFileKeepsItsFramesInMemoryWithOneWarning)
	{
		QTemporaryDir dir;
		const std::string stem = dir.filePath("full").toStdString();
		FrameSource stream;
		ImageStreamRecorder recorder(stream);
		recorder.setMaxImagesKeptInMemory(1);
		recorder.setNextAsyncRecordingOptions(stem, false);
		LogCapture log;
		{
			// Room for the file header and two frames.
			FileSizeLimit limit(16 + 2 * (92 + kWide.byteSize()) + 100);
			recorder.start();
			for (int n = 0; n < 10; ++n)
				stream.sendFrame({kWide}, n);
			// Stopping inside the scope makes the remaining writes fail under the limit as well.
			// Outside it, they could succeed and change the outcome.
			recorder.stop();
		}
		const std::string warning = "The frame file " + stem + ".bin could not be written: its frames stay in memory, within the recording limits";
		// Frames keep arriving after the file has failed, yet the warning must appear once per
		// file, not once per frame.
		EXPECT_EQ(log.count(Log::Warning, "Stream.ImageStreamRecorder", warning), 1) << log.dump();
		OwningDataList output = recorder.takeOutput();
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_EQ(set->size(), 10);
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(stem + ".bin"));
		EXPECT_EQ(reader.frameCount(), 2) << "the complete frames stay in the file";
		// How far releasing got before the failure is left open, so both states are accepted. With
		// two frames on disk, frame 1 may share pixels, while frames 2 to 9 must still own theirs.
		for (int n = 1; n < 10; ++n)
		{
			if (sharesPixels(*set, n, 0))
			{
				EXPECT_LT(n, reader.frameCount()) << "only a frame on disk gives its pixels back";
			}
			else
			{
				EXPECT_EQ(bytesOf(set->get(n)->mem()), bytesOf(patternImage(kWide, n * 7)->mem())) << "frame " << n;
			}
		}
	}
}
