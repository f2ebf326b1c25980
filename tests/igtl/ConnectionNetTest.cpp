// The OpenIGTLink connection over loopback: two connections, or one and a raw TCP socket that
// sends what a peer may send. Covers the link's life cycle, the receive path's framing, sending
// rules and the threads' hand-overs.

#include "ConnectionTestSupport.h"
#include "support/LogCapture.h"

#include "igtl/Conversions.h"
#include "igtl/TrackingMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlLink;

namespace ConnectionNetTests
{
	// The log checks below filter on this category. The receive errors counted under
	// "OpenIGTLinkImageStream" are a separate entry for the same dropped message.
	const char* const kCategory = "IGTL.Connection";

	/// A client connection to `port`, opened (connected when a server listens there).
	std::unique_ptr<Connection> openClient(const std::string& name, int port, bool crcCheck = true)
	{
		// The fourth argument picks the role: false makes a client, while the servers built
		// directly in these tests pass true. A client that finds no listener is still returned, so
		// callers check `isConnected` themselves.
		auto client = std::make_unique<Connection>(name, "127.0.0.1", port, false, crcCheck, false);
		client->openConnection();
		return client;
	}

	/// The state of the connection each time `connectionLost` was emitted.
	struct LossWatch
	{
		explicit LossWatch(Connection& connection)
		{
			// The state is read inside the slot, while the signal is being emitted, so a test can
			// check that the link was already Disconnected when the loss was announced, even if a
			// reconnecting server has moved on since.
			handle = connection.connectionLost.connect([this, &connection] {
				std::lock_guard<std::mutex> lock(mutex);
				states.push_back(connection.linkState());
			});
		}
		// The slot captures `this`. Disconnecting in the destructor body comes before the members
		// are destroyed, so the mutex and the vector still exist until the slot is detached.
		~LossWatch() { handle->disconnect(); }
		int count() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return static_cast<int>(states.size());
		}
		std::vector<Connection::LinkState> seen() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return states;
		}
		// Guards `states`, which the emitting thread appends to while the test thread polls
		// `count` through `waitFor`.
		mutable std::mutex mutex;
		std::vector<Connection::LinkState> states;
		std::shared_ptr<SignalConnection> handle;
	};

	/// A raw frame (valid CRC) of any type and body.
	Bytes rawFrame(const std::string& type, const std::string& device, const Bytes& body)
	{
		// The size field is filled from the body given, so the frame is consistent in length and
		// checksum. Tests that want a damaged frame alter it afterwards.
		Bytes header = Igtl::rawHeader(type, device, body.size());
		Bytes copy = body;
		// An empty body gets the CRC 0 without a call, as there are no bytes to point at.
		const std::uint64_t crc = copy.empty() ? 0 : crc64(copy.data(), copy.size(), 0);
		// Writes the CRC big-endian into header bytes 50 to 57. For 0x0102030405060708, i = 0
		// shifts by 56 and stores 0x01 at 50, and i = 7 shifts by 0 and stores 0x08 at 57.
		for (int i = 0; i < 8; ++i)
			header[50 + i] = static_cast<unsigned char>(crc >> (56 - 8 * i));
		header.insert(header.end(), body.begin(), body.end());
		return header;
	}

	// Tries one blocking connect on loopback and reports whether it failed. If a listener does
	// answer, the probe becomes a real client that goes away at once, so it belongs where a
	// refusal is expected.
	bool refusesConnections(int port)
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(static_cast<std::uint16_t>(port));
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
		::close(fd);
		return refused;
	}
}

using namespace ConnectionNetTests;

TEST(IgtlConnection, CompatibleKindsAndFilters)
{
	// This connection is not opened, so the state checks below see what the constructor leaves
	// behind.
	Connection connection("link", "localhost", 18944, true, true, true);
	for (int kind : {1, 2, 5, 9, 13})
		EXPECT_TRUE(connection.isCompatible(static_cast<Data::Kind>(kind))) << kind;
	for (int kind : {0, 3, 4, 6, 7, 8, 10, 14, 15})
		EXPECT_FALSE(connection.isCompatible(static_cast<Data::Kind>(kind))) << kind;
	EXPECT_EQ(static_cast<int>(connection.kind()), 0);
	EXPECT_EQ(connection.linkState(), Connection::Disconnected);
	EXPECT_FALSE(connection.isConnected());

	connection.addFilter("IMAGE", "probe");
	connection.addFilter("TRANSFORM", "tool");
	connection.addFilter("IMAGE", "probe");
	// The list now holds IMAGE/probe, TRANSFORM/tool, IMAGE/probe. One removal must take the first
	// match and leave the later duplicate, which gives the order TRANSFORM, IMAGE expected below.
	// Removing the last match would leave IMAGE first, and removing both would leave TRANSFORM
	// alone.
	connection.removeFilter("IMAGE", "probe");
	// Removing a pair that is not in the list must leave the list as it is.
	connection.removeFilter("IMAGE", "never-added");
	using Pairs = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(connection.filters(), (Pairs{{"TRANSFORM", "tool"}, {"IMAGE", "probe"}}));
}

TEST(IgtlConnectionNet, MessagesBothWaysWithNameSplitAndDeviceList)
{
	LogCapture log;
	auto server = openServer("server", false);
	// The recorder and the counter are attached before the client exists, so neither the first
	// message nor the accept can slip past them.
	Recorder atServer(*server);
	Counter accepted(server->clientConnected);
	auto client = openClient("client", server->boundPort());
	ASSERT_TRUE(client->isConnected());
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
	// `clientConnected` follows the state change on the accept thread.
	EXPECT_TRUE(waitFor([&] { return accepted.value.load() == 1; }));
	EXPECT_EQ(log.count(Log::Info, kCategory, "client is connected to the server on: 127.0.0.1:" + std::to_string(server->boundPort())), 1);
	EXPECT_EQ(log.count(Log::Info, kCategory, "server is connected now."), 1);

	struct NameCase
	{
		const char* sent;
		const char* device;
		const char* item;
	};
	// The name is split at colons: the first part is the device, the second the item, and a third
	// part is dropped. Without a colon the item repeats the device, and an empty first part stays
	// an empty device name.
	const NameCase names[] = {{"tool", "tool", "tool"}, {"tool:item", "tool", "item"}, {"tool:item:rest", "tool", "item"}, {":x", "", "x"}, {"", "", ""}};
	float x = 0.0f;
	for (const NameCase& c : names)
	{
		// x runs 1, 2, 3, 4, 5 over the cases, so the translation checked below also proves that
		// the messages arrive in the order they were sent.
		igtl::TransformMessage::Pointer message = transformMessage(c.sent, x += 1.0f);
		igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
		// The stamp is set in seconds and announced in milliseconds: 12.25 becomes 12250. The
		// check allows a small tolerance for the conversion to and from the wire format.
		stamp->SetTime(12.25);
		message->SetTimeStamp(stamp);
		ASSERT_TRUE(client->sendMessage(*message));
	}
	ASSERT_TRUE(atServer.waitForCount(std::size(names)));
	const std::vector<Seen> seen = atServer.seen();
	for (std::size_t i = 0; i < std::size(names); ++i)
	{
		SCOPED_TRACE(names[i].sent);
		EXPECT_EQ(seen[i].type, "TRANSFORM");
		EXPECT_EQ(seen[i].deviceName, names[i].device);
		EXPECT_EQ(seen[i].itemName, names[i].item);
		EXPECT_NEAR(seen[i].deviceTimestampMs, 12250.0, 1e-3);
		EXPECT_EQ(seen[i].matrix[0][3], static_cast<float>(i + 1));
		EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - seen[i].arrival).count(), 10);
	}

	// The other way, with the own tracking message and an image.
	Recorder atClient(*client);
	// This type belongs to the project and not to the library, so its arrival as TRACKING_QLM
	// shows that the receiver can create it from the type name in the header.
	IGTL::TrackingMessage::Pointer tracking = IGTL::TrackingMessage::New();
	tracking->SetDeviceName("pointer");
	tracking->quality = 0.75f;
	ASSERT_TRUE(server->sendMessage(*tracking));
	igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
	// 3 x 2 x 1 gives six one-byte pixels, filled with 0, 10, 20, 30, 40, 50.
	int size[3] = {3, 2, 1};
	image->SetDimensions(size);
	image->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
	image->SetDeviceName("probe");
	image->AllocateScalars();
	for (int i = 0; i < 6; ++i)
		static_cast<unsigned char*>(image->GetScalarPointer())[i] = static_cast<unsigned char>(10 * i);
	ASSERT_TRUE(server->sendMessage(*image));
	ASSERT_TRUE(atClient.waitForCount(2));
	EXPECT_EQ(atClient.seen()[0].type, "TRACKING_QLM");
	EXPECT_EQ(atClient.seen()[1].pixels, (std::vector<unsigned char>{0, 10, 20, 30, 40, 50}));

	// Each pair once, ordered by type, then name.
	using Devices = std::set<std::pair<std::string, std::string>>;
	// Five messages leave two entries: "tool", "tool:item" and "tool:item:rest" share the device
	// "tool", and ":x" and the empty name share the empty device. The item part does not enter the
	// list.
	EXPECT_EQ(server->getConnectedDevices(), (Devices{{"TRANSFORM", ""}, {"TRANSFORM", "tool"}}));
	EXPECT_EQ(client->getConnectedDevices(), (Devices{{"IMAGE", "probe"}, {"TRACKING_QLM", "pointer"}}));
	EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
}

TEST(IgtlConnectionNet, UnknownTypesAreSkippedAndListedRefusedBodiesDroppedWithTheirReason)
{
	LogCapture log;
	auto server = openServer("server", false);
	Recorder recorder(*server);
	PeerSocket peer = PeerSocket::connectTo(server->boundPort());
	ASSERT_TRUE(peer.isValid());
	Bytes badCrc = packedTransform("bad", 2.0f);
	// Flips one bit in the last body byte. The length stays right and the CRC in the header no
	// longer fits, so the receiver can drop this message and still find the start of the next one.
	badCrc.back() ^= 0x01;
	ASSERT_TRUE(peer.send(rawFrame("STATUS", "status-device", Bytes(30, 0))));
	ASSERT_TRUE(peer.send(packedTransform("first", 1.0f)));
	ASSERT_TRUE(peer.send(badCrc));
	// One byte short of a TRANSFORM body but with a matching CRC, so that the refusal comes from
	// the body check and not from the checksum.
	ASSERT_TRUE(peer.send(rawFrame("TRANSFORM", "short", Bytes(47, 0))));
	ASSERT_TRUE(peer.send(rawFrame("STATUS", "status-device", Bytes(30, 0))));
	// This message can arrive whole only if the receiver consumed exactly the announced bytes of
	// the skipped and the dropped frames before it.
	ASSERT_TRUE(peer.send(packedTransform("second", 3.0f)));
	ASSERT_TRUE(recorder.waitForCount(2));
	// Six frames give five entries, because the two STATUS frames name the same device. Dropped
	// and unknown messages are listed too, since type and device come from the header.
	ASSERT_TRUE(waitFor([&] { return server->getConnectedDevices().size() == 5; }));
	const std::vector<Seen> seen = recorder.seen();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].deviceName, "first");
	EXPECT_EQ(seen[1].deviceName, "second");
	EXPECT_EQ(seen[1].matrix[0][3], 3.0f);
	using Devices = std::set<std::pair<std::string, std::string>>;
	EXPECT_EQ(server->getConnectedDevices(),
			  (Devices{{"STATUS", "status-device"}, {"TRANSFORM", "bad"}, {"TRANSFORM", "first"}, {"TRANSFORM", "second"}, {"TRANSFORM", "short"}}));
	// The two are the wrong CRC and the short body. The skipped STATUS frames are not counted as
	// failed bodies.
	EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkImageStream", "receiveMsg: could not receive message body!"), 2);
	EXPECT_TRUE(log.containsFragment("server: dropped a TRANSFORM message of device \"bad\": CRC mismatch")) << log.dump();
	EXPECT_EQ(log.count(Log::Error, kCategory, "server: dropped a TRANSFORM message of device \"short\": TRANSFORM body of 47 bytes; it must be 48 bytes"), 1)
		<< log.dump();
	EXPECT_TRUE(server->isConnected());
}

TEST(IgtlConnectionNet, HeadersSlowerThanTheReceiveWaitAreCompletedAndStalledFramesEndTheLink)
{
	LogCapture log;
	auto server = openServer("server", false);
	Recorder recorder(*server);
	LossWatch loss(*server);
	PeerSocket peer = PeerSocket::connectTo(server->boundPort());
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));

	// A header in five pieces, 250 ms apart, then its body.
	const Bytes message = packedTransform("slow", 5.0f);
	// The pieces start at 0, 12, 24, 36 and 48. The last one is cut to 10 bytes by the `min`, so
	// the 58-byte header ends exactly there and the body follows separately.
	for (std::size_t at = 0; at < 58; at += 12)
	{
		ASSERT_TRUE(peer.send(Bytes(message.begin() + at, message.begin() + std::min<std::size_t>(at + 12, 58))));
		std::this_thread::sleep_for(250ms);
	}
	ASSERT_TRUE(peer.send(Bytes(message.begin() + 58, message.end())));
	const std::optional<Seen> slow = recorder.waitForDevice("slow");
	ASSERT_TRUE(slow);
	EXPECT_EQ(slow->matrix[0][3], 5.0f);
	// A receiver that gave up on a partly read header would lose its place in the stream and log
	// this text.
	EXPECT_EQ(log.count("Corrupted data on socket"), 0);

	// A body that stops half-way: the link ends after 2 s without a byte.
	const auto start = std::chrono::steady_clock::now();
	// 80 bytes are the 58 of the header and 22 of the body, which is where "22 of 48 bytes" in the
	// expected log text comes from.
	ASSERT_TRUE(peer.send(Bytes(message.begin(), message.begin() + 80)));
	ASSERT_TRUE(waitFor([&] { return loss.count() == 1; }));
	const auto took = std::chrono::steady_clock::now() - start;
	// The clock was started before the send, so the measured time cannot come out shorter than the
	// wait itself. The 100 ms below 2 s are slack, and the upper bound leaves room for a busy
	// machine.
	EXPECT_GE(took, 1900ms);
	EXPECT_LE(took, 4s);
	EXPECT_EQ(loss.seen(), std::vector<Connection::LinkState>{Connection::Disconnected});
	EXPECT_EQ(log.count(Log::Error, kCategory, "server: no byte of the TRANSFORM message body of device \"slow\" (22 of 48 bytes) arrived for 2 s; closing the link."), 1)
		<< log.dump();
	EXPECT_TRUE(peer.waitClosed());
}

TEST(IgtlConnectionNet, BrokenHeadersEndTheLinkAndAReconnectingServerTakesTheNextClient)
{
	struct Case
	{
		const char* name;
		int offset;
		Bytes bytes;
		const char* error;
	};
	// Each case overwrites one header field of an otherwise valid frame: the version at 0, the
	// type at 2, the body size at 42. The size 0x80 followed by seven zero bytes is 2^63, which
	// would turn negative in a signed 64-bit number.
	const Case cases[] = {
		{"version 0", 0, {0, 0}, "header version 0 does not exist (versions start at 1)"},
		{"size 2^63", 42, {0x80, 0, 0, 0, 0, 0, 0, 0}, "the announced body of 9223372036854775808 bytes is larger than the limit of 1073741824 bytes"},
		{"type 0xFF", 2, Bytes(12, 0xFF), "the message type field holds the non-printable byte 0xFF"},
	};
	LogCapture log;
	auto server = openServer("server", true);
	Recorder recorder(*server);
	LossWatch loss(*server);
	int n = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		PeerSocket peer = PeerSocket::connectTo(server->boundPort());
		ASSERT_TRUE(peer.isValid());
		ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
		Bytes bad = packedTransform("broken");
		std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
		// A good message goes out just ahead of the broken one. It must still be announced, so
		// ending the link may not discard what was read before the damage.
		ASSERT_TRUE(peer.send(packedTransform("before-" + std::to_string(n))));
		ASSERT_TRUE(peer.send(bad));
		EXPECT_TRUE(peer.waitClosed());
		// `loss` spans all cases, hence n + 1: one further loss for this link and no second one.
		ASSERT_TRUE(waitFor([&] { return loss.count() == n + 1; }));
		EXPECT_EQ(loss.seen().back(), Connection::Disconnected);
		EXPECT_EQ(log.count(Log::Error, kCategory, std::string("server: received a broken message header: ") + c.error + "; closing the link."), 1)
			<< log.dump();
		EXPECT_TRUE(recorder.waitForDevice("before-" + std::to_string(n)));
		++n;
		// The next round connects at once, and a connect made before the server listens again
		// would be refused.
		ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
	}
	// n is 3 here, one reconnection for each broken link.
	EXPECT_EQ(log.count(Log::Info, kCategory, "Client Disconnected on: server Reconnection attempt"), n);
	// Nothing else was announced, and a last client is served normally.
	PeerSocket last = PeerSocket::connectTo(server->boundPort());
	ASSERT_TRUE(last.send(packedTransform("last", 9.0f)));
	EXPECT_TRUE(recorder.waitForDevice("last"));
	// Three "before-" messages and "last" make n + 1 = 4. A "broken" message among them would make
	// the count too high.
	EXPECT_EQ(recorder.count(), static_cast<std::size_t>(n + 1));
}

TEST(IgtlConnectionNet, NewerHeaderVersionsAreSkippedWholeWithOneWarningPerLink)
{
	LogCapture log;
	auto server = openServer("server", true);
	Recorder recorder(*server);
	// The second link shows that the one-time warning belongs to a link and not to the server's
	// lifetime.
	for (int link = 0; link < 2; ++link)
	{
		PeerSocket peer = PeerSocket::connectTo(server->boundPort());
		ASSERT_TRUE(peer.isValid());
		for (int i = 0; i < 3; ++i)
		{
			for (unsigned char version : {3, 7})
			{
				// 60 bytes cannot be a TRANSFORM body, which has 48. The receiver must skip them
				// by the announced size without trying to read them.
				Bytes newer = rawFrame("TRANSFORM", "v" + std::to_string(version), Bytes(60, 0x55));
				// The version is a big-endian 16-bit field at the start of the header, so its low
				// byte sits at index 1. The CRC covers the body alone and stays valid.
				newer[1] = version;
				ASSERT_TRUE(peer.send(newer));
			}
			ASSERT_TRUE(peer.send(packedTransform("v1-" + std::to_string(link) + "-" + std::to_string(i), float(i))));
		}
		// The recorder counts across both links: 3 after the first, 6 after the second.
		ASSERT_TRUE(recorder.waitForCount(static_cast<std::size_t>(3 * (link + 1))));
		peer.close();
		ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
	}
	// Six frames are skipped on each link, but one warning is logged for each. It names version 3
	// because that frame is sent first.
	EXPECT_EQ(log.count(Log::Warning, kCategory,
						"server: skipped a TRANSFORM message of device \"v3\" with header version 3, which is not read (versions 1 and 2 are); later ones "
						"on this link are skipped without a message."),
			  2)
		<< log.dump();
	// Version 7 arrives after the link has given its warning for version 3, so it is skipped
	// silently: the warning is not kept per version.
	EXPECT_FALSE(log.containsFragment("with header version 7")) << log.dump();
	EXPECT_EQ(recorder.count(), 6u);
}

TEST(IgtlConnectionNet, OpeningTwiceAndClientWithoutPeer)
{
	LogCapture log;
	auto server = openServer("server", false);
	// A second open while waiting must be refused with an error and leave the first listener in
	// place, which the client connecting below confirms.
	server->openConnection();
	EXPECT_EQ(log.count(Log::Error, kCategory, "Cannot run a new server. A server is already waiting for connection!"), 1);
	// A send without a linked peer returns false but is not a failed send. Counting it would bring
	// a connection closer to the limit of consecutive failures before it had a link.
	EXPECT_FALSE(server->sendMessage(*transformMessage("nobody")));
	EXPECT_EQ(server->failedSendCount(), 0);

	auto client = openClient("client", server->boundPort());
	ASSERT_TRUE(client->isConnected());
	client->openConnection();
	EXPECT_EQ(log.count(Log::Error, kCategory, "client is already connected."), 1);
	EXPECT_TRUE(client->isConnected());

	// A client without a peer: the stream still opens and runs; nothing is sent or counted.
	const auto closedPort = HeldPort::tcp();   // bound by the test, listened on by nobody
	ASSERT_NE(closedPort.port(), 0);
	Connection lonely("lonely", "127.0.0.1", closedPort.port(), false, true, false);
	// Opening and starting the stream report success although the link could not be made. Callers
	// have to ask `isConnected` to know whether a peer is there.
	EXPECT_TRUE(lonely.openAsync().get());
	EXPECT_TRUE(lonely.startAsync().get());
	EXPECT_EQ(lonely.currentState(), Stream::Running);
	EXPECT_FALSE(lonely.isConnected());
	EXPECT_EQ(log.count(Log::Error, kCategory, "lonely could not connect to the server!"), 1);
	EXPECT_FALSE(lonely.sendMessage(*transformMessage("x")));
	EXPECT_EQ(lonely.failedSendCount(), 0);
	// Closing works without a link as well, and says so with a debug entry instead of an error.
	EXPECT_TRUE(lonely.closeAsync().get());
	EXPECT_EQ(log.count(Log::Debug, kCategory, "lonely was already disconnected!"), 1);
}

TEST(IgtlConnectionNet, CloseTwiceEmitsNoLossAndAServerDoesNotListenAgain)
{
	LogCapture log;
	auto server = openServer("server", true);
	LossWatch serverLoss(*server);
	auto client = openClient("client", server->boundPort());
	LossWatch clientLoss(*client);
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));

	// A close from the own side is not a loss: the client logs it and stays silent on
	// `connectionLost`, while its peer announces one.
	client->closeConnection();
	EXPECT_EQ(client->linkState(), Connection::Disconnected);
	EXPECT_EQ(log.count(Log::Info, kCategory, "client is disconnected!"), 1);
	client->closeConnection();
	EXPECT_EQ(log.count(Log::Debug, kCategory, "client was already disconnected!"), 1);
	EXPECT_EQ(log.count(Log::Info, kCategory, "client is disconnected!"), 1);
	// The server saw its peer go and waits again; the client lost nothing.
	ASSERT_TRUE(waitFor([&] { return serverLoss.count() == 1 && server->linkState() == Connection::WaitingForClient; }));
	EXPECT_EQ(log.count(Log::Warning, kCategory, "server: Connection is terminated."), 1);
	// The absence of an emission cannot be waited for, so a late one gets a fixed time to show up
	// before the count is checked.
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(clientLoss.count(), 0);

	// Closing the waiting server ends its accept loop for good.
	const int port = server->boundPort();
	server->closeConnection();
	EXPECT_EQ(server->linkState(), Connection::Disconnected);
	EXPECT_TRUE(refusesConnections(port));
	EXPECT_EQ(serverLoss.count(), 1);
	// The accept that is interrupted by the close must not be reported as a failed wait for a
	// client.
	EXPECT_EQ(log.count(Log::Error, kCategory, "server... could not connect to a client."), 0);

	// A linked server closed: no loss, no reconnect.
	server->openConnection();
	ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
	ASSERT_EQ(server->boundPort(), port) << "port 0 is chosen once";
	auto second = openClient("second", port);
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
	server->closeConnection();
	EXPECT_EQ(server->linkState(), Connection::Disconnected);
	// Still the one loss from the first client leaving. The two closes of the server itself add
	// none.
	EXPECT_EQ(serverLoss.count(), 1);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(server->linkState(), Connection::Disconnected);
	EXPECT_TRUE(refusesConnections(port));
	// The single reconnection also belongs to the first client. A second one would mean that
	// `closeConnection` had been taken for a lost peer.
	EXPECT_EQ(log.count(Log::Info, kCategory, "Client Disconnected on: server Reconnection attempt"), 1);
}

TEST(IgtlConnectionNet, PeerClosingTheLinkWithAndWithoutReconnect)
{
	for (bool reconnect : {true, false})
	{
		SCOPED_TRACE(reconnect ? "reconnect" : "no reconnect");
		LogCapture log;
		auto server = openServer("server", reconnect);
		LossWatch loss(*server);
		// Remembered while the server listens, because the probe without reconnect runs after the
		// link has ended. The block below ends the peer's life, and its destructor closes the
		// socket.
		const int port = server->boundPort();
		{
			PeerSocket peer = PeerSocket::connectTo(port);
			ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
			// A second client is refused while the first is linked.
			EXPECT_TRUE(refusesConnections(port));
			EXPECT_TRUE(server->isConnected());
		}
		ASSERT_TRUE(waitFor([&] { return loss.count() == 1; }));
		EXPECT_EQ(loss.seen(), std::vector<Connection::LinkState>{Connection::Disconnected});
		EXPECT_EQ(log.count(Log::Warning, kCategory, "server: Connection is terminated."), 1);
		EXPECT_EQ(log.count(Log::Info, kCategory, "Thread closing"), 1);
		if (reconnect)
		{
			// The reconnect runs after the loss is announced.
			EXPECT_TRUE(waitFor([&] { return log.count(Log::Info, kCategory, "Client Disconnected on: server Reconnection attempt") == 1; }));
			ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
			PeerSocket again = PeerSocket::connectTo(port);
			ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
		}
		else
		{
			// Without reconnect nothing more should happen, so the state is checked after a pause
			// long enough for an unwanted reconnect to appear.
			std::this_thread::sleep_for(300ms);
			EXPECT_EQ(server->linkState(), Connection::Disconnected);
			EXPECT_TRUE(refusesConnections(port));
			EXPECT_EQ(log.count("Client Disconnected on: server Reconnection attempt"), 0);
		}
	}
}

TEST(IgtlConnectionNet, ElevenFailedSendsEndTheLinkAndANewLinkStartsCounting)
{
	// A peer that accepts and never reads: once the socket buffers are full, every send fails
	// after 1 s without writing a byte.
	LogCapture log;
	int port = 0;
	PeerSocket listener = PeerSocket::listenAny(port);
	ASSERT_TRUE(listener.isValid());
	auto client = openClient("client", port);
	ASSERT_TRUE(client->isConnected());
	PeerSocket silent = listener.accept();
	ASSERT_TRUE(silent.isValid());
	LossWatch loss(*client);

	igtl::TransformMessage::Pointer message = transformMessage("fill");
	int sent = 0;
	// The loop ends with the first send that returns false, which is why the failure count is
	// already 1 after it. The limit keeps the test finite if the buffers do not fill.
	while (client->sendMessage(*message))
		ASSERT_LT(++sent, 2000000) << "the socket buffers never filled";
	EXPECT_GT(sent, 10);
	EXPECT_EQ(client->failedSendCount(), 1);
	// Failures 2 to 10 leave the link up, as nothing of those messages was written and the stream
	// is still at a frame boundary. The eleventh failure in a row ends it.
	for (int failures = 2; failures <= 10; ++failures)
	{
		EXPECT_FALSE(client->sendMessage(*message));
		EXPECT_EQ(client->failedSendCount(), failures);
		EXPECT_TRUE(client->isConnected()) << failures;
	}
	EXPECT_FALSE(client->sendMessage(*message));
	EXPECT_EQ(client->linkState(), Connection::Disconnected);
	ASSERT_TRUE(waitFor([&] { return loss.count() == 1; }));
	EXPECT_EQ(log.count(Log::Error, kCategory, "client: 11 sends in a row failed; closing the link."), 1) << log.dump();
	EXPECT_TRUE(silent.waitClosed());
	// Never half a message: the silent peer holds whole frames only.

	// A new link starts with no failures counted.
	client->openConnection();
	PeerSocket reading = listener.accept();
	ASSERT_TRUE(reading.isValid());
	ASSERT_TRUE(client->isConnected());
	EXPECT_EQ(client->failedSendCount(), 0);
	EXPECT_TRUE(client->sendMessage(*transformMessage("after", 2.0f)));
	Bytes frame;
	// 106 bytes are one whole TRANSFORM frame, 58 of header and 48 of body. Comparing it with the
	// packed message shows that nothing of the old link's unsent data comes first.
	ASSERT_TRUE(reading.receive(frame, 106));
	EXPECT_EQ(frame, packedTransform("after", 2.0f));
}

TEST(IgtlConnectionNet, AStartedMessageThatStallsEndsTheLink)
{
	// 16 MiB to a peer that never reads: the message starts, the buffers fill, and after 2 s
	// without progress the link is ended rather than left with half a message.
	LogCapture log;
	int port = 0;
	PeerSocket listener = PeerSocket::listenAny(port);
	auto client = openClient("client", port);
	PeerSocket peer = listener.accept();
	ASSERT_TRUE(peer.isValid());
	LossWatch loss(*client);
	igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
	// 2048 x 2048 x 4 one-byte pixels are 16 MiB, meant to be more than the socket buffers on both
	// ends take up, so the write stops in the middle of the message.
	int size[3] = {2048, 2048, 4};
	image->SetDimensions(size);
	image->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
	image->SetDeviceName("big");
	image->AllocateScalars();
	std::memset(image->GetScalarPointer(), 7, image->GetImageSize());
	const auto start = std::chrono::steady_clock::now();
	// One failure is enough here, unlike the eleven above: part of the message is out, and any
	// later message would be read by the peer as the rest of this one.
	EXPECT_FALSE(client->sendMessage(*image));
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_GE(took, 1900ms);
	EXPECT_LE(took, 10s);
	EXPECT_EQ(client->linkState(), Connection::Disconnected);
	EXPECT_EQ(log.count(Log::Error, kCategory, "client: the peer took no byte of a IMAGE message for 2 s after it was started; closing the link."), 1)
		<< log.dump();
	EXPECT_TRUE(waitFor([&] { return loss.count() == 1; }));
	EXPECT_TRUE(peer.waitClosed());
}

TEST(IgtlConnectionNet, AnnouncedBodySizeLimitIsAdjustable)
{
	LogCapture log;
	// Built by hand so that the limit is set before the server starts to listen. Port 0 lets the
	// system choose, hence the wait for `boundPort`.
	auto server = std::make_unique<Connection>("server", "localhost", 0, true, true, false);
	server->setListenAddress("127.0.0.1");
	server->setMaxBodySize(1000);
	EXPECT_EQ(server->maxBodySize(), 1000u);
	server->openConnection();
	ASSERT_TRUE(waitFor([&] { return server->boundPort() != 0; }));
	PeerSocket peer = PeerSocket::connectTo(server->boundPort());
	// The header alone is sent. The link must end on the announced size of 1001, one above the
	// limit, without waiting for a body.
	ASSERT_TRUE(peer.send(Igtl::rawHeader("IMAGE", "big", 1001)));
	EXPECT_TRUE(peer.waitClosed());
	EXPECT_EQ(log.count(Log::Error, kCategory,
						"server: received a broken message header: the announced body of 1001 bytes is larger than the limit of 1000 bytes; closing the link."),
			  1);
	// 2^40 is above the largest size allowed, so the setter cuts it down to that maximum instead
	// of taking it over.
	server->setMaxBodySize(std::uint64_t(1) << 40);
	EXPECT_EQ(server->maxBodySize(), IGTL::Compat::maxBodySize);
}

TEST(IgtlConnectionNet, SlotsThatThrowAreLoggedAndReceptionGoesOn)
{
	LogCapture log;
	auto server = openServer("server", false);
	// Connected ahead of the recorder. The exception must stay with the message that caused it and
	// may not end the receiving thread.
	auto thrower = server->messageReceived.connect([](const ParsedMessage& parsed) {
		if (parsed.deviceName == "throw")
			throw std::runtime_error("slot failure");
	});
	Recorder recorder(*server);
	auto client = openClient("client", server->boundPort());
	ASSERT_TRUE(client->sendMessage(*transformMessage("throw")));
	ASSERT_TRUE(client->sendMessage(*transformMessage("fine")));
	EXPECT_TRUE(recorder.waitForDevice("fine"));
	EXPECT_EQ(log.count(Log::Error, kCategory, "server: a receiver of a TRANSFORM message failed: slot failure"), 1);
	EXPECT_TRUE(server->isConnected());
	thrower->disconnect();
}

TEST(IgtlConnectionNet, DestroyingLinkedAndWaitingConnectionsEndsTheirThreads)
{
	// Opened through the stream and directly; destroyed in either state without a loss.
	for (int round = 0; round < 3; ++round)
	{
		auto server = openServer("server", true);
		const int port = server->boundPort();
		auto client = std::make_unique<Connection>("client", "127.0.0.1", port, false, true, false);
		ASSERT_TRUE(client->openAsync().get());
		ASSERT_TRUE(client->isConnected());
		ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));
		// Round 0 destroys the linked client, so the server is left waiting and is destroyed in
		// that state at the end of the round. Rounds 1 and 2 destroy the linked server and leave
		// the client.
		if (round == 0)
			client.reset();
		else if (round == 1)
			server.reset();
		else
		{
			// In this round a slot is still connected to `connectionLost` while the server is
			// destroyed, and the counter is released after it.
			Counter lost(server->connectionLost);
			server.reset();
		}
		if (client)
		{
			EXPECT_TRUE(waitFor([&] { return !client->isConnected(); }));
		}
		if (server)
		{
			EXPECT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient; }));
		}
	}
}

TEST(IgtlConnectionNet, ThreeSendersSlotChurnAndReopeningKeepEveryMessageWhole)
{
	// Three threads send on one client while slots are connected and disconnected on the
	// server's `messageReceived` during its emissions, and the client's link is closed and
	// opened again. Every announced message is whole and in its sender's order; no slot runs
	// after its disconnect returned.
	LogCapture log(Log::Warning);
	auto server = openServer("server", true);
	auto client = openClient("client", server->boundPort());
	ASSERT_TRUE(waitFor([&] { return server->isConnected(); }));

	std::mutex orderMutex;
	std::map<std::string, float> lastX;
	std::map<std::string, int> perSender;
	int outOfOrder = 0;
	std::atomic<int> received{0};
	// Each sender got at least `count` messages through (a lock is not fair: one sender may
	// wait while the others send).
	auto everySenderPast = [&](int count) {
		std::lock_guard<std::mutex> lock(orderMutex);
		return perSender.size() == 3 && std::all_of(perSender.begin(), perSender.end(), [&](const auto& entry) { return entry.second > count; });
	};
	auto order = server->messageReceived.connect([&](const ParsedMessage& parsed) {
		auto* transform = dynamic_cast<igtl::TransformMessage*>(parsed.message);
		if (!transform)
			return;
		igtl::Matrix4x4 matrix;
		transform->GetMatrix(matrix);
		std::lock_guard<std::mutex> lock(orderMutex);
		// The first message of a sender sets the starting value. From then on x must rise
		// strictly; gaps are fine, because sends that fail while the link is closed still use up a
		// value.
		auto [it, inserted] = lastX.emplace(parsed.deviceName, matrix[0][3]);
		if (!inserted)
		{
			outOfOrder += matrix[0][3] <= it->second;
			it->second = matrix[0][3];
		}
		++perSender[parsed.deviceName];
		++received;
	});

	std::atomic<bool> stop{false};
	std::atomic<int> lateSlotRuns{0};
	std::atomic<int> churns{0};
	std::thread churn([&] {
		while (!stop.load())
		{
			// The flag is shared with the slot by value, so it outlives this round even if the
			// slot were to run late. It turns false after `disconnect` has returned, and a run
			// that sees false is counted as late.
			auto alive = std::make_shared<std::atomic<bool>>(true);
			auto handle = server->messageReceived.connect([alive, &lateSlotRuns](const ParsedMessage&) {
				if (!alive->load())
					++lateSlotRuns;
			});
			std::this_thread::sleep_for(std::chrono::microseconds(300));
			handle->disconnect();
			alive->store(false);
			++churns;
		}
	});
	std::vector<std::thread> senders;
	std::atomic<int> sent{0};
	for (int k = 0; k < 3; ++k)
		senders.emplace_back([&, k] {
			igtl::TransformMessage::Pointer message = transformMessage("sender-" + std::to_string(k));
			float x = 0.0f;
			while (!stop.load())
			{
				igtl::Matrix4x4 matrix;
				igtl::IdentityMatrix(matrix);
				// x rises for failed sends too. A value is therefore not sent twice, and a
				// repeated or smaller one at the server means wrong order.
				matrix[0][3] = x += 1.0f;
				message->SetMatrix(matrix);
				if (client->sendMessage(*message))
					++sent;
				else
					std::this_thread::sleep_for(1ms);
			}
		});

	// The threads are joined before any assertion ends the test.
	auto joinAll = [&] {
		stop.store(true);
		for (std::thread& sender : senders)
			sender.join();
		churn.join();
	};
	const bool firstLink = waitFor([&] { return received.load() > 300 && everySenderPast(20); }, 20s);
	client->closeConnection();
	const bool serverWaits = waitFor([&] { return server->linkState() == Connection::WaitingForClient; });
	// The highest count of any sender becomes the mark for the second link. With counts of 120, 95
	// and 30, each sender must pass 140, so the slowest has to deliver 111 more and cannot pass on
	// old messages.
	int before = 0;
	{
		std::lock_guard<std::mutex> lock(orderMutex);
		for (const auto& entry : perSender)
			before = std::max(before, entry.second);
	}
	client->openConnection();
	const bool reopened = client->isConnected();
	const bool secondLink = reopened && waitFor([&] { return received.load() > 600 && everySenderPast(before + 20) && churns.load() > 10; }, 20s);
	joinAll();
	// The slot refers to local variables. After this call the test thread reads `outOfOrder` and
	// `lastX` without the lock.
	order->disconnect();
	ASSERT_TRUE(firstLink);
	ASSERT_TRUE(serverWaits);
	ASSERT_TRUE(reopened);
	ASSERT_TRUE(secondLink);

	EXPECT_EQ(lateSlotRuns.load(), 0);
	EXPECT_GT(churns.load(), 10);
	EXPECT_EQ(outOfOrder, 0);
	EXPECT_EQ(lastX.size(), 3u);
	// Warnings are allowed, since the server logs one when the client closes the link. Errors are
	// not.
	EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
}

TEST(IgtlConnectionNet, ACloseFromAnotherThreadWaitsForTheSlotUnderWayAndLetsNoneBegin)
{
	// Closed directly and through the stream, while a slot of a message runs on the link thread.
	for (bool throughStream : {false, true})
	{
		SCOPED_TRACE(throughStream ? "stream close" : "closeConnection");
		auto server = std::make_unique<Connection>("server", "localhost", 0, true, true, false);
		server->setListenAddress("127.0.0.1");
		// The connection is opened the same way it will be closed, through the stream or directly.
		if (throughStream)
			ASSERT_TRUE(server->openAsync().get());
		else
			server->openConnection();
		ASSERT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient && server->boundPort() != 0; }));
		auto client = openClient("client", server->boundPort());
		ASSERT_TRUE(client->isConnected());

		std::atomic<bool> entered{false};
		std::atomic<bool> closing{false};
		std::atomic<bool> returned{false};
		std::atomic<bool> closed{false};
		std::atomic<int> afterClose{0};
		auto slot = server->messageReceived.connect([&](const ParsedMessage&) {
			// Checked ahead of the early return below, so that a late run is counted even though
			// the first run has long been entered.
			if (closed)
				++afterClose;
			// The first run holds the link thread; later runs return at once.
			if (entered.exchange(true))
				return;
			// Held until the close has begun and a little beyond, so that a close that did not wait
			// for it would return first.
			waitFor([&] { return closing.load(); }, 10s);
			std::this_thread::sleep_for(100ms);
			returned = true;
		});
		std::atomic<bool> stop{false};
		std::thread sender([&] {
			igtl::TransformMessage::Pointer message = transformMessage("tool");
			while (!stop)
			{
				client->sendMessage(*message);
				std::this_thread::sleep_for(2ms);
			}
		});
		// The result is kept and checked after the join, as an assertion here would leave the
		// sender running.
		const bool slotEntered = waitFor([&] { return entered.load(); });
		// Set before the close is called. The close waits for the slot and the slot waits for this
		// flag, so setting it afterwards would hold both until the slot's 10 s ran out.
		closing = true;
		if (throughStream)
			EXPECT_TRUE(server->closeAsync().get());
		else
			server->closeConnection();
		EXPECT_TRUE(returned.load()) << "the close returned while a slot of the connection still ran";
		// From here on a slot run is an error. The sender keeps going meanwhile, so there is
		// traffic that could set one off.
		closed = true;
		EXPECT_EQ(server->linkState(), Connection::Disconnected);
		// The client keeps sending until it notices that the link went.
		EXPECT_TRUE(waitFor([&] { return !client->isConnected(); }));
		stop = true;
		sender.join();
		EXPECT_TRUE(slotEntered);
		EXPECT_EQ(afterClose.load(), 0) << "a slot began after the close had returned";
		slot->disconnect();
	}
}
