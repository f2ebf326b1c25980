// Connections ended from their own slots in the ways the table of EndedInItsOwnCallbackNet does
// not express: a client destroyed while a connect runs on another thread, a batch of written
// messages whose report a slot ends, a client connected again and a UDP socket run again from
// their own slots.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/UDPSocket.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace OwnSlotEndingTest
{
	long threadIdHere() { return static_cast<long>(::syscall(SYS_gettid)); }

	/// Whether the thread still runs (an ended thread may be listed a moment longer).
	bool threadRuns(long tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

	/// A server of ours that broadcasts "tick" every millisecond from a thread of its own.
	template<typename Server>
	class FloodingServer
	{
	public:
		FloodingServer()
			: m_server("127.0.0.1", 0, 1)
		{
			EXPECT_TRUE(m_server.run()) << "the server did not start";
			m_flood = std::thread([this] {
				while (m_flooding)
				{
					m_server.sendMessage("tick");
					std::this_thread::sleep_for(1ms);
				}
			});
		}
		~FloodingServer()
		{
			m_flooding = false;
			m_flood.join();
		}
		unsigned short port() const { return m_server.boundPort(); }

	private:
		Server m_server;
		std::atomic<bool> m_flooding{true};
		std::thread m_flood;
	};

	/// The client's first received slot destroys it. Rounds until a destruction came while the
	/// connect was still under way on the test's thread (the server floods the client from its
	/// first moment): that connect returns, touching nothing freed, and the I/O thread ends.
	template<typename Client, typename Server>
	void destroyedWhileItsConnectRuns()
	{
		FloodingServer<Server> server;
		int whileConnecting = 0;
		for (int round = 0; round < 30 && whileConnecting < 3; ++round)
		{
			SCOPED_TRACE(round);
			auto client = std::make_unique<Client>("127.0.0.1", server.port());
			Client* const connecting = client.get();
			std::atomic<bool> connectReturned{false};
			std::atomic<bool> destroyed{false};
			std::atomic<bool> duringConnect{false};
			std::atomic<long> ioThread{0};
			client->signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
				if (destroyed)
					return;
				ioThread = threadIdHere();
				duringConnect = !connectReturned;
				client.reset();
				destroyed = true;
			});
			connecting->connect(5000);
			connectReturned = true;
			ASSERT_TRUE(waitFor([&] { return destroyed.load(); }, 30s)) << "the client was never destroyed in its slot";
			EXPECT_TRUE(waitFor([&] { return !threadRuns(ioThread); })) << "the I/O thread still runs after its client is gone";
			if (duringConnect)
				++whileConnecting;
		}
		EXPECT_GT(whileConnecting, 0) << "no destruction came while the connect was under way";
	}

	TEST(OwnSlotEndingNet, TcpClientDestroyedInItsFirstSlotWhileItsConnectRunsOnAnotherThread)
	{
		destroyedWhileItsConnectRuns<TCPSocketClient<std::string>, TCPSocketServer<std::string>>();
	}

	TEST(OwnSlotEndingNet, WebsocketClientDestroyedInItsFirstSlotWhileItsConnectRunsOnAnotherThread)
	{
		destroyedWhileItsConnectRuns<WebsocketClient<std::string>, WebsocketServer<std::string>>();
	}

	/// How a slot of `signalMessageSent` ends the TCP text client.
	enum class SentSlotEnd
	{
		Disconnect,
		Destroy
	};

	/// 200 messages queued at once: their writes are gathered in batches (64 messages at most) and
	/// reported from the I/O thread, one report per message. The slot of the report of a message
	/// in the middle (in a batch of several, but for a machine too busy to gather them) ends the
	/// client: not one more report comes (each message of a batch passes the client's gate on its
	/// own), and a client destroyed there is touched no more.
	void endedInTheReportOfABatch(SentSlotEnd end)
	{
		// Before the server, whose I/O thread may still emit into it until the server goes.
		MessageCollector<std::string> atServer;
		TCPSocketServer<std::string> server("127.0.0.1", 0, 1);
		ASSERT_TRUE(server.run());
		atServer.attach(server.signalMessageReceived);
		auto client = std::make_unique<TCPSocketClient<std::string>>("127.0.0.1", server.boundPort());
		TCPSocketClient<std::string>* const sender = client.get();
		ASSERT_TRUE(client->connect(5000));
		std::atomic<bool> queued{false};
		std::atomic<bool> ended{false};
		std::atomic<int> afterEnd{0};
		std::atomic<long> ioThread{0};
		client->signalMessageSent.connect([&](std::shared_ptr<const std::string> message) {
			if (ended)
			{
				++afterEnd;
				return;
			}
			if (*message != "message 100\n")
				return;
			// The sender is done with the client before it goes.
			waitFor([&] { return queued.load(); });
			ioThread = threadIdHere();
			if (end == SentSlotEnd::Disconnect)
				client->disconnect();
			else
				client.reset();
			ended = true;
		});
		for (int i = 0; i < 200; ++i)
			sender->sendMessage("message " + std::to_string(i) + "\n");
		queued = true;
		ASSERT_TRUE(waitFor([&] { return ended.load(); }, 30s));
		EXPECT_TRUE(waitFor([&] { return !threadRuns(ioThread); })) << "the I/O thread still runs after the end";
		if (client)
		{
			// Joins what is left of the session ended in its slot.
			client->disconnect();
			client.reset();
		}
		EXPECT_EQ(afterEnd.load(), 0) << "written messages reported after the slot ended the client";
	}

	TEST(OwnSlotEndingNet, TcpClientDisconnectedInTheReportOfABatchReportsNoMoreOfIt)
	{
		endedInTheReportOfABatch(SentSlotEnd::Disconnect);
	}

	TEST(OwnSlotEndingNet, TcpClientDestroyedInTheReportOfABatchIsTouchedNoMore)
	{
		endedInTheReportOfABatch(SentSlotEnd::Destroy);
	}

	/// The client's first received slot once its connect has returned disconnects it and connects
	/// it again there: the connect returns connected, the new session delivers, the old session's
	/// I/O thread ends.
	template<typename Client, typename Server>
	void connectedAgainInItsSlot()
	{
		FloodingServer<Server> server;
		Client client("127.0.0.1", server.port());
		std::atomic<bool> started{false};
		std::atomic<int> calls{0};
		std::atomic<int> afterReconnect{0};
		std::atomic<bool> reconnected{false};
		std::atomic<long> oldThread{0};
		std::atomic<long> newThread{0};
		client.signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
			if (started && calls.fetch_add(1) == 0)
			{
				oldThread = threadIdHere();
				client.disconnect();
				reconnected = client.connect(5000);
				return;
			}
			if (reconnected && threadIdHere() != oldThread)
			{
				newThread = threadIdHere();
				++afterReconnect;
			}
		});
		ASSERT_TRUE(client.connect(5000));
		started = true;
		ASSERT_TRUE(waitFor([&] { return reconnected.load(); }, 30s)) << "the connect in the slot did not connect";
		EXPECT_TRUE(waitFor([&] { return afterReconnect.load() > 0; })) << "the new session delivers nothing";
		EXPECT_TRUE(waitFor([&] { return !threadRuns(oldThread); })) << "the old session's I/O thread still runs";
		EXPECT_TRUE(client.isConnected());
		client.disconnect();
		EXPECT_TRUE(waitFor([&] { return !threadRuns(newThread); }));
	}

	TEST(OwnSlotEndingNet, TcpClientConnectedAgainInItsOwnSlot)
	{
		connectedAgainInItsSlot<TCPSocketClient<std::string>, TCPSocketServer<std::string>>();
	}

	TEST(OwnSlotEndingNet, WebsocketClientConnectedAgainInItsOwnSlot)
	{
		connectedAgainInItsSlot<WebsocketClient<std::string>, WebsocketServer<std::string>>();
	}

	// The socket's first received slot stops it and runs it again there, under a flood: the
	// run binds the same port again and the datagrams come on the new run's thread; the old
	// thread ends.
	TEST(OwnSlotEndingNet, UdpSocketStoppedAndRunAgainInItsOwnSlotUnderAFlood)
	{
		const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
		ASSERT_GE(peer, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
		socklen_t length = sizeof(address);
		::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);
		UDPSocket<std::string> socket("127.0.0.1", 0, "127.0.0.1", ntohs(address.sin_port));
		const unsigned short port = socket.boundPort();
		std::atomic<int> calls{0};
		std::atomic<int> afterRun{0};
		std::atomic<bool> ranAgain{false};
		std::atomic<long> oldThread{0};
		socket.signalMessageReceived.connect([&](std::shared_ptr<const std::string>) {
			if (calls.fetch_add(1) == 0)
			{
				oldThread = threadIdHere();
				socket.stop();
				ranAgain = socket.run();
				return;
			}
			if (ranAgain && threadIdHere() != oldThread)
				++afterRun;
		});
		std::atomic<bool> flooding{true};
		std::thread flood([&] {
			sockaddr_in target{};
			target.sin_family = AF_INET;
			target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			target.sin_port = htons(port);
			while (flooding)
			{
				for (int i = 0; i < 20; ++i)
					::sendto(peer, "tick", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
				std::this_thread::sleep_for(1ms);
			}
		});
		ASSERT_TRUE(socket.run());
		EXPECT_TRUE(waitFor([&] { return calls.load() > 0; }));
		EXPECT_TRUE(waitFor([&] { return afterRun.load() > 0; })) << "the run from the slot delivers nothing";
		EXPECT_TRUE(ranAgain.load());
		EXPECT_EQ(socket.boundPort(), port);
		EXPECT_TRUE(waitFor([&] { return !threadRuns(oldThread); })) << "the stopped run's thread still runs";
		flooding = false;
		flood.join();
		EXPECT_TRUE(socket.stop());
		::close(peer);
	}
}
