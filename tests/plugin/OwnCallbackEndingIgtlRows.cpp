// Rows of EndedInItsOwnCallbackNet for the OpenIGTLink connection: a client or a server, ended
// from a slot of its own signals (on the receiver thread, or the accept thread for
// `clientConnected`), from a slot of a device bound to it (on the receiver thread), the device
// stream itself ended or destroyed from its own data slot (with its connection), and the IO
// algorithm that owns one. The peer is a second connection on 127.0.0.1 that keeps sending.

#include "OwnCallbackEnding.h"

#include "igtl/Connection.h"
#include "igtl/ConnectionIoAlgorithm.h"
#include "igtl/IgtlTrackingStream.h"
#include "stream/StreamData.h"
#include "support/TestWait.h"

#include <igtlMath.h>
#include <igtlTransformMessage.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace own_callback_igtl_rows
{
	using namespace std::chrono_literals;
	using namespace Quellmar;
	using namespace Quellmar::Test;
	using IGTL::Connection;

	/// The device name of every message the peers send.
	const char* const kDeviceName = "tool";

	/// How often a peer sends and how long a client waits before it tries to connect again.
	constexpr auto kSendPause = 5ms;
	constexpr auto kConnectPause = 50ms;

	igtl::TransformMessage::Pointer transformMessage()
	{
		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName(kDeviceName);
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		message->SetMatrix(matrix);
		return message;
	}

	/// Whether `connection` is linked now; tries to connect a client that is not, at most every
	/// `kConnectPause`.
	bool connectedOrTry(Connection& connection, std::chrono::steady_clock::time_point& lastTry)
	{
		if (connection.isConnected())
			return true;
		if (std::chrono::steady_clock::now() - lastTry < kConnectPause)
			return false;
		lastTry = std::chrono::steady_clock::now();
		connection.openConnection();
		return connection.isConnected();
	}

	/// The other end of the owner's link: a server (listening on 127.0.0.1, taking the next
	/// client whenever its link is gone) or a client (connecting again whenever its link is
	/// gone). While linked it sends a TRANSFORM message every few milliseconds; a flapping client
	/// closes every link as soon as it is made instead.
	class Peer
	{
	public:
		static std::unique_ptr<Peer> server()
		{
			auto connection = std::make_unique<Connection>("peer server", "127.0.0.1", 0, true, true, true);
			connection->setListenAddress("127.0.0.1");
			connection->openConnection();
			if (!waitFor([&] { return connection->boundPort() != 0; }))
				return nullptr;
			return std::unique_ptr<Peer>(new Peer(std::move(connection), false));
		}

		static std::unique_ptr<Peer> client(int port, bool flapping)
		{
			return std::unique_ptr<Peer>(new Peer(std::make_unique<Connection>("peer client", "127.0.0.1", port, false, true, false), flapping));
		}

		~Peer()
		{
			m_stop = true;
			m_thread.join();
		}

		int port() const { return m_connection->boundPort(); }

	private:
		Peer(std::unique_ptr<Connection> connection, bool flapping)
			: m_connection(std::move(connection))
			, m_flapping(flapping)
			, m_thread([this] { run(); })
		{
		}

		void run()
		{
			igtl::TransformMessage::Pointer message = transformMessage();
			auto lastTry = std::chrono::steady_clock::now() - kConnectPause;
			while (!m_stop)
			{
				const bool linked = m_connection->isServer() ? m_connection->isConnected() : connectedOrTry(*m_connection, lastTry);
				if (linked && m_flapping)
					m_connection->closeConnection();
				else if (linked)
					m_connection->sendMessage(*message);
				std::this_thread::sleep_for(kSendPause);
			}
		}

		const std::unique_ptr<Connection> m_connection;
		const bool m_flapping;
		std::atomic<bool> m_stop{false};
		std::thread m_thread;
	};

	/// Where the row's callback comes from.
	enum class Source
	{
		Message,           ///< the connection's `messageReceived` (receiver thread)
		ClientConnected,   ///< a server's `clientConnected` (accept thread); the peer flaps
		ConnectionLost,    ///< the connection's `connectionLost` (receiver thread); the peer flaps
		DeviceData         ///< `signalNewData` of a tracking device bound to the connection (receiver thread)
	};

	/// How the callback ends the connection, and so how the row starts it.
	enum class Ending
	{
		Close,         ///< `closeConnection()`; started by `openConnection()`, the stream stays closed
		StreamClose,   ///< the stream's close, waited for (its worker closes the link); started by
					   ///< the stream's open and start, as the IO algorithm does
		Device         ///< the device stream's close, waited for, then the link's close; destroyed
					   ///< as the IO algorithm destroys what it holds: the device stream first, then
					   ///< the connection. Started by the device stream's open and start, and the link
	};

	/// One connection as the owner: a client with a server peer made first, or a server on a
	/// port of the system's choice with a client peer made once it listens. Its callbacks count
	/// from the moment `start()` has returned: one that ended or destroyed the owner earlier
	/// would pull it from under the start.
	class ConnectionRow : public CallbackOwner
	{
	public:
		ConnectionRow(bool isServer, Source source, Ending ending)
			: m_source(source)
			, m_ending(ending)
		{
			if (!isServer)
			{
				m_peer = Peer::server();
				if (!m_peer)
					return;
			}
			m_owner = std::make_unique<Connection>("owner", "127.0.0.1", isServer ? 0 : m_peer->port(), isServer, true, true);
			if (isServer)
				m_owner->setListenAddress("127.0.0.1");
			switch (source)
			{
			case Source::Message:
				m_owner->messageReceived.connect([this](const IGTL::ParsedMessage&) { startedCallback(); });
				break;
			case Source::ClientConnected:
				m_owner->clientConnected.connect([this] { startedCallback(); });
				break;
			case Source::ConnectionLost:
				m_owner->connectionLost.connect([this] { startedCallback(); });
				break;
			case Source::DeviceData:
				m_device = std::make_unique<IGTL::IgtlTrackingStream>(*m_owner, kDeviceName, "TRANSFORM");
				m_deviceData = m_device->signalNewData.connect([this](std::shared_ptr<const StreamData>) { startedCallback(); });
				if (ending != Ending::Device)
				{
					m_device->openAsync().wait();
					m_device->startAsync().wait();
				}
				break;
			}
		}

		~ConnectionRow() override
		{
			m_owner.reset();
			if (m_deviceData)
				m_deviceData->disconnect();
			m_device.reset();
			m_peer.reset();
		}

		bool start() override
		{
			m_started = false;
			if (!m_owner)
				return false;
			if (m_owner->isServer())
			{
				if (m_ending == Ending::StreamClose)
				{
					if (!m_owner->openAsync().get() || !m_owner->startAsync().get())
						return false;
				}
				else
					m_owner->openConnection();
				if (!waitFor([&] { return m_owner->boundPort() != 0; }))
					return false;
				const int port = m_owner->boundPort();
				m_started = true;
				// A client connects once: a new one for each callback of its arrival or departure.
				if (!m_peer)
					m_peer = Peer::client(port, m_source == Source::ClientConnected || m_source == Source::ConnectionLost);
				return true;
			}
			if (m_ending == Ending::Device && (!m_device->openAsync().get() || !m_device->startAsync().get()))
				return false;
			// The peer server takes the next client only once it noticed that the last one left.
			auto lastTry = std::chrono::steady_clock::now() - kConnectPause;
			if (!waitFor([&] { return connectedOrTry(*m_owner, lastTry); }, 20s))
				return false;
			m_started = true;
			return true;
		}

		void end() override
		{
			if (m_ending == Ending::StreamClose)
				m_owner->closeAsync().wait();
			else if (m_ending == Ending::Device)
			{
				m_device->closeAsync().wait();
				m_owner->closeConnection();
			}
			else
				m_owner->closeConnection();
		}

		void destroy() override
		{
			if (m_ending == Ending::Device)
				m_device.reset();
			m_owner.reset();
		}

	private:
		void startedCallback()
		{
			if (m_started)
				callback();
		}

		const Source m_source;
		const Ending m_ending;
		std::atomic<bool> m_started{false};
		std::unique_ptr<Peer> m_peer;
		std::unique_ptr<Connection> m_owner;
		std::unique_ptr<IGTL::IgtlTrackingStream> m_device;
		std::shared_ptr<SignalConnection> m_deviceData;
	};

	/// The IO algorithm as the owner, holding a client connection to a server peer; its callback
	/// is a slot of the held connection's `messageReceived`, counted once `start()` has returned.
	/// Ended by computing again, which replaces (and so closes and destroys) the connection whose
	/// slot runs.
	class IoAlgorithmRow : public CallbackOwner
	{
	public:
		IoAlgorithmRow()
			: m_peer(Peer::server())
			, m_algorithm(std::make_unique<IGTL::ConnectionIoAlgorithm>())
		{
			m_algorithm->connectionName.setValue("owner");
			m_algorithm->hostName.setValue("127.0.0.1");
			m_algorithm->isServer.setValue(false);
			if (m_peer)
				m_algorithm->port.setValue(m_peer->port());
		}

		~IoAlgorithmRow() override
		{
			m_algorithm.reset();
			m_peer.reset();
		}

		bool start() override
		{
			m_started = false;
			if (!m_peer)
				return false;
			// Computed again until the peer server, which takes the next client only once it
			// noticed that the last one left, takes the new connection.
			auto lastTry = std::chrono::steady_clock::now() - kConnectPause;
			const bool linked = waitFor(
				[&] {
					Connection* connection = m_algorithm->connection();
					if (connection && connection->isConnected())
						return true;
					if (std::chrono::steady_clock::now() - lastTry < kConnectPause)
						return false;
					lastTry = std::chrono::steady_clock::now();
					m_algorithm->compute();
					return false;
				},
				20s);
			if (!linked)
				return false;
			m_algorithm->connection()->messageReceived.connect([this](const IGTL::ParsedMessage&) {
				if (m_started)
					callback();
			});
			m_started = true;
			return true;
		}

		void end() override { m_algorithm->compute(); }

		void destroy() override { m_algorithm.reset(); }

	private:
		std::atomic<bool> m_started{false};
		std::unique_ptr<Peer> m_peer;
		std::unique_ptr<IGTL::ConnectionIoAlgorithm> m_algorithm;
	};

	std::vector<CallbackOwnerCase> igtlRows()
	{
		auto connection = [](const char* name, bool isServer, Source source, Ending ending) {
			return CallbackOwnerCase{name, [=] { return std::unique_ptr<CallbackOwner>(new ConnectionRow(isServer, source, ending)); }};
		};
		return {
			connection("IgtlClientCloseOnMessage", false, Source::Message, Ending::Close),
			connection("IgtlServerCloseOnMessage", true, Source::Message, Ending::Close),
			connection("IgtlServerStreamCloseOnMessage", true, Source::Message, Ending::StreamClose),
			connection("IgtlServerCloseOnClientConnected", true, Source::ClientConnected, Ending::Close),
			connection("IgtlServerStreamCloseOnConnectionLost", true, Source::ConnectionLost, Ending::StreamClose),
			connection("IgtlClientCloseOnDeviceData", false, Source::DeviceData, Ending::Close),
			connection("IgtlDeviceStreamCloseOnItsData", false, Source::DeviceData, Ending::Device),
			CallbackOwnerCase{"IgtlIoAlgorithmComputeOnMessage", [] { return std::unique_ptr<CallbackOwner>(new IoAlgorithmRow()); }},
		};
	}
}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(Igtl, EndedInItsOwnCallbackNet, ::testing::ValuesIn(own_callback_igtl_rows::igtlRows()), callbackOwnerCaseName);
}
