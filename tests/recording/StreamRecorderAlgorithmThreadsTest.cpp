/*
 * Runs the recorder against producing streams and checks that controlling it from the test thread
 * neither hangs nor loses data. One test hammers start, stop and takeOutput while two producers
 * push it into sample limits; the other records to disk and compares the count taken at the source
 * with the recorder's counters, its output in memory and the files. Both build the recorder from
 * borrowed stream pointers, stop the producers before making their final comparisons, and destroy
 * the recorder while the streams still exist.
 */
#include "host/core/DataList.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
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
#include <thread>
#include <vector>

namespace Quellmar::StreamRecorderAlgorithmThreadsTest
{
	using Test::TestTrackingStream;

	// The streams go in as plain pointers, so the caller keeps them alive for as long as the
	// algorithm. The result owns the algorithm; it is null when the factory refuses the streams.
	std::unique_ptr<StreamRecorderAlgorithm> makeAlgorithm(const std::vector<Data*>& streams)
	{
		Algorithm* created = nullptr;
		if (!StreamRecorderAlgorithm::createCompatible(DataList(streams), &created))
			return nullptr;
		return std::unique_ptr<StreamRecorderAlgorithm>(static_cast<StreamRecorderAlgorithm*>(created));
	}

	/// An image stream whose producer thread emits small frames as fast as it can.
	class FastFrames : public Test::PassiveStream<ImageStream>
	{
	public:
		FastFrames() : PassiveStream<ImageStream>("Fast frames") {}
		// The producer thread uses this object, so it has to be joined before the members go;
		// destroying a thread that is still joinable would also terminate the program.
		~FastFrames() override
		{
			closeForDestruction();
			stopProducing();
		}
		void startProducing()
		{
			// Set before the thread exists, otherwise the loop could read false on its first check
			// and end without a frame.
			m_run = true;
			m_thread = std::thread([this] {
				const ImageDescriptor format(PixelTypes::UByte, 8, 8);
				for (unsigned long long n = 0; m_run.load(); ++n)
				{
					// Each frame gets its own image and data object, so a listener that keeps one
					// does not see it overwritten by the next.
					auto image = std::make_shared<SharedImage>(format);
					auto data = std::make_shared<ImageStreamData>(this);
					data->setImages({image});
					data->setTimestampArrival(n);
					signalNewData.emitSignal(data);
					++produced;
					// There is no sleep here: yielding lets other threads run but sets no frame
					// rate.
					std::this_thread::yield();
				}
			});
		}
		// Returns once the frame in progress has been emitted, and no further one follows. A
		// second call, such as the destructor's after a test has stopped the stream, finds nothing
		// to join.
		void stopProducing()
		{
			m_run = false;
			if (m_thread.joinable())
				m_thread.join();
		}
		std::atomic<long> produced{0};

	private:
		std::atomic<bool> m_run{false};
		std::thread m_thread;
	};

	// Both producers reach their limits on their own threads while the GUI thread starts, stops
	// and takes: nothing deadlocks, and the last stop holds.
	TEST(StreamRecorderAlgorithmThreadsTest, LimitsOnTwoProducersWhileTheGuiStartsAndStops)
	{
		auto images = std::make_unique<FastFrames>();
		auto tracking = std::make_unique<TestTrackingStream>();
		tracking->addInstruments(3);
		auto algorithm = makeAlgorithm({images.get(), tracking.get()});
		algorithm->setSaveToFile(false);
		// In order: seconds, share of memory, frames, tracking samples, bytes. Zero leaves a limit
		// off, so just the two sample limits of 40 apply.
		algorithm->setLimits(0.0, 0.0, 40, 40, 0);
		std::atomic<int> notifications{0};
		auto c1 = algorithm->signalOutputChanged.connect([&] { ++notifications; });
		auto c2 = algorithm->signalParametersChanged.connect([&] { ++notifications; });

		auto log = std::make_unique<Quellmar::Test::LogCapture>(Log::Warning);
		images->startProducing();
		tracking->startProducing(4000.0);
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
		int rounds = 0;
		long taken = 0;
		// Runs for at least three seconds and at least eleven rounds, so a slow machine still
		// meets the check on rounds below.
		while (std::chrono::steady_clock::now() < end || rounds <= 10)
		{
			// Even rounds restart by themselves at a limit and odd ones do not, so stop() is tried
			// against both.
			algorithm->setAutomaticLimitRestart(rounds % 2 == 0);
			algorithm->start();
			std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 3));   // pacing only
			algorithm->stop();
			OwningDataList output = algorithm->takeOutput();
			taken += static_cast<long>(output.size());
			++rounds;
		}
		algorithm->stop();
		// The producers are still emitting at this point; the same check is repeated once they
		// have been joined.
		EXPECT_FALSE(algorithm->isRecording());
		images->stopProducing();
		tracking->stopProducing();
		EXPECT_FALSE(algorithm->isRecording()) << "no listener started a recording after the last stop";
		EXPECT_GT(rounds, 10);
		EXPECT_GT(notifications.load(), 0);
		EXPECT_GT(taken, 0);
		for (const auto& entry : log->entries())
			EXPECT_NE(entry.level, Log::Error) << entry.category << ": " << entry.message;
		// The handlers refer to the local notification counter, which is declared after the
		// algorithm and would be destroyed before it.
		c1->disconnect();
		c2->disconnect();
		algorithm.reset();
	}

	// 20 s of the simulated stream (640 x 480, 30 fps) and a 1 kHz tracking stream, recorded live
	// keeping 10 frames in memory: every emitted frame and packet is in the files and the output.
	TEST(StreamRecorderAlgorithmThreadsTest, TwentySecondsOfLiveRecordingLoseNothing)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		auto images = std::make_unique<FakeImageStream>(640, 480, 1, 1);
		images->fps = 30.0;
		auto tracking = std::make_unique<TestTrackingStream>();
		tracking->addInstruments(2);
		std::atomic<long> frames{0};
		auto counter = images->signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++frames; });

		auto algorithm = makeAlgorithm({images.get(), tracking.get()});
		algorithm->setSavePath(dir.path().toStdString());
		algorithm->setLiveStreamRecording(true);
		// With synchronous saving the files can be opened right after takeOutput(), without
		// waiting for a background task.
		algorithm->setSaveRecordingsAsync(false);
		algorithm->setSaveStreamingFramesKeptInMemory(10);
		algorithm->setTrackingQualityThreshold(0.0);
		algorithm->compute();
		ASSERT_EQ(algorithm->status(), Algorithm::StatusSuccess);

		int worstOwning = 0;
		std::mutex mutex;
		auto watch = algorithm->imageRecorder(0)->signalRecordedBytesChanged.connect([&](StreamRecorder* recorder, unsigned long) {
			const SharedImageSet* container = nullptr;
			// The lock has to live as long as the container is being read.
			auto lock = static_cast<ImageStreamRecorder*>(recorder)->currentRecordingContainer(&container, 0);
			if (!container || container->size() == 0)
				return;
			// Counts the frames whose memory differs from that of frame 0, plus one for frame 0.
			// With five frames, of which 1 and 2 share frame 0's memory, the result is 1 + 2 = 3.
			const std::shared_ptr<MemImage> anchor = container->get(0)->sharedMem();
			int owning = 1;
			for (int i = 1; i < container->size(); ++i)
				owning += container->get(i)->sharedMem() != anchor ? 1 : 0;
			std::lock_guard<std::mutex> guard(mutex);
			worstOwning = std::max(worstOwning, owning);
		});

		// The recorder starts before the sources and stops after them; the other way round, frames
		// at either end would be counted at the source but not recorded.
		algorithm->start();
		ASSERT_TRUE(images->startAsync().get());
		tracking->startProducing(1000.0);
		std::this_thread::sleep_for(std::chrono::seconds(20));   // the recording's length, not synchronisation
		ASSERT_TRUE(images->stopAsync().get());
		tracking->stopProducing();
		algorithm->stop();
		watch->disconnect();
		counter->disconnect();

		EXPECT_EQ(algorithm->recordedFrames(), frames.load());
		EXPECT_EQ(algorithm->recordedTrackingData(), static_cast<int>(tracking->packetsProduced()));
		// The floor of 150 also keeps the later checks meaningful, since it lies well above the 60
		// frames allowed to own pixels and the 10 kept in memory.
		ASSERT_GT(frames.load(), 150) << "about 600 frames in 20 s, fewer on a loaded machine";
		{
			std::lock_guard<std::mutex> guard(mutex);
			EXPECT_LE(worstOwning, 60) << "frames keep their pixels only until the frame file has them";
		}
		OwningDataList output = algorithm->takeOutput();
		EXPECT_TRUE(algorithm->lastOutputSavedInFull());
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<TrackedSharedImageSet*>(output.get(0));
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->size(), 10) << "trimmed to the frames kept in memory";
		ASSERT_EQ(set->numTracking(), 2);
		// Trimming applies to the images alone: the tracking data in memory still holds all
		// packets.
		EXPECT_EQ(set->tracking(0)->size(), static_cast<int>(tracking->packetsProduced()));

		std::vector<std::string> files;
		std::string frameFile;
		for (const auto& entry : std::filesystem::directory_iterator(dir.path().toStdString()))
		{
			if (entry.path().extension() == ".qlm")
				files.push_back(entry.path().string());
			if (entry.path().extension() == ".bin")
				frameFile = entry.path().string();
		}
		ASSERT_EQ(files.size(), 1u);
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(frameFile));
		EXPECT_TRUE(reader.isComplete());
		EXPECT_EQ(reader.frameCount(), frames.load());
		OwningDataList loaded;
		ASSERT_TRUE(QuellmarFile::readFile(files[0], loaded));
		auto* saved = dynamic_cast<TrackedSharedImageSet*>(loaded.get(0));
		ASSERT_NE(saved, nullptr);
		// Read back from disk, the set has the full frame count and not the ten that stayed in
		// memory.
		EXPECT_EQ(saved->size(), frames.load());
		EXPECT_EQ(saved->tracking(0)->size(), static_cast<int>(tracking->packetsProduced()));
		algorithm.reset();
	}
}
