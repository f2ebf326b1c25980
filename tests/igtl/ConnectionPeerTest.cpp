// The OpenIGTLink connection against independent peers: a raw Python peer that frames its own
// bytes (bad input of every kind, each followed by a valid image that must arrive intact), the
// library's example programs as clients and servers, and peers killed with SIGKILL.

#include "ConnectionTestSupport.h"
#include "support/TestPaths.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"

#include "igtl/Conversions.h"
#include "igtl/TrackingMessage.h"

#include "host/image/MemImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlLink;

namespace ConnectionPeerTests
{
	const char* const kPythonPath = "/usr/bin/python3";
	const char* const kLinkCategory = "IGTL.Connection";

	// Found through the source directory, so the test does not depend on the directory it is
	// started from.
	std::string rawPeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_raw_peer.py").string(); }

	std::string imagesDirectory() { return (std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / "Imager" / "img").string(); }

	/// The raw peer's valid image of device "check-N": 16 x 16 x 1, pixel i = (i * 7 + N) % 256.
	void expectCheckImage(Recorder& recorder, int check)
	{
		// The image is looked up by its device name, so other messages arriving before it do not
		// matter.
		const std::optional<Seen> image = recorder.waitForDevice("check-" + std::to_string(check), 30s);
		ASSERT_TRUE(image) << "check-" << check << " did not arrive";
		EXPECT_EQ(image->type, "IMAGE");
		EXPECT_EQ(image->dimensions[0], 16);
		EXPECT_EQ(image->dimensions[1], 16);
		EXPECT_EQ(image->dimensions[2], 1);
		ASSERT_EQ(image->pixels.size(), 256u);
		// With check 3, pixel 40 is (280 + 3) % 256 = 27. The number shifts the whole pattern, so
		// an image of another check is not mistaken for this one. The ASSERT stops at the first
		// wrong pixel and leaves this helper, not the calling test.
		for (int i = 0; i < 256; ++i)
			ASSERT_EQ(image->pixels[i], static_cast<unsigned char>((i * 7 + check) % 256)) << "pixel " << i << " of check-" << check;
	}

	/// Times of `connectionLost` and the state seen then.
	struct LossClock
	{
		explicit LossClock(Connection& connection)
		{
			// The time is taken in the slot itself, so the measured delay does not include the
			// polling interval of the waiting test.
			handle = connection.connectionLost.connect([this, &connection] {
				std::lock_guard<std::mutex> lock(mutex);
				times.push_back(std::chrono::steady_clock::now());
				states.push_back(connection.linkState());
			});
		}
		~LossClock() { handle->disconnect(); }
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return times.size();
		}
		// Needs at least one recorded loss, as `back` on an empty vector is undefined. Callers
		// wait for `count` first.
		Connection::LinkState lastState() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return states.back();
		}
		// The same condition holds here: wait for a loss before asking for its time.
		std::chrono::steady_clock::time_point firstTime() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return times.front();
		}
		mutable std::mutex mutex;
		std::vector<std::chrono::steady_clock::time_point> times;
		std::vector<Connection::LinkState> states;
		std::shared_ptr<SignalConnection> handle;
	};

	/// Connects the client connection, retrying while the peer program starts up.
	bool connectWhenListening(Connection& client)
	{
		// Each poll makes a new attempt, since a refused connect is final for that
		// `openConnection`. The check before it avoids the error that opening a connected client
		// logs. After 15 s the result is false.
		return waitFor([&] {
			if (!client.isConnected())
				client.openConnection();
			return client.isConnected();
		}, 15s);
	}

	// Connects and then neither reads nor writes, so the server can notice its end through the
	// closed socket alone. The output is flushed because Python buffers a pipe and the line would
	// not reach the test in time.
	const char* const kIdleClientScript = R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("connected", flush=True)
while True:
    time.sleep(1)
)";

	// Prints the port the system chose, then "accepted", and discards what it receives. The tests
	// read the lines in that order. The loop ends when `recv` returns no bytes, which means the
	// other side has closed.
	const char* const kSinkServerScript = R"(
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
client, _ = server.accept()
print("accepted", flush=True)
while client.recv(65536):
    pass
)";
}

using namespace ConnectionPeerTests;

TEST(IgtlRawPythonPeer, BadInputIsDroppedAndTheNextImageArrivesIntact)
{
	LogCapture log;
	auto server = openServer("server", true);
	Recorder recorder(*server);
	LossClock loss(*server);
	// The peer gets the port and the directory of bodies, and is then driven line by line: the
	// test writes a command and waits for the matching answer before it looks at the server.
	PeerProcess peer(kPythonPath, {rawPeerScript(), std::to_string(server->boundPort()), Igtl::bodiesDirectory().string()});
	ASSERT_TRUE(peer.isRunning());
	ASSERT_TRUE(peer.writeLine("connect"));
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();

	// Raised for each case. The valid image after the bad input carries this number, so its
	// arrival shows that this particular input was passed over correctly.
	int check = 0;
	int dropped = 0;
	// A CRC mismatch.
	ASSERT_TRUE(peer.writeLine("case crc " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent crc", 30s)) << peer.errorOutput();
	expectCheckImage(recorder, check);
	++dropped;
	EXPECT_TRUE(log.containsFragment("server: dropped a IMAGE message of device \"bad-crc\": CRC mismatch (the header carries 0x")) << log.dump();

	// Every must-reject body of every type, with a valid header and CRC.
	for (const auto& typeDirectory : std::filesystem::directory_iterator(Igtl::bodiesDirectory()))
	{
		if (!typeDirectory.is_directory())
			continue;
		const std::string type = typeDirectory.path().filename().string();
		for (const auto& file : std::filesystem::directory_iterator(typeDirectory.path()))
		{
			const std::string name = file.path().filename().string();
			// Files without the "reject-" prefix are not sent here.
			if (name.rfind("reject-", 0) != 0)
				continue;
			SCOPED_TRACE(type + "/" + name);
			ASSERT_TRUE(peer.writeLine("reject " + type + " " + name + " " + std::to_string(++check)));
			ASSERT_TRUE(peer.waitForLine("sent " + name, 30s)) << peer.errorOutput();
			expectCheckImage(recorder, check);
			++dropped;
			const Igtl::Bytes body = Igtl::readFile(file.path());
			// The expected reason is worked out by running the registered check on the same file,
			// so the test follows the wording of the check. What it proves is that the connection
			// applies the check and logs its reason unchanged.
			const IGTL::BodyCheck bodyCheck = IGTL::TypeFactory::getInstance().bodyCheck(type);
			const IGTL::BodyRefusal reason = bodyCheck(body.data(), body.size());
			ASSERT_TRUE(reason);
			// A count of exactly 1 also requires that no two rejected bodies of one type give the
			// same reason.
			EXPECT_EQ(log.count(Log::Error, kLinkCategory, "server: dropped a " + type + " message of device \"bad-body\": " + *reason), 1) << log.dump();
		}
	}
	// One entry for the CRC case and one for each rejected body, and none for the valid images in
	// between.
	EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkImageStream", "receiveMsg: could not receive message body!"), dropped);
	// Guards the loops above: with a missing or empty directory they would pass without checking
	// anything. One CRC case leaves at least 20 bodies.
	EXPECT_GE(dropped, 21);

	// STATUS has no message class: skipped, listed.
	ASSERT_TRUE(peer.writeLine("case status " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent status", 30s));
	expectCheckImage(recorder, check);
	// The type is unknown, but its name and device come from the header and are listed all the
	// same.
	EXPECT_TRUE(server->getConnectedDevices().count({"STATUS", "status-device"}));

	// A header-version-2 frame without metadata: read.
	ASSERT_TRUE(peer.writeLine("case v2 " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent v2", 30s));
	expectCheckImage(recorder, check);
	const std::optional<Seen> version2 = recorder.waitForDevice("version-2");
	ASSERT_TRUE(version2);
	// The translation is read at its normal place, so the extra parts of a version 2 body have
	// been separated from the content before it was unpacked.
	EXPECT_EQ(version2->matrix[0][3], 4.0f);
	EXPECT_EQ(version2->matrix[2][3], 6.0f);
	ASSERT_TRUE(version2->metadata);
	EXPECT_EQ(version2->metadata->messageId, 1u);
	EXPECT_TRUE(version2->metadata->entries.empty());

	// A header-version-3 frame: skipped whole, one warning.
	ASSERT_TRUE(peer.writeLine("case v3 " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent v3", 30s));
	expectCheckImage(recorder, check);
	EXPECT_TRUE(log.containsFragment("server: skipped a TRANSFORM message of device \"version-3\" with header version 3")) << log.dump();

	// A header trickled one byte every 150 ms: completed, not dropped.
	ASSERT_TRUE(peer.writeLine("case trickle-header " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent trickle-header", 60s));
	// This case brings an image with the fixed number 200 in addition to the usual check image,
	// which counts as one of the three extras in the total below.
	expectCheckImage(recorder, 200);
	expectCheckImage(recorder, check);

	// 4 MiB in 64 KiB pieces every 50 ms.
	ASSERT_TRUE(peer.writeLine("case big-image " + std::to_string(++check)));
	ASSERT_TRUE(peer.waitForLine("sent big-image", 60s));
	expectCheckImage(recorder, check);
	const std::optional<Seen> big = recorder.waitForDevice("big");
	ASSERT_TRUE(big);
	EXPECT_EQ(big->dimensions[0], 2048);
	EXPECT_EQ(big->dimensions[1], 2048);
	ASSERT_EQ(big->pixels.size(), 2048u * 2048u);
	// Wrong pixels are summed up and compared once, so a damaged image gives one failure instead
	// of millions. The pattern is (x + y) % 256; x = 2047 and y = 1 give 2048 % 256 = 0.
	std::size_t wrong = 0;
	for (std::size_t y = 0; y < 2048; ++y)
		for (std::size_t x = 0; x < 2048; ++x)
			wrong += big->pixels[y * 2048 + x] != static_cast<unsigned char>((x + y) % 256);
	EXPECT_EQ(wrong, 0u);

	EXPECT_EQ(log.count("Corrupted data on socket"), 0);
	// Everything up to here ran on one link, so bad bodies and unknown versions must not have
	// ended it.
	EXPECT_EQ(loss.count(), 0u);
	EXPECT_TRUE(server->isConnected());
	// One image for each check number, and three more: the version 2 TRANSFORM, image 200 and the
	// big image.
	EXPECT_EQ(recorder.count(), static_cast<std::size_t>(check + 3)) << "only the valid images and the version-2 TRANSFORM are announced";

	// Link-closing cases, each on a fresh link; the reconnecting server takes the next client.
	struct Closing
	{
		const char* name;
		const char* error;
	};
	const Closing closing[] = {
		{"version0", "header version 0 does not exist (versions start at 1)"},
		{"size", "the announced body of 9223372036854775808 bytes is larger than the limit of 1073741824 bytes"},
		{"type", "the message type field holds the non-printable byte 0xFF"},
	};
	for (const Closing& c : closing)
	{
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(peer.writeLine("connect"));
		ASSERT_TRUE(peer.waitForLine("connected", 20s));
		// Connected again only after the previous link's loss was announced.
		ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
		// Taken anew for each link, so that losses of earlier links do not enter the comparison.
		const std::size_t before = loss.count();
		ASSERT_TRUE(peer.writeLine(std::string("broken ") + c.name));
		EXPECT_TRUE(peer.waitForLine(std::string("closed ") + c.name, 20s)) << peer.errorOutput();
		ASSERT_TRUE(waitFor([&] { return loss.count() == before + 1; }));
		EXPECT_EQ(loss.lastState(), Connection::Disconnected);
		EXPECT_EQ(log.count(Log::Error, kLinkCategory, std::string("server: received a broken message header: ") + c.error + "; closing the link."), 1)
			<< log.dump();
		// The next connect would be refused if it came before the server listens again.
		ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
	}

	// A body that stops half-way ends the link after 2 s.
	ASSERT_TRUE(peer.writeLine("connect"));
	ASSERT_TRUE(peer.waitForLine("connected", 20s));
	ASSERT_TRUE(peer.writeLine("stall"));
	EXPECT_TRUE(peer.waitForLine("closed stall", 20s));
	// The body of 328 bytes is the 72-byte IMAGE header and 16 x 16 = 256 pixels. The peer stops
	// after 100 of them.
	EXPECT_TRUE(log.containsFragment("server: no byte of the IMAGE message body of device \"check-1\" (100 of 328 bytes) arrived for 2 s; closing the link."))
		<< log.dump();
	peer.writeLine("quit");
	EXPECT_EQ(peer.wait(20s), 0) << peer.errorOutput();
}

TEST(IgtlKilledPeer, AnIdleClientKilledIsNoticedWithinOneSecond)
{
	LogCapture log;
	auto server = openServer("server", true);
	LossClock loss(*server);
	PeerProcess peer(kPythonPath, PeerProcess::python(kIdleClientScript, {std::to_string(server->boundPort())}));
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
	// Lets the link go quiet first, so that the loss is noticed on an idle connection and not
	// during its set-up.
	std::this_thread::sleep_for(300ms);
	const auto killed = std::chrono::steady_clock::now();
	// The process gets no chance to say goodbye, but the kernel closes its socket, and that is
	// what the server has to react to.
	peer.kill();
	ASSERT_TRUE(waitFor([&] { return loss.count() == 1; }, 5s));
	// The wait above allows 5 s, so a slow reaction is still recorded and then fails here with its
	// real duration.
	EXPECT_LE(loss.firstTime() - killed, 1s);
	EXPECT_EQ(loss.lastState(), Connection::Disconnected);
	EXPECT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }, 5s));
	EXPECT_EQ(log.count(Log::Info, kLinkCategory, "Client Disconnected on: server Reconnection attempt"), 1);
}

TEST(IgtlKilledPeer, AServerKilledWhileWeSendIsNoticedAtAWriteNotAtATimeOut)
{
	LogCapture log;
	PeerProcess peer(kPythonPath, PeerProcess::python(kSinkServerScript));
	// The script prints the port first, so this line must be read before the client can be built.
	// "accepted" follows after the connect.
	const std::optional<std::string> portLine = peer.readLine(20s);
	ASSERT_TRUE(portLine) << peer.errorOutput();
	Connection client("client", "127.0.0.1", std::stoi(*portLine), false, true, false);
	LossClock loss(client);
	client.openConnection();
	ASSERT_TRUE(client.isConnected());
	ASSERT_TRUE(peer.waitForLine("accepted", 20s));

	std::atomic<bool> stop{false};
	std::atomic<int> sent{0};
	std::thread sender([&] {
		// Images of 1 MiB back to back, so that a write is under way when the peer dies.
		igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
		int size[3] = {1024, 1024, 1};
		image->SetDimensions(size);
		image->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
		image->SetDeviceName("stream");
		image->AllocateScalars();
		std::memset(image->GetScalarPointer(), 3, image->GetImageSize());
		// Once the link has gone, sends fail immediately, and the short sleep keeps the loop from
		// spinning until `stop` is set.
		while (!stop.load())
			if (client.sendMessage(*image))
				++sent;
			else
				std::this_thread::sleep_for(1ms);
	});
	// More than 20 images have gone through, so the peer is reading and the stream is flowing when
	// it is killed.
	ASSERT_TRUE(waitFor([&] { return sent.load() > 20; }));
	const auto killed = std::chrono::steady_clock::now();
	peer.kill();
	// Stored so that the sender is stopped and joined before the result is asserted.
	const bool noticed = waitFor([&] { return loss.count() == 1; }, 5s);
	stop.store(true);
	sender.join();
	ASSERT_TRUE(noticed);
	// At the write under way or the next one, not at some time-out (a busy machine takes a while).
	EXPECT_LE(loss.firstTime() - killed, 3s);
	EXPECT_EQ(loss.lastState(), Connection::Disconnected);
	EXPECT_FALSE(client.isConnected());
	EXPECT_FALSE(client.sendMessage(*transformMessage("late")));
}

TEST(IgtlExampleConnectionPeer, TrackerClientDeliversTransformsAtItsRate)
{
	// An empty path means that the example is not available, and the test is skipped rather than
	// failed.
	const std::string program = exampleProgram("Tracker", "TrackerClient");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	auto server = openServer("server", false);
	Recorder recorder(*server);
	PeerProcess peer(program, {"127.0.0.1", std::to_string(server->boundPort()), "50"});
	ASSERT_TRUE(peer.isRunning());
	ASSERT_TRUE(recorder.waitForCount(1, 20s)) << peer.errorOutput();
	const auto first = std::chrono::steady_clock::now();
	// Message 1 to message 101 span 100 intervals, hence 100 / seconds below. The limit of 55 is
	// the requested 50 per second with a tenth to spare.
	ASSERT_TRUE(recorder.waitForCount(101, 20s));
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
	// 50 per second at most, less with the example's sleep after each send (and far less when a
	// busy machine holds the example up): never faster than it sends.
	EXPECT_LT(100.0 / seconds, 55.0);
	const std::vector<Seen> seen = recorder.seen();
	for (std::size_t k = 0; k < 10; ++k)
	{
		EXPECT_EQ(seen[k].type, "TRANSFORM");
		EXPECT_EQ(seen[k].deviceName, "Tracker");
		// The example moves its tool on (50 cos phi, 50 sin phi, 50 cos phi), phi += 0.2.
		const float phi = 0.2f * static_cast<float>(k);
		EXPECT_NEAR(seen[k].matrix[0][3], 50.0 * std::cos(phi), 1e-2) << k;
		EXPECT_NEAR(seen[k].matrix[1][3], 50.0 * std::sin(phi), 1e-2) << k;
	}
	// In milliseconds since 1970, 1e12 lies in 2001. A stamp left at zero or passed on in seconds
	// would be far below it.
	EXPECT_GT(seen[5].deviceTimestampMs, 1e12) << "the example stamps its messages with the time of day";
}

TEST(IgtlExampleConnectionPeer, ImagerClientDeliversImages)
{
	const std::string program = exampleProgram("Imager", "ImagerClient");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	auto server = openServer("server", false);
	Recorder recorder(*server);
	PeerProcess peer(program, {"127.0.0.1", std::to_string(server->boundPort()), "20", imagesDirectory()});
	ASSERT_TRUE(peer.isRunning());
	ASSERT_TRUE(recorder.waitForCount(3, 30s)) << peer.errorOutput();
	const std::vector<Seen> seen = recorder.seen();
	for (int k = 0; k < 3; ++k)
	{
		EXPECT_EQ(seen[k].type, "IMAGE");
		EXPECT_EQ(seen[k].deviceName, "ImagerClient");
		EXPECT_EQ(seen[k].dimensions[0], 256);
		EXPECT_EQ(seen[k].dimensions[1], 256);
		EXPECT_EQ(seen[k].dimensions[2], 1);
		// Image k is compared with file k + 1, so the first three images must be the first three
		// files in order and match them byte for byte.
		const Igtl::Bytes expected = Igtl::readFile(std::filesystem::path(imagesDirectory()) / ("igtlTestImage" + std::to_string(k + 1) + ".raw"));
		EXPECT_EQ(seen[k].pixels, expected) << "image " << k + 1;
	}
}

TEST(IgtlExampleConnectionPeer, ReceiveServerPrintsOurTransformAndImage)
{
	const std::string program = exampleProgram("Receiver", "ReceiveServer");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	// The shell merges the error output into the normal output, so the line checks see both.
	// `exec` replaces the shell with the program, so the process that is watched and ended is the
	// example itself. Port 0 leaves the choice to the system.
	PeerProcess peer("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", program, "0"});
	ASSERT_TRUE(peer.isRunning());
	const unsigned short port = peer.waitForListeningPort();
	ASSERT_NE(port, 0);
	Connection client("client", "127.0.0.1", port, false, true, false);
	ASSERT_TRUE(connectWhenListening(client)) << peer.errorOutput();

	ASSERT_TRUE(client.sendMessage(*transformMessage("Tool", 12.5f)));
	EXPECT_TRUE(peer.waitForLine("Receiving TRANSFORM data type.", 20s)) << peer.errorOutput();
	bool translation = false;
	// The matrix is printed over several lines, and the translation may be in any of the next
	// eight. The loop stops at the first one that contains it.
	for (int i = 0; i < 8 && !translation; ++i)
		if (auto line = peer.readLine(10s))
			translation = line->find("12.5") != std::string::npos;
	EXPECT_TRUE(translation) << "the printed matrix holds the translation";

	// This image goes through the project's own conversion instead of being filled in by hand, so
	// the example program confirms that an independent reader understands its result.
	auto image = MemImage::create(ImageDescriptor(PixelTypes::UByte, 32, 16, 1, 1));
	std::memset(image->data(), 9, image->byteSize());
	igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "Probe", Eigen::Matrix4d::Identity(), 1000);
	ASSERT_TRUE(message.IsNotNull());
	ASSERT_TRUE(client.sendMessage(*message));
	EXPECT_TRUE(peer.waitForLine("Device Name           : Probe", 20s));
	EXPECT_TRUE(peer.waitForLine("Dimensions            : (32, 16, 1)", 20s));
}

TEST(IgtlExampleConnectionPeer, TrackerServerAndImagerServerServeOurClient)
{
	const std::string tracker = exampleProgram("Tracker", "TrackerServer");
	const std::string imager = exampleProgram("Imager", "ImagerServer");
	if (tracker.empty() || imager.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	{
		PeerProcess peer(tracker, {"0", "100"});
		const unsigned short port = peer.waitForListeningPort();
		ASSERT_NE(port, 0);
		Connection client("tracker-link", "127.0.0.1", port, false, true, false);
		// Attached before the connection is opened, so that entry 0 is the first message sent on
		// this link. At step 0 the tracker stands at x = 50 cos 0 = 50.
		Recorder recorder(client);
		ASSERT_TRUE(connectWhenListening(client)) << peer.errorOutput();
		ASSERT_TRUE(recorder.waitForCount(20, 20s));
		const std::vector<Seen> seen = recorder.seen();
		EXPECT_EQ(seen[0].deviceName, "Tracker");
		EXPECT_NEAR(seen[0].matrix[0][3], 50.0, 1e-3);
		// The client closes while the example is still running. The process is declared first in
		// the block and therefore ends last.
		client.closeConnection();
	}
	{
		PeerProcess peer(imager, {"0", "20", imagesDirectory()});
		const unsigned short port = peer.waitForListeningPort();
		ASSERT_NE(port, 0);
		Connection client("imager-link", "127.0.0.1", port, false, true, false);
		Recorder recorder(client);
		ASSERT_TRUE(connectWhenListening(client)) << peer.errorOutput();
		ASSERT_TRUE(recorder.waitForCount(2, 20s));
		const std::vector<Seen> seen = recorder.seen();
		EXPECT_EQ(seen[0].type, "IMAGE");
		EXPECT_EQ(seen[0].dimensions[0], 256);
		// Checks the first image against its source file, after at least two have arrived.
		EXPECT_EQ(seen[0].pixels, Igtl::readFile(std::filesystem::path(imagesDirectory()) / "igtlTestImage1.raw"));
		client.closeConnection();
	}
}
