// Our packed messages read by independent readers (the system Python's `struct`, the library's
// ReceiveServer example), and the library's Tracker and Imager examples read by our checks and
// conversions.

#include "IgtlTestSupport.h"
#include "support/TestPaths.h"
#include "igtl/Conversions.h"
#include "igtl/TrackingMessage.h"
#include "igtl/TypeFactory.h"
#include "support/PeerProcess.h"

#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"

#include <gtest/gtest.h>
#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::Igtl;
using Quellmar::IGTL::TrackingMessage;

namespace IgtlPeerTests
{
	const std::string python = "/usr/bin/python3";

	// Nine significant digits tell any two 32-bit floats apart, while %g drops trailing zeros, so
	// 10.5f gives "10.5" and 1 gives "1". The expected texts are compared character by character
	// with what the Python reader prints, so a change of format here must be matched there.
	std::string number(double value)
	{
		char text[64];
		std::snprintf(text, sizeof(text), "%.9g", value);
		return text;
	}

	// Joins with commas and no spaces. An empty result marks the first value, which works because
	// number() returns at least one character: {1, 0, 10.5} gives "1,0,10.5".
	std::string numbers(std::initializer_list<double> values)
	{
		std::string result;
		for (double value : values)
			result += (result.empty() ? "" : ",") + number(value);
		return result;
	}

	/// The "key=value" lines the Python reader prints for a packed message, in order.
	std::vector<std::pair<std::string, std::string>> decodeWithPython(const Bytes& message)
	{
		// The process id keeps test programs running side by side from overwriting each other's
		// file. Calls within one process share the name, so they must not overlap.
		const std::filesystem::path file = std::filesystem::temp_directory_path() / ("quellmar-igtl-" + std::to_string(::getpid()) + ".bin");
		writeFile(file, message);
		PeerProcess peer(python, {(std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "decode_igtl.py").string(), file.string()});
		std::vector<std::pair<std::string, std::string>> fields;
		while (auto line = peer.readLine(std::chrono::seconds(20)))
		{
			// Splits at the first '=', so a value may itself contain one. Lines without '=' are
			// ignored.
			const auto equals = line->find('=');
			if (equals != std::string::npos)
				fields.emplace_back(line->substr(0, equals), line->substr(equals + 1));
		}
		// EXPECT rather than ASSERT: the fatal form returns without a value, which does not
		// compile in a function with a result, and the file below must be removed after a failure
		// too.
		EXPECT_EQ(peer.wait(std::chrono::seconds(20)), 0) << peer.errorOutput();
		std::filesystem::remove(file);
		return fields;
	}

	// Returns the first match. A missing key yields a text naming it, so the caller's EXPECT_EQ
	// fails with a readable message instead of comparing with an empty string.
	std::string field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key)
	{
		for (const auto& [name, value] : fields)
			if (name == key)
				return value;
		return "<missing " + key + ">";
	}

	// For keys the reader prints more than once, such as the "attribute" lines of a POLYDATA
	// message; field() would see just the first. The order of the lines is kept.
	std::vector<std::string> allOf(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key)
	{
		std::vector<std::string> result;
		for (const auto& [name, value] : fields)
			if (name == key)
				result.push_back(value);
		return result;
	}

	/// Path of an example program built from the library's examples; skips the test (with the
	/// reason) when their sources are not installed.
	std::string examplePeer(const std::string& folder, const std::string& program, bool& skip)
	{
		// The decision goes back through `skip` because GTEST_SKIP leaves only the function it
		// stands in, so it has to be issued by the test body itself.
		skip = false;
		if (!std::filesystem::exists(std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / folder / "CMakeLists.txt"))
		{
			skip = true;
			return {};
		}
		// The path is returned without a check that the program exists; QUELLMAR_EXAMPLE_PEER
		// tests that and fails if it does not.
		return ((std::filesystem::path(Quellmar::Test::buildDir()) / "igtl-peers") / folder / program).string();
	}

// Declares `variable` as the program's path in the calling test. It must stand directly in a test
// body, since GTEST_SKIP and ASSERT_TRUE return from there, and it has no enclosing block, because
// the variable would end with it. Missing sources skip the test, but sources without a built
// program fail it. `program` must be a string literal, as it is pasted into the message.
#define QUELLMAR_EXAMPLE_PEER(variable, folder, program)                                                                                         \
	bool variable##Skip = false;                                                                                                                  \
	const std::string variable = examplePeer(folder, program, variable##Skip);                                                                   \
	if (variable##Skip)                                                                                                                           \
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR                                    \
						" (package openigtlink-examples; documentation files dropped?): no " program " peer";                                     \
	ASSERT_TRUE(std::filesystem::exists(variable)) << variable << " was not built"

	/// The library's client socket connected to a peer on 127.0.0.1 (the peer may still be starting).
	igtl::ClientSocket::Pointer connect(unsigned short port)
	{
		// A refused connection is expected while the peer starts, so each attempt uses a new
		// socket and a failure waits 20 ms before the next. After 10 seconds the result is a null
		// pointer, which callers must test.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline)
		{
			igtl::ClientSocket::Pointer socket = igtl::ClientSocket::New();
			if (socket->ConnectToServer("127.0.0.1", port) == 0)
			{
				// In milliseconds, and set after connecting because it applies to the open socket.
				// It keeps a silent peer from blocking a receive forever.
				socket->SetReceiveTimeout(10000);
				return socket;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return igtl::ClientSocket::Pointer();
	}

	// Gathers exactly `size` bytes, as TCP may deliver a message in pieces: a 58-byte header
	// arriving as 20 and 38 bytes takes two rounds, the second writing at offset 20. Zero means
	// the peer closed the connection and ends the attempt; a negative result is retried until the
	// deadline, which is looked at between calls.
	bool receiveFully(igtl::Socket& socket, void* data, int size)
	{
		auto* p = static_cast<unsigned char*>(data);
		int got = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (got < size && std::chrono::steady_clock::now() < deadline)
		{
			const int n = socket.Receive(p + got, size - got);
			if (n == 0)
				return false;
			if (n > 0)
				got += n;
		}
		return got == size;
	}

	/// Receives one message as the connection does: header, type lookup, body, check, unpack.
	igtl::MessageBase::Pointer receiveMessage(igtl::Socket& socket, std::string& reason)
	{
		Bytes header(IGTL_HEADER_SIZE);
		if (!receiveFully(socket, header.data(), IGTL_HEADER_SIZE))
		{
			reason = "no header";
			return {};
		}
		const std::uint64_t size = Compat::announcedBodySize(header.data());
		igtl::MessageHeader::Pointer parsed = unpackHeader(header.data());
		const std::string type = Compat::GetMessageType(*parsed);
		igtl::MessageBase::Pointer message = TypeFactory::getInstance().create(type);
		// The announced size is judged while it is still 64 bits wide, before anything is
		// allocated and before the cast to int below could truncate it. An unregistered type and
		// an oversized body give the same reason text.
		if (message.IsNull() || !Compat::fitsLibrary(size))
		{
			reason = "unexpected " + type;
			return {};
		}
		// The header comes first because the buffer is allocated for the body size it announces;
		// the body pointer is asked for only after that, once there is a buffer to point into.
		message->SetMessageHeader(parsed);
		Compat::AllocateBuffer(*message);
		// A message without a body is complete after its header, so nothing more is read for it.
		if (size > 0 && !receiveFully(socket, Compat::GetBufferBodyPointer(*message), static_cast<int>(size)))
		{
			reason = "no body";
			return {};
		}
		// The last argument asks for the CRC to be tested. A refused message is not handed on; the
		// caller gets a null pointer and the factory's reason.
		const TypeFactory::UnpackResult result = TypeFactory::getInstance().unpackChecked(type, *message, true);
		if (!result.unpacked)
		{
			reason = result.reason;
			return {};
		}
		return message;
	}

	// 5 x 4 x 1 pixels of 2 channels make 40 values, from 1000 to 1000 + 37 * 39 = 2443, all
	// different and within 16 bits. Swapped bytes, axes or channels therefore change the pixel
	// text, and the three unequal spacings do the same for the axes of the matrix.
	std::unique_ptr<MemImage> testImage()
	{
		std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelTypes::UShort, 5, 4, 1, 2));
		auto* values = static_cast<std::uint16_t*>(image->data());
		for (std::size_t i = 0; i < image->descriptor().elementCount(); ++i)
			values[i] = static_cast<std::uint16_t>(1000 + 37 * i);
		image->setSpacing(0.5, 0.25, 2.0, true);
		return image;
	}
}

using namespace IgtlPeerTests;

TEST(IgtlPythonPeer, TrackingQualityBytesAgree)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	message->SetDeviceName("Tool");
	igtl::Matrix4x4 matrix;
	igtl::IdentityMatrix(matrix);
	matrix[0][3] = 10.5f;
	matrix[2][3] = -3.0f;
	message->SetMatrix(matrix);
	message->quality = 0.5f;
	const auto fields = decodeWithPython(packed(*message));
	EXPECT_EQ(field(fields, "type"), "TRACKING_QLM");
	// "TRACKING_QLM" fills the 12 bytes of the type field, leaving no room for a terminating zero;
	// the reader must still find the full name.
	EXPECT_EQ(field(fields, "type_bytes"), "12");
	EXPECT_EQ(field(fields, "device"), "Tool");
	// Twelve 32-bit matrix values take 48 bytes and the quality another 4.
	EXPECT_EQ(field(fields, "body_size"), "52");
	EXPECT_EQ(field(fields, "body_bytes"), "52");
	EXPECT_EQ(field(fields, "crc"), "ok");
	// The matrix travels column by column without its bottom row, so the translation (10.5, 0, -3)
	// comes last.
	EXPECT_EQ(field(fields, "matrix"), numbers({1, 0, 0, 0, 1, 0, 0, 0, 1, 10.5, 0, -3}));
	EXPECT_EQ(field(fields, "quality"), "0.5");
}

TEST(IgtlPythonPeer, ImageBytesAgree)
{
	std::unique_ptr<MemImage> image = testImage();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(0, 3) = 12.0;
	igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "ultrasound-probe-number-7", pose, 1500);
	ASSERT_TRUE(message.IsNotNull());
	const auto fields = decodeWithPython(packed(*message));
	EXPECT_EQ(field(fields, "type"), "IMAGE");
	// The name field holds 20 bytes, so the 25-character name loses "ber-7". The timestamp of 1500
	// passed in is milliseconds, which the reader shows as 1.5 seconds.
	EXPECT_EQ(field(fields, "device"), "ultrasound-probe-num");
	EXPECT_EQ(field(fields, "timestamp"), "1.500000");
	EXPECT_EQ(field(fields, "crc"), "ok");
	// 72 bytes of image header and 5 * 4 * 2 * 2 = 80 bytes of pixels: 152 in all.
	EXPECT_EQ(field(fields, "body_size"), std::to_string(72 + image->byteSize()));
	EXPECT_EQ(field(fields, "image_version"), "1");
	EXPECT_EQ(field(fields, "components"), "2");
	// Protocol codes: scalar type 5 is an unsigned 16-bit integer, and endian 2 below declares
	// little-endian pixels.
	EXPECT_EQ(field(fields, "scalar"), "5");
	EXPECT_EQ(field(fields, "endian"), "2");
	EXPECT_EQ(field(fields, "size"), "5,4,1");
	EXPECT_EQ(field(fields, "subvolume_offset"), "0,0,0");
	EXPECT_EQ(field(fields, "subvolume_size"), "5,4,1");
	// The protocol's matrix field: the axes scaled by the spacing, then the origin.
	EXPECT_EQ(field(fields, "image_matrix"), numbers({0.5, 0, 0, 0, 0.25, 0, 0, 0, 2, 12, 0, 0}));
	std::string pixels;
	const auto* values = static_cast<const std::uint16_t*>(image->data());
	for (std::size_t i = 0; i < image->descriptor().elementCount(); ++i)
		pixels += (i ? "," : "") + std::to_string(values[i]);
	EXPECT_EQ(field(fields, "pixels"), pixels);
}

TEST(IgtlPythonPeer, TrackingDataBytesAgree)
{
	igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
	message->SetDeviceName("a-tracker-device-name-longer-than-20");
	for (int i = 0; i < 2; ++i)
	{
		igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
		element->SetName(i == 0 ? "pointer" : "reference-frame-0001");   // the second fills all 20 bytes
		element->SetType(igtl::TrackingDataElement::TYPE_6D);
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		// Translations of 5 and 10 differ, so exchanged elements would be noticed.
		matrix[1][3] = 5.0f * static_cast<float>(i + 1);
		element->SetMatrix(matrix);
		message->AddTrackingDataElement(element);
	}
	const auto fields = decodeWithPython(packed(*message));
	EXPECT_EQ(field(fields, "type"), "TDATA");
	EXPECT_EQ(field(fields, "device"), "a-tracker-device-nam");
	// Each element takes 70 bytes: 20 for the name, 1 for the type, 1 reserved and 48 for the
	// matrix.
	EXPECT_EQ(field(fields, "body_size"), "140");
	EXPECT_EQ(field(fields, "crc"), "ok");
	EXPECT_EQ(field(fields, "element0"), "pointer;2;" + numbers({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 0}));
	EXPECT_EQ(field(fields, "element1"), "reference-frame-0001;2;" + numbers({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 10, 0}));
}

TEST(IgtlPythonPeer, PolyDataBytesAgree)
{
	Mesh mesh("square");
	mesh.addVertex({0, 0, 0});
	mesh.addVertex({1, 0, 0});
	mesh.addVertex({1, 1, 0});
	mesh.addVertex({0, 1, 0});
	// Both triangles run counter-clockwise seen from +z, which gives the normals (0, 0, 1)
	// expected below; reversing the vertex order would flip them.
	mesh.addTriangle(0, 1, 2);
	mesh.addTriangle(0, 2, 3);
	mesh.setVertexColors({{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 1}, {0.25f, 0.5f, 0.75f, 1}});
	mesh.computeVertexNormals();
	igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(mesh, "mesh", "");
	ASSERT_TRUE(message.IsNotNull());
	const Bytes bytes = packed(*message);
	const auto fields = decodeWithPython(bytes);
	EXPECT_EQ(field(fields, "type"), "POLYDATA");
	EXPECT_EQ(field(fields, "crc"), "ok");
	// Four points, then a count and a byte size each for vertices, lines, polygons and strips,
	// then the number of attributes. The 32 bytes are two triangles of 16: a 4-byte corner count
	// and three 4-byte indices.
	EXPECT_EQ(field(fields, "counts"), "4,0,0,0,0,2,32,0,0,2");
	EXPECT_EQ(field(fields, "points"), numbers({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
	EXPECT_EQ(field(fields, "polygons"), "0 1 2;0 2 3");
	// Each line holds name, type code, components per entry, number of entries and values.
	// Comparing the full list also pins the order and rules out a third attribute.
	EXPECT_EQ(allOf(fields, "attribute"), (std::vector<std::string>{
											  "normals;2;3;4;" + numbers({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}),
											  "vertex colors;4;4;4;" + numbers({1, 0, 0, 1, 0, 1, 0, 0.5, 0, 0, 1, 1, 0.25, 0.5, 0.75, 1}),
										  }));
	// The reader's parse must end exactly at the end of the body, so surplus bytes behind the last
	// attribute would fail here.
	EXPECT_EQ(field(fields, "consumed"), std::to_string(bytes.size() - IGTL_HEADER_SIZE));
}

TEST(IgtlExamplePeer, ReceiveServerReadsOurTrackingAndImageMessages)
{
	QUELLMAR_EXAMPLE_PEER(receiveServer, "Receiver", "ReceiveServer");
	// The example reports on standard error: read it as our output. Port 0: one of the system's
	// choice, read back from the system.
	PeerProcess peer("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", receiveServer, "0"});
	ASSERT_TRUE(peer.isRunning());
	// Because of `exec` no shell remains between the test and the server: the process asked for
	// its port is the server itself.
	const unsigned short port = peer.waitForListeningPort();
	ASSERT_NE(port, 0);
	igtl::ClientSocket::Pointer socket = connect(port);
	ASSERT_TRUE(socket.IsNotNull()) << "no connection to ReceiveServer";

	TrackingMessage::Pointer tracking = TrackingMessage::New();
	tracking->SetDeviceName("Tool");
	tracking->quality = 0.5f;
	const Bytes trackingBytes = packed(*tracking);
	// The library's Send returns 1 for success, not a number of bytes.
	ASSERT_EQ(socket->Send(trackingBytes.data(), static_cast<int>(trackingBytes.size())), 1);
	EXPECT_TRUE(peer.waitForLine("Receiving : TRACKING_QLM")) << peer.errorOutput();
	// The image below follows on the same connection, so it can be read only if the server
	// consumed exactly these 52 body bytes.
	EXPECT_TRUE(peer.waitForLine("Size : 52"));

	std::unique_ptr<MemImage> image = testImage();
	igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "ultrasound-probe-number-7", Eigen::Matrix4d::Identity(), 1500);
	ASSERT_TRUE(message.IsNotNull());
	const Bytes imageBytes = packed(*message);
	ASSERT_EQ(socket->Send(imageBytes.data(), static_cast<int>(imageBytes.size())), 1);
	// Printed only when the CRC check of the example passed.
	EXPECT_TRUE(peer.waitForLine("Device Name           : ultrasound-probe-num"));
	EXPECT_TRUE(peer.waitForLine("Scalar Type           : 5"));
	EXPECT_TRUE(peer.waitForLine("Dimensions            : (5, 4, 1)"));
	EXPECT_TRUE(peer.waitForLine("Spacing               : (0.5, 0.25, 2)"));
	EXPECT_TRUE(peer.waitForLine("Sub-Volume dimensions : (5, 4, 1)"));
	socket->CloseSocket();
}

TEST(IgtlExamplePeer, TrackerServerTransformsPassTheChecksAndConvert)
{
	QUELLMAR_EXAMPLE_PEER(trackerServer, "Tracker", "TrackerServer");
	PeerProcess peer(trackerServer, {"0", "100"});
	ASSERT_TRUE(peer.isRunning());
	const unsigned short port = peer.waitForListeningPort();
	ASSERT_NE(port, 0);
	igtl::ClientSocket::Pointer socket = connect(port);
	ASSERT_TRUE(socket.IsNotNull());
	// `k` stands for the angle of the example's motion, so the loop relies on receiving the
	// messages from the first one on without a gap.
	for (int k = 0; k < 5; ++k)
	{
		std::string reason;
		igtl::MessageBase::Pointer message = receiveMessage(*socket, reason);
		ASSERT_TRUE(message.IsNotNull()) << reason;
		auto* transform = dynamic_cast<igtl::TransformMessage*>(message.GetPointer());
		ASSERT_NE(transform, nullptr);
		EXPECT_STREQ(transform->GetDeviceName(), "Tracker");
		const Eigen::Matrix4d pose = IGTL::igtlToMatrix(*transform);
		// The example moves its tool on (50 cos phi, 50 sin phi, 50 cos phi), phi += 0.2.
		const double phi = 0.2 * k;
		// For k = 2 phi is 0.4, so x and z are about 46.053 and y about 19.471. The tolerance
		// absorbs the rounding of 32-bit values on the wire.
		EXPECT_NEAR(pose(0, 3), 50.0 * std::cos(phi), 1e-3) << k;
		EXPECT_NEAR(pose(1, 3), 50.0 * std::sin(phi), 1e-3) << k;
		EXPECT_NEAR(pose(2, 3), 50.0 * std::cos(phi), 1e-3) << k;
		// The message carries twelve matrix values, so this row is supplied by the conversion and
		// can be compared exactly.
		EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
	}
	socket->CloseSocket();
}

TEST(IgtlExamplePeer, ImagerServerImagesPassTheChecksAndConvert)
{
	QUELLMAR_EXAMPLE_PEER(imagerServer, "Imager", "ImagerServer");
	const std::filesystem::path images = std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / "Imager" / "img";
	PeerProcess peer(imagerServer, {"0", "50", images.string()});
	ASSERT_TRUE(peer.isRunning());
	const unsigned short port = peer.waitForListeningPort();
	ASSERT_NE(port, 0);
	igtl::ClientSocket::Pointer socket = connect(port);
	ASSERT_TRUE(socket.IsNotNull());
	for (int k = 0; k < 2; ++k)
	{
		std::string reason;
		igtl::MessageBase::Pointer message = receiveMessage(*socket, reason);
		ASSERT_TRUE(message.IsNotNull()) << reason;
		auto* imageMessage = dynamic_cast<igtl::ImageMessage*>(message.GetPointer());
		ASSERT_NE(imageMessage, nullptr);
		std::shared_ptr<MemImage> image = IGTL::msgToMemImageMap(*imageMessage);
		ASSERT_TRUE(image);
		EXPECT_EQ(image->dimensions(), Eigen::Vector3i(256, 256, 1));
		EXPECT_EQ(image->descriptor().pixelType, PixelTypes::UByte);
		EXPECT_EQ(image->spacing(), Eigen::Vector3d(1, 1, 5));
		// The example's files are numbered from 1, so k = 0 is compared with igtlTestImage1.raw.
		// An unreadable file comes back empty, so the size check must stay ahead of memcmp; it
		// also keeps the comparison within both buffers.
		const Bytes expected = readFile(images / ("igtlTestImage" + std::to_string(k + 1) + ".raw"));
		ASSERT_EQ(expected.size(), image->byteSize());
		EXPECT_EQ(std::memcmp(image->data(), expected.data(), expected.size()), 0) << "image " << k + 1;
	}
	socket->CloseSocket();
}
