// UDP socket: two of ours exchanging, and against Python sockets as peer and intruder.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "network/UDPSocket.h"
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
	template<typename T>
	void exchange()
	{
		const unsigned short portA = freeUdpPort();
		const unsigned short portB = freeUdpPort();
		MessageCollector<T> atA, atB, sentByA;
		UDPSocket<T> a("127.0.0.1", portA, "127.0.0.1", portB);
		UDPSocket<T> b("127.0.0.1", portB, "127.0.0.1", portA);
		atA.attach(a.signalMessageReceived);
		atB.attach(b.signalMessageReceived);
		sentByA.attach(a.signalMessageSent);
		ASSERT_TRUE(a.run());
		ASSERT_TRUE(b.run());

		const std::string withZero("x\0y", 3);
		a.sendMessage(messageOf<T>(withZero));
		ASSERT_TRUE(atB.waitForCount(1));
		EXPECT_EQ(atB.texts()[0], withZero);
		b.sendMessage(messageOf<T>("answer"));
		ASSERT_TRUE(atA.waitForCount(1));
		EXPECT_EQ(atA.texts()[0], "answer");

		// A burst leaves in order, one datagram per message; an empty message is an empty datagram.
		std::vector<std::string> expected{withZero};
		for (int i = 0; i < 50; ++i)
		{
			expected.push_back(i == 25 ? std::string() : "datagram " + std::to_string(i));
			a.sendMessage(messageOf<T>(expected.back()));
		}
		ASSERT_TRUE(atB.waitForCount(expected.size()));
		EXPECT_EQ(atB.texts(), expected);
		EXPECT_EQ(sentByA.count(), 0u);

		// Stopped, B runs again on the same address and port: what A sends then arrives, and
		// B's answer reaches A.
		ASSERT_TRUE(b.stop());
		ASSERT_TRUE(b.run());
		EXPECT_EQ(b.localPort(), portB);
		a.sendMessage(messageOf<T>("again"));
		ASSERT_TRUE(atB.waitForCount(expected.size() + 1));
		EXPECT_EQ(atB.texts().back(), "again");
		b.sendMessage(messageOf<T>("answer again"));
		ASSERT_TRUE(atA.waitForCount(2));
		EXPECT_EQ(atA.texts()[1], "answer again");
	}
}

TEST(UdpNet, TextSocketsExchange)
{
	exchange<std::string>();
}

TEST(UdpNet, BinarySocketsExchange)
{
	exchange<ByteBuffer>();
}

// Datagrams given faster than the socket sends them wait in a queue bounded in bytes: the
// oldest waiting ones are dropped, counted and logged, and the rest still leave in order.
TEST(UdpNet, SendQueueIsBounded)
{
	const unsigned short portA = freeUdpPort();
	const unsigned short portB = freeUdpPort();
	MessageCollector<std::string> atB;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> ioThreadHeld{false};
	UDPSocket<std::string> a("127.0.0.1", portA, "127.0.0.1", portB);
	UDPSocket<std::string> b("127.0.0.1", portB, "127.0.0.1", portA);
	atB.attach(b.signalMessageReceived);
	// A's receive slot runs on its I/O thread: holding it there keeps every send waiting.
	a.signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
		ioThreadHeld = true;
		released.wait();
	});
	ASSERT_TRUE(a.run());
	ASSERT_TRUE(b.run());
	LogCapture cap(Log::Warning);

	b.sendMessage("hold");
	ASSERT_TRUE(waitFor([&] { return ioThreadHeld.load(); }));
	constexpr std::size_t kSize = 1000;
	a.setOutgoingQueueLimit(4 * kSize);
	for (int i = 0; i < 100; ++i)
		a.sendMessage(std::string(kSize - 4, 'x') + (i < 10 ? "000" : i < 100 ? "00" : "") + std::to_string(i));
	EXPECT_EQ(a.droppedMessages(), 96u);
	release.set_value();

	ASSERT_TRUE(atB.waitForCount(4));
	const auto texts = atB.texts();
	ASSERT_EQ(texts.size(), 4u);
	for (std::size_t i = 0; i < texts.size(); ++i)
		EXPECT_EQ(texts[i].substr(texts[i].size() - 4), "00" + std::to_string(96 + i));
	EXPECT_TRUE(waitFor([&] { return cap.containsFragment("over its limit of 4000 bytes: dropped 96 oldest messages"); })) << cap.dump();
}

TEST(UdpNet, LifecycleAndRefusals)
{
	EXPECT_THROW(UDPSocket<std::string>("localhost", 0, "127.0.0.1", 9), boost::system::system_error);
	EXPECT_THROW(UDPSocket<std::string>("", 0, "127.0.0.1", 9), boost::system::system_error);

	LogCapture cap(Log::Debug);
	const unsigned short peerPort = freeUdpPort();
	UDPSocket<std::string> socket("127.0.0.1", 0, "", peerPort);
	const unsigned short own = socket.localPort();
	ASSERT_NE(own, 0);
	EXPECT_EQ(cap.count(Log::Info, "UDPSession", ": Listen on endpoint 127.0.0.1:" + std::to_string(own)), 1) << cap.dump();
	// An empty peer text resolves to the loopback address.
	EXPECT_EQ(cap.count(Log::Info, "UDPSession", ": Setup UDP communication to  127.0.0.1:" + std::to_string(peerPort)), 1) << cap.dump();
	EXPECT_FALSE(socket.isRunning());

	// Not running: dropped with a warning, and it does not hold back later messages.
	socket.sendMessage("early");
	EXPECT_EQ(cap.atLeast(Log::Warning).size(), 1u);

	EXPECT_TRUE(socket.run());
	EXPECT_TRUE(socket.isRunning());
	EXPECT_TRUE(socket.run());
	EXPECT_TRUE(socket.stop());
	EXPECT_FALSE(socket.isRunning());
	cap.clear();
	EXPECT_TRUE(socket.stop());
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();
	// A stopped socket runs again (on its port; see the exchange above).
	EXPECT_TRUE(socket.run());
	EXPECT_TRUE(socket.isRunning());
	EXPECT_TRUE(socket.stop());
}

namespace
{
	// Binds the peer's port; an intruder on another port sends first, then the peer sends
	// an empty datagram and one with text; finally prints what it receives.
	const char* const kUdpPeerScript = R"PY(
import socket, sys
own, target = int(sys.argv[1]), int(sys.argv[2])
peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
peer.bind(("127.0.0.1", own))
intruder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
intruder.bind(("127.0.0.1", 0))
print("READY")
sys.stdin.readline()
intruder.sendto(b"intruder", ("127.0.0.1", target))
peer.sendto(b"", ("127.0.0.1", target))
peer.sendto(b"from peer", ("127.0.0.1", target))
print("SENT")
peer.settimeout(10)
data, source = peer.recvfrom(65536)
print("GOT", data.decode(), source[1] == target)
)PY";
}

TEST(UdpPeer, OnlyThePeersDatagramsAreDelivered)
{
	const unsigned short ownPort = freeUdpPort();
	const unsigned short peerPort = freeUdpPort();
	MessageCollector<std::string> received;
	UDPSocket<std::string> socket("127.0.0.1", ownPort, "127.0.0.1", peerPort);
	received.attach(socket.signalMessageReceived);
	ASSERT_TRUE(socket.run());

	PeerProcess peer("/usr/bin/python3", PeerProcess::python(kUdpPeerScript, {std::to_string(peerPort), std::to_string(ownPort)}));
	ASSERT_TRUE(peer.waitForLine("READY")) << peer.errorOutput();
	peer.writeLine("go");
	ASSERT_TRUE(peer.waitForLine("SENT")) << peer.errorOutput();
	ASSERT_TRUE(received.waitForCount(2));
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(received.texts(), (std::vector<std::string>{"", "from peer"}));

	// Where the socket sends is unchanged by the intruder.
	socket.sendMessage("reply");
	EXPECT_EQ(peer.readLine(), std::optional<std::string>("GOT reply True"));
}
