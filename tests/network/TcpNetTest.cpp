// TCP client and server against each other and against real peers (socat, Python sockets).

#include "NetTestUtils.h"
#include "support/RawSocket.h"
#include "support/TestPaths.h"
#include "support/PeerProcess.h"
#include "network/ConnectionFactory.h"
#include "network/NetworkConnectionsUtils.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	const char* const kPython = "/usr/bin/python3";
	const char* const kSocat = "/usr/bin/socat";

	template<typename T>
	std::unique_ptr<TCPSocketServer<T>> runningServer(int threads = 2)
	{
		auto server = std::make_unique<TCPSocketServer<T>>("127.0.0.1", 0, threads);
		EXPECT_TRUE(server->isReadyToRun());
		EXPECT_TRUE(server->run());
		EXPECT_NE(server->boundPort(), 0);
		return server;
	}

	std::string pattern(std::size_t size)
	{
		std::string data(size, '\0');
		for (std::size_t i = 0; i < size; ++i)
			data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
		return data;
	}
}

TEST(IPAddress, ValidationAndLocalhost)
{
	for (const char* valid : {"1.2.3.4", "999.999.999.999", "127.0.0.1"})
		EXPECT_TRUE(IPAddress::isValid(valid)) << valid;
	for (const char* invalid : {"1.2.3", "1.2.3.4.5", "1.2.3.4 ", "", "a.b.c.d", "1234.1.1.1", "::1", "1..2.3"})
		EXPECT_FALSE(IPAddress::isValid(invalid)) << invalid;

	{
		LogCapture cap(Log::Debug);
		IPAddress local("localhost");
		EXPECT_EQ(local.get(), "127.0.0.1");
		EXPECT_TRUE(cap.entries().empty()) << cap.dump();
	}
	{
		LogCapture cap(Log::Debug);
		IPAddress upper("LOCALHOST");
		EXPECT_EQ(upper.get(), "LOCALHOST");
		EXPECT_EQ(cap.count(Log::Error, "", "Invalid IP address"), 1);
	}
}

namespace
{
	template<typename T>
	void clientServerExchange()
	{
		MessageCollector<T> atServer, atClient, sentByServer, sentByClient;
		std::atomic<int> gone{0};
		auto server = runningServer<T>();
		atServer.attach(server->signalMessageReceived);
		sentByServer.attach(server->signalMessageSent);
		server->signalClientConnectionChanged.connect([&](bool connected) {
			if (!connected)
				++gone;
		});

		auto client = std::make_unique<TCPSocketClient<T>>("localhost", server->boundPort());
		atClient.attach(client->signalMessageReceived);
		sentByClient.attach(client->signalMessageSent);
		ASSERT_TRUE(client->connect(5000));
		ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));

		const std::string zeros("a\0b", 3);
		client->sendMessage(messageOf<T>(zeros));
		ASSERT_TRUE(atServer.waitForBytes(3));
		EXPECT_EQ(atServer.concatenated(), zeros);

		server->sendMessage(messageOf<T>("to client"));
		ASSERT_TRUE(atClient.waitForBytes(9));
		EXPECT_EQ(atClient.concatenated(), "to client");

		// The server reports its writes for both types, the client only for text.
		ASSERT_TRUE(sentByServer.waitForCount(1));
		EXPECT_EQ(sentByServer.texts()[0], "to client");
		const bool text = std::is_same<T, std::string>::value;
		if (text)
		{
			ASSERT_TRUE(sentByClient.waitForCount(1));
			EXPECT_EQ(sentByClient.texts()[0], zeros);
			// An empty message puts nothing on the wire, is reported, and holds nothing up.
			client->sendMessage(messageOf<T>(""));
			client->sendMessage(messageOf<T>("next"));
			ASSERT_TRUE(sentByClient.waitForCount(3));
			EXPECT_EQ(sentByClient.texts(), (std::vector<std::string>{zeros, "", "next"}));
			ASSERT_TRUE(atServer.waitForBytes(7));
			EXPECT_EQ(atServer.concatenated(), zeros + "next");
		}
		else
		{
			std::this_thread::sleep_for(50ms);
			EXPECT_EQ(sentByClient.count(), 0u);
		}

		client->disconnect();
		EXPECT_FALSE(client->isConnected());
		ASSERT_TRUE(waitFor([&] { return gone == 1; }));
		// The count drops on the server's I/O thread, not necessarily before the signal.
		EXPECT_TRUE(waitFor([&] { return server->connectedClients() == 0u; }));
	}
}

TEST(TcpNet, TextClientAndServerExchange)
{
	clientServerExchange<std::string>();
}

TEST(TcpNet, BinaryClientAndServerExchange)
{
	clientServerExchange<ByteBuffer>();
}

TEST(TcpNet, ClientConnectFailsAfterTimeout)
{
	// Nobody listens there: the test holds the port bound meanwhile.
	const auto held = HeldPort::tcp();
	const unsigned short port = held.port();
	ASSERT_NE(port, 0);
	LogCapture cap(Log::Debug);
	TCPSocketClient<std::string> client("127.0.0.1", port);
	bool connected = true;
	const auto took = elapsedMs([&] { connected = client.connect(500); });
	EXPECT_FALSE(connected);
	EXPECT_GE(took, 500);
	EXPECT_LT(took, 500 + kLoadedMachineSlackMs);
	EXPECT_TRUE(cap.containsFragment("Connection time : ")) << cap.dump();
	EXPECT_EQ(cap.count(Log::Error, "TCPSocketClient", "Failed to connect to Server at: 127.0.0.1:" + std::to_string(port)), 1) << cap.dump();
	EXPECT_EQ(cap.count(Log::Error, "TCPSocketClient", "Connection error 111 : connect: Connection refused"), 1) << cap.dump();

	// Nothing is sent or logged while not connected.
	cap.clear();
	client.sendMessage("nobody");
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();

	cap.clear();
	EXPECT_GE(elapsedMs([&] { client.connect(0); }), 50);
	client.connect(-1);
	std::vector<std::string> times;
	for (const auto& entry : cap.entries())
		if (entry.category == "TCPSocketClient" && entry.message.rfind("Connection time : ", 0) == 0)
			times.push_back(entry.message);
	ASSERT_EQ(times.size(), 2u) << cap.dump();
	EXPECT_NE(times[0], "Connection time : 0 ms");
	EXPECT_EQ(times[1], "Connection time : 0 ms");

	TCPSocketClient<std::string> badPort("127.0.0.1", 70000);
	EXPECT_FALSE(badPort.connect(100));
}

TEST(TcpNet, ClientNoticesServerGoingAway)
{
	auto server = runningServer<std::string>();
	TCPSocketClient<std::string> client("127.0.0.1", server->boundPort());
	ASSERT_TRUE(client.connect(5000));
	server.reset();
	ASSERT_TRUE(waitFor([&] { return !client.isConnected(); }));
	client.sendMessage("dropped");
	client.disconnect();
	client.disconnect();
}

// connect waits for the connection without the client's lock: a disconnect from another thread
// ends the session being made at any step (before its I/O thread starts, while it resolves or
// connects, after), and nothing of it stays running. A connect afterwards works.
TEST(TcpNet, DisconnectRacingConnectLeavesNothingRunning)
{
	auto server = runningServer<std::string>();
	MessageCollector<std::string> received;
	received.attach(server->signalMessageReceived);
	const std::size_t threads = runningThreads();
	{
		TCPSocketClient<std::string> client("127.0.0.1", server->boundPort());
		std::atomic<bool> quit{false};
		std::thread disconnector([&] {
			while (!quit)
			{
				client.disconnect();
				std::this_thread::yield();
			}
		});
		for (int i = 0; i < 60; ++i)
			client.connect(i % 3 == 0 ? 0 : 100);
		quit = true;
		disconnector.join();
		client.disconnect();
		// A joined thread may still be listed for a moment while the kernel finishes its exit.
		EXPECT_TRUE(waitFor([&] { return runningThreads() == threads; })) << runningThreads() << " threads, " << threads << " before";

		ASSERT_TRUE(client.connect(5000));
		client.sendMessage("after the race");
		ASSERT_TRUE(received.waitForBytes(14));
		EXPECT_EQ(received.concatenated(), "after the race");
	}
}

TEST(TcpNet, ServerSetupAndStop)
{
	{
		LogCapture cap(Log::Debug);
		TCPSocketServer<std::string> outOfRange("10.1.2.3", 70000, 1);
		EXPECT_FALSE(outOfRange.isReadyToRun());
		EXPECT_FALSE(outOfRange.run());
		EXPECT_EQ(outOfRange.address(), "10.1.2.3:70000");
		EXPECT_TRUE(cap.containsFragment("Invalid port 70000"));
	}
	auto server = runningServer<std::string>();
	EXPECT_EQ(server->address(), "127.0.0.1:0");
	MessageCollector<std::string> received;
	received.attach(server->signalMessageReceived);
	std::atomic<int> gone{0};
	server->signalClientConnectionChanged.connect([&](bool) { ++gone; });

	TCPSocketClient<std::string> early("127.0.0.1", server->boundPort());
	ASSERT_TRUE(early.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));

	// A stop ends the server's callbacks until the next run.
	std::atomic<bool> stopped{false};
	std::atomic<int> whileStopped{0};
	server->signalMessageReceived.connect([&](std::shared_ptr<const std::string>) { whileStopped += stopped ? 1 : 0; });
	server->signalClientConnectionChanged.connect([&](bool) { whileStopped += stopped ? 1 : 0; });
	bool result = false;
	EXPECT_GE(elapsedMs([&] { result = server->stop(); }), 500);
	stopped = true;
	EXPECT_TRUE(result);
	EXPECT_FALSE(server->isRunning());
	EXPECT_EQ(server->connectedClients(), 1u);

	// The early client still gets the broadcasts; what it sends is read and dropped.
	MessageCollector<std::string> atEarly;
	atEarly.attach(early.signalMessageReceived);
	early.sendMessage("dropped");
	server->sendMessage("broadcast");
	ASSERT_TRUE(atEarly.waitForBytes(9));

	// A client arriving meanwhile is refused: its connection ends, it is never listed.
	{
		LogCapture quiet(Log::Fatal);
		TCPSocketClient<std::string> late("127.0.0.1", server->boundPort());
		late.connect(500);
		EXPECT_TRUE(waitFor([&] { return !late.isConnected(); }));
	}
	EXPECT_EQ(server->connectedClients(), 1u);

	// The early client leaves: its session reads the rest and ends without being reported.
	early.disconnect();
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 0; }));
	stopped = false;
	EXPECT_EQ(whileStopped.load(), 0);
	EXPECT_EQ(gone, 0);
	EXPECT_EQ(received.concatenated(), "");

	// Run again: the callbacks come again.
	ASSERT_TRUE(server->run());
	EXPECT_TRUE(server->isRunning());
	TCPSocketClient<std::string> again("127.0.0.1", server->boundPort());
	ASSERT_TRUE(again.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));
	again.sendMessage("again");
	ASSERT_TRUE(received.waitForBytes(5));
	again.disconnect();
	ASSERT_TRUE(waitFor([&] { return gone == 1 && server->connectedClients() == 0; }));
	EXPECT_EQ(received.concatenated(), "again");
	TCPSocketClient<std::string> staying("127.0.0.1", server->boundPort());
	ASSERT_TRUE(staying.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));

	LogCapture cap(Log::Debug);
	EXPECT_GE(elapsedMs([&] { server.reset(); }), 500);
	EXPECT_EQ(gone, 1); // no client-gone events for the clients the destruction closes
	EXPECT_TRUE(cap.contains("TCPSocketServer deconstructed"));
	EXPECT_TRUE(cap.contains("Listener deconstructed"));
}

namespace
{
	/// Sends numbered text messages in a mix of lone writes (paced well apart) and bursts
	/// (back to back) through `send`; checks that the receiver gets every byte in order and
	/// that every message is reported sent once, in order, never on the sending thread
	/// (a slot may send again without the sender's strand held).
	template<typename Send>
	void pacedAndBurstSends(MessageCollector<std::string>& received, const SignalImpl<true, std::shared_ptr<const std::string>>& sentSignal, Send&& send)
	{
		std::mutex mutex;
		std::vector<std::string> sent;
		bool onSenderThread = false;
		const auto senderThread = std::this_thread::get_id();
		const auto connection = sentSignal.connect([&](std::shared_ptr<const std::string> message) {
			std::lock_guard<std::mutex> lock(mutex);
			sent.push_back(*message);
			onSenderThread = onSenderThread || std::this_thread::get_id() == senderThread;
		});
		struct Disconnect
		{
			const SignalImpl<true, std::shared_ptr<const std::string>>& signal;
			std::shared_ptr<SignalConnection> connection;
			~Disconnect() { signal.disconnect(connection.get()); }
		} disconnectAtEnd{sentSignal, connection};

		std::vector<std::string> messages;
		std::string expected;
		for (int group = 0; group < 6; ++group)
		{
			// Lone: the pause makes each one start well after the previous write.
			for (int i = 0; i < 5; ++i)
			{
				messages.push_back("lone " + std::to_string(group) + "." + std::to_string(i) + ";");
				send(messages.back());
				std::this_thread::sleep_for(std::chrono::microseconds(500));
			}
			for (int i = 0; i < 200; ++i)
			{
				messages.push_back("burst " + std::to_string(group) + "." + std::to_string(i) + ";");
				send(messages.back());
			}
		}
		for (const auto& message : messages)
			expected += message;
		ASSERT_TRUE(received.waitForBytes(expected.size()));
		EXPECT_TRUE(received.concatenated() == expected) << "bytes lost, repeated or out of order";
		EXPECT_TRUE(waitFor([&] {
			std::lock_guard<std::mutex> lock(mutex);
			return sent.size() >= messages.size();
		}));
		std::lock_guard<std::mutex> lock(mutex);
		EXPECT_EQ(sent, messages);
		EXPECT_FALSE(onSenderThread);
	}
}

TEST(TcpNet, LoneAndBurstSendsArriveWholeInOrderAndAreReportedOnceFromTheIoThread)
{
	// Each direction: client -> server, server -> client.
	for (const bool fromClient : {true, false})
	{
		SCOPED_TRACE(fromClient ? "client sends" : "server sends");
		auto server = runningServer<std::string>(1);
		TCPSocketClient<std::string> client("127.0.0.1", server->boundPort());
		MessageCollector<std::string> received;
		received.attach(fromClient ? server->signalMessageReceived : client.signalMessageReceived);
		ASSERT_TRUE(client.connect(5000));
		ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));
		if (fromClient)
			pacedAndBurstSends(received, client.signalMessageSent, [&](const std::string& m) { client.sendMessage(m); });
		else
			pacedAndBurstSends(received, server->signalMessageSent, [&](const std::string& m) { server->sendMessage(m); });
		client.disconnect();
	}
}

// --- against real peers ------------------------------------------------------------

namespace
{
	// Python TCP client: sends 20000 bytes at once, prints every received chunk's size and
	// the total; "close" closes normally, "reset" resets the connection.
	const char* const kTcpClientScript = R"PY(
import socket, struct, sys, threading
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("CONNECTED")
mode = sys.argv[2]
if mode == "send":
    s.sendall(bytes((i * 7 + i // 251) & 0xff for i in range(20000)))
    print("SENT")
elif mode == "receive":
    want = int(sys.argv[3])
    got = b""
    while len(got) < want:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    print("GOT", got.decode())
line = sys.stdin.readline().strip()
if line == "reset":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print("DONE")
)PY";
}

TEST(TcpPeer, ServerSplitsLargeSendIntoReadsOfAtMost8192Bytes)
{
	MessageCollector<ByteBuffer> received;
	auto server = runningServer<ByteBuffer>();
	received.attach(server->signalMessageReceived);
	PeerProcess peer(kPython, PeerProcess::python(kTcpClientScript, {std::to_string(server->boundPort()), "send"}));
	ASSERT_TRUE(peer.waitForLine("SENT")) << peer.errorOutput();
	ASSERT_TRUE(received.waitForBytes(20000));
	EXPECT_GE(received.count(), 3u);
	for (const auto& message : received.messages())
		EXPECT_LE(message->size(), 8192u);
	EXPECT_EQ(received.concatenated(), pattern(20000));
}

TEST(TcpPeer, TwoClientsGetEveryBroadcastAndEachDepartureIsReportedOnce)
{
	auto server = runningServer<std::string>();
	std::atomic<int> gone{0};
	server->signalClientConnectionChanged.connect([&](bool connected) {
		EXPECT_FALSE(connected);
		++gone;
	});
	std::string all;
	for (int i = 0; i < 50; ++i)
		all += "message " + std::to_string(i) + ";";

	PeerProcess closing(kPython, PeerProcess::python(kTcpClientScript, {std::to_string(server->boundPort()), "receive", std::to_string(all.size())}));
	PeerProcess resetting(kPython, PeerProcess::python(kTcpClientScript, {std::to_string(server->boundPort()), "receive", std::to_string(all.size())}));
	ASSERT_TRUE(closing.waitForLine("CONNECTED")) << closing.errorOutput();
	ASSERT_TRUE(resetting.waitForLine("CONNECTED")) << resetting.errorOutput();
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 2; }));

	for (int i = 0; i < 50; ++i)
		server->sendMessage("message " + std::to_string(i) + ";");
	EXPECT_EQ(closing.readLine(), std::optional<std::string>("GOT " + all));
	EXPECT_EQ(resetting.readLine(), std::optional<std::string>("GOT " + all));

	closing.writeLine("close");
	ASSERT_TRUE(closing.waitForLine("DONE"));
	ASSERT_TRUE(waitFor([&] { return gone == 1 && server->connectedClients() == 1; }));
	resetting.writeLine("reset");
	ASSERT_TRUE(resetting.waitForLine("DONE"));
	ASSERT_TRUE(waitFor([&] { return gone == 2 && server->connectedClients() == 0; }));
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(gone, 2);
}

TEST(TcpPeer, PortHeldBySocatIsReportedAndNotRun)
{
	// socat listens on a port of the system's choice, read back from the system.
	PeerProcess holder(kSocat, {"TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork", "STDOUT"});
	ASSERT_TRUE(holder.isRunning());
	const unsigned short port = holder.waitForListeningPort();
	ASSERT_NE(port, 0) << holder.errorOutput();

	LogCapture cap(Log::Debug);
	TCPSocketServer<std::string> direct("", port, 1);
	EXPECT_EQ(cap.count(Log::Error, "TCPSocketServer", "Connection error 98 : bind: Address already in use"), 1) << cap.dump();
	EXPECT_FALSE(direct.isReadyToRun());

	Properties properties = *ConnectionFactory<std::string>::instance().connectionProperties("TCP Socket Server");
	properties.setParam("hostPort", static_cast<int>(port));
	auto made = ConnectionFactory<std::string>::instance().createConnection("TCP Socket Server", properties);
	ASSERT_TRUE(made);
	auto* server = dynamic_cast<TCPSocketServer<std::string>*>(made.get());
	ASSERT_TRUE(server);
	EXPECT_FALSE(server->isReadyToRun());
	EXPECT_FALSE(server->isRunning());
}

TEST(TcpPeer, ClientDeliversOneMegabyteWholeToSocat)
{
	const std::string path = Quellmar::Test::buildDir() + "/tcp_peer_" + std::to_string(::getpid()) + ".bin";
	PeerProcess socat(kSocat, {"-u", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", "CREATE:" + path});
	ASSERT_TRUE(socat.isRunning());
	const unsigned short port = socat.waitForListeningPort();
	ASSERT_NE(port, 0) << socat.errorOutput();

	// The text client reports each written message, so the test knows when all is out.
	TCPSocketClient<std::string> client("127.0.0.1", port);
	MessageCollector<std::string> sent;
	sent.attach(client.signalMessageSent);
	ASSERT_TRUE(waitFor([&] { return client.connect(200); }, 10s));
	const std::string first = pattern(1000000);
	client.sendMessage(first);
	client.sendMessage("tail");
	ASSERT_TRUE(sent.waitForCount(2));
	EXPECT_EQ(sent.messages()[0]->size(), first.size());
	client.disconnect();
	EXPECT_EQ(socat.wait(10s), 0) << socat.errorOutput();

	std::ifstream file(path, std::ios::binary);
	const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	EXPECT_EQ(written.size(), first.size() + 4);
	EXPECT_TRUE(written == first + "tail");
	std::remove(path.c_str());
}
