// The simulated image stream sent through an out-stream on one connection and received as an input
// stream on another connection of the same process.

#include "DeviceTestSupport.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;

namespace ImageLoopTests
{
	/// Pixels of frames keyed by the frame's arrival time stamp (the sender's time stamp travels as
	/// the message time: milliseconds / 1000).
	struct PixelsByTime
	{
		// Guards frames, because add() runs in signal callbacks while the test thread polls
		// size().
		std::mutex mutex;
		std::map<unsigned long long, std::vector<unsigned char>> frames;

		void add(unsigned long long time, const MemImage& image)
		{
			const auto* bytes = static_cast<const unsigned char*>(image.data());
			std::lock_guard<std::mutex> lock(mutex);
			// emplace keeps the first frame of a given millisecond and ignores a second one, so
			// size() counts distinct times, not calls.
			frames.emplace(time, std::vector<unsigned char>(bytes, bytes + image.byteSize()));
		}
		std::size_t size()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames.size();
		}
	};

	// Null for data that is not an image frame and for a frame without images; the callbacks below
	// then record nothing.
	const MemImage* firstImage(const StreamData& data)
	{
		const auto* frame = dynamic_cast<const ImageStreamData*>(&data);
		return frame && !frame->images().empty() ? frame->images().front()->mem() : nullptr;
	}
}

using namespace ImageLoopTests;

TEST(IgtlImageLoopGl, SimulatedFramesArrivePixelForPixel)
{
	for (auto representation : {FakeImageStream::EmittedImageRepresentation::MemImage, FakeImageStream::EmittedImageRepresentation::GlImage})
	{
		LinkedPair link;
		// Input and output share the name "simulated", since the input stream accepts only images
		// sent under its own name.
		IGTL::IgtlImageStream input(*link.server, "simulated");
		IGTL::IgtlImageOutStream output(*link.client, "simulated");
		FakeImageStream source(64, 48, 1, 1);
		source.setEmittedImageRepresentation(representation);

		PixelsByTime sent;
		PixelsByTime received;
		auto sending = source.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			// Recorded before it is sent, so a frame that arrives on the other side already has
			// its counterpart in sent.
			if (const MemImage* image = firstImage(*data))
				sent.add(data->timestampArrival(), *image);
			output.sendStreamData(*data);
		});
		// The received frames carry the sender's arrival time as their device time.
		auto receiving = input.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			if (const MemImage* image = firstImage(*data))
				received.add(data->timestampDevice(), *image);
		});

		// The receiver is started first, then the sender, then the source. In another order the
		// first frames would be recorded as sent but not received, and the wait for equal counts
		// would time out.
		ASSERT_TRUE(input.startAsync().get());
		ASSERT_TRUE(output.startAsync().get());
		ASSERT_TRUE(source.startAsync().get());
		ASSERT_TRUE(waitFor([&] { return received.size() >= 10; }, 30s)) << static_cast<int>(representation);
		// The source is closed and disconnected first, so sent stops growing and the frames still
		// under way can catch up with it.
		source.closeAsync().get();
		sending->disconnect();
		ASSERT_TRUE(waitFor([&] { return received.size() >= sent.size(); }, 10s));
		// The callback writes to received, which is destroyed before input because it was declared
		// later.
		receiving->disconnect();

		std::lock_guard<std::mutex> lockSent(sent.mutex);
		std::lock_guard<std::mutex> lockReceived(received.mutex);
		EXPECT_EQ(received.frames.size(), sent.frames.size());
		int compared = 0;
		for (const auto& [time, pixels] : received.frames)
		{
			const auto match = sent.frames.find(time);
			ASSERT_NE(match, sent.frames.end()) << "no frame sent at " << time;
			// One byte per pixel: 64 x 48 = 3072 bytes.
			EXPECT_EQ(pixels.size(), 64u * 48u);
			EXPECT_TRUE(pixels == match->second) << "frame at " << time;
			++compared;
		}
		EXPECT_GE(compared, 10);
		output.closeAsync().get();
		input.closeAsync().get();
	}
}
