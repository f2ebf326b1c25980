// Rows of EndedInItsOwnCallbackNet: the connections, whose messages arrive on their I/O threads.

#include "OwnCallbackEnding.h"

#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/UDPSocket.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test::NetworkOwnerRows
{
	using namespace Quellmar::Network;
	using namespace std::chrono_literals;

	/// A peer sends every 5 ms.
	constexpr std::chrono::milliseconds kSendPeriod{5};

	/// A client of ours, ended by `disconnect`, with a server of ours that sends to every client
	/// all the time.
	template<typename Client, typename Server>
	class ClientRow : public CallbackOwner
	{
	public:
		ClientRow()
			: m_server(std::make_unique<Server>("127.0.0.1", 0, 1))
		{
			m_server->run();
			m_client = std::make_unique<Client>("127.0.0.1", m_server->boundPort());
			m_client->signalMessageReceived.connect([this](std::shared_ptr<const std::string>) { callback(); });
			m_ticker = std::make_unique<Pacer>([this] { m_server->sendMessage("tick"); }, kSendPeriod);
		}
		~ClientRow() override
		{
			m_ticker.reset();
			m_client.reset();
			m_server.reset();
		}

		bool start() override { return m_client->connect(5000); }
		void end() override { m_client->disconnect(); }
		void destroy() override { m_client.reset(); }

	private:
		std::unique_ptr<Server> m_server;
		std::unique_ptr<Client> m_client;
		std::unique_ptr<Pacer> m_ticker;
	};

	/// A server of ours, ended by `stop`, with a client of ours that sends all the time.
	template<typename Server, typename Client>
	class ServerRow : public CallbackOwner
	{
	public:
		ServerRow()
			: m_server(std::make_unique<Server>("127.0.0.1", 0, 1))
		{
			m_server->signalMessageReceived.connect([this](std::shared_ptr<const std::string>) { callback(); });
			m_client = std::make_unique<Client>("127.0.0.1", m_server->boundPort());
			m_ticker = std::make_unique<Pacer>([this] { m_client->sendMessage("tick"); }, kSendPeriod);
		}
		~ServerRow() override
		{
			m_ticker.reset();
			m_client.reset();
			m_server.reset();
		}

		bool start() override { return m_server->run() && m_client->connect(5000); }
		void end() override { m_server->stop(); }
		void destroy() override { m_server.reset(); }
		bool restartable() const override { return false; }

	private:
		std::unique_ptr<Server> m_server;
		std::unique_ptr<Client> m_client;
		std::unique_ptr<Pacer> m_ticker;
	};

	/// A UDP socket of ours, ended by `stop`, with a plain UDP socket as its peer that sends to
	/// it all the time.
	class UdpRow : public CallbackOwner
	{
	public:
		UdpRow()
		{
			m_peer = ::socket(AF_INET, SOCK_DGRAM, 0);
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = 0;
			::bind(m_peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
			socklen_t length = sizeof(address);
			::getsockname(m_peer, reinterpret_cast<sockaddr*>(&address), &length);
			m_socket = std::make_unique<UDPSocket<std::string>>("127.0.0.1", 0, "127.0.0.1", ntohs(address.sin_port));
			m_socket->signalMessageReceived.connect([this](std::shared_ptr<const std::string>) { callback(); });
			sockaddr_in target{};
			target.sin_family = AF_INET;
			target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			target.sin_port = htons(m_socket->localPort());
			m_ticker = std::make_unique<Pacer>([this, target] {
				::sendto(m_peer, "tick", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
			}, kSendPeriod);
		}
		~UdpRow() override
		{
			m_ticker.reset();
			m_socket.reset();
			::close(m_peer);
		}

		bool start() override { return m_socket->run(); }
		void end() override { m_socket->stop(); }
		void destroy() override { m_socket.reset(); }

	private:
		int m_peer = -1;
		std::unique_ptr<UDPSocket<std::string>> m_socket;
		std::unique_ptr<Pacer> m_ticker;
	};

	std::vector<CallbackOwnerCase> rows()
	{
		return {
			{"WebsocketClientDisconnect", [] { return std::make_unique<ClientRow<WebsocketClient<std::string>, WebsocketServer<std::string>>>(); }},
			{"TcpSocketClientDisconnect", [] { return std::make_unique<ClientRow<TCPSocketClient<std::string>, TCPSocketServer<std::string>>>(); }},
			{"UdpSocketStop", [] { return std::make_unique<UdpRow>(); }},
			{"WebsocketServerStop", [] { return std::make_unique<ServerRow<WebsocketServer<std::string>, WebsocketClient<std::string>>>(); }},
			{"TcpSocketServerStop", [] { return std::make_unique<ServerRow<TCPSocketServer<std::string>, TCPSocketClient<std::string>>>(); }},
		};
	}

	INSTANTIATE_TEST_SUITE_P(Network, EndedInItsOwnCallbackNet, ::testing::ValuesIn(rows()), callbackOwnerCaseName);
}
