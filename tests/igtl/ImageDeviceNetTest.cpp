// The image devices between two connections on 127.0.0.1: the input stream, the out-stream and the
// image data device.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/LogCapture.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/ImageData.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;
using IGTL::IgtlImageOutStream;
using IGTL::IgtlImageStream;
using IGTL::ImageData;

namespace ImageDeviceTests
{
	/// Every frame a stream emits.
	class FrameRecorder
	{
	public:
		// The lambda captures this and runs on whichever thread emits, so the list is touched only
		// under m_mutex. Storing the shared pointer keeps a frame alive after its emission, which
		// lets a test inspect it later.
		explicit FrameRecorder(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_frames.push_back(std::move(data));
				m_changed.notify_all();
			});
		}
		// Disconnects while the mutex and the list still exist, because the connected lambda uses
		// both through this.
		~FrameRecorder() { m_handle->disconnect(); }

		// Returns at once if enough frames are already there and false on timeout. The count is a
		// lower bound: a test that needs an exact number must compare frames().size() afterwards.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
		}
		// Copies the list of pointers under the lock, so the caller can iterate while more frames
		// arrive. The frames themselves are shared, not copied.
		std::vector<std::shared_ptr<const StreamData>> frames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames;
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<std::shared_ptr<const StreamData>> m_frames;
	};

	/// The single image of an image frame.
	const MemImage* frameImage(const std::shared_ptr<const StreamData>& data)
	{
		// The cast gives null for a null pointer as well as for another kind of stream data, so
		// both end in the nullptr return, as does a frame with no image or several. The result is
		// borrowed from the frame: the caller must keep data alive while using it.
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame || frame->images().size() != 1)
			return nullptr;
		return frame->images().front()->mem();
	}

	/// A memory image of 8-bit pixels, pixel i = (seed + i) % 256.
	std::shared_ptr<MemImage> patternImage(int width, int height, int seed, int channels = 1)
	{
		std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelTypes::UByte, width, height, 1, channels));
		auto* bytes = static_cast<unsigned char*>(image->data());
		// Runs over bytes rather than pixels, so further channels continue the same count. The
		// cast wraps at 256: with seed 250, byte 5 is 255 and byte 6 is 0.
		for (std::size_t i = 0; i < image->byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(seed + static_cast<int>(i));
		return image;
	}

	bool hasPattern(const igtl::ImageMessage& message, int seed)
	{
		const auto* bytes = static_cast<const unsigned char*>(const_cast<igtl::ImageMessage&>(message).GetScalarPointer());
		for (int i = 0; i < const_cast<igtl::ImageMessage&>(message).GetImageSize(); ++i)
			if (bytes[i] != static_cast<unsigned char>(seed + i))
				return false;
		return true;
	}

	/// Received IMAGE messages of one connection, copied out of the emission.
	struct ImageCopy
	{
		std::string deviceName;
		int size[3] = {0, 0, 0};
		igtl::Matrix4x4 matrix = {};
		double seconds = 0.0;
		std::vector<unsigned char> pixels;
	};
	class ImageRecorder
	{
	public:
		// Pixels, matrix and name are copied inside the callback because parsed.message is a bare
		// pointer belonging to the emission. The lock is taken only for the final push, so a test
		// thread polling images() is not held up by the pixel copy.
		explicit ImageRecorder(IGTL::Connection& connection)
		{
			m_handle = connection.messageReceived.connect([this](const IGTL::ParsedMessage& parsed) {
				// Messages of another type give null here and are not counted, so a test that also
				// sends a transform must leave it out of the number it waits for.
				auto* image = dynamic_cast<igtl::ImageMessage*>(parsed.message);
				if (!image)
					return;
				ImageCopy copy;
				copy.deviceName = parsed.deviceName;
				image->GetDimensions(copy.size);
				image->GetMatrix(copy.matrix);
				copy.seconds = parsed.deviceTimestampMs / 1000.0;
				const auto* bytes = static_cast<const unsigned char*>(image->GetScalarPointer());
				copy.pixels.assign(bytes, bytes + image->GetImageSize());
				std::lock_guard<std::mutex> lock(m_mutex);
				m_images.push_back(std::move(copy));
			});
		}
		~ImageRecorder() { m_handle->disconnect(); }
		std::vector<ImageCopy> images() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_images;
		}
		// Polls through images(), which copies every stored pixel on each check. That suits the
		// handful of small images used here.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
		{
			return waitFor([&] { return images().size() >= count; }, timeout);
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::vector<ImageCopy> m_images;
	};
}

using namespace ImageDeviceTests;

// Each image gets its own first pixel value, so the frames that come out can be traced back to the
// messages that were let through. The order of sending is also the order expected in the recorder.
TEST(IgtlImageStreamNet, FramesOnlyWhileRunningOfTheMatchingNameAndType)
{
	LinkedPair link;
	IgtlImageStream stream(*link.server, "probe");
	EXPECT_EQ(stream.name(), "probe");
	FrameRecorder frames(stream);

	// Open but not started: dropped. The recorder of every image connects after the stream's
	// callback, so once it has the image the stream has judged it too.
	ASSERT_TRUE(stream.openAsync().get());
	ImageRecorder all(*link.server);
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 8, 8, 1, 1)));
	ASSERT_TRUE(all.waitForCount(1));
	// Started only after the first image has been seen by the other recorder. Otherwise that
	// image, with first pixel 1, could still be on its way and turn up as an extra frame.
	ASSERT_TRUE(stream.startAsync().get());

	struct Case
	{
		std::string name;
		bool framed;
	};
	// The part before a colon must equal the stream's name exactly: "probe:tip" passes, while
	// other letter case, a longer name, a shorter one and an empty one do not.
	const std::vector<Case> cases = {{"probe", true}, {"probe:tip", true}, {"Probe", false}, {"probe2", false}, {"prob", false}, {"", false}};
	int expected = 0;
	// Starts at 1 for the image sent before the start. The six cases then carry the seeds 11 to
	// 16, and sent ends at 7.
	int sent = 1;
	for (const Case& c : cases)
	{
		ASSERT_TRUE(link.client->sendMessage(*imageMessage(c.name, 4, 4, 1, 10 + sent)));
		++sent;
		expected += c.framed ? 1 : 0;
	}
	// Another type under the same name is not an image.
	ASSERT_TRUE(link.client->sendMessage(*IgtlLink::transformMessage("probe")));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4, 1, 99)));
	++expected;
	ASSERT_TRUE(frames.waitForCount(static_cast<std::size_t>(expected)));
	// Eight images in total: one before the start, six cases and the last one with seed 99. The
	// transform is not counted by ImageRecorder. Waiting for all eight makes sure the rejected
	// names have been judged too before the frame count is compared.
	ASSERT_TRUE(all.waitForCount(static_cast<std::size_t>(sent + 1)));
	const auto got = frames.frames();
	ASSERT_EQ(got.size(), static_cast<std::size_t>(expected));
	// Seeds 11 and 12 are "probe" and "probe:tip", the first two cases. 99 is the image sent after
	// the transform, which shows that the stream goes on after a message of another type.
	const int seeds[] = {11, 12, 99};
	for (std::size_t i = 0; i < got.size(); ++i)
	{
		const MemImage* image = frameImage(got[i]);
		ASSERT_NE(image, nullptr);
		const auto* bytes = static_cast<const unsigned char*>(image->data());
		EXPECT_EQ(bytes[0], seeds[i]) << i;
		EXPECT_EQ(got[i]->stream(), &stream);
	}
	stream.closeAsync().get();
}

// Three messages that differ in size, pixel type and depth arrive back to back, so a frame that
// kept the geometry of the one before it would fail here.
TEST(IgtlImageStreamNet, SizesVolumesAndTimeStampsOfEachFrame)
{
	LinkedPair link;
	IgtlImageStream stream(*link.server, "probe");
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.startAsync().get());
	// Taken before the first send, with its counterpart after the last frame is in, so the two
	// bracket every arrival time.
	const auto before = std::chrono::system_clock::now();
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 8, 6, 1, 0, igtl::ImageMessage::TYPE_UINT8, 1234.5678)));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 5, 3, 1, 7, igtl::ImageMessage::TYPE_UINT16)));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4, 3, 0)));
	ASSERT_TRUE(frames.waitForCount(3));
	const auto after = std::chrono::system_clock::now();
	const auto got = frames.frames();

	const MemImage* first = frameImage(got[0]);
	const MemImage* second = frameImage(got[1]);
	const MemImage* volume = frameImage(got[2]);
	ASSERT_TRUE(first && second && volume);
	EXPECT_EQ(first->dimensions(), Eigen::Vector3i(8, 6, 1));
	EXPECT_EQ(first->pixelType(), PixelTypes::UByte);
	// The third spacing value differs from the other two, so mixed-up axes would show.
	EXPECT_EQ(first->spacing(), Eigen::Vector3d(1, 1, 5));
	EXPECT_EQ(second->dimensions(), Eigen::Vector3i(5, 3, 1));
	EXPECT_EQ(second->pixelType(), PixelTypes::UShort);
	EXPECT_EQ(volume->dimensions(), Eigen::Vector3i(4, 4, 3));
	// Read after the 4x4x3 message has come in as a frame.
	EXPECT_EQ(stream.kind(), Data::Kind::VolumeStream);

	// 1234.5678 s is 1234567.8 ms; rounding would give 1234568.
	EXPECT_EQ(got[0]->timestampDevice(), 1234567u) << "milliseconds, truncated";
	// Cuts to whole milliseconds. The bounds below are inclusive because a frame can arrive in the
	// same millisecond in which before or after was taken.
	const auto ms = [](std::chrono::system_clock::time_point t) {
		return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
	};
	for (const auto& frame : got)
	{
		EXPECT_GE(frame->timestampArrival(), ms(before));
		EXPECT_LE(frame->timestampArrival(), ms(after));
	}
	stream.closeAsync().get();
}

TEST(IgtlImageStreamNet, NoOpenOnAClosedConnectionAndUnsupportedPixelTypesDropped)
{
	LinkedPair link;
	{
		IgtlImageStream stream(*link.server, "probe");
		// A message of a type without pixel counterpart, handed to the callback directly.
		ASSERT_TRUE(stream.startAsync().get());
		igtl::ImageMessage::Pointer odd = imageMessage("probe", 2, 2);
		// Only the type field of the finished message is changed, and the message is not sent, so
		// receive() is what has to refuse it.
		odd->SetScalarType(99);
		const auto now = std::chrono::system_clock::now();
		EXPECT_FALSE(stream.receive(IGTL::ParsedMessage{odd.GetPointer(), "probe", "probe", now, 0.0}));
		// A null message must be answered with false as well, without being dereferenced.
		EXPECT_FALSE(stream.receive(IGTL::ParsedMessage{nullptr, "probe", "probe", now, 0.0}));
		stream.closeAsync().get();
	}
	link.server->closeAsync().get();
	// Created on a connection that is already closed and never opened: closing it must still
	// complete, or get() would block the test.
	IgtlImageStream late(*link.server, "probe");
	late.closeAsync().get();
	IgtlImageStream stream(*link.server, "probe");
	// Destroys the connection while the stream still refers to it. Opening must then report false
	// and leave the state Closed; the stream's own destructor also runs only after this point.
	link.server.reset();
	EXPECT_FALSE(stream.openAsync().get()) << "the connection is gone";
	EXPECT_EQ(stream.currentState(), Stream::Closed);
}

TEST(IgtlImageOutStreamNet, SendsTheFirstImageWithIdentityMatrixNameCutAndArrivalTime)
{
	LinkedPair link;
	ImageRecorder received(*link.client);
	IgtlImageOutStream out(*link.server, "a-rather-long-device-name-for-igtl");
	EXPECT_EQ(out.kind(), Data::Kind::ImageStream);

	SharedImageSet three;
	// Three images of equal size but with the seeds 3, 50 and 90, so the first received pixel
	// tells which of them was sent.
	for (int seed : {3, 50, 90})
		three.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(patternImage(6, 4, seed))));
	ImageStreamData frame(&out, std::move(three));
	// Arrival and device time are far apart on purpose. The receiver must see 1700000000.123 s;
	// had the device time been used, it would see 0.042 s.
	frame.setTimestampArrival(1700000000123ull);
	frame.setTimestampDevice(42);

	out.sendStreamData(frame);   // not running: nothing
	ASSERT_TRUE(out.startAsync().get());
	out.sendStreamData(ImageStreamData(&out));   // no image: skipped
	// Starts after the frame without an image, so the count below concerns the tracking data
	// alone.
	LogCapture log;
	TrackingStreamData tracking(&out, {});
	out.sendStreamData(tracking);
	EXPECT_EQ(log.count(Log::Debug, "", "OutputConnection does not support a-rather-long-device-name-for-igtl's StreamData kind."), 1);
	out.sendStreamData(frame);
	ASSERT_TRUE(received.waitForCount(1));
	// A marker after it: nothing else arrived in between.
	ASSERT_TRUE(link.server->sendMessage(*imageMessage("marker", 2, 2)));
	ASSERT_TRUE(received.waitForCount(2));
	const auto images = received.images();
	ASSERT_EQ(images.size(), 2u);
	// The first 20 characters of the name, which is the length of the device name field in an
	// OpenIGTLink header.
	EXPECT_EQ(images[0].deviceName, "a-rather-long-device");
	EXPECT_EQ(images[0].size[0], 6);
	EXPECT_EQ(images[0].size[1], 4);
	EXPECT_EQ(images[0].pixels[0], 3);
	EXPECT_NEAR(images[0].seconds, 1700000000.123, 1e-3);
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			EXPECT_FLOAT_EQ(images[0].matrix[i][j], i == j ? 1.0f : 0.0f) << i << "," << j;
	EXPECT_EQ(images[1].deviceName, "marker");
	out.closeAsync().get();

	// Unbound (the connection closed): nothing sent, nothing logged.
	ASSERT_TRUE(out.startAsync().get());
	// The connection is closed under a stream that is still started. sendStreamData returns
	// nothing, so the false from sendImageData is what makes the refusal visible.
	link.server->closeAsync().get();
	EXPECT_FALSE(out.isConnected());
	out.sendStreamData(frame);
	EXPECT_FALSE(out.sendImageData(*patternImage(2, 2, 0), Eigen::Matrix4d::Identity(), 0));
	out.closeAsync().get();
}

TEST(IgtlImageDataNet, CollectsImagesOfItsNameAndSignalsEach)
{
	LinkedPair link;
	// Both settings of the clone flag must behave alike from outside. Each round has its own
	// device and device name on the same connection.
	for (bool clone : {false, true})
	{
		ImageData data(*link.server, clone ? "cloned" : "plain", clone);
		std::atomic<int> arrivals{0};
		// A true adds 1 and a false adds 100, so a single wrong value spoils the total: two true
		// and one false give 102, not 3.
		auto handle = data.signalDataReceived.connect([&](bool value) { arrivals += value ? 1 : 100; });
		const std::string name = data.deviceName();
		ASSERT_TRUE(link.client->sendMessage(*imageMessage(name, 4, 4, 1, 1)));
		ASSERT_TRUE(link.client->sendMessage(*imageMessage("someone-else", 4, 4, 1, 2)));
		ASSERT_TRUE(link.client->sendMessage(*IgtlLink::transformMessage(name)));
		ASSERT_TRUE(link.client->sendMessage(*imageMessage(name + ":item", 3, 2, 1, 3)));
		ASSERT_TRUE(link.client->sendMessage(*imageMessage(name, 4, 4, 2, 4)));
		// The signal follows the append: wait for both.
		ASSERT_TRUE(waitFor([&] { return data.size() == 3 && arrivals.load() >= 3; })) << clone;
		EXPECT_EQ(arrivals.load(), 3);
		// Seed 2 went to "someone-else" and is absent. Seed 3 came under the name with ":item" and
		// has its own 3x2 size, checked below at index 1.
		const int seeds[] = {1, 3, 4};
		for (int i = 0; i < 3; ++i)
		{
			ASSERT_NE(data.mem(i), nullptr);
			EXPECT_EQ(static_cast<const unsigned char*>(data.mem(i)->data())[0], seeds[i]) << clone << " " << i;
			EXPECT_EQ(data.mem(i)->spacing(), Eigen::Vector3d(1, 1, 5));
			EXPECT_EQ(data.matrix(i), Eigen::Matrix4d::Identity());
			EXPECT_EQ(data.timestamp(i), 0.0);
		}
		EXPECT_EQ(data.mem(1)->dimensions(), Eigen::Vector3i(3, 2, 1));
		EXPECT_EQ(data.mem(2)->dimensions(), Eigen::Vector3i(4, 4, 2));
		// The lambda writes to arrivals, which is destroyed before data because it was declared
		// later. Without the disconnect a late signal would write to a dead counter.
		handle->disconnect();
	}
}

TEST(IgtlImageDataNet, KeepsWhatItHoldsWhenFullAndCountsTheDrops)
{
	LinkedPair link;
	ImageData data(*link.server, "full", false);
	EXPECT_EQ(data.maxImages(), ImageData::kDefaultMaxImages);
	EXPECT_EQ(data.maxBytes(), ImageData::kDefaultMaxBytes);
	struct Case
	{
		std::size_t maxImages, maxBytes;
		int kept;
	};
	// 4x4 u8 images are 16 bytes: the count bound, the byte bound, and a first image over the bytes.
	for (const Case& c : {Case{2, 1 << 20, 2}, Case{100, 40, 2}, Case{100, 8, 1}})
	{
		data.clear();
		data.setLimits(c.maxImages, c.maxBytes);
		// clear() does not reset the drop count, so each round measures from its own starting
		// value.
		const std::size_t droppedBefore = data.droppedImages();
		LogCapture log;
		for (int k = 1; k <= 5; ++k)
			ASSERT_TRUE(link.client->sendMessage(*imageMessage("full", 4, 4, 1, k)));
		ASSERT_TRUE(link.client->sendMessage(*imageMessage("marker", 2, 2)));
		// In each case the fifth image is the last one dropped. Once the count is reached, the
		// images that were kept have therefore been appended and the size can be checked. The
		// three rounds drop 3, 3 and 4.
		ASSERT_TRUE(waitFor([&] { return data.droppedImages() == droppedBefore + 5 - c.kept; })) << c.maxBytes;
		ASSERT_EQ(data.size(), c.kept);
		for (int i = 0; i < c.kept; ++i)
			EXPECT_EQ(static_cast<const unsigned char*>(data.mem(i)->data())[0], i + 1) << "the oldest stay";
		EXPECT_TRUE(log.containsFragment("Image data 'full' is full"));
	}

	// Logged at drops 1, 2, 4, 8, …; taking images out makes room again.
	data.clear();
	data.setLimits(1, 1 << 20);
	// Ten drops have been counted by now, so the nine below are numbers 11 to 19. Only 16 is a
	// power of two, which makes one warning.
	const std::size_t droppedBefore = data.droppedImages();
	LogCapture log;
	for (int k = 1; k <= 10; ++k)
		ASSERT_TRUE(link.client->sendMessage(*imageMessage("full", 4, 4, 1, k)));
	ASSERT_TRUE(waitFor([&] { return data.droppedImages() == droppedBefore + 9; }));
	int warnings = 0;
	for (const auto& entry : log.entries())
		warnings += entry.level == Log::Warning && entry.message.find("is full") != std::string::npos ? 1 : 0;
	int powersOfTwo = 0;   // drop counts are over the device's life
	// n & (n - 1) clears the lowest set bit and leaves zero for a power of two: 16 & 15 is 0, 12 &
	// 11 is 8. n starts at 1 or more, so zero does not slip through.
	for (std::size_t n = droppedBefore + 1; n <= droppedBefore + 9; ++n)
		powersOfTwo += (n & (n - 1)) == 0 ? 1 : 0;
	EXPECT_EQ(warnings, powersOfTwo) << log.dump();
	data.remove(0);
	// 42 lies outside the seeds 1 to 10 used before, so finding it proves that the new image took
	// the freed place.
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("full", 4, 4, 1, 42)));
	ASSERT_TRUE(waitFor([&] { return data.size() == 1; }));
	EXPECT_EQ(static_cast<const unsigned char*>(data.mem(0)->data())[0], 42);
}

TEST(IgtlImageDataNet, SendsEachImageWithItsOwnMatrixAndTimeAndStopsAtTheFirstFailure)
{
	LinkedPair link;
	ImageRecorder received(*link.client);
	ImageData device(*link.server, "sender", false);

	SharedImageSet set;
	for (int k = 0; k < 3; ++k)
	{
		set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(patternImage(5, 5, 10 * k))));
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		// A different shift for each image (10, 11, 12) shows that matrices are paired with the
		// right images, not shared or sent out of order.
		matrix(0, 3) = 10.0 + k;
		if (k == 1)   // a quarter turn about z
			matrix.topLeftCorner<2, 2>() << 0.0, -1.0, 1.0, 0.0;
		set.setMatrix(matrix, k);
		// The 0.9 ms makes truncation visible: 5000.9 ms sent uncut would arrive as 5.0009 s,
		// outside the tolerance of 1e-6.
		set.setTimestamp(k, 5000.9 + 1000.0 * k);
	}
	EXPECT_TRUE(device.sendData(&set));
	ASSERT_TRUE(received.waitForCount(3));
	auto images = received.images();
	for (int k = 0; k < 3; ++k)
	{
		EXPECT_EQ(images[k].deviceName, "sender");
		EXPECT_FLOAT_EQ(images[k].matrix[0][3], 10.0f + k);
		// The quarter turn has 1 at [1][0] and -1 at [0][1], so a transposed matrix would fail on
		// the signs.
		EXPECT_FLOAT_EQ(images[k].matrix[1][0], k == 1 ? 1.0f : 0.0f);
		EXPECT_FLOAT_EQ(images[k].matrix[0][1], k == 1 ? -1.0f : 0.0f);
		EXPECT_NEAR(images[k].seconds, 5.0 + k, 1e-6) << "milliseconds truncated, sent as seconds";
		EXPECT_EQ(images[k].pixels[0], 10 * k);
	}

	// The second image cannot be sent: one error, false, the third stays home.
	SharedImageSet failing;
	failing.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(patternImage(5, 5, 1))));
	// OpenIGTLink has no scalar type for 16-bit floating point, so this image has no counterpart
	// on the wire.
	failing.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelTypes::HFloat, 2, 2, 1, 1)))));
	failing.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(patternImage(5, 5, 3))));
	LogCapture log;
	EXPECT_FALSE(device.sendData(&failing));
	EXPECT_EQ(log.count(Log::Error, "IgtlImageData", "Failed to send image"), 1);
	ASSERT_TRUE(link.server->sendMessage(*imageMessage("marker", 2, 2)));
	// Five in all: three from the first set, the first of the failing set, and the marker. The
	// third failing image would have come ahead of the marker and taken index 4.
	ASSERT_TRUE(received.waitForCount(5));
	images = received.images();
	ASSERT_EQ(images.size(), 5u);
	EXPECT_EQ(images[3].pixels[0], 1);
	EXPECT_EQ(images[4].deviceName, "marker");

	// Nothing to send, or nothing sendable.
	SharedImageSet empty;
	EXPECT_TRUE(device.sendData(&empty));
	EXPECT_FALSE(device.sendData(nullptr));
	// A stream that is not an image set is refused with false, like null, whereas an empty set
	// counts as success.
	PlainImageStream notASet;
	EXPECT_FALSE(device.sendData(&notASet));
	// Itself: the set it holds (nothing yet).
	EXPECT_TRUE(device.sendData(&device));
}

TEST(IgtlImageDataNet, TheSetIsReadWhileTheReceiverAppends)
{
	LinkedPair link;
	ImageData data(*link.server, "burst", false);
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		igtl::ImageMessage::Pointer message = imageMessage("burst", 16, 16);
		// One message object is sent again and again. The stop flag lets the main thread end the
		// sender early if the read loop gives up.
		for (int i = 0; i < 300 && !stop; ++i)
			link.client->sendMessage(*message);
	});
	int reads = 0;
	// The cap on reads keeps the test from spinning forever if a message is lost; the size check
	// at the end then fails instead.
	while (data.size() < 300 && reads < 2000000)
	{
		// The size is read first and the index used afterwards. That holds because the receiver
		// only appends here and nothing removes images, so n - 1 stays valid while the set grows.
		const int n = data.size();
		if (n > 0)
		{
			const MemImage* last = data.mem(n - 1);
			ASSERT_NE(last, nullptr);
			EXPECT_EQ(last->dimensions(), Eigen::Vector3i(16, 16, 1));
		}
		++reads;
		if (!waitFor([] { return true; }, 0ms))
			break;
	}
	// Set before the join, so a sender that is still busy leaves its loop after the current
	// message.
	stop = true;
	sender.join();
	EXPECT_TRUE(waitFor([&] { return data.size() == 300; }));
}
