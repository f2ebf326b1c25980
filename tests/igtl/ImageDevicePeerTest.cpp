// The image devices against independent peers: the library's ImagerClient and ReceiveServer
// examples, and a Python peer that frames IMAGE messages itself.

#include "ConnectionTestSupport.h"
#include "support/TestPaths.h"
#include "DeviceTestSupport.h"
#include "support/PeerProcess.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "stream/ImageStreamData.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;

namespace ImageDevicePeerTests
{
	std::string exampleImages() { return (std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / "Imager" / "img").string(); }
	std::string imagePeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_image_peer.py").string(); }

	/// The frames of a stream, copied out as pixels, dimensions and time stamps.
	struct FrameCopy
	{
		Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();
		Eigen::Vector3d spacing = Eigen::Vector3d::Zero();
		std::vector<unsigned char> pixels;
		unsigned long long device = 0;
	};
	// Copies geometry, pixels and device time inside the callback, so the comparison later does
	// not depend on the frame or its image still existing. Only the first image of a frame is
	// taken, and data without images is ignored.
	class FrameCopies
	{
	public:
		explicit FrameCopies(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
				if (!frame || frame->images().empty())
					return;
				const MemImage* image = frame->images().front()->mem();
				FrameCopy copy;
				copy.dimensions = image->dimensions();
				copy.spacing = image->spacing();
				const auto* bytes = static_cast<const unsigned char*>(image->data());
				copy.pixels.assign(bytes, bytes + image->byteSize());
				copy.device = data->timestampDevice();
				std::lock_guard<std::mutex> lock(m_mutex);
				m_frames.push_back(std::move(copy));
			});
		}
		// The lambda holds this, so it is disconnected before the mutex and the list go away.
		~FrameCopies() { m_handle->disconnect(); }
		std::vector<FrameCopy> frames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames;
		}
		// Polls with a full copy of the frames on each check. True means at least count frames;
		// more may follow at any time while a peer is sending.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 20s)
		{
			return waitFor([&] { return frames().size() >= count; }, timeout);
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::vector<FrameCopy> m_frames;
	};

	// The factory is one instance shared by the whole process, so another test may have registered
	// the same names before. Those are skipped, which makes repeated calls harmless. The name is
	// looked up before the blueprint is moved into the factory.
	void registerImageBlueprints()
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
			if (!factory.getBlueprint(blueprint.name))
				factory.registerBlueprint(std::move(blueprint));
	}
}

using namespace ImageDevicePeerTests;

// The stream's output is compared with the raw files the client reads from disk, so decoding is
// checked against data that did not pass through our own sender.
TEST(IgtlImageDevicePeer, ImagerClientFeedsARunningInputStream)
{
	const std::string program = IgtlLink::exampleProgram("Imager", "ImagerClient");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	registerImageBlueprints();
	auto server = streamServer("server");
	// Counts messages on the connection itself, independent of the stream. This is how the test
	// knows that images arrived while the stream was stopped.
	IgtlLink::Recorder all(*server);

	// Made through the algorithm, then stopped again so that the first images find it not running.
	IGTL::CreateDataIoAlgorithm algorithm(server.get(), nullptr);
	algorithm.streamType.setValue("Igtlink Input Image Stream");
	algorithm.type.setValue("IMAGE");
	algorithm.deviceName.setValue("ImagerClient");
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm.takeOutput();
	// The pointer is borrowed from output, which must stay in scope until the stream has been
	// closed.
	auto* stream = dynamic_cast<IGTL::IgtlImageStream*>(output.get(0));
	ASSERT_NE(stream, nullptr);
	ASSERT_TRUE(stream->stopAsync().get());
	// Connected after the stop, so a frame recorded before startAsync() below would mean that a
	// stopped stream emits.
	FrameCopies frames(*stream);

	PeerProcess peer(program, {"127.0.0.1", std::to_string(server->boundPort()), "20", exampleImages()});
	ASSERT_TRUE(peer.isRunning());
	// Two messages must have reached the server first. Without that, the check for no frames would
	// pass merely because nothing had been sent yet.
	ASSERT_TRUE(all.waitForCount(2, 30s)) << peer.errorOutput();
	EXPECT_TRUE(frames.frames().empty()) << "nothing before the start";
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(frames.waitForCount(6, 30s));

	std::vector<std::vector<unsigned char>> raw;
	// The files are numbered 1 to 5 and stored at indices 0 to 4, which is what the modulo below
	// works on.
	for (int k = 1; k <= 5; ++k)
	{
		const Igtl::Bytes bytes = Igtl::readFile(std::filesystem::path(exampleImages()) / ("igtlTestImage" + std::to_string(k) + ".raw"));
		raw.emplace_back(bytes.begin(), bytes.end());
	}
	const std::vector<FrameCopy> got = frames.frames();
	// -1 means no frame has been compared yet. The stream starts somewhere in the client's cycle,
	// so the first image may be any of the five and only the later ones have a required
	// predecessor.
	int previous = -1;
	// Exactly six, although more may have arrived: one more than there are images, so the step
	// from the last image back to the first is covered.
	for (std::size_t i = 0; i < 6; ++i)
	{
		EXPECT_EQ(got[i].dimensions, Eigen::Vector3i(256, 256, 1));
		EXPECT_EQ(got[i].spacing, Eigen::Vector3d(1, 1, 5));
		const auto match = std::find(raw.begin(), raw.end(), got[i].pixels);
		ASSERT_NE(match, raw.end()) << "frame " << i << " is none of the test images";
		const int index = static_cast<int>(match - raw.begin());
		if (previous >= 0)
		{
			// Consecutive frames must be neighbours in the cycle: after index 4 comes (4 + 1) % 5
			// = 0. A lost, repeated or swapped frame breaks the sequence.
			EXPECT_EQ(index, (previous + 1) % 5) << "frame " << i;
		}
		previous = index;
	}
	stream->closeAsync().get();
}

TEST(IgtlImageDevicePeer, PythonPeerImagesByNameSizeAndTime)
{
	auto server = streamServer("server");
	IGTL::IgtlImageStream stream(*server, "probe");
	FrameCopies frames(stream);
	ASSERT_TRUE(stream.startAsync().get());
	PeerProcess peer("/usr/bin/python3", {imagePeerScript(), "send", std::to_string(server->boundPort())});
	// The peer must be connected before it gets its first command, and each command is confirmed
	// with "sent" before the next, so the images arrive in the order listed.
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	const char* const commands[] = {
		"image probe:item 4 3 1234.5678 1",   // the item part is not compared
		"image PROBE 4 3 1 2",                // other letter case: another device
		"image probe 7 5 2.0009 3",           // a second size right after the first
		"image probe 4 3 0 4",
	};
	for (const char* command : commands)
	{
		ASSERT_TRUE(peer.writeLine(command));
		ASSERT_TRUE(peer.waitForLine("sent", 20s)) << peer.errorOutput();
	}
	// Three of the four images match. The one for PROBE is sent before the last two on the same
	// connection, so if it were accepted it would already be among the frames and the exact count
	// below would fail.
	ASSERT_TRUE(frames.waitForCount(3));
	ASSERT_TRUE(peer.writeLine("quit"));
	const std::vector<FrameCopy> got = frames.frames();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].dimensions, Eigen::Vector3i(4, 3, 1));
	EXPECT_EQ(got[0].pixels[0], 1);
	EXPECT_EQ(got[0].device, 1234567u);
	EXPECT_EQ(got[1].dimensions, Eigen::Vector3i(7, 5, 1));
	// Index 34 is the last pixel of 7 x 5 = 35. Checking it shows that the whole image came
	// through at its new size, not just the 12 bytes of the frame before.
	EXPECT_EQ(got[1].pixels[34], static_cast<unsigned char>(3 + 34));
	// 2.0009 s is 2000.9 ms, cut to 2000.
	EXPECT_EQ(got[1].device, 2000u);
	EXPECT_EQ(got[2].dimensions, Eigen::Vector3i(4, 3, 1));
	EXPECT_EQ(got[2].pixels[0], 4);
	stream.closeAsync().get();
}

TEST(IgtlImageDevicePeer, OutStreamImagesAsReceiveServerAndAPythonParserSeeThem)
{
	// A frame of three images: one message, the first image, our name cut to 20 characters.
	SharedImageSet three;
	for (int k = 0; k < 3; ++k)
	{
		// Width and fill value both vary with k (24, 25, 26 and 7, 8, 9), so the dimensions a peer
		// prints are enough to tell which image it received.
		std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelTypes::UByte, 24 + k, 16, 1, 1));
		std::memset(image->data(), 7 + k, image->byteSize());
		three.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image)));
	}
	const std::string program = IgtlLink::exampleProgram("Receiver", "ReceiveServer");
	// The example program is optional: without it this half is left out and the Python half below
	// still runs.
	if (!program.empty())
	{
		// The shell receives the program as $0 and the port argument 0 as $1. It sends error
		// output to the same pipe, so waitForLine sees both, and exec replaces the shell so that
		// the child process is the server itself. Port 0 lets the system choose; the actual port
		// is asked for afterwards.
		PeerProcess peer("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", program, "0"});
		ASSERT_TRUE(peer.isRunning());
		const unsigned short port = peer.waitForListeningPort();
		ASSERT_NE(port, 0);
		IGTL::Connection client("client", "127.0.0.1", port, false, true, false);
		// Tries to open again on each poll until the connection stands.
		ASSERT_TRUE(waitFor([&] {
			if (!client.isConnected())
				client.openConnection();
			return client.isConnected();
		}, 20s)) << peer.errorOutput();
		IGTL::IgtlImageOutStream out(client, "ultrasound-probe-left-hand");
		ASSERT_TRUE(out.startAsync().get());
		// The frame takes its set by move, and three is needed again for the Python peer. The copy
		// shares the same images through their pointers.
		SharedImageSet copy;
		for (const auto& image : three.images())
			copy.add(image);
		ImageStreamData frame(&out, std::move(copy));
		frame.setTimestampArrival(1700000000500ull);
		out.sendStreamData(frame);
		// "ultrasound-probe-left-hand" cut to 20 characters ends in "lef".
		EXPECT_TRUE(peer.waitForLine("Device Name           : ultrasound-probe-lef", 20s)) << peer.errorOutput();
		EXPECT_TRUE(peer.waitForLine("Dimensions            : (24, 16, 1)", 20s));
		out.closeAsync().get();
	}

	PeerProcess parser("/usr/bin/python3", {imagePeerScript(), "receive"});
	const std::optional<std::string> portLine = parser.readLine(20s);
	// rfind with position 0 tests whether the line begins with "port ". The number starts after
	// those five characters: "port 40123" gives 40123.
	ASSERT_TRUE(portLine && portLine->rfind("port ", 0) == 0) << parser.errorOutput();
	IGTL::Connection client("client", "127.0.0.1", std::stoi(portLine->substr(5)), false, true, false);
	ASSERT_TRUE(client.openAsync().get());
	ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));
	IGTL::IgtlImageOutStream out(client, "probe");
	ASSERT_TRUE(out.startAsync().get());
	// This is the last use of three, so it can be moved from.
	ImageStreamData frame(&out, std::move(three));
	frame.setTimestampArrival(1700000000500ull);
	frame.setTimestampDevice(99);
	out.sendStreamData(frame);
	const std::optional<std::string> line = parser.readLine(20s);
	ASSERT_TRUE(line) << parser.errorOutput();
	// The time is the arrival stamp, 1700000000500 ms, not the device stamp 99. Scalar 3 is
	// OpenIGTLink's code for unsigned 8-bit. The twelve matrix numbers are the nine of an identity
	// rotation followed by a zero position.
	EXPECT_EQ(*line, "IMAGE name=probe ts=1700000000.500000 dims=24,16,1 scalar=3 components=1 matrix=1,0,0,0,1,0,0,0,1,0,0,0 crc=ok");
	out.closeAsync().get();
}
