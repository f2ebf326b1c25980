// Servers and clients against peers that stop reading, reset with replies queued, stall in
// the WebSocket handshake or send one very large message: none of it may grow the process.

#include "NetTestUtils.h"
#include "RawSocket.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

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

	std::string kindName(const testing::TestParamInfo<Kind>& info)
	{
		switch (info.param)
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

	class SlowReaderNet : public testing::TestWithParam<Kind>
	{
	};

TEST_P(SlowReaderNet, HoldsAtMostTheQueueBound)
{
	switch (GetParam())
	{
	case Kind::TcpServer:
	{
		TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		ASSERT_TRUE(server.run());
		RawSocket peer = RawSocket::connectTo(server.boundPort());
		ASSERT_TRUE(peer.isValid());
		peer.setSmallReceiveBuffer();
		ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 1; }));
		sendToPeerThatNeverReads(server, "TCPSocketServer", "client 127.0.0.1:", [&] {
			peer.reset();
			ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 0; }));
		});
		break;
	}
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
	case Kind::TcpClient:
	{
		RawListener listener;
		TCPSocketClient<ByteBuffer> client("127.0.0.1", listener.port());
		ASSERT_TRUE(client.connect(5000));
		RawSocket peer = listener.accept();
		ASSERT_TRUE(peer.isValid());
		peer.setSmallReceiveBuffer();
		sendToPeerThatNeverReads(client, "TCPSocketClient", "server 127.0.0.1:", [&] { client.disconnect(); });
		break;
	}
	}
}

INSTANTIATE_TEST_SUITE_P(Connections, SlowReaderNet, testing::Values(Kind::TcpServer, Kind::WebsocketServer, Kind::TcpClient), kindName);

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
