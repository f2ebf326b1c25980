// Rows of EndedInItsOwnCallbackNet: the connections, whose signals come on their I/O threads
// (clients and the UDP socket: one I/O thread per run; servers: several I/O threads serving several
// clients that flood them while batches of broadcasts are written), and the latency-measuring
// algorithm, whose peer signals come on its connection's thread.

#include "OwnCallbackEnding.h"

#include "host/core/CallbackGate.h"
#include "host/core/StoppableThread.h"
#include "network/ConnectionFactory.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/UDPSocket.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/TestWait.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test::NetworkOwnerRows
{
	using namespace Quellmar::Network;
	using namespace std::chrono_literals;

	/// A peer sends every 5 ms.
	constexpr std::chrono::milliseconds kSendPeriod{5};
	/// The servers' I/O threads, and the clients that flood them.
	constexpr int kServerThreads = 4;
	constexpr int kFloodingClients = 4;
	/// Messages queued at once by a sender: their writes are gathered, and reported together.
	constexpr int kBatch = 100;

	/// An owner whose end (disconnect, stop) is complete when it returns: its wait is the end
	/// itself, and asserts the state the end asked for (`endComplete`).
	class EndsOnReturn : public CallbackOwner
	{
	public:
		bool endAndWait() override
		{
			end();
			return endComplete();
		}
	};

	/// An owner that the row's peers use from their own thread while a slot may destroy it: they
	/// reach it through `with`, which finds it gone once `destroy` has taken it.
	template<typename Owner>
	class Held
	{
	public:
		explicit Held(std::unique_ptr<Owner> owner)
			: m_owner(std::move(owner))
		{
		}

		/// The owner, for the row's own calls (start, end, a slot's end).
		Owner& operator*() const { return *m_owner; }
		Owner* operator->() const { return m_owner.get(); }

		/// Runs `step` on the owner unless it was destroyed.
		template<typename F>
		void with(F&& step)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_owner)
				step(*m_owner);
		}

		/// Destroys the owner, outside the lock (a peer's step may wait for it meanwhile).
		void destroy()
		{
			std::unique_ptr<Owner> doomed;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				doomed = std::move(m_owner);
			}
			doomed.reset();
		}

	private:
		std::mutex m_mutex;
		std::unique_ptr<Owner> m_owner;
	};

	/// A client of ours, ended by `disconnect`, with a server of ours: called back by
	/// `signalMessageReceived` (the server broadcasts to it all the time) or by `signalMessageSent`
	/// (the client sends a batch every few milliseconds, which the server reads).
	template<typename Client, typename Server>
	class ClientRow : public EndsOnReturn
	{
	public:
		explicit ClientRow(bool sent)
			: m_server(std::make_unique<Server>("127.0.0.1", 0, 1))
			, m_client(std::make_unique<Client>("127.0.0.1", m_server->boundPort()))
		{
			// A server that did not start would leave the row waiting for a callback that never comes.
			EXPECT_TRUE(m_server->run()) << "the row's server did not start on 127.0.0.1:" << m_server->boundPort();
			auto& signal = sent ? m_client->signalMessageSent : m_client->signalMessageReceived;
			signal.connect([this](std::shared_ptr<const std::string>) { callback(); });
			m_ticker = std::make_unique<Pacer>([this, sent] {
				if (!sent)
					return m_server->sendMessage("tick");
				m_client.with([](Client& client) {
					for (int i = 0; i < kBatch; ++i)
						client.sendMessage("tick");
				});
			}, kSendPeriod);
		}
		~ClientRow() override
		{
			m_ticker.reset();
			m_client.destroy();
			m_server.reset();
		}

		bool start() override { return m_client->connect(5000); }
		void end() override { m_client->disconnect(); }
		/// The client is no longer connected.
		bool endComplete() const override { return !m_client->isConnected(); }
		void destroy() override { m_client.destroy(); }

		/// The server's report of the client's end: a TCP client that ends while the server writes
		/// to it leaves the server's write broken (a WebSocket client ends with its closing
		/// handshake).
		std::vector<std::string> namedErrors() const override
		{
			return {"Connection error 104: Connection reset by peer", "Connection error 32: Broken pipe"};
		}

	private:
		std::unique_ptr<Server> m_server;
		Held<Client> m_client;
		std::unique_ptr<Pacer> m_ticker;
	};

	/// The signal of a server row.
	enum class ServerSignal
	{
		Received,     ///< `signalMessageReceived`: the clients send all the time
		Sent,         ///< `signalMessageSent`: the server broadcasts a batch every few milliseconds
		ClientEvent   ///< a client's arrival or departure: clients come and go all the time
	};

	/// A server of ours with several I/O threads, ended by `stop`: several clients of ours send
	/// to it all the time and it broadcasts a batch to them all the time; for the client events
	/// one more client comes and goes all the time instead of the broadcasts (a TCP client that
	/// leaves while it is written to makes the server report a broken connection).
	template<typename Server, typename Client>
	class ServerRow : public EndsOnReturn
	{
	public:
		explicit ServerRow(ServerSignal signal)
			: m_server(std::make_unique<Server>("127.0.0.1", 0, kServerThreads))
			, m_port(m_server->boundPort())
		{
			switch (signal)
			{
			case ServerSignal::Received:
				m_server->signalMessageReceived.connect([this](std::shared_ptr<const std::string>) { callback(); });
				break;
			case ServerSignal::Sent:
				m_server->signalMessageSent.connect([this](std::shared_ptr<const std::string>) { callback(); });
				break;
			case ServerSignal::ClientEvent:
				connectClientEvent(*m_server);
				break;
			}
			for (int i = 0; i < kFloodingClients; ++i)
				m_clients.push_back(std::make_unique<Client>("127.0.0.1", m_port));
			const bool broadcast = signal != ServerSignal::ClientEvent;
			m_ticker = std::make_unique<Pacer>([this, broadcast] {
				for (const auto& client : m_clients)
					client->sendMessage("tick");
				if (broadcast)
					m_server.with([](Server& server) {
						for (int i = 0; i < kBatch; ++i)
							server.sendMessage("tick");
					});
			}, kSendPeriod);
			if (signal == ServerSignal::ClientEvent)
				m_churn = std::make_unique<Pacer>([port = m_port] {
					Client visitor("127.0.0.1", port);
					if (visitor.connect(200))
						visitor.disconnect();
				}, kSendPeriod);
		}
		~ServerRow() override
		{
			m_churn.reset();
			m_ticker.reset();
			m_clients.clear();
			m_server.destroy();
		}

		/// Runs the server and connects the clients not connected (all of them the first time).
		bool start() override
		{
			if (!m_server->run())
				return false;
			for (const auto& client : m_clients)
				if (!client->isConnected() && !client->connect(5000))
					return false;
			return true;
		}
		void end() override { m_server->stop(); }
		/// The server no longer runs.
		bool endComplete() const override { return !m_server->isRunning(); }
		void destroy() override { m_server.destroy(); }

		/// The clients' reports of the server's end: a server destroyed resets their connections
		/// (found by a read, a write, or the connect under way when it went) or refuses them, a
		/// server stopped refuses a client that comes meanwhile. A visitor of the client-event rows gives up after 200 ms, which a slow
		/// machine may spend on its handshake: the server then reads the end of its stream.
		std::vector<std::string> namedErrors() const override
		{
			std::vector<std::string> named{"read: Connection reset by peer", "write: Connection reset by peer", "write: Broken pipe",
				"connect: Connection refused", "connect: Connection reset by peer", "Failed to connect to Server at", "handshake: "};
			if (m_churn)
				named.push_back("read: End of file");
			return named;
		}

	private:
		void connectClientEvent(TCPSocketServer<std::string>& server)
		{
			server.signalClientConnectionChanged.connect([this](bool) { callback(); });
		}
		void connectClientEvent(WebsocketServer<std::string>& server)
		{
			server.signalClientEvent.connect([this](bool, std::string, int, bool*) { callback(); });
		}

		Held<Server> m_server;
		const unsigned short m_port;
		std::vector<std::unique_ptr<Client>> m_clients;
		std::unique_ptr<Pacer> m_ticker;
		std::unique_ptr<Pacer> m_churn;
	};

	/// A UDP socket of ours, ended by `stop`, with a plain UDP socket as its peer that floods it
	/// (a burst of datagrams every few milliseconds).
	class UdpRow : public EndsOnReturn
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
			target.sin_port = htons(m_socket->boundPort());
			m_ticker = std::make_unique<Pacer>([this, target] {
				for (int i = 0; i < 20; ++i)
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
		/// The socket no longer runs.
		bool endComplete() const override { return !m_socket->isRunning(); }
		void destroy() override { m_socket.reset(); }

	private:
		int m_peer = -1;
		std::unique_ptr<UDPSocket<std::string>> m_socket;
		std::unique_ptr<Pacer> m_ticker;
	};

	/// A text connection as a peer that keeps sending the same texts would make it: a thread of
	/// its gate announces the texts (the property "text", texts parted by "|", in turn) every few
	/// milliseconds, "count" times (0: until the connection goes); what is sent is dropped. It may
	/// be destroyed in its slot, as the network connections may: the rows below check the
	/// algorithm, not a transport.
	class RepeatingTextConnection : public Network::TypedConnectionBase<std::string>
	{
	public:
		static constexpr const char* kProtocol = "Repeating text of the connection rows";

		RepeatingTextConnection(const std::string& text, int count)
			: m_count(count)
		{
			for (std::size_t from = 0; from <= text.size();)
			{
				const std::size_t end = std::min(text.find('|', from), text.size());
				m_texts.push_back(std::make_shared<const std::string>(text.substr(from, end - from)));
				from = end + 1;
			}
			m_callbacks.startThread([this] { run(); });
		}
		~RepeatingTextConnection() override
		{
			m_callbacks.shut();
			m_callbacks.endThreads();
			m_callbacks.joinEndedForDestruction();
		}

		void sendMessage(std::string) override {}

		/// True once the thread announced the text "count" times and every slot returned.
		bool done() const { return m_done.load(); }

		/// Adds the protocol to the text registry once.
		static void registerProtocol()
		{
			static std::once_flag once;
			std::call_once(once, [] {
				Network::ConnectionBlueprint<std::string> blueprint;
				blueprint.name = kProtocol;
				blueprint.connectionProperties = [] {
					Properties properties;
					properties.setParam("text", std::string("START"));
					properties.setParam("count", 0);
					return properties;
				};
				blueprint.createConnection = [](const Properties& properties) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> {
					std::string text;
					int count = 0;
					properties.param("text", text);
					properties.param("count", count);
					return std::make_unique<RepeatingTextConnection>(text, count);
				};
				Network::ConnectionFactory<std::string>::instance().registerBlueprint(std::move(blueprint));
			});
		}

	private:
		void run()
		{
			// Counted from the first slot on (the handler is connected after the connection is made).
			// The destruction from another thread ends and joins this thread first.
			while (!Threading::StoppableThread::isStopRequested() && signalMessageReceived.entryCount() == 0)
				std::this_thread::sleep_for(1ms);
			for (int sent = 0; !Threading::StoppableThread::isStopRequested() && (m_count == 0 || sent < m_count); ++sent)
			{
				{
					Threading::CallbackGate::Pass pass(m_callbacks);
					if (!pass)
						return;
					signalMessageReceived.emitSignal(m_texts[static_cast<std::size_t>(sent) % m_texts.size()]);
					if (!pass.open())
						return;
				}
				std::this_thread::sleep_for(5ms);
			}
			m_done = true;
		}

		Threading::CallbackGate m_callbacks{"RepeatingTextConnection"};
		std::vector<std::shared_ptr<const std::string>> m_texts;
		const int m_count;
		std::atomic<bool> m_done{false};
	};

	/// The latency-measuring algorithm on the receiving side of a peer that keeps starting tests
	/// ("START", calling back `signalPeerStarted`) or starting and stopping them ("START|STOP",
	/// calling back `signalPeerStopped`) on its connection's thread once `start()` has returned.
	/// Ended by stopping the test; a start computes again (a new connection whose texts arrive).
	class LatencyRow : public EndsOnReturn
	{
	public:
		explicit LatencyRow(const std::string& text)
		{
			RepeatingTextConnection::registerProtocol();
			m_algorithm = std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>();
			m_algorithm->connectionProtocol.setValue(RepeatingTextConnection::kProtocol);
			Properties properties = m_algorithm->protocolProperties();
			properties.setParam("text", text);
			m_algorithm->setProtocolProperties(properties);
			auto& signal = text == "START" ? m_algorithm->signalPeerStarted : m_algorithm->signalPeerStopped;
			signal.connect([this] {
				if (m_started)
					callback();
			});
		}
		~LatencyRow() override { m_algorithm.reset(); }

		/// A compute made while the handler that stopped the test has not yet returned (the slot has
		/// left, the handler not yet) is refused with the rule's error: computed again until it goes
		/// ahead.
		bool start() override
		{
			waitFor([&] { return computeOnce() || m_algorithm->status() != Algorithm::StatusFailed; }, 30s);
			return m_started;
		}
		/// One compute: refused at once while the handler that stopped the test runs.
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			const bool started = computeOnce();
			return [started] { return started; };
		}
		void end() override { m_algorithm->stop(); }
		/// No test runs on this side any more.
		bool endComplete() const override { return !m_algorithm->isMeasuring() && !m_algorithm->isSending(); }
		void destroy() override { m_algorithm.reset(); }
		std::vector<std::string> namedErrors() const override { return {"Compute was refused: the handler in which the test was stopped still runs"}; }

	private:
		bool computeOnce()
		{
			m_started = false;
			m_algorithm->compute();
			if (m_algorithm->status() != Algorithm::StatusSuccess || !m_algorithm->connection())
				return false;
			m_started = true;
			return true;
		}

		std::atomic<bool> m_started{false};
		std::unique_ptr<Network::ConnectionLatencyMeasuringAlgorithm> m_algorithm;
	};

	template<typename Row, typename... Args>
	CallbackOwnerCase row(const char* name, Args... args)
	{
		return CallbackOwnerCase{name, [=] { return std::unique_ptr<CallbackOwner>(new Row(args...)); }};
	}

	std::vector<CallbackOwnerCase> rows()
	{
		using WsClient = WebsocketClient<std::string>;
		using WsServer = WebsocketServer<std::string>;
		using TcpClient = TCPSocketClient<std::string>;
		using TcpServer = TCPSocketServer<std::string>;
		return {
			row<ClientRow<WsClient, WsServer>>("WebsocketClientReceivedDisconnect", false),
			row<ClientRow<TcpClient, TcpServer>>("TcpSocketClientReceivedDisconnect", false),
			row<ClientRow<TcpClient, TcpServer>>("TcpSocketClientSentDisconnect", true),
			row<ServerRow<WsServer, WsClient>>("WebsocketServerReceivedStop", ServerSignal::Received),
			row<ServerRow<WsServer, WsClient>>("WebsocketServerClientEventStop", ServerSignal::ClientEvent),
			row<ServerRow<TcpServer, TcpClient>>("TcpSocketServerReceivedStop", ServerSignal::Received),
			row<ServerRow<TcpServer, TcpClient>>("TcpSocketServerSentStop", ServerSignal::Sent),
			row<ServerRow<TcpServer, TcpClient>>("TcpSocketServerClientConnectionChangedStop", ServerSignal::ClientEvent),
			row<UdpRow>("UdpSocketReceivedStop"),
			row<LatencyRow>("LatencyPeerStartedStop", std::string("START")),
			row<LatencyRow>("LatencyPeerStoppedStop", std::string("START|STOP")),
		};
	}

	/// What the start while the ending callback is held open does, per row.
	/// The connections' ends are complete when they return; the latency algorithm refuses a compute
	/// while the handler in which its test was stopped is held.
	const std::vector<StatedOutcome> kOutcomes = {
		{"WebsocketClientReceivedDisconnect", RestartOutcome::Started, "", ""},
		{"TcpSocketClientReceivedDisconnect", RestartOutcome::Started, "", ""},
		{"TcpSocketClientSentDisconnect", RestartOutcome::Started, "", ""},
		{"WebsocketServerReceivedStop", RestartOutcome::Started, "", ""},
		{"WebsocketServerClientEventStop", RestartOutcome::Started, "", ""},
		{"TcpSocketServerReceivedStop", RestartOutcome::Started, "", ""},
		{"TcpSocketServerSentStop", RestartOutcome::Started, "", ""},
		{"TcpSocketServerClientConnectionChangedStop", RestartOutcome::Started, "", ""},
		{"UdpSocketReceivedStop", RestartOutcome::Started, "", ""},
		{"LatencyPeerStartedStop", RestartOutcome::Refused, kComputeRefusal, ""},
		{"LatencyPeerStoppedStop", RestartOutcome::Refused, kComputeRefusal, ""},
	};

	INSTANTIATE_TEST_SUITE_P(Network, EndedInItsOwnCallbackNet, ::testing::ValuesIn(tableRows(rows(), kOutcomes)), callbackOwnerCaseName);

	// A slot of `signalPeerStarted` that stops the test: the handling of that "START" does not
	// start measuring again behind it.
	TEST(LatencyOwnSlots, AStopInASlotOfPeerStartedIsNotUndone)
	{
		RepeatingTextConnection::registerProtocol();
		Network::ConnectionLatencyMeasuringAlgorithm algorithm;
		algorithm.connectionProtocol.setValue(RepeatingTextConnection::kProtocol);
		Properties once = algorithm.protocolProperties();
		once.setParam("count", 1);
		algorithm.setProtocolProperties(once);
		std::atomic<bool> stopped{false};
		algorithm.signalPeerStarted.connect([&] {
			algorithm.stop();
			stopped = true;
		});
		algorithm.compute();
		auto* connection = dynamic_cast<RepeatingTextConnection*>(algorithm.connection());
		ASSERT_NE(connection, nullptr);
		ASSERT_TRUE(waitFor([&] { return connection->done(); }));
		EXPECT_TRUE(stopped.load());
		EXPECT_EQ(algorithm.role(), 1);
		EXPECT_FALSE(algorithm.isMeasuring());
	}
}
