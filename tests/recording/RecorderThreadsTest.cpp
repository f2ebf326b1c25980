#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::RecorderThreadsTest
{
	const ImageDescriptor kFormat(PixelTypes::UByte, 32, 16);

	/// The pixels of frame n: byte i is (n + i) mod 251.
	std::vector<unsigned char> framePixels(unsigned long long n)
	{
		std::vector<unsigned char> pixels(kFormat.byteSize());
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = static_cast<unsigned char>((n + i) % 251);
		return pixels;
	}

	std::vector<unsigned char> bytesOf(const MemImage* image)
	{
		if (!image)
			return {};
		const auto* data = static_cast<const unsigned char*>(image->data());
		return std::vector<unsigned char>(data, data + image->byteSize());
	}

	/// Emits frames as fast as it can on a thread of its own, stamped 0, 1, 2, ... ms, drawn into
	/// one reused buffer.
	class FastFrameSource : public Test::PassiveStream<ImageStream>
	{
	public:
		FastFrameSource() : PassiveStream<ImageStream>("Fast frame source") {}
		~FastFrameSource() override
		{
			closeForDestruction();
			stopProducing();
		}
		void startProducing()
		{
			m_stop = false;
			m_thread = std::thread([this] {
				auto buffer = std::make_shared<SharedImage>(kFormat);
				for (unsigned long long n = 0; !m_stop; ++n)
				{
					const std::vector<unsigned char> pixels = framePixels(n);
					std::copy(pixels.begin(), pixels.end(), static_cast<unsigned char*>(buffer->mem()->data()));
					buffer->setDirtyMem();
					auto data = std::make_shared<ImageStreamData>(this);
					data->setImages({buffer});
					data->setTimestampArrival(n);
					signalNewData.emitSignal(data);
					produced = n + 1;
				}
			});
		}
		void stopProducing()
		{
			m_stop = true;
			if (m_thread.joinable())
				m_thread.join();
		}
		std::atomic<unsigned long long> produced{0};

	private:
		std::atomic<bool> m_stop{false};
		std::thread m_thread;
	};

	/// Frames of a take follow each other without a gap, every frame still in memory has its own
	/// pixels, and the frame file holds the first frames of the container with their pixels.
	///
	/// One exception: a take refused while the recorder was stopping at its samples limit leaves
	/// the containers in the recorder, and the next start goes on recording into them; frames that
	/// arrived while the recorder was idle or starting are not recorded. With `mayJoin` (the take
	/// before returned nothing) the frames may therefore jump ahead, but only where a recording
	/// that the limit ended joins the next one: after a whole number of `limit` frames.
	void checkTake(OwningDataList output, int limit, bool mayJoin)
	{
		for (const auto& item : output.items())
		{
			auto* set = dynamic_cast<SharedImageSet*>(item.get());
			ASSERT_NE(set, nullptr);
			ASSERT_GT(set->size(), 0);
			const auto first = static_cast<unsigned long long>(std::llround(set->timestamp(0) * 1000.0));
			const std::shared_ptr<MemImage> anchor = set->get(0)->sharedMem();
			unsigned long long previous = first;
			for (int i = 0; i < set->size(); ++i)
			{
				const auto n = static_cast<unsigned long long>(std::llround(set->timestamp(i) * 1000.0));
				if (i > 0 && n != previous + 1)
				{
					ASSERT_TRUE(mayJoin) << "frame " << i << " of the take is " << n << " after " << previous;
					ASSERT_GT(n, previous) << "frame " << i << " of the take";
					ASSERT_EQ(i % limit, 0) << "frame " << i << " of the take is " << n << " after " << previous;
				}
				previous = n;
				if (i == 0 || set->get(i)->sharedMem() != anchor)
				{
					ASSERT_EQ(bytesOf(set->get(i)->mem()), framePixels(n)) << "frame " << i;
				}
			}
			std::string path;
			if (!set->properties().param("liveRecordingPath", path))
				continue;
			FrameFileReader reader;
			ASSERT_TRUE(reader.open(path)) << path;
			EXPECT_TRUE(reader.isComplete()) << path;
			ASSERT_LE(reader.frameCount(), set->size());
			EXPECT_GT(reader.frameCount(), 0);
			for (int i = 0; i < reader.frameCount(); ++i)
				ASSERT_EQ(bytesOf(reader.readFrame(i).get()), framePixels(static_cast<unsigned long long>(std::llround(set->timestamp(i) * 1000.0))))
				    << path << " frame " << i;
		}
	}

	TEST(RecorderThreadsTest, ImageProducerAtFullRateWhileTheGuiStartsStopsAndTakes)
	{
		QTemporaryDir dir;
		FastFrameSource stream;
		ImageStreamRecorder recorder(stream);
		const int limit = 40;
		recorder.setMaxImagesKeptInMemory(2);
		recorder.setSamplesLimit(limit);
		std::atomic<int> restarts{0};
		auto connection = recorder.signalLimitReached.connect([&](StreamRecorder* r) {
			++restarts;
			r->start();
		});
		stream.startProducing();
		int takes = 0;
		bool refused = false;
		for (int round = 0; round < 24; ++round)
		{
			recorder.setNextAsyncRecordingOptions(dir.filePath(QString("take%1").arg(round)).toStdString(), round % 3 == 0);
			recorder.start();
			const unsigned long long from = stream.produced;
			// The first take runs until the samples limit has restarted the recorder once (how
			// far the producer gets past 25 frames before the GUI thread stops depends on the
			// machine); the others stop at any point.
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream.produced > from + 25 && (round > 0 || restarts.load() > 0); }));
			recorder.stop();
			// The stop is ignored, and the take refused, while the samples limit stops the
			// recording on the producer; the restart then goes on.
			OwningDataList output = recorder.takeOutput();
			takes += output.empty() ? 0 : 1;
			const bool mayJoin = refused;
			refused = output.empty();
			checkTake(std::move(output), limit, mayJoin);
		}
		stream.stopProducing();
		recorder.stop();
		checkTake(recorder.takeOutput(), limit, refused);
		connection->disconnect();
		EXPECT_GT(takes, 0);
		EXPECT_GT(restarts.load(), 0) << "the samples limit restarted the recorder on the producer's thread";
	}

	TEST(RecorderThreadsTest, TrackingProducerWhileTheGuiStartsStopsAndTakes)
	{
		Quellmar::Test::TestTrackingStream stream;
		stream.addInstruments(10);
		TrackingStreamRecorder recorder(stream);
		recorder.setQualityThreshold(0.0);
		recorder.setSamplesLimit(15);
		std::atomic<int> restarts{0};
		auto connection = recorder.signalLimitReached.connect([&](StreamRecorder* r) {
			++restarts;
			r->start();
		});
		stream.startProducing(2000.0);
		int takes = 0;
		for (int round = 0; round < 30; ++round)
		{
			recorder.start();
			const std::uint64_t from = stream.packetsProduced();
			ASSERT_TRUE(stream.waitForPackets(from + 20));
			const TrackingSequence* viewed = nullptr;
			{
				auto lock = recorder.currentRecordingStream(&viewed, 0);
				if (viewed)
				{
					EXPECT_GE(viewed->size(), 0);
				}
			}
			recorder.stop();
			const int samples = recorder.recordedSamples();
			auto sequences = recorder.takeOutput().extractAll<TrackingSequence>();
			if (sequences.empty())
				continue;
			++takes;
			ASSERT_EQ(sequences.size(), 8u);
			for (const auto& sequence : sequences)
			{
				// A packet recorded while the recording stopped may be counted just after `stop` returned.
				EXPECT_GE(sequence->size(), samples);
				EXPECT_LE(sequence->size(), samples + 1);
				EXPECT_EQ(sequence->size(), sequences[0]->size());
				for (int i = 1; i < sequence->size(); ++i)
					ASSERT_GE(sequence->timestamp(i), sequence->timestamp(i - 1));
			}
		}
		stream.stopProducing();
		recorder.stop();
		connection->disconnect();
		EXPECT_GT(takes, 0);
		EXPECT_GT(restarts.load(), 0);
	}
}
