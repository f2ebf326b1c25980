// Each server under clients that come and go the whole time: some exchange messages and
// leave, some reset, some stall without reading, some stall in the WebSocket handshake,
// while the server broadcasts. Afterwards the server still serves a new client, and once that
// has gone too, no session and no descriptor may be left.
// QUELLMAR_NET_CHURN_SECONDS sets how long each churn runs (5 s by default).

#include "NetTestUtils.h"
#include "support/RawSocket.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace ChurnTest
{
	std::chrono::seconds churnDuration()
	{
		const char* text = std::getenv("QUELLMAR_NET_CHURN_SECONDS");
		const int seconds = text ? std::atoi(text) : 0;
		return std::chrono::seconds(seconds > 0 ? seconds : 5);
	}

	/// Runs the actions round robin on `threads` threads until the churn time is over (each
	/// thread runs every action at least once, however slow the machine), while `broadcast`
	/// runs every 2 ms on a thread of its own.
	void churn(int threads, const std::vector<std::function<void()>>& actions, const std::function<void()>& broadcast)
	{
		const auto end = std::chrono::steady_clock::now() + churnDuration();
		std::atomic<bool> churning{true};
		std::thread broadcaster([&] {
			while (churning)
			{
				broadcast();
				std::this_thread::sleep_for(2ms);
			}
		});
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; ++t)
			workers.emplace_back([&, t] {
				const std::size_t first = static_cast<std::size_t>(t);
				for (std::size_t i = first; i < first + actions.size() || std::chrono::steady_clock::now() < end; ++i)
				{
					actions[i % actions.size()]();
				}
			});
		for (auto& worker : workers)
			worker.join();
		churning = false;
		broadcaster.join();
	}

	const std::string kChunk(4096, 'c');

	/// Connects, sends, reads a little and closes.
	void exchangeAndLeave(unsigned short port)
	{
		RawSocket socket = RawSocket::connectTo(port);
		socket.sendAll(kChunk);
		socket.readSome(20ms);
	}

	/// Connects, sends 64 KiB and resets without reading anything.
	void sendAndReset(unsigned short port)
	{
		RawSocket socket = RawSocket::connectTo(port);
		socket.setSmallReceiveBuffer();
		socket.sendAll(std::string(64 * 1024, 'r'));
		socket.reset();
	}

	/// Connects and reads nothing for a while, then closes.
	void stall(unsigned short port, const std::string& first)
	{
		RawSocket socket = RawSocket::connectTo(port);
		socket.setSmallReceiveBuffer();
		socket.sendAll(first);
		std::this_thread::sleep_for(200ms);
	}

	void resetAtOnce(unsigned short port) { RawSocket::connectTo(port).reset(); }

	/// What a client sends after the churn; the servers below answer every message with
	/// 16 KiB to every client, and set a flag when this one arrives.
	const std::string kAfterTheChurn = "after the churn";
	constexpr std::size_t kAnswerSize = 16 * 1024;

	/// A new client after the churn sends `kAfterTheChurn`: the server gets it (`arrived`) and
	/// the client an answer.
	bool tcpServerServesANewClient(unsigned short port, const std::atomic<bool>& arrived)
	{
		RawSocket socket = RawSocket::connectTo(port);
		if (!socket.isValid() || !socket.sendAll(kAfterTheChurn))
			return false;
		std::size_t received = 0;
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		while (received < kAnswerSize && std::chrono::steady_clock::now() < deadline)
			received += socket.readSome(500ms).size();
		return received >= kAnswerSize && waitFor([&] { return arrived.load(); }, 20s);
	}

	bool websocketServerServesANewClient(unsigned short port, const std::atomic<bool>& arrived)
	{
		MessageCollector<ByteBuffer> answers;
		WebsocketClient<ByteBuffer> client("127.0.0.1", port);
		answers.attach(client.signalMessageReceived);
		if (!client.connect(20000))
			return false;
		client.sendMessage(ByteBuffer::fromString(kAfterTheChurn));
		return answers.waitForBytes(kAnswerSize, 20s) && waitFor([&] { return arrived.load(); }, 20s);
	}

	TEST(ChurnNet, TcpServerEndsWithNoSessionAndNoDescriptorLeft)
	{
		TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 2);
		server.setOutgoingQueueLimit(1 << 20);
		// Every chunk received is answered to all clients.
		std::atomic<bool> afterTheChurn{false};
		server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> message) {
			if (message->toString() == kAfterTheChurn)
				afterTheChurn = true;
			server.sendMessage(ByteBuffer(kAnswerSize));
		});
		ASSERT_TRUE(server.run());
		const unsigned short port = server.boundPort();
		const std::size_t descriptors = openDescriptors();

		{
			LogCapture quiet(Log::Fatal);
			churn(4, {[&] { exchangeAndLeave(port); }, [&] { sendAndReset(port); }, [&] { stall(port, kChunk); }, [&] { resetAtOnce(port); }},
				[&] { server.sendMessage(ByteBuffer(64 * 1024)); });
			EXPECT_TRUE(tcpServerServesANewClient(port, afterTheChurn));
		}
		EXPECT_TRUE(waitFor([&] { return server.connectedClients() == 0 && openDescriptors() == descriptors; }, 20s))
			<< server.connectedClients() << " sessions, " << openDescriptors() << " descriptors instead of " << descriptors;
	}

	TEST(ChurnNet, WebsocketServerEndsWithNoSessionAndNoDescriptorLeft)
	{
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 2);
		server.setOutgoingQueueLimit(1 << 20);
		std::atomic<bool> afterTheChurn{false};
		server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> message) {
			if (message->toString() == kAfterTheChurn)
				afterTheChurn = true;
			server.sendMessage(ByteBuffer(kAnswerSize));
		});
		ASSERT_TRUE(server.run());
		const unsigned short port = server.boundPort();
		const std::string request = websocketUpgradeRequest(port);
		const std::size_t descriptors = openDescriptors();

		auto handshakeThen = [&](const std::function<void(RawSocket&)>& then) {
			RawSocket socket = RawSocket::connectTo(port);
			socket.setSmallReceiveBuffer();
			socket.sendAll(request);
			socket.readUntil("\r\n\r\n", 2s);
			then(socket);
		};
		{
			LogCapture quiet(Log::Fatal);
			churn(4,
				{[&] {
					 WebsocketClient<ByteBuffer> client("127.0.0.1", port);
					 if (client.connect(5000))
						 client.sendMessage(ByteBuffer::fromString(kChunk));
				 },
					[&] { handshakeThen([](RawSocket& socket) { socket.reset(); }); },
					[&] { stall(port, request.substr(0, request.size() / 2)); },
					[&] { handshakeThen([](RawSocket&) { std::this_thread::sleep_for(200ms); }); },
					[&] { handshakeThen([](RawSocket& socket) {
						 std::this_thread::sleep_for(100ms);
						 socket.reset();
					 }); },
					[&] { resetAtOnce(port); }},
				[&] { server.sendMessage(ByteBuffer(64 * 1024)); });
			EXPECT_TRUE(websocketServerServesANewClient(port, afterTheChurn));
		}
		EXPECT_TRUE(waitFor([&] { return server.connectedClients() == 0 && openDescriptors() == descriptors; }, 20s))
			<< server.connectedClients() << " sessions, " << openDescriptors() << " descriptors instead of " << descriptors;
	}

	// Clients that leave a running broadcast: their reads keep completing while they disconnect,
	// so the closing handshake starts on their I/O threads and may still be under way (its
	// teardown timer running) when the client goes. Each client's I/O thread must be gone when
	// its destruction returns, and nothing it ran may outlive the session.
	TEST(ChurnNet, WebsocketClientsLeavingInTheirClosingHandshakeLeaveNoThreadBehind)
	{
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 2);
		ASSERT_TRUE(server.run());
		const unsigned short port = server.boundPort();
		std::atomic<bool> broadcasting{true};
		std::thread broadcaster([&] {
			const ByteBuffer frame(std::vector<char>(4096, 5));
			while (broadcasting)
			{
				server.sendMessage(frame);
				std::this_thread::sleep_for(1ms);
			}
		});
		const std::size_t threads = runningThreads();

		std::atomic<int> visits{0};
		std::atomic<int> connected{0};
		auto visit = [&] {
			++visits;
			std::atomic<int> received{0};
			WebsocketClient<ByteBuffer> client("127.0.0.1", port);
			client.signalMessageReceived.connect([&received](std::shared_ptr<const ByteBuffer>) { ++received; });
			if (!client.connect(10000))
				return;
			++connected;
			waitFor([&] { return received.load() > 2; }, 10s);
		};
		{
			LogCapture quiet(Log::Fatal);
			const auto end = std::chrono::steady_clock::now() + churnDuration();
			std::vector<std::thread> visitors;
			for (int t = 0; t < 2; ++t)
				visitors.emplace_back([&] {
					for (int i = 0; i < 5 || std::chrono::steady_clock::now() < end; ++i)
						visit();
				});
			for (auto& visitor : visitors)
				visitor.join();
			// Alone, one after the other: the client's end tears its session down (the handshake
			// that the I/O thread completed does not stand for that), and no thread of it stays.
			for (int i = 0; i < 5; ++i)
			{
				LogCapture ends(Log::Debug);
				visit();
				EXPECT_EQ(ends.count(Log::Debug, "WebsocketClient", "ClientSession closed"), 1) << "visit " << i;
				// A joined thread may still be listed for a moment while the kernel finishes its exit.
				EXPECT_TRUE(waitFor([&] { return runningThreads() == threads; }, 10s)) << "visit " << i << ": " << runningThreads() << " threads";
			}
		}
		broadcasting = false;
		broadcaster.join();
		EXPECT_EQ(connected.load(), visits.load());
		EXPECT_TRUE(waitFor([&] { return server.connectedClients() == 0; }, 20s)) << server.connectedClients() << " sessions";
	}
}
