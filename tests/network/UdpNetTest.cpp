// UDP socket: one of ours exchanging with a plain socket of the test, and against Python sockets
// as peer and intruder. Every socket binds a port of the system's choice and is told the others'.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "network/UDPSocket.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	/// A plain UDP socket of the test on 127.0.0.1, on a port of the system's choice: the peer of
	/// one of ours.
	class PlainUdpPeer
	{
	public:
		PlainUdpPeer()
			: m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
		{
			sockaddr_in address = loopback(0);
			socklen_t length = sizeof(address);
			if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
				::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
				m_port = ntohs(address.sin_port);
		}
		~PlainUdpPeer() { ::close(m_fd); }
		PlainUdpPeer(const PlainUdpPeer&) = delete;
		PlainUdpPeer& operator=(const PlainUdpPeer&) = delete;

		unsigned short port() const { return m_port; }
		void sendTo(unsigned short port, const std::string& bytes) const
		{
			const sockaddr_in target = loopback(port);
			::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
		}
		/// The next datagram (from anyone), or nothing within the time-out.
		std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) const
		{
			pollfd entry{m_fd, POLLIN, 0};
			if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
				return std::nullopt;
			char buffer[65536];
			const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
			if (n < 0)
				return std::nullopt;
			return std::string(buffer, static_cast<std::size_t>(n));
		}

	private:
		static sockaddr_in loopback(unsigned short port)
		{
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(port);
			return address;
		}
		int m_fd;
		unsigned short m_port = 0;
	};

	template<typename T>
	void exchange()
	{
		PlainUdpPeer peer;
		ASSERT_NE(peer.port(), 0);
		MessageCollector<T> atA, sentByA;
		UDPSocket<T> a("127.0.0.1", 0, "127.0.0.1", peer.port());
		const unsigned short portA = a.boundPort();
		ASSERT_NE(portA, 0);
		atA.attach(a.signalMessageReceived);
		sentByA.attach(a.signalMessageSent);
		ASSERT_TRUE(a.run());

		const std::string withZero("x\0y", 3);
		a.sendMessage(messageOf<T>(withZero));
		EXPECT_EQ(peer.receive(), std::optional<std::string>(withZero));
		peer.sendTo(portA, "answer");
		ASSERT_TRUE(atA.waitForCount(1));
		EXPECT_EQ(atA.texts()[0], "answer");

		// A burst leaves in order, one datagram per message; an empty message is an empty datagram.
		std::vector<std::string> expected;
		for (int i = 0; i < 50; ++i)
		{
			expected.push_back(i == 25 ? std::string() : "datagram " + std::to_string(i));
			a.sendMessage(messageOf<T>(expected.back()));
		}
		std::vector<std::string> arrived;
		while (arrived.size() < expected.size())
		{
			const auto datagram = peer.receive();
			if (!datagram)
				break;
			arrived.push_back(*datagram);
		}
		EXPECT_EQ(arrived, expected);
		EXPECT_EQ(sentByA.count(), 0u);

		// Stopped, A runs again on the same address and port: what the peer sends then arrives,
		// and A's answer reaches the peer.
		ASSERT_TRUE(a.stop());
		ASSERT_TRUE(a.run());
		EXPECT_EQ(a.boundPort(), portA);
		peer.sendTo(portA, "again");
		ASSERT_TRUE(atA.waitForCount(2));
		EXPECT_EQ(atA.texts().back(), "again");
		a.sendMessage(messageOf<T>("answer again"));
		EXPECT_EQ(peer.receive(), std::optional<std::string>("answer again"));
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
	PlainUdpPeer peer;
	ASSERT_NE(peer.port(), 0);
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> ioThreadHeld{false};
	UDPSocket<std::string> a("127.0.0.1", 0, "127.0.0.1", peer.port());
	ASSERT_NE(a.boundPort(), 0);
	// A's receive slot runs on its I/O thread: holding it there keeps every send waiting.
	a.signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
		ioThreadHeld = true;
		released.wait();
	});
	ASSERT_TRUE(a.run());
	LogCapture cap(Log::Warning);

	peer.sendTo(a.boundPort(), "hold");
	ASSERT_TRUE(waitFor([&] { return ioThreadHeld.load(); }));
	constexpr std::size_t kSize = 1000;
	a.setOutgoingQueueLimit(4 * kSize);
	for (int i = 0; i < 100; ++i)
		a.sendMessage(std::string(kSize - 4, 'x') + (i < 10 ? "000" : i < 100 ? "00" : "") + std::to_string(i));
	EXPECT_EQ(a.droppedMessages(), 96u);
	release.set_value();

	std::vector<std::string> texts;
	while (texts.size() < 4)
	{
		const auto datagram = peer.receive();
		if (!datagram)
			break;
		texts.push_back(*datagram);
	}
	ASSERT_EQ(texts.size(), 4u);
	EXPECT_EQ(peer.receive(300ms), std::nullopt) << "the dropped ones do not follow";
	for (std::size_t i = 0; i < texts.size(); ++i)
		EXPECT_EQ(texts[i].substr(texts[i].size() - 4), "00" + std::to_string(96 + i));
	EXPECT_TRUE(waitFor([&] { return cap.containsFragment("over its limit of 4000 bytes: dropped 96 oldest messages"); })) << cap.dump();
}

TEST(UdpNet, LifecycleAndRefusals)
{
	EXPECT_THROW(UDPSocket<std::string>("localhost", 0, "127.0.0.1", 9), boost::system::system_error);
	EXPECT_THROW(UDPSocket<std::string>("", 0, "127.0.0.1", 9), boost::system::system_error);

	LogCapture cap(Log::Debug);
	const auto held = HeldPort::udp();
	const unsigned short peerPort = held.port();
	ASSERT_NE(peerPort, 0);
	UDPSocket<std::string> socket("127.0.0.1", 0, "", peerPort);
	const unsigned short own = socket.boundPort();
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
	// Binds the peer on a port of the system's choice and prints "READY <port>"; reads the port
	// of ours from stdin; an intruder on another port sends first, then the peer sends an empty
	// datagram and one with text; finally prints what it receives.
	const char* const kUdpPeerScript = R"PY(
import socket, sys
peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
peer.bind(("127.0.0.1", 0))
intruder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
intruder.bind(("127.0.0.1", 0))
print("READY", peer.getsockname()[1], flush=True)
target = int(sys.stdin.readline())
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
	PeerProcess peer("/usr/bin/python3", PeerProcess::python(kUdpPeerScript));
	const auto ready = peer.readLine();
	ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << peer.errorOutput();
	const auto peerPort = static_cast<unsigned short>(std::stoi(ready->substr(6)));
	MessageCollector<std::string> received;
	UDPSocket<std::string> socket("127.0.0.1", 0, "127.0.0.1", peerPort);
	received.attach(socket.signalMessageReceived);
	ASSERT_TRUE(socket.run());
	peer.writeLine(std::to_string(socket.boundPort()));
	ASSERT_TRUE(peer.waitForLine("SENT")) << peer.errorOutput();
	ASSERT_TRUE(received.waitForCount(2));
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(received.texts(), (std::vector<std::string>{"", "from peer"}));

	// Where the socket sends is unchanged by the intruder.
	socket.sendMessage("reply");
	EXPECT_EQ(peer.readLine(), std::optional<std::string>("GOT reply True"));
}
