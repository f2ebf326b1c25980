// Our WebSocket client and server against each other on 127.0.0.1.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	struct ClientEvent
	{
		bool connected;
		std::string host;
		int port;
		bool hadRefusePointer;
	};

	/// Records `signalClientEvent`; optionally refuses every arriving client.
	class EventRecorder
	{
	public:
		template<typename T>
		void attach(WebsocketServer<T>& server, bool refuse = false)
		{
			server.signalClientEvent.connect([this, refuse](bool connected, std::string host, int port, bool* refuseFlag) {
				if (refuseFlag && refuse)
					*refuseFlag = true;
				std::lock_guard<std::mutex> lock(m_mutex);
				m_events.push_back({connected, host, port, refuseFlag != nullptr});
			});
		}
		std::vector<ClientEvent> events() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_events;
		}
		int departures() const
		{
			int n = 0;
			for (const auto& e : events())
				n += e.connected ? 0 : 1;
			return n;
		}
		int arrivals() const
		{
			int n = 0;
			for (const auto& e : events())
				n += e.connected ? 1 : 0;
			return n;
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<ClientEvent> m_events;
	};

	template<typename T>
	std::unique_ptr<WebsocketServer<T>> runningServer(int threads = 1)
	{
		auto server = std::make_unique<WebsocketServer<T>>("127.0.0.1", 0, threads);
		EXPECT_TRUE(server->isReadyToRun());
		EXPECT_TRUE(server->run());
		EXPECT_NE(server->boundPort(), 0);
		return server;
	}

	template<typename T>
	void roundTrip()
	{
		MessageCollector<T> atServer, atClient, sentByServer, sentByClient;
		EventRecorder events;
		auto server = runningServer<T>();
		atServer.attach(server->signalMessageReceived);
		sentByServer.attach(server->signalMessageSent);
		events.attach(*server);

		{
			WebsocketClient<T> client("127.0.0.1", server->boundPort());
			atClient.attach(client.signalMessageReceived);
			sentByClient.attach(client.signalMessageSent);
			ASSERT_TRUE(client.connect(5000));
			EXPECT_TRUE(client.isConnected());
			ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));

			// Text messages must be valid UTF-8 on the wire; byte buffers carry any bytes.
			const std::string binary = std::is_same<T, std::string>::value ? std::string("a\0b\xc3\xa9", 5) : std::string("a\0b\xff", 4);
			client.sendMessage(messageOf<T>("hello"));
			client.sendMessage(messageOf<T>(""));
			client.sendMessage(messageOf<T>(binary));
			ASSERT_TRUE(atServer.waitForCount(2));
			// The empty message is not delivered by the server.
			EXPECT_EQ(atServer.texts(), (std::vector<std::string>{"hello", binary}));

			// An empty message from the server is delivered by the client.
			server->sendMessage(messageOf<T>(""));
			server->sendMessage(messageOf<T>("reply"));
			ASSERT_TRUE(atClient.waitForCount(2));
			EXPECT_EQ(atClient.texts(), (std::vector<std::string>{"", "reply"}));

			// A payload kept by a slot stays unchanged while later messages arrive.
			const auto kept = atClient.messages().back();
			server->sendMessage(messageOf<T>("later"));
			ASSERT_TRUE(atClient.waitForCount(3));
			EXPECT_EQ(bytesOf(*kept), "reply");
		}
		ASSERT_TRUE(waitFor([&] { return events.departures() == 1; }));
		EXPECT_EQ(server->connectedClients(), 0u);
		EXPECT_EQ(sentByServer.count(), 0u);
		EXPECT_EQ(sentByClient.count(), 0u);
		ASSERT_EQ(events.events().size(), 2u);
		EXPECT_EQ(events.events()[0].host, "127.0.0.1");
		EXPECT_TRUE(events.events()[0].hadRefusePointer);
		EXPECT_FALSE(events.events()[1].hadRefusePointer);
		EXPECT_EQ(events.events()[0].port, events.events()[1].port);
	}
}

namespace
{
	/// Sizes around the points where a session's read buffer is copied out or handed over
	/// with the message, and messages that take several reads; small ones after large ones.
	const std::vector<std::size_t> kMessageSizes{1, 1535, 1537, 65535, 65536, 65537, 3 * 1024 * 1024 + 7, 10, 9 * 1024 * 1024 + 1, 70000, 5};

	std::string patterned(std::size_t size, std::size_t seed)
	{
		std::string bytes(size, '\0');
		for (std::size_t i = 0; i < size; ++i)
			bytes[i] = static_cast<char>('a' + (i * 131 + seed * 7) % 26);
		return bytes;
	}

	template<typename T>
	void everySizeArrivesWhole()
	{
		MessageCollector<T> atServer, atClient;
		auto server = runningServer<T>();
		atServer.attach(server->signalMessageReceived);
		WebsocketClient<T> client("127.0.0.1", server->boundPort());
		atClient.attach(client.signalMessageReceived);
		ASSERT_TRUE(client.connect(5000));
		for (std::size_t i = 0; i < kMessageSizes.size(); ++i)
			client.sendMessage(messageOf<T>(patterned(kMessageSizes[i], i)));
		ASSERT_TRUE(atServer.waitForCount(kMessageSizes.size(), 60s));
		// The server has read the client's messages, so its handshake is done: it sends now.
		for (std::size_t i = 0; i < kMessageSizes.size(); ++i)
			server->sendMessage(messageOf<T>(patterned(kMessageSizes[i], i + 100)));
		ASSERT_TRUE(atClient.waitForCount(kMessageSizes.size(), 60s));

		const auto received = atServer.texts();
		const auto returned = atClient.texts();
		ASSERT_EQ(received.size(), kMessageSizes.size());
		ASSERT_EQ(returned.size(), kMessageSizes.size());
		for (std::size_t i = 0; i < kMessageSizes.size(); ++i)
		{
			EXPECT_EQ(received[i].size(), kMessageSizes[i]) << "message " << i << " at the server";
			EXPECT_TRUE(received[i] == patterned(kMessageSizes[i], i)) << "message " << i << " at the server";
			EXPECT_EQ(returned[i].size(), kMessageSizes[i]) << "message " << i << " at the client";
			EXPECT_TRUE(returned[i] == patterned(kMessageSizes[i], i + 100)) << "message " << i << " at the client";
		}
	}
}

TEST(WebsocketNet, MessagesOfEverySizeArriveWholeAsText)
{
	everySizeArrivesWhole<std::string>();
}

TEST(WebsocketNet, MessagesOfEverySizeArriveWholeAsBytes)
{
	everySizeArrivesWhole<ByteBuffer>();
}

// Small messages are gathered into shared socket writes, a large one among them is written
// from the message itself: each side gets every message whole and in order.
TEST(WebsocketNet, BurstWithALargeMessageArrivesWholeAndInOrderBothWays)
{
	std::vector<std::string> messages;
	for (std::size_t i = 0; i < 600; ++i)
		messages.push_back(patterned(i == 300 ? 3 * 1024 * 1024 + 7 : 1 + (i * 37) % 300, i));
	MessageCollector<ByteBuffer> atServer, atClient;
	auto server = runningServer<ByteBuffer>();
	atServer.attach(server->signalMessageReceived);
	WebsocketClient<ByteBuffer> client("127.0.0.1", server->boundPort());
	atClient.attach(client.signalMessageReceived);
	ASSERT_TRUE(client.connect(5000));
	for (const auto& bytes : messages)
		client.sendMessage(messageOf<ByteBuffer>(bytes));
	ASSERT_TRUE(atServer.waitForCount(messages.size(), 60s));
	EXPECT_TRUE(atServer.texts() == messages);
	// The server has read the client's messages, so its handshake is done: it sends now.
	for (const auto& bytes : messages)
		server->sendMessage(messageOf<ByteBuffer>(bytes));
	ASSERT_TRUE(atClient.waitForCount(messages.size(), 60s));
	EXPECT_TRUE(atClient.texts() == messages);
}

// Lone messages (paced apart) leave one by one, those of a burst gather until the I/O
// thread's next turn: either way every message arrives whole and in order, and those of a
// burst sent just before the server goes arrive too.
TEST(WebsocketNet, LoneAndBurstMessagesArriveWholeAndInOrderAlsoWhenTheServerGoesRightAfter)
{
	MessageCollector<ByteBuffer> atClient;
	auto server = runningServer<ByteBuffer>(1);
	WebsocketClient<ByteBuffer> client("127.0.0.1", server->boundPort());
	atClient.attach(client.signalMessageReceived);
	ASSERT_TRUE(client.connect(5000));
	// A message the server has read means its handshake is done: it sends from now on.
	MessageCollector<ByteBuffer> atServer;
	atServer.attach(server->signalMessageReceived);
	client.sendMessage(messageOf<ByteBuffer>("ready"));
	ASSERT_TRUE(atServer.waitForCount(1));

	std::vector<std::string> messages;
	for (std::size_t group = 0; group < 5; ++group)
	{
		for (std::size_t i = 0; i < 5; ++i)
		{
			messages.push_back(patterned(1 + (group * 5 + i) % 90, messages.size()));
			server->sendMessage(messageOf<ByteBuffer>(messages.back()));
			std::this_thread::sleep_for(500us); // pacing: each of these starts well after the previous write
		}
		for (std::size_t i = 0; i < 300; ++i)
		{
			messages.push_back(patterned(i == 150 ? 100000 : 1 + (i * 37) % 300, messages.size()));
			server->sendMessage(messageOf<ByteBuffer>(messages.back()));
		}
	}
	server.reset();
	ASSERT_TRUE(atClient.waitForCount(messages.size(), 60s));
	EXPECT_TRUE(atClient.texts() == messages);
}

TEST(WebsocketNet, TextRoundTrip)
{
	roundTrip<std::string>();
}

TEST(WebsocketNet, BinaryRoundTrip)
{
	roundTrip<ByteBuffer>();
}

TEST(WebsocketNet, TextServerDeliversBinaryClientMessagesAsTheirBytes)
{
	MessageCollector<std::string> atServer;
	MessageCollector<ByteBuffer> atClient;
	auto server = runningServer<std::string>();
	atServer.attach(server->signalMessageReceived);
	WebsocketClient<ByteBuffer> client("127.0.0.1", server->boundPort());
	atClient.attach(client.signalMessageReceived);
	ASSERT_TRUE(client.connect(5000));
	client.sendMessage(ByteBuffer::fromString(std::string("\x01\x02\x00\x03", 4)));
	ASSERT_TRUE(atServer.waitForCount(1));
	EXPECT_EQ(atServer.texts()[0], std::string("\x01\x02\x00\x03", 4));
	server->sendMessage("text frame");
	ASSERT_TRUE(atClient.waitForCount(1));
	EXPECT_EQ(atClient.texts()[0], "text frame");
}

TEST(WebsocketNet, BurstArrivesInOrderAndEchoFromSlotWorks)
{
	MessageCollector<std::string> atClient;
	auto server = runningServer<std::string>(2);
	// The server echoes every message from inside its slot.
	server->signalMessageReceived.connect([&](std::shared_ptr<const std::string> message) { server->sendMessage("echo:" + *message); });
	WebsocketClient<std::string> client("127.0.0.1", server->boundPort());
	atClient.attach(client.signalMessageReceived);
	ASSERT_TRUE(client.connect(5000));
	std::vector<std::string> expected;
	for (int i = 0; i < 200; ++i)
	{
		client.sendMessage("m" + std::to_string(i));
		expected.push_back("echo:m" + std::to_string(i));
	}
	ASSERT_TRUE(atClient.waitForCount(200));
	EXPECT_EQ(atClient.texts(), expected);
}

TEST(WebsocketNet, SeveralClientsGetEveryBroadcastUnderChurn)
{
	EventRecorder events;
	auto server = runningServer<ByteBuffer>(2);
	events.attach(*server);
	const int stableCount = 3;
	std::vector<std::unique_ptr<MessageCollector<ByteBuffer>>> collectors;
	std::vector<std::unique_ptr<WebsocketClient<ByteBuffer>>> clients;
	for (int i = 0; i < stableCount; ++i)
		collectors.push_back(std::make_unique<MessageCollector<ByteBuffer>>());
	for (int i = 0; i < stableCount; ++i)
	{
		clients.push_back(std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", server->boundPort()));
		collectors[i]->attach(clients[i]->signalMessageReceived);
		ASSERT_TRUE(clients[i]->connect(5000));
	}
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == static_cast<std::size_t>(stableCount); }));

	std::atomic<bool> churning{true};
	std::atomic<int> churned{0};
	std::thread churn([&] {
		while (churning && churned < 8)
		{
			WebsocketClient<ByteBuffer> transient("127.0.0.1", server->boundPort());
			if (transient.connect(5000))
				transient.sendMessage(ByteBuffer::fromString("hi"));
			++churned;
		}
	});

	const int messages = 300;
	std::vector<std::string> expected;
	for (int i = 0; i < messages; ++i)
	{
		expected.push_back("broadcast " + std::to_string(i));
		server->sendMessage(ByteBuffer::fromString(expected.back()));
		if (i % 30 == 0)
			std::this_thread::sleep_for(5ms);
	}
	for (int i = 0; i < stableCount; ++i)
	{
		ASSERT_TRUE(collectors[i]->waitForCount(messages)) << "client " << i << " got " << collectors[i]->count();
		EXPECT_EQ(collectors[i]->texts(), expected);
	}
	churning = false;
	churn.join();
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == static_cast<std::size_t>(stableCount); }));
	EXPECT_EQ(events.arrivals() - events.departures(), stableCount);
}

TEST(WebsocketNet, DestroyingServerAnnouncesEveryClientFirst)
{
	LogCapture cap(Log::Debug);
	EventRecorder events;
	auto server = runningServer<std::string>();
	events.attach(*server);
	WebsocketClient<std::string> first("127.0.0.1", server->boundPort());
	ASSERT_TRUE(first.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));
	WebsocketClient<std::string> second("127.0.0.1", server->boundPort());
	ASSERT_TRUE(second.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 2; }));

	std::vector<int> acceptedPorts;
	for (const auto& e : events.events())
		acceptedPorts.push_back(e.port);

	// Departure slots run before the server's final log line.
	server->signalClientEvent.connect([&](bool connected, std::string, int, bool*) {
		if (!connected)
			Log::log(Log::Info, "test", "departure seen");
	});

	const auto took = elapsedMs([&] { server.reset(); });
	EXPECT_GE(took, 1000); // stop and cancel each pause 500 ms

	const auto all = events.events();
	ASSERT_EQ(all.size(), 4u);
	EXPECT_FALSE(all[2].connected);
	EXPECT_FALSE(all[3].connected);
	EXPECT_FALSE(all[2].hadRefusePointer);
	EXPECT_EQ(all[2].port, acceptedPorts[0]);
	EXPECT_EQ(all[3].port, acceptedPorts[1]);

	std::vector<std::string> order;
	for (const auto& entry : cap.entries())
		if (entry.message == "departure seen" || entry.message == "Webserver deconstructed" || entry.message == "Listener deconstructed")
			order.push_back(entry.message);
	EXPECT_EQ(order, (std::vector<std::string>{"departure seen", "departure seen", "Webserver deconstructed", "Listener deconstructed"}));
	EXPECT_EQ(cap.count(Log::Debug, "WebsocketServer", "ServerSession deconstructed"), 2);

	// The clients notice that the server went away: they no longer count as connected.
	EXPECT_TRUE(waitFor([&] { return !first.isConnected() && !second.isConnected(); }));
	const auto before = cap.entries().size();
	first.sendMessage("refused");
	EXPECT_EQ(cap.entries().size(), before);
}

TEST(WebsocketNet, DestroyingConnectedClientClosesInOrder)
{
	EventRecorder events;
	auto server = runningServer<std::string>();
	events.attach(*server);
	LogCapture cap(Log::Debug);
	{
		WebsocketClient<std::string> client("127.0.0.1", server->boundPort());
		ASSERT_TRUE(client.connect(5000));
		const auto took = elapsedMs([&] { client.disconnect(); });
		EXPECT_LT(took, 3000);
		client.disconnect(); // a second call does nothing
		EXPECT_FALSE(client.isConnected());
	}
	std::vector<std::string> order;
	for (const auto& entry : cap.entries())
		if (entry.category == "WebsocketClient")
			order.push_back(entry.message);
	const std::vector<std::string> tail{"Connection closed", "ClientSession closed", "ClientSession deconstructed", "WebsocketClient deconstructed"};
	ASSERT_GE(order.size(), tail.size());
	EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), tail) << cap.dump();

	ASSERT_TRUE(waitFor([&] { return events.departures() == 1; }));
	EXPECT_EQ(cap.count(Log::Debug, "WebsocketServer", "Connection closed gracefully"), 1);
	EXPECT_EQ(cap.count(Log::Info, "WebsocketServer", "Connection closed from client 127.0.0.1:" + std::to_string(events.events()[0].port)), 1);
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(events.departures(), 1);
	EXPECT_EQ(server->connectedClients(), 0u);
}

TEST(WebsocketNet, AClientThatDisconnectsWhileTheServerKeepsSendingClosesCleanly)
{
	// A viewer that leaves a running broadcast: its reads keep completing while it disconnects,
	// and the server must see a closing handshake, not a reset or a bare end of the stream.
	EventRecorder events;
	auto server = runningServer<ByteBuffer>();
	events.attach(*server);
	for (int round = 0; round < 5; ++round)
	{
		SCOPED_TRACE(round);
		LogCapture cap(Log::Debug);
		std::atomic<int> received{0};
		WebsocketClient<ByteBuffer> client("127.0.0.1", server->boundPort());
		client.signalMessageReceived.connect([&received](std::shared_ptr<const ByteBuffer>) { ++received; });
		ASSERT_TRUE(client.connect(5000));
		ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1u; }));
		std::atomic<bool> sending{true};
		std::thread sender([&] {
			const ByteBuffer frame(std::vector<char>(4096, 7));
			while (sending)
			{
				server->sendMessage(frame);
				std::this_thread::sleep_for(1ms);
			}
		});
		ASSERT_TRUE(waitFor([&] { return received.load() > 20; }));
		client.disconnect();
		ASSERT_TRUE(waitFor([&] { return events.departures() == round + 1; }));
		sending = false;
		sender.join();
		EXPECT_EQ(cap.count(Log::Info, "WebsocketClient", "Connection closed"), 1) << cap.dump();
		EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();
	}
}

TEST(WebsocketNet, ConnectWaitsForTheWholeTimeoutAndLogsTheFailure)
{
	// Nobody listens there: the test holds the port bound meanwhile.
	const auto held = HeldPort::tcp();
	const unsigned short port = held.port();
	ASSERT_NE(port, 0);
	LogCapture cap(Log::Debug);
	WebsocketClient<std::string> client("127.0.0.1", port);
	bool connected = true;
	const auto took = elapsedMs([&] { connected = client.connect(300); });
	EXPECT_FALSE(connected);
	EXPECT_GE(took, 300);
	EXPECT_LT(took, 300 + kLoadedMachineSlackMs);
	EXPECT_TRUE(cap.containsFragment("Connection time : ")) << cap.dump();
	EXPECT_EQ(cap.count(Log::Error, "WebsocketClient", "Connection error 111 : connect: Connection refused"), 1) << cap.dump();
	EXPECT_FALSE(client.isConnected());

	// connect(0) sleeps one step; a negative time-out checks once.
	cap.clear();
	EXPECT_GE(elapsedMs([&] { client.connect(0); }), 50);
	client.connect(-1);
	std::vector<std::string> times;
	for (const auto& entry : cap.entries())
		if (entry.category == "WebsocketClient" && entry.message.rfind("Connection time : ", 0) == 0)
			times.push_back(entry.message);
	ASSERT_EQ(times.size(), 2u) << cap.dump();
	EXPECT_NE(times[0], "Connection time : 0 ms");
	EXPECT_EQ(times[1], "Connection time : 0 ms");
}

TEST(WebsocketNet, SendingWithoutConnectionIsDroppedSilently)
{
	LogCapture cap(Log::Debug);
	WebsocketClient<ByteBuffer> client("127.0.0.1", 1);
	client.sendMessage(ByteBuffer::fromString("nobody"));
	EXPECT_FALSE(client.isConnected());
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();

	auto server = std::make_unique<WebsocketServer<ByteBuffer>>("127.0.0.1", 0, 1);
	server->sendMessage(ByteBuffer::fromString("nobody"));
	EXPECT_EQ(server->connectedClients(), 0u);
}

TEST(WebsocketNet, SecondConnectClosesTheFirstSession)
{
	EventRecorder events;
	auto server = runningServer<std::string>();
	events.attach(*server);
	MessageCollector<std::string> atServer;
	atServer.attach(server->signalMessageReceived);
	WebsocketClient<std::string> client("127.0.0.1", server->boundPort());
	ASSERT_TRUE(client.connect(5000));
	ASSERT_TRUE(client.connect(5000));
	ASSERT_TRUE(waitFor([&] { return events.departures() == 1 && server->connectedClients() == 1; }));
	client.sendMessage("second session");
	ASSERT_TRUE(atServer.waitForCount(1));
	EXPECT_EQ(atServer.texts()[0], "second session");
}

// A second connect closes the first session while its messages keep coming and the client's
// slot asks the client something on each (whether it is connected), which needs the client's
// lock: the first session is closed without that lock held, or neither could go on.
TEST(WebsocketNet, SecondConnectReturnsWhileASlotOfTheFirstSessionAsksTheClient)
{
	auto server = runningServer<std::string>();
	WebsocketClient<std::string> client("127.0.0.1", server->boundPort());
	std::atomic<int> asked{0};
	client.signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
		// Long enough that a message is being delivered most of the time.
		std::this_thread::sleep_for(2ms);
		client.isConnected();
		++asked;
	});
	ASSERT_TRUE(client.connect(5000));
	std::atomic<bool> quit{false};
	std::thread sender([&] {
		while (!quit)
		{
			server->sendMessage("tick");
			std::this_thread::sleep_for(1ms);
		}
	});
	ASSERT_TRUE(waitFor([&] { return asked > 10; }));
	auto reconnect = std::async(std::launch::async, [&] { return client.connect(5000); });
	const bool returned = reconnect.wait_for(60s) == std::future_status::ready;
	quit = true;
	sender.join();
	ASSERT_TRUE(returned) << "the second connect did not return";
	EXPECT_TRUE(reconnect.get());
	const int before = asked;
	EXPECT_TRUE(waitFor([&] { server->sendMessage("tock"); return asked > before; })) << "the second session delivers";
}

TEST(WebsocketNet, ServerSetupFailures)
{
	EXPECT_THROW(WebsocketServer<std::string>("localhost", 0, 1), boost::system::system_error);
	EXPECT_THROW(WebsocketServer<std::string>("", 0, 1), boost::system::system_error);

	auto first = runningServer<std::string>();
	const unsigned short port = first->boundPort();
	{
		LogCapture cap(Log::Debug);
		WebsocketServer<std::string> second("127.0.0.1", port, 1);
		EXPECT_EQ(cap.count(Log::Warning, "WebsocketServer", "Connection error 98 : bind: Address already in use"), 1) << cap.dump();
		EXPECT_FALSE(second.isReadyToRun());
		EXPECT_FALSE(second.run());
		EXPECT_FALSE(second.isRunning());
		EXPECT_EQ(second.address(), "127.0.0.1:" + std::to_string(port));
	}
	{
		LogCapture cap(Log::Debug);
		WebsocketServer<std::string> outOfRange("127.0.0.1", 70000, 1);
		EXPECT_FALSE(outOfRange.isReadyToRun());
		EXPECT_EQ(outOfRange.address(), "127.0.0.1:70000");
		EXPECT_EQ(outOfRange.boundPort(), 0);
		EXPECT_TRUE(cap.containsFragment("Invalid port 70000")) << cap.dump();
	}
	// The first server is undisturbed.
	WebsocketClient<std::string> client("127.0.0.1", port);
	EXPECT_TRUE(client.connect(5000));
	WebsocketServer<std::string> ipv6Any("::", 0, 1);
	EXPECT_TRUE(ipv6Any.isReadyToRun());
}

// A stop ends the server's callbacks until the next run: once it has returned, nothing is
// delivered or announced, while the listed client stays connected and still gets the broadcasts
// and a client that arrives is refused. A run lets them come again.
TEST(WebsocketNet, StopEndsTheCallbacksUntilTheNextRunAndKeepsServingTheClients)
{
	MessageCollector<std::string> atServer, atOld;
	EventRecorder events;
	auto server = runningServer<std::string>();
	std::atomic<bool> stopped{false};
	std::atomic<int> whileStopped{0};
	server->signalMessageReceived.connect([&](std::shared_ptr<const std::string>) { whileStopped += stopped ? 1 : 0; });
	server->signalClientEvent.connect([&](bool, std::string, int, bool*) { whileStopped += stopped ? 1 : 0; });
	atServer.attach(server->signalMessageReceived);
	events.attach(*server);
	WebsocketClient<std::string> old("127.0.0.1", server->boundPort());
	atOld.attach(old.signalMessageReceived);
	ASSERT_TRUE(old.connect(5000));
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 1; }));

	bool result = false;
	EXPECT_GE(elapsedMs([&] { result = server->stop(); }), 500);
	stopped = true;
	EXPECT_TRUE(result);
	EXPECT_FALSE(server->isRunning());

	// Broadcasts still reach the old client; what it sends is read and dropped.
	old.sendMessage("not delivered");
	server->sendMessage("still broadcast");
	ASSERT_TRUE(atOld.waitForCount(1));
	EXPECT_EQ(atOld.texts()[0], "still broadcast");

	// A client arriving meanwhile is refused, neither announced nor listed.
	{
		LogCapture quiet(Log::Fatal);
		WebsocketClient<std::string> late("127.0.0.1", server->boundPort());
		EXPECT_FALSE(late.connect(1000));
	}
	EXPECT_EQ(server->connectedClients(), 1u);

	// The old client leaves: its session reads the rest and ends without being announced.
	old.disconnect();
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 0; }));
	stopped = false;
	EXPECT_EQ(whileStopped.load(), 0);
	EXPECT_EQ(atServer.count(), 0u);
	EXPECT_EQ(events.departures(), 0);
	EXPECT_EQ(events.arrivals(), 1);

	// Run again: a new client is announced and delivers.
	ASSERT_TRUE(server->run());
	EXPECT_TRUE(server->isRunning());
	WebsocketClient<std::string> next("127.0.0.1", server->boundPort());
	ASSERT_TRUE(next.connect(5000));
	next.sendMessage("from next");
	ASSERT_TRUE(atServer.waitForCount(1));
	EXPECT_EQ(atServer.texts(), (std::vector<std::string>{"from next"}));
	EXPECT_EQ(events.arrivals(), 2);
	next.disconnect();
	ASSERT_TRUE(waitFor([&] { return events.departures() == 1; }));
}

TEST(WebsocketNet, RefusedClientIsNeitherListedNorAnnouncedAsGone)
{
	LogCapture cap(Log::Debug);
	EventRecorder events;
	auto server = runningServer<std::string>();
	events.attach(*server, true);
	WebsocketClient<std::string> client("127.0.0.1", server->boundPort());
	EXPECT_FALSE(client.connect(500));
	EXPECT_TRUE(cap.containsFragment("Connection established from client 127.0.0.1:"));
	EXPECT_EQ(server->connectedClients(), 0u);
	client.disconnect();
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(events.arrivals(), 1);
	EXPECT_EQ(events.departures(), 0);
}
