// Both ends of every TCP and WebSocket connection send small messages at once (TCP_NODELAY),
// read from the sockets this process holds.

#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;

namespace NoDelayNetTest
{
	struct StreamSocket
	{
		int localPort;
		int peerPort;
		bool noDelay;
	};

	/// The connected IPv4 stream sockets of this process with their ports and TCP_NODELAY.
	std::vector<StreamSocket> connectedStreamSockets()
	{
		std::vector<StreamSocket> result;
		std::error_code ec;
		for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
		{
			int fd = -1;
			try
			{
				fd = std::stoi(entry.path().filename().string());
			}
			catch (const std::exception&)
			{
				continue;
			}
			int type = 0;
			socklen_t length = sizeof type;
			if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
				continue;
			sockaddr_in local{};
			sockaddr_in peer{};
			socklen_t localLength = sizeof local;
			socklen_t peerLength = sizeof peer;
			if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET)
				continue;
			if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
				continue; // a listening socket
			int flag = 0;
			length = sizeof flag;
			if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &length) != 0)
				continue;
			result.push_back({ntohs(local.sin_port), ntohs(peer.sin_port), flag != 0});
		}
		return result;
	}

	/// Connects a client to a server and checks TCP_NODELAY on the server's end (the
	/// listening port as its own) and the client's end (the listening port as its peer's).
	template<typename Server, typename Client>
	void bothEndsSendAtOnce()
	{
		Server server("127.0.0.1", 0, 1);
		ASSERT_TRUE(server.run());
		const int port = server.boundPort();
		Client client("127.0.0.1", port);
		ASSERT_TRUE(client.connect(5000));
		bool serverEnd = false;
		bool clientEnd = false;
		// The server sets the option when its session starts, on its own thread.
		EXPECT_TRUE(waitFor([&] {
			serverEnd = false;
			clientEnd = false;
			for (const auto& socket : connectedStreamSockets())
			{
				serverEnd = serverEnd || (socket.localPort == port && socket.noDelay);
				clientEnd = clientEnd || (socket.peerPort == port && socket.noDelay);
			}
			return serverEnd && clientEnd;
		}));
		EXPECT_TRUE(serverEnd) << "server end without TCP_NODELAY";
		EXPECT_TRUE(clientEnd) << "client end without TCP_NODELAY";
	}
}

TEST(NoDelayNet, TcpClientAndServerSendSmallMessagesAtOnce)
{
	NoDelayNetTest::bothEndsSendAtOnce<TCPSocketServer<ByteBuffer>, TCPSocketClient<ByteBuffer>>();
}

TEST(NoDelayNet, WebsocketClientAndServerSendSmallMessagesAtOnce)
{
	NoDelayNetTest::bothEndsSendAtOnce<WebsocketServer<std::string>, WebsocketClient<std::string>>();
}
