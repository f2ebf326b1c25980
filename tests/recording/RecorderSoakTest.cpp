/*
 * Records a simulated image stream live and compares what the recorder kept, in memory and in its
 * frame file, with hashes taken as the frames were emitted. Two slots share the test's vectors and
 * counters under one mutex: the first notes each frame's hash and the exporter's count before the
 * recorder sees the frame, the second uses that count to bound how many frames may own pixels. The
 * final checks come after stream and recorder have stopped and both slots are disconnected.
 */
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "recording/ImageStreamRecorder.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Quellmar::RecorderSoakTest
{
	// A null image hashes to 0, so a missing frame shows as a mismatch instead of being
	// dereferenced.
	std::size_t hashOf(const MemImage* image)
	{
		if (!image)
			return 0;
		return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(image->data()), image->byteSize()));
	}

	// 20 s of the simulated stream at 640 x 480 and 30 fps, recorded live with a memory cap of 10:
	// nothing is lost, nothing is changed, and memory stays bounded.
	TEST(RecorderSoakTest, TwentySecondsOfSimulatedFramesLoseNone)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string stem = dir.filePath("soak").toStdString();
		FakeImageStream stream(640, 480, 1, 1);
		stream.fps = 30.0;

		// Connected before the recorder, so it runs first for every frame: the pixels as emitted,
		// and how many frames the exporter had reported before the recorder saw the frame.
		std::mutex mutex;
		// Entry i belongs to frame i of both the container and the file, which holds only while no
		// frame is lost or reordered.
		std::vector<std::size_t> emitted;
		std::vector<int> reportedBefore;
		// Null until the recorder exists, because the slot below has to be connected first.
		std::atomic<const ImageStreamRecorder*> recorderPtr{nullptr};
		auto before = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
			if (!frame || frame->images().empty())
				return;
			const std::size_t hash = hashOf(frame->images()[0]->mem());
			// The recorder's lock is never taken while the test's is held.
			const ImageStreamRecorder* recorder = recorderPtr.load();
			const int reported = recorder ? recorder->framesReported(0) : 0;
			std::lock_guard<std::mutex> lock(mutex);
			emitted.push_back(hash);
			reportedBefore.push_back(reported);
		});
		ImageStreamRecorder recorder(stream);
		recorderPtr = &recorder;
		recorder.setMaxImagesKeptInMemory(10);
		recorder.setNextAsyncRecordingOptions(stem, false);

		// After each recorded frame: frames owning their pixels <= 1 + unreported + 10.
		int worstOwning = 0;
		int violations = 0;
		auto after = recorder.signalRecordedBytesChanged.connect([&](StreamRecorder*, unsigned long) {
			const SharedImageSet* container = nullptr;
			auto lock = recorder.currentRecordingContainer(&container, 0);
			if (!container)
				return;
			// A frame without pixels of its own shares frame 0's image, so comparing pointers
			// finds the owners; frame 0 itself is the initial 1.
			const std::shared_ptr<MemImage> anchor = container->get(0)->sharedMem();
			int owning = 1;
			for (int i = 1; i < container->size(); ++i)
				owning += container->get(i)->sharedMem() != anchor ? 1 : 0;
			// Taken while the recorder's lock is held; the first slot must therefore query the
			// recorder before locking this mutex, or the two could deadlock.
			std::lock_guard<std::mutex> guard(mutex);
			// With 30 frames held and 24 reported, 6 are unreported and up to 17 may own pixels.
			const int unreported = container->size() - reportedBefore.back();
			worstOwning = std::max(worstOwning, owning);
			if (owning > 1 + unreported + 10)
				++violations;
		});

		// The recorder starts before the stream and stops after it, so every emitted frame falls
		// inside the recording and the counts can be compared exactly.
		recorder.start();
		ASSERT_TRUE(stream.startAsync().get());
		std::this_thread::sleep_for(std::chrono::seconds(20));   // the recording's length, not synchronisation
		ASSERT_TRUE(stream.stopAsync().get());
		recorder.stop();
		before->disconnect();
		after->disconnect();

		EXPECT_EQ(violations, 0) << "worst: " << worstOwning;
		OwningDataList output = recorder.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(output.get(0));
		std::lock_guard<std::mutex> lock(mutex);
		ASSERT_GT(emitted.size(), 150u) << "about 600 frames in 20 s, fewer on a loaded machine";
		ASSERT_EQ(set->size(), static_cast<int>(emitted.size()));
		EXPECT_EQ(recorder.recordedSamples(), static_cast<int>(emitted.size()));
		for (int i = 1; i < set->size(); ++i)
			ASSERT_GT(set->timestamp(i), set->timestamp(i - 1)) << "frame " << i;

		std::string path;
		ASSERT_TRUE(set->properties().param("liveRecordingPath", path));
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(path));
		EXPECT_TRUE(reader.isComplete());
		ASSERT_EQ(reader.frameCount(), set->size());
		int ownPixels = 0;
		const std::shared_ptr<MemImage> anchor = set->get(0)->sharedMem();
		for (int i = 0; i < reader.frameCount(); ++i)
		{
			const std::unique_ptr<MemImage> fromFile = reader.readFrame(i);
			ASSERT_EQ(hashOf(fromFile.get()), emitted[static_cast<std::size_t>(i)]) << "frame " << i << " in the file";
			// Frames sharing frame 0's image have no pixels left to compare; for them the file is
			// the only check.
			if (i == 0 || set->get(i)->sharedMem() != anchor)
			{
				++ownPixels;
				EXPECT_EQ(hashOf(set->get(i)->mem()), emitted[static_cast<std::size_t>(i)]) << "frame " << i << " in memory";
			}
		}
		EXPECT_LE(ownPixels, 11) << "after the file was finished only frame 0 and the last 10 keep their pixels";
	}
}
