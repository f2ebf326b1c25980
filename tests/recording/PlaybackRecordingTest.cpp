/*
 * Records twelve stamped image frames and tracking poses through a stream recorder, loads the
 * saved file and plays it back, then compares each replayed record with what was sent. Frame
 * contents, poses and device times are all computed from the frame number, so the sending and the
 * checking side need no shared list of expected values. The round trip runs once with frames kept
 * in memory and once as a live recording. A second test deletes a recording under a running
 * playback and expects an error in the log, a stream that returns to Open and no further frames.
 */
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackAlgorithm.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace PlaybackRecordingTests
{
	const ImageDescriptor kFormat(PixelTypes::UByte, 12, 6);
	constexpr int kFrames = 12;

	// Strictly increasing but unevenly spaced: 5000, 5034, 5068, 5099 for n = 0 to 3, so steps of
	// 34, 34 and 31. A replay that made up its stamps from a constant interval would not match.
	std::uint64_t deviceStamp(int n) { return 5000 + 33 * static_cast<std::uint64_t>(n) + (n % 3); }

	// Frame n starts at byte value 17n and counts up modulo 251: frame 1 begins 17, 18, 19. For
	// the twelve frames used, 17n is at most 187, so no two start alike and a swapped or repeated
	// frame shows in the comparison.
	std::vector<unsigned char> pattern(int n)
	{
		std::vector<unsigned char> bytes(kFormat.byteSize());
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = static_cast<unsigned char>((static_cast<std::size_t>(n) * 17 + i) % 251);
		return bytes;
	}

	// Copies the pixels out, so they can be compared after the stream data is gone. A null image
	// gives an empty vector, which then fails against the expected pattern instead of crashing in
	// the slot.
	std::vector<unsigned char> bytesOf(const MemImage* image)
	{
		if (!image)
			return {};
		const auto* data = static_cast<const unsigned char*>(image->data());
		return std::vector<unsigned char>(data, data + image->byteSize());
	}

	class TestImageSource : public Test::PassiveStream<ImageStream>
	{
	public:
		TestImageSource() : PassiveStream<ImageStream>("Recorded test images") {}
		void send(int n)
		{
			auto image = std::make_shared<SharedImage>(kFormat);
			const auto bytes = pattern(n);
			std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(image->mem()->data()));
			// Marks the memory as changed after writing through the raw pointer, which the image
			// cannot notice by itself.
			image->setDirtyMem();
			auto data = std::make_shared<ImageStreamData>(this, image);
			data->setTimestampDevice(deviceStamp(n));
			data->setTimestampArrival(std::chrono::system_clock::now());
			signalNewData.emitSignal(data);
		}
	};

	// What the playback slots collect. The mutex guards the four vectors; `ended` is atomic
	// because the waiting test thread polls it without the lock. Stamp and pixels of a frame are
	// pushed under one lock, so equal indices belong together.
	struct Replay
	{
		std::mutex mutex;
		std::vector<std::uint64_t> imageStamps;
		std::vector<std::vector<unsigned char>> pixels;
		std::vector<std::uint64_t> trackingStamps;
		std::vector<double> trackingX;
		std::atomic<int> ended{0};
	};
}

using namespace PlaybackRecordingTests;

TEST(PlaybackRecording, RecordSaveLoadAndReplay)
{
	struct Case
	{
		const char* what;
		bool live;
	};
	for (const Case c : {Case{"frames in memory", false}, Case{"live recording, frames from the frame file", true}})
	{
		SCOPED_TRACE(c.what);
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		std::string path;

		// record
		{
			auto images = std::make_unique<TestImageSource>();
			auto tracking = std::make_unique<Quellmar::Test::TestTrackingStream>();
			tracking->addInstruments(1, "probe");
			ASSERT_TRUE(images->start());
			ASSERT_TRUE(tracking->start());
			// "Record Stream" over both streams: combined into one tracked image set (mode 1)
			// and saved by the algorithm (blocking, so the file is complete at the stop).
			Algorithm* created = nullptr;
			// The created recorder comes back through a base class pointer and goes straight into
			// a unique_ptr, so an assertion that leaves the test early still frees it.
			ASSERT_TRUE(StreamRecorderAlgorithm::createCompatible(DataList{images.get(), tracking.get()}, &created));
			std::unique_ptr<StreamRecorderAlgorithm> recorder(static_cast<StreamRecorderAlgorithm*>(created));
			ASSERT_EQ(recorder->dataCombinationMode(), StreamRecorderAlgorithm::AllTrackings);
			recorder->setTimestampSource(true, true);
			recorder->trackingRecorder(0)->setRecordAllInstruments(true);
			recorder->setSavePath(dir.path().toStdString());
			recorder->setSaveRecordingsAsync(false);
			if (c.live)
			{
				recorder->setLiveStreamRecording(true);
				// With no frame kept in memory, the pixels checked after loading can only have
				// come from disk.
				recorder->setSaveStreamingFramesKeptInMemory(0);
			}
			recorder->compute();
			ASSERT_EQ(recorder->status(), Algorithm::StatusSuccess);
			recorder->start();
			for (int n = 0; n < kFrames; ++n)
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose(0, 3) = n;
				// Pose and image of step n carry the same device stamp, and the pose's x
				// translation is n, so each replayed tracking record can be matched to its step.
				tracking->emitSignals(tracking->store().update("probe0", pose, 1.0, deviceStamp(n), 0));
				images->send(n);
			}
			recorder->stop();
			OwningDataList output = recorder->takeOutput();
			ASSERT_TRUE(recorder->lastOutputSavedInFull());
			ASSERT_EQ(output.size(), 1u);
			auto* recording = dynamic_cast<TrackedSharedImageSet*>(output.get(0));
			ASSERT_NE(recording, nullptr);
			EXPECT_EQ(recording->size(), c.live ? 0 : kFrames) << "a live recording keeps no frame in memory";
			ASSERT_EQ(recording->numTracking(), 1);
			for (const auto& entry : std::filesystem::directory_iterator(dir.path().toStdString()))
				if (entry.path().extension() == ".qlm")
					path = entry.path().string();
			ASSERT_FALSE(path.empty());
			// The recorder goes first, then the block's end takes the streams and the recorded
			// output. The replay below therefore works from the file alone.
			recorder.reset();
		}

		// load and replay
		OwningDataList loaded;
		ASSERT_TRUE(QuellmarFile::readFile(path, loaded));
		ASSERT_EQ(loaded.size(), 1u);
		auto* set = dynamic_cast<TrackedSharedImageSet*>(loaded.get(0));
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->size(), kFrames);
		ASSERT_EQ(set->numTracking(), 1);

		ASSERT_TRUE(PlaybackAlgorithm::createCompatible(DataList{set}, nullptr));
		PlaybackAlgorithm algorithm(set);
		Properties p;
		// Holds back the start that `compute()` would otherwise make, so the slots can be
		// connected before the first record. Without looping the pass ends, which the wait below
		// depends on.
		p.setParam("Delay Start", true);
		p.setParam("Loop", false);
		algorithm.configure(&p);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		PlaybackImageStream* image = algorithm.imageStream();
		PlaybackTrackingStream* trackingStream = algorithm.trackingStream();
		ASSERT_NE(image, nullptr);
		ASSERT_NE(trackingStream, nullptr);

		auto replay = std::make_unique<Replay>();
		auto imageConnection = image->signalNewData.connect([&replay](std::shared_ptr<const StreamData> data) {
			const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
			if (!frame || frame->images().empty())
				return;
			std::lock_guard<std::mutex> lock(replay->mutex);
			replay->imageStamps.push_back(frame->timestampDevice());
			replay->pixels.push_back(bytesOf(frame->images().front()->mem()));
		});
		auto trackingConnection = trackingStream->signalNewData.connect([&replay](std::shared_ptr<const StreamData> data) {
			const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get());
			if (!packet || packet->numInstruments() == 0)
				return;
			std::lock_guard<std::mutex> lock(replay->mutex);
			replay->trackingStamps.push_back(packet->timestampDevice());
			replay->trackingX.push_back(packet->instruments().front().pose(0, 3));
		});
		auto endConnection = image->signalStreamEnded.connect([&replay]() { ++replay->ended; });
		// Tracking is started ahead of the images, so it is already running when the first frame
		// plays.
		ASSERT_TRUE(trackingStream->start());
		ASSERT_TRUE(image->start());
		// The end signal alone is not enough: the stream must also have settled in Open. Exactly
		// one end is required, so a second announcement seen here would let the wait time out.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return replay->ended.load() == 1 && image->currentState() == Stream::Open; }));
		// The slots write into `replay` by reference, so they are cut off while it still exists.
		imageConnection->disconnect();
		trackingConnection->disconnect();
		endConnection->disconnect();

		std::lock_guard<std::mutex> lock(replay->mutex);
		// Exact counts, asserted before the loop indexes the vectors: a dropped or a repeated
		// record fails here.
		ASSERT_EQ(replay->imageStamps.size(), static_cast<std::size_t>(kFrames));
		ASSERT_EQ(replay->trackingStamps.size(), static_cast<std::size_t>(kFrames));
		for (int n = 0; n < kFrames; ++n)
		{
			SCOPED_TRACE(n);
			const auto i = static_cast<std::size_t>(n);
			EXPECT_EQ(replay->imageStamps[i], deviceStamp(n));
			EXPECT_EQ(replay->pixels[i], pattern(n));
			EXPECT_EQ(replay->trackingStamps[i], deviceStamp(n));
			EXPECT_NEAR(replay->trackingX[i], n, 1e-9);
		}
	}
}

TEST(PlaybackRecording, ReplayedSetDeletedWhilePlaying)
{
	Quellmar::Test::LogCapture log;
	auto set = std::make_unique<TrackedSharedImageSet>();
	// 300 frames 3 ms apart last about 0.9 s, leaving plenty still to play when the set is
	// deleted.
	for (int n = 0; n < 300; ++n)
	{
		auto image = std::make_shared<SharedImage>(kFormat);
		image->mem();
		set->add(image);
		set->setTimestamp(n * 0.003, n);
	}
	auto ts = std::make_unique<TrackingSequence>("probe");
	ts->setTrackerID(TrackerID("probe", "", "probe"));
	for (int n = 0; n < 300; ++n)
		ts->add(Eigen::Matrix4d::Identity(), n * 0.003, 1.0, 0);
	set->addTracking(std::move(ts));

	PlaybackAlgorithm algorithm(set.get());
	algorithm.compute();
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* stream = dynamic_cast<PlaybackImageStream*>(output.get(0));
	ASSERT_NE(stream, nullptr);
	auto frames = std::make_unique<std::atomic<int>>(0);
	auto connection = stream->signalNewData.connect([&frames](std::shared_ptr<const StreamData>) { ++*frames; });
	// No start is called: without a delayed start, computing the algorithm sets the playback
	// going. The fifth frame is due 12 ms into the pass, so the deletion below falls in its
	// middle.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return frames->load() >= 5; }));

	set.reset();    // the data model deletes the recording while it plays
	// Checked without waiting, so the error has to be logged before the deletion returns.
	EXPECT_GE(log.count(Log::Error, "Stream.PlaybackStreamBase", "Playback data was deleted"), 1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream->currentState() == Stream::Open; }));
	const int after = frames->load();
	// Long enough for about ten more frames at 3 ms each, had the timer kept playing.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));    // looking for frames that should not come
	EXPECT_EQ(frames->load(), after);
	connection->disconnect();
}
