// Servers and clients against peers that stop reading, reset with replies queued, stall in
// the WebSocket handshake or send one very large message: none of it may grow the process,
// and a TCP peer never receives a byte stream with bytes missing from its middle.

#include "NetTestUtils.h"
#include "support/RawSocket.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace HardeningTest
{
	constexpr std::size_t MiB = std::size_t(1) << 20;
	/// What a memory check allows beyond the bytes it budgets: allocator and runtime overhead.
	constexpr std::size_t kMemorySlack = 24 * MiB;

	/// Growth from `before` to `after` (0 when memory shrank).
	std::size_t growth(std::size_t before, std::size_t after) { return after > before ? after - before : 0; }

	/// Sends 1,000 messages of 1 MiB to a peer that reads nothing, with a queue bound of
	/// 8 MiB: the process holds at most the bound and the message being written, the rest
	/// is dropped and counted, and every drop is in a warning once the session has ended.
	template<typename Connection>
	void sendToPeerThatNeverReads(Connection& connection, const std::string& category, const std::string& peer, const std::function<void()>& endSession)
	{
		EXPECT_EQ(connection.outgoingQueueLimit(), 64 * MiB);
		const std::size_t limit = 8 * MiB;
		connection.setOutgoingQueueLimit(limit);
		EXPECT_EQ(connection.outgoingQueueLimit(), limit);

		LogCapture cap(Log::Warning);
		const ByteBuffer payload(MiB);
		const std::size_t before = memoryInUse();
		std::size_t peak = before;
		for (int i = 0; i < 1000; ++i)
		{
			connection.sendMessage(payload);
			if (i % 20 == 0)
				peak = std::max(peak, memoryInUse());
		}
		peak = std::max(peak, memoryInUse());
		EXPECT_LE(growth(before, peak), limit + MiB + kMemorySlack) << "grew by " << growth(before, peak) / MiB << " MiB";

		// The socket buffers take a few messages; the queue holds at most eight.
		const std::size_t dropped = connection.droppedMessages();
		EXPECT_GE(dropped, 900u);
		endSession();
		EXPECT_TRUE(waitFor([&] { return reportedDrops(cap, category, peer) == dropped; })) << reportedDrops(cap, category, peer) << " of " << dropped;
		EXPECT_EQ(connection.droppedMessages(), dropped);
	}

	enum class Kind
	{
		TcpServer,
		WebsocketServer,
		TcpClient
	};

	std::string kindText(Kind kind)
	{
		switch (kind)
		{
		case Kind::TcpServer:
			return "TcpServer";
		case Kind::WebsocketServer:
			return "WebsocketServer";
		case Kind::TcpClient:
			return "TcpClient";
		}
		return "";
	}

	std::string kindName(const testing::TestParamInfo<Kind>& info) { return kindText(info.param); }

	/// Connections whose messages stand alone: a slow reader loses the oldest waiting ones.
	class SlowReaderNet : public testing::TestWithParam<Kind>
	{
	};

	/// Byte `offset` of the stream the TCP tests send: byte `offset % 4` of the 32-bit number
	/// `offset / 4`, so that a stream with bytes missing from its middle differs from it.
	char streamByte(std::size_t offset) { return static_cast<char>((static_cast<std::uint32_t>(offset / 4) >> (8 * (offset % 4))) & 0xff); }

	ByteBuffer streamPiece(std::size_t offset, std::size_t size)
	{
		ByteBuffer piece(size);
		for (std::size_t i = 0; i < size; ++i)
			piece.data()[i] = streamByte(offset + i);
		return piece;
	}

	/// Offset of the first byte of `received` that is not the stream's; npos when there is none.
	std::size_t firstDifference(const std::string& received)
	{
		for (std::size_t i = 0; i < received.size(); ++i)
			if (received[i] != streamByte(i))
				return i;
		return std::string::npos;
	}

	/// The warnings of a category that end a link for its queue's bound, naming the peer and the bound.
	std::size_t overflowEnds(const LogCapture& cap, const std::string& category, const std::string& peerPrefix, std::size_t limit)
	{
		const std::string head = "Outgoing queue of " + peerPrefix;
		const std::string bound = " over its limit of " + std::to_string(limit) + " bytes with ";
		const std::string tail = " bytes queued: connection closed";
		std::size_t count = 0;
		for (const auto& entry : cap.entries())
		{
			const std::string& m = entry.message;
			if (entry.level == Log::Warning && entry.category == category && m.rfind(head, 0) == 0 && m.find(bound) != std::string::npos &&
				m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
				++count;
		}
		return count;
	}

	struct ByteStreamCase
	{
		Kind kind;
		std::size_t messageSize;
		std::size_t maxMessages; ///< sent at most while the link lasts
	};

	std::string byteStreamCaseText(const ByteStreamCase& c) { return kindText(c.kind) + "_" + std::to_string(c.messageSize) + "B"; }

	std::string byteStreamCaseName(const testing::TestParamInfo<ByteStreamCase>& info) { return byteStreamCaseText(info.param); }

	void PrintTo(const ByteStreamCase& c, std::ostream* out) { *out << byteStreamCaseText(c); }

	/// TCP server and client: a byte stream, from which nothing may be dropped.
	class SlowByteStreamReaderNet : public testing::TestWithParam<ByteStreamCase>
	{
	};

TEST_P(SlowReaderNet, HoldsAtMostTheQueueBound)
{
	switch (GetParam())
	{
	case Kind::WebsocketServer:
	{
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		ASSERT_TRUE(server.run());
		RawSocket peer = RawSocket::connectTo(server.boundPort());
		ASSERT_TRUE(peer.isValid());
		peer.setSmallReceiveBuffer();
		ASSERT_TRUE(peer.sendAll(websocketUpgradeRequest(server.boundPort())));
		ASSERT_NE(peer.readUntil("\r\n\r\n").find("101"), std::string::npos);
		// Broadcasts reach the session once the server has finished its side of the handshake.
		ASSERT_TRUE(waitFor([&] {
			server.sendMessage(ByteBuffer::fromString("ready?"));
			return !peer.readSome(20ms).empty();
		}));
		sendToPeerThatNeverReads(server, "WebsocketServer", "client 127.0.0.1:", [&] {
			peer.reset();
			ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 0; }));
		});
		break;
	}
	default:
		FAIL() << "a byte stream: see SlowByteStreamReaderNet";
	}
}

INSTANTIATE_TEST_SUITE_P(Connections, SlowReaderNet, testing::Values(Kind::WebsocketServer), kindName);

TEST_P(SlowByteStreamReaderNet, EndsTheLinkAtItsBoundAndNeverLosesBytesFromTheStream)
{
	// The peer reads nothing while it is sent far more than the bound of 8 MiB; then it
	// reads what it got: an unbroken start of the stream, then the end of the stream.
	const ByteStreamCase c = GetParam();
	const std::size_t limit = 8 * MiB;
	LogCapture cap(Log::Warning);
	RawListener listener;
	RawSocket peer;
	std::unique_ptr<TCPSocketServer<ByteBuffer>> server;
	std::unique_ptr<TCPSocketClient<ByteBuffer>> client;
	std::atomic<int> departures{0};
	std::string peerText;
	if (c.kind == Kind::TcpServer)
	{
		server = std::make_unique<TCPSocketServer<ByteBuffer>>("127.0.0.1", 0, 1);
		server->signalClientConnectionChanged.connect([&](bool connected) { departures += connected ? 0 : 1; });
		ASSERT_TRUE(server->run());
		peer = RawSocket::connectTo(server->boundPort());
		ASSERT_TRUE(peer.isValid());
		ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));
		server->setOutgoingQueueLimit(limit);
		peerText = "client 127.0.0.1:" + std::to_string(peer.localPort());
	}
	else
	{
		client = std::make_unique<TCPSocketClient<ByteBuffer>>("127.0.0.1", listener.port());
		ASSERT_TRUE(client->connect(5000));
		peer = listener.accept();
		ASSERT_TRUE(peer.isValid());
		client->setOutgoingQueueLimit(limit);
		peerText = "server 127.0.0.1:" + std::to_string(listener.port());
	}
	// The peer keeps its default receive buffer: a tiny one would let it read what waits only
	// at the pace of the writer's window probes.
	const auto linkUp = [&] { return server ? departures == 0 : client->isConnected(); };

	const std::size_t sampleEvery = std::max<std::size_t>(1, 64 * 1024 / c.messageSize);
	const std::size_t before = memoryInUse();
	std::size_t peak = before;
	std::size_t sent = 0;
	std::size_t messages = 0;
	for (; linkUp() && messages < c.maxMessages; ++messages)
	{
		ByteBuffer piece = streamPiece(sent, c.messageSize);
		sent += c.messageSize;
		if (server)
			server->sendMessage(std::move(piece));
		else
			client->sendMessage(std::move(piece));
		if (messages % sampleEvery == 0)
			peak = std::max(peak, memoryInUse());
	}
	peak = std::max(peak, memoryInUse());
	EXPECT_TRUE(waitFor([&] { return !linkUp(); })) << "the link still stands after " << messages << " messages (" << sent / MiB << " MiB)";
	EXPECT_LE(growth(before, peak), limit + c.messageSize + kMemorySlack) << "grew by " << growth(before, peak) / MiB << " MiB";
	EXPECT_EQ(server ? server->droppedMessages() : client->droppedMessages(), 0u);
	const std::string category = server ? "TCPSocketServer" : "TCPSocketClient";
	EXPECT_EQ(overflowEnds(cap, category, peerText, limit), 1u) << cap.dump();
	EXPECT_EQ(reportedDrops(cap, category), 0u);

	bool closed = false;
	const std::string received = peer.readToEnd(closed);
	EXPECT_TRUE(closed) << "the peer read " << received.size() << " bytes and no end of the stream";
	EXPECT_GT(received.size(), 0u);
	EXPECT_LT(received.size(), sent);
	EXPECT_EQ(firstDifference(received), std::string::npos) << "of " << received.size() << " bytes received";

	if (server)
	{
		EXPECT_EQ(departures, 1);
		EXPECT_EQ(server->connectedClients(), 0u);
	}
	else
	{
		// The client reports itself disconnected and takes nothing more.
		EXPECT_FALSE(client->isConnected());
		client->sendMessage(ByteBuffer(10));
		client->disconnect();
	}
}

INSTANTIATE_TEST_SUITE_P(Connections, SlowByteStreamReaderNet,
	testing::Values(ByteStreamCase{Kind::TcpServer, MiB, 200}, ByteStreamCase{Kind::TcpServer, 64 * 1024, 4096},
		ByteStreamCase{Kind::TcpServer, 10, 2000000}, ByteStreamCase{Kind::TcpClient, MiB, 200}, ByteStreamCase{Kind::TcpClient, 64 * 1024, 4096},
		ByteStreamCase{Kind::TcpClient, 10, 2000000}),
	byteStreamCaseName);

TEST(HardeningNet, TcpServerClosesAClientOnRequestAfterWhatWasWritten)
{
	TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
	std::atomic<int> departures{0};
	server.signalClientConnectionChanged.connect([&](bool connected) { departures += connected ? 0 : 1; });
	ASSERT_TRUE(server.run());
	RawSocket peer = RawSocket::connectTo(server.boundPort());
	ASSERT_TRUE(peer.isValid());
	ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 1; }));
	EXPECT_FALSE(server.closeClient("127.0.0.1", peer.localPort() == 1 ? 2 : 1));

	server.sendMessage(streamPiece(0, 100000));
	EXPECT_TRUE(server.closeClient("127.0.0.1", peer.localPort()));
	bool closed = false;
	const std::string received = peer.readToEnd(closed);
	EXPECT_TRUE(closed);
	EXPECT_EQ(firstDifference(received), std::string::npos);
	EXPECT_TRUE(waitFor([&] { return departures == 1 && server.connectedClients() == 0; }));
}

TEST(HardeningNet, WebsocketServerHoldsTenByteBroadcastsForAPeerThatNeverReadsWithinTheBound)
{
	// A message counts at least what it costs: 8 MiB of 10-byte messages counted at their
	// bytes alone would hold 838,860 of them, about 90 MB.
	WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
	ASSERT_TRUE(server.run());
	RawSocket peer = RawSocket::connectTo(server.boundPort());
	ASSERT_TRUE(peer.isValid());
	peer.setSmallReceiveBuffer();
	ASSERT_TRUE(peer.sendAll(websocketUpgradeRequest(server.boundPort())));
	ASSERT_NE(peer.readUntil("\r\n\r\n").find("101"), std::string::npos);
	ASSERT_TRUE(waitFor([&] {
		server.sendMessage(ByteBuffer::fromString("ready?"));
		return !peer.readSome(20ms).empty();
	}));
	const std::size_t limit = 8 * MiB;
	server.setOutgoingQueueLimit(limit);

	// Sent until the bound has dropped 50,000 of them: the socket buffers and the
	// write-combining layer take some hundred thousand, the queue at most 65,536.
	const std::size_t before = memoryInUse();
	std::size_t peak = before;
	std::size_t sent = 0;
	for (; sent < 2000000 && server.droppedMessages() < 50000; ++sent)
	{
		server.sendMessage(ByteBuffer(10));
		if (sent % 8192 == 0)
			peak = std::max(peak, memoryInUse());
	}
	peak = std::max(peak, memoryInUse());
	EXPECT_GE(server.droppedMessages(), 50000u) << "of " << sent;
	EXPECT_LE(growth(before, peak), limit + kMemorySlack) << "grew by " << growth(before, peak) / MiB << " MiB";
	EXPECT_EQ(server.connectedClients(), 1u);
}

TEST(HardeningNet, TcpServerEndsASessionAtItsFirstWriteError)
{
	TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 2);
	std::atomic<int> requests{0};
	std::atomic<int> departures{0};
	// Every request is answered with 200 replies of 64 KiB, far more than the socket buffers take.
	const ByteBuffer reply(64 * 1024);
	server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer>) {
		for (int i = 0; i < 200; ++i)
			server.sendMessage(reply);
		++requests;
	});
	server.signalClientConnectionChanged.connect([&](bool) { ++departures; });
	ASSERT_TRUE(server.run());

	const std::size_t descriptors = openDescriptors();
	LogCapture cap(Log::Warning);
	constexpr int kClients = 40;
	for (int i = 0; i < kClients; ++i)
	{
		RawSocket client = RawSocket::connectTo(server.boundPort());
		ASSERT_TRUE(client.isValid());
		client.setSmallReceiveBuffer();
		ASSERT_TRUE(client.sendAll("request"));
		ASSERT_TRUE(waitFor([&] { return requests == i + 1; }));
		client.reset();
	}

	// Every session has ended: socket closed, queue released, departure reported once.
	EXPECT_TRUE(waitFor([&] { return server.connectedClients() == 0 && openDescriptors() == descriptors; }))
		<< server.connectedClients() << " sessions, " << openDescriptors() << " descriptors instead of " << descriptors;
	EXPECT_EQ(departures, kClients);

	// No write is tried on a socket after its first failure.
	int writeErrors = 0;
	for (const auto& entry : cap.entries())
		if (entry.category == "TCPSocketServer" && entry.level == Log::Error && entry.message.rfind("Connection error ", 0) == 0)
			++writeErrors;
	EXPECT_LE(writeErrors, kClients);
}

TEST(HardeningNet, WebsocketServerQueuesNothingForAClientInItsHandshake)
{
	WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 2);
	ASSERT_TRUE(server.run());
	MessageCollector<ByteBuffer> received;
	WebsocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
	received.attach(client.signalMessageReceived);
	ASSERT_TRUE(client.connect(5000));
	ASSERT_TRUE(waitFor([&] {
		server.sendMessage(ByteBuffer::fromString("ready?"));
		return received.count() > 0;
	}));
	const std::size_t warmUp = received.count();

	// Twenty connections that send half an upgrade request and stall.
	const std::string request = websocketUpgradeRequest(server.boundPort());
	std::vector<RawSocket> stalled;
	for (int i = 0; i < 20; ++i)
	{
		stalled.push_back(RawSocket::connectTo(server.boundPort()));
		ASSERT_TRUE(stalled.back().isValid());
		ASSERT_TRUE(stalled.back().sendAll(request.substr(0, request.size() / 2)));
	}
	ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 21; }));

	LogCapture cap(Log::Debug);
	const std::size_t before = memoryInUse();
	for (int i = 0; i < 10; ++i)
		server.sendMessage(ByteBuffer(MiB));
	const std::size_t after = memoryInUse();
	// Only the client past its handshake holds the ten messages (until it has read them).
	EXPECT_LE(growth(before, after), 10 * MiB + kMemorySlack) << "grew by " << growth(before, after) / MiB << " MiB";
	ASSERT_TRUE(received.waitForCount(warmUp + 10));
	EXPECT_TRUE(cap.containsFragment("its handshake is not complete")) << cap.dump();
}

TEST(HardeningNet, WebsocketServerReleasesTheReadBufferOfALargeMessage)
{
	WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
	std::atomic<std::size_t> receivedSize{0};
	server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> message) { receivedSize = message->size(); });
	ASSERT_TRUE(server.run());
	WebsocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
	ASSERT_TRUE(client.connect(5000));

	// Blocks kept by the byte buffers' bounded process-wide cache for the next buffer are
	// not held by the connection: they are left out of both readings (the cache may be
	// empty before, when this test runs first, and full after).
	const auto held = [] {
		const std::size_t inUse = memoryInUse();
		return inUse - std::min(inUse, Quellmar::Detail::LargeBlockCache::keptBytes());
	};
	const std::size_t before = held();
	client.sendMessage(ByteBuffer(128 * MiB));
	ASSERT_TRUE(waitFor([&] { return receivedSize == 128 * MiB; }, 60s));
	// The delivered copy went with the slot, the client's copy with its write; the
	// server's read buffer goes too.
	std::size_t now = 0;
	EXPECT_TRUE(waitFor([&] {
		now = held();
		return growth(before, now) < kMemorySlack;
	})) << growth(before, now) / MiB << " MiB still held";
}
}
