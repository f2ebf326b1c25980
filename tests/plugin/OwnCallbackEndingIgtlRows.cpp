// Rows of EndedInItsOwnCallbackNet for the OpenIGTLink owners: a connection as client or server,
// ended from a slot of each signal it emits on its link thread (`messageReceived`,
// `clientConnected`, `connectionLost`) by `closeConnection` or by a close of its stream, and from
// a slot of a device bound to it; the device streams (image, tracking, poly data) stopped, closed
// or destroyed from a slot of their records, with and without their connection; a data device
// from a slot of `signalDataReceived`; the IO algorithm that owns a connection. The peer is a
// second connection on 127.0.0.1 that keeps sending, or keeps linking and unlinking.

#include "OwnCallbackEnding.h"
#include "OwnCallbackEndingStreamRow.h"

#include "host/core/CallbackGate.h"

#include "igtl/Connection.h"
#include "igtl/ConnectionIoAlgorithm.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/IgtlPolyDataStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "igtl/ImageData.h"
#include "igtl/StandardPolyDataMessage.h"
#include "stream/StreamData.h"
#include "support/TestWait.h"

#include <igtlImageMessage.h>
#include <igtlMath.h>
#include <igtlTransformMessage.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

	/// What a peer sends.
	enum class Kind
	{
		Transform,
		Image,
		PolyData
	};

	igtl::MessageBase::Pointer message(Kind kind)
	{
		switch (kind)
		{
		case Kind::Image:
		{
			igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
			int size[3] = {4, 4, 1};
			image->SetDimensions(size);
			image->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
			image->SetDeviceName(kDeviceName);
			image->AllocateScalars();
			for (int i = 0; i < image->GetImageSize(); ++i)
				static_cast<unsigned char*>(image->GetScalarPointer())[i] = static_cast<unsigned char>(i);
			return igtl::MessageBase::Pointer(image.GetPointer());
		}
		case Kind::PolyData:
		{
			IGTL::StandardPolyDataMessage::Pointer poly = IGTL::StandardPolyDataMessage::New();
			poly->SetDeviceName(kDeviceName);
			igtl::PolyDataPointArray::Pointer points = igtl::PolyDataPointArray::New();
			points->AddPoint(0.0f, 0.0f, 0.0f);
			points->AddPoint(1.0f, 0.0f, 0.0f);
			points->AddPoint(0.0f, 1.0f, 0.0f);
			poly->SetPoints(points);
			igtl::PolyDataCellArray::Pointer polygons = igtl::PolyDataCellArray::New();
			igtlUint32 triangle[3] = {0, 1, 2};
			polygons->AddCell(3, triangle);
			poly->SetPolygons(polygons);
			return igtl::MessageBase::Pointer(poly.GetPointer());
		}
		case Kind::Transform:
			break;
		}
		igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
		transform->SetDeviceName(kDeviceName);
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		transform->SetMatrix(matrix);
		return igtl::MessageBase::Pointer(transform.GetPointer());
	}

	/// Waits until the stop or close a row asked for without waiting has finished. The stream core
	/// does not close a stream destroyed while a stop or a close's stop step is under way (the
	/// close of its destruction is refused then, and it reports the stream as not closed): the
	/// rows that end a stream from the test's thread and destroy it right away let the end finish
	/// first.
	void settle(const CallbackOwner& row, bool endAsked)
	{
		if (endAsked)
			waitFor([&] { return row.endComplete(); }, 20s);
	}

	/// The errors a peer logs when the owner ends the link under it or does not listen: the peer's
	/// report of the owner's end, which the contract names for these rows.
	const std::vector<std::string> kPeerServerReports = {
		// The link was ended by the owner while the peer sent on it (broken pipe, reset).
		"peer server: sending a ",
	};
	const std::vector<std::string> kPeerClientReports = {
		"peer client: sending a ",
		// The peer tries to link again while the owner, a server, is ended and does not listen.
		"peer client could not connect to the server!",
	};

	/// The other end of the owner's link: a server (listening on 127.0.0.1, taking the next
	/// client whenever its link is gone) or a client (connecting again whenever its link is
	/// gone, every `kConnectPause`). While linked it sends a message of its kind every few
	/// milliseconds; a flapping peer ends every link as soon as it is made instead (a flapping
	/// server then listens again).
	class Peer
	{
	public:
		static std::unique_ptr<Peer> server(Kind kind, bool flapping)
		{
			auto connection = std::make_unique<Connection>("peer server", "127.0.0.1", 0, true, true, true);
			connection->setListenAddress("127.0.0.1");
			connection->openConnection();
			if (!waitFor([&] { return connection->boundPort() != 0; }))
				return nullptr;
			return std::unique_ptr<Peer>(new Peer(std::move(connection), kind, flapping));
		}

		static std::unique_ptr<Peer> client(int port, Kind kind, bool flapping)
		{
			return std::unique_ptr<Peer>(new Peer(std::make_unique<Connection>("peer client", "127.0.0.1", port, false, true, false), kind, flapping));
		}

		~Peer()
		{
			m_stop = true;
			m_thread.join();
		}

		int port() const { return m_connection->boundPort(); }
		/// A server peer: whether it waits for a client now (a client connecting now is taken).
		bool listening() const { return m_connection->linkState() == Connection::WaitingForClient; }
		/// Waits until a server peer listens (it notices that the last client left).
		bool waitListening() const { return waitFor([&] { return listening(); }, 20s); }

	private:
		Peer(std::unique_ptr<Connection> connection, Kind kind, bool flapping)
			: m_connection(std::move(connection))
			, m_message(message(kind))
			, m_flapping(flapping)
			, m_thread([this] { run(); })
		{
		}

		void run()
		{
			auto lastTry = std::chrono::steady_clock::now() - kConnectPause;
			while (!m_stop)
			{
				const bool linked = m_connection->isConnected();
				if (!linked && !m_connection->isServer() && std::chrono::steady_clock::now() - lastTry >= kConnectPause)
				{
					lastTry = std::chrono::steady_clock::now();
					m_connection->openConnection();
				}
				else if (linked && m_flapping)
				{
					m_connection->closeConnection();
					if (m_connection->isServer())
						m_connection->openConnection();
				}
				else if (linked)
					m_connection->sendMessage(*m_message);
				std::this_thread::sleep_for(kSendPause);
			}
		}

		const std::unique_ptr<Connection> m_connection;
		const igtl::MessageBase::Pointer m_message;
		const bool m_flapping;
		std::atomic<bool> m_stop{false};
		std::thread m_thread;
	};

	/// Where the row's callback comes from.
	enum class Source
	{
		Message,           ///< the connection's `messageReceived`
		ClientConnected,   ///< a server's `clientConnected`; the peer flaps
		ConnectionLost,    ///< the connection's `connectionLost`; the peer flaps
		DeviceData         ///< `signalNewData` of a tracking device bound to the connection
	};

	/// How the callback ends the connection, and so how the row starts it.
	enum class Ending
	{
		Close,       ///< `closeConnection()`; started by `openConnection()`, the stream stays closed
		StreamClose  ///< the stream's close (its worker closes the link); started by the stream's
					 ///< open and start, as the IO algorithm does
	};

	/// One connection as the owner: a client with a server peer made first, or a server on a
	/// port of the system's choice with a client peer made once it listens. All its callbacks
	/// come on its link thread. They count from the moment `start()` has returned: one that ended
	/// or destroyed the owner earlier would pull it from under the start. A client whose link the
	/// flapping peer ends links again from the slot of its loss, until the row ends it.
	class ConnectionRow : public CallbackOwner
	{
	public:
		ConnectionRow(bool isServer, Source source, Ending ending)
			: m_source(source)
			, m_ending(ending)
		{
			const bool flapping = source == Source::ClientConnected || source == Source::ConnectionLost;
			if (!isServer)
			{
				m_peer = Peer::server(Kind::Transform, flapping);
				if (!m_peer)
					return;
			}
			m_owner = std::make_unique<Connection>("owner", "127.0.0.1", isServer ? 0 : m_peer->port(), isServer, true, true);
			m_link = m_owner.get();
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
				m_owner->connectionLost.connect([this] {
					startedCallback();
					// Not once the slot closed the owner: the thread was ended, and a start from
					// outside may have linked it anew meanwhile.
					if (!Threading::CallbackGate::threadEnded())
						linkAgain();
				});
				break;
			case Source::DeviceData:
				m_device = std::make_unique<IGTL::IgtlTrackingStream>(*m_owner, kDeviceName, "TRANSFORM");
				m_deviceData = m_device->signalNewData.connect([this](std::shared_ptr<const StreamData>) { startedCallback(); });
				m_device->openAsync().wait();
				m_device->startAsync().wait();
				break;
			}
		}

		~ConnectionRow() override
		{
			stopLinking();
			m_owner.reset();
			if (m_deviceData)
				m_deviceData->disconnect();
			m_device.reset();
			m_peer.reset();
		}

		bool start() override
		{
			m_started = false;
			m_endAsked = false;
			if (!m_owner)
				return false;
			if (m_owner->isServer())
			{
				if (!open())
					return false;
				// A peer client from an earlier start connects again by itself, maybe before the
				// listening state was seen.
				if (!waitFor([&] {
						const auto state = m_owner->linkState();
						return (state == Connection::WaitingForClient || state == Connection::Connected) && m_owner->boundPort() != 0;
					}))
					return false;
				m_started = true;
				// A client connects once: a new one for each callback of its arrival or departure.
				if (!m_peer)
					m_peer = Peer::client(m_owner->boundPort(), Kind::Transform, m_source != Source::Message);
				return true;
			}
			// A link that the flapping peer ends at once is made again from the slot of its loss.
			{
				std::lock_guard<std::mutex> lock(m_linkingMutex);
				m_linking = true;
			}
			// The peer server takes the next client only once it noticed that the last one left.
			if (!m_peer->waitListening() || !open())
				return false;
			if (m_source != Source::ConnectionLost && !m_owner->isConnected())
				return false;
			m_started = true;
			return true;
		}

		void end() override
		{
			stopLinking();
			m_endAsked = true;
			if (m_ending == Ending::StreamClose)
				m_owner->closeAsync();
			else
				m_owner->closeConnection();
		}

		bool endAndWait() override
		{
			stopLinking();
			m_endAsked = true;
			if (m_ending == Ending::StreamClose)
				return m_owner->closeAsync().get();
			m_owner->closeConnection();
			return true;
		}

		bool endComplete() const override
		{
			return m_ending == Ending::Close || m_owner->currentState() == Stream::Closed;
		}

		void destroy() override
		{
			stopLinking();
			if (m_owner)
				settle(*this, m_endAsked);
			m_owner.reset();
		}

		std::vector<std::string> namedErrors() const override { return m_owner && m_owner->isServer() ? kPeerClientReports : kPeerServerReports; }
		/// Closed as a stream, the connection is one.
		Stream* stream() const override { return m_ending == Ending::StreamClose ? m_owner.get() : nullptr; }
		StreamEnd streamEnd() const override { return StreamEnd::Close; }

	private:
		bool open()
		{
			if (m_ending == Ending::StreamClose)
				return m_owner->openAsync().get() && m_owner->startAsync().get();
			m_owner->openConnection();
			return true;
		}

		void startedCallback()
		{
			if (m_started)
				callback();
		}

		/// A client whose link was lost links again (inside the slot of the loss) until the row
		/// ends or destroys it.
		void linkAgain()
		{
			std::lock_guard<std::mutex> lock(m_linkingMutex);
			if (!m_linking || m_link->isServer())
				return;
			if (m_peer->waitListening())
				m_link->openConnection();
		}

		void stopLinking()
		{
			std::lock_guard<std::mutex> lock(m_linkingMutex);
			m_linking = false;
		}

		const Source m_source;
		const Ending m_ending;
		std::atomic<bool> m_started{false};
		std::atomic<bool> m_endAsked{false};
		std::unique_ptr<Peer> m_peer;
		std::unique_ptr<Connection> m_owner;
		/// The owner, for the slot of its loss (which runs only while the owner lives).
		Connection* m_link = nullptr;
		std::mutex m_linkingMutex;
		bool m_linking = false;
		std::unique_ptr<IGTL::IgtlTrackingStream> m_device;
		std::shared_ptr<SignalConnection> m_deviceData;
	};

	/// One device stream as the owner, bound to a client connection whose server peer sends the
	/// stream's messages; its callback is a slot of the stream's records (on the connection's link
	/// thread), counted once `start()` has returned. Ended by its stop or its close. Destroyed with
	/// its connection in the close rows; in the stop rows without it: the stream goes, the
	/// connection object stays, and only its link is closed, so that the thread that called back
	/// ends.
	class DeviceStreamRow : public CallbackOwner
	{
	public:
		DeviceStreamRow(Kind kind, bool stops)
			: m_stops(stops)
			, m_peer(Peer::server(kind, false))
		{
			if (!m_peer)
				return;
			m_connection = std::make_unique<Connection>("owner link", "127.0.0.1", m_peer->port(), false, true, false);
			switch (kind)
			{
			case Kind::Image:
				m_stream = std::make_unique<IGTL::IgtlImageStream>(*m_connection, kDeviceName);
				break;
			case Kind::Transform:
				m_stream = std::make_unique<IGTL::IgtlTrackingStream>(*m_connection, kDeviceName, "TRANSFORM");
				break;
			case Kind::PolyData:
				m_stream = std::make_unique<IGTL::IgtlPolyDataStream>(*m_connection, kDeviceName);
				break;
			}
			m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData>) {
				if (m_started)
					callback();
			});
		}

		~DeviceStreamRow() override
		{
			m_stream.reset();
			m_connection.reset();
			m_peer.reset();
		}

		bool start() override
		{
			m_started = false;
			m_endAsked = false;
			if (!m_stream)
				return false;
			if (!m_connection->isConnected())
			{
				if (!m_peer->waitListening())
					return false;
				m_connection->openConnection();
				if (!m_connection->isConnected())
					return false;
			}
			if (!m_stream->openAsync().get() || !m_stream->startAsync().get())
				return false;
			m_started = true;
			return true;
		}
		/// With its connection up, the start request (which opens a closed stream first), not
		/// waited for: the link thread may be the one held in the callback.
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			if (!m_stream || !m_connection->isConnected())
				return CallbackOwner::startWhileItsCallbackRuns();
			m_started = false;
			m_endAsked = false;
			std::shared_future<bool> started = m_stream->startAsync();
			return [this, started] {
				const bool ok = started.get();
				m_started = ok;
				return ok;
			};
		}

		void end() override
		{
			m_endAsked = true;
			if (m_stops)
				m_stream->stopAsync();
			else
				m_stream->closeAsync();
		}

		bool endAndWait() override
		{
			m_endAsked = true;
			return (m_stops ? m_stream->stopAsync() : m_stream->closeAsync()).get();
		}

		bool endComplete() const override { return m_stream->currentState() == (m_stops ? Stream::Open : Stream::Closed); }
		bool endFromOutsideWaitsForThisCallback() const override { return streamEndWaitsForThisCallback(*m_stream); }
		Stream* stream() const override { return m_stream.get(); }
		StreamEnd streamEnd() const override { return m_stops ? StreamEnd::Stop : StreamEnd::Close; }

		void destroy() override
		{
			// Not in the stream's callback, which an end under way may be waiting for.
			if (m_stream && !m_stream->callbackGate().insideOnThisThread())
				settle(*this, m_endAsked);
			m_stream.reset();
			if (m_stops)
				m_connection->closeConnection();
			else
				m_connection.reset();
		}

		std::vector<std::string> namedErrors() const override { return kPeerServerReports; }

	private:
		const bool m_stops;
		std::atomic<bool> m_started{false};
		std::atomic<bool> m_endAsked{false};
		std::unique_ptr<Peer> m_peer;
		std::unique_ptr<Connection> m_connection;
		std::unique_ptr<Stream> m_stream;
	};

	/// An owner on a client connection whose server peer sends images, started by opening the link
	/// (once: it is not started again). The owner's own members go before the link and the peer.
	class ImagePeerClientRow : public CallbackOwner
	{
	public:
		bool restartable() const override { return false; }

		std::vector<std::string> namedErrors() const override { return kPeerServerReports; }

	protected:
		ImagePeerClientRow()
			: m_peer(Peer::server(Kind::Image, false))
		{
			if (m_peer)
				m_connection = std::make_unique<Connection>("owner link", "127.0.0.1", m_peer->port(), false, true, false);
		}

		/// Opens the link once the peer listens; whether it is connected.
		bool openLink()
		{
			if (!m_connection || !m_peer->waitListening())
				return false;
			m_connection->openConnection();
			return m_connection->isConnected();
		}

		std::atomic<bool> m_started{false};
		std::unique_ptr<Peer> m_peer;
		std::unique_ptr<Connection> m_connection;
	};

	/// A data device (an image set) as the owner; its callback is a slot of `signalDataReceived`.
	/// Ended by dropping its binding; destroyed with its connection.
	class DataDeviceRow : public ImagePeerClientRow
	{
	public:
		DataDeviceRow()
		{
			if (!m_connection)
				return;
			m_device = std::make_unique<IGTL::ImageData>(*m_connection, kDeviceName, false);
			m_device->signalDataReceived.connect([this](bool) {
				if (m_started)
					callback();
			});
		}

		bool start() override
		{
			if (!m_device)
				return false;
			m_started = openLink();
			return m_started;
		}

		void end() override
		{
			if (m_device)
				m_device->resetConnection();
		}

		void destroy() override
		{
			m_device.reset();
			m_connection.reset();
		}

	private:
		std::unique_ptr<IGTL::ImageData> m_device;
	};

	/// The data IO algorithm as the owner, making an image data device on the connection; its
	/// callback is a slot of `outputReady`, emitted on the link thread inside the data device's
	/// emission when the first image arrived. It has no end but its destruction, which destroys the
	/// data device that is emitting too; the link is then closed, so that the thread that called
	/// back ends.
	class DataIoAlgorithmRow : public ImagePeerClientRow
	{
	public:
		DataIoAlgorithmRow()
		{
			IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
			for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
				if (!factory.getBlueprint(blueprint.name))
					factory.registerBlueprint(std::move(blueprint));
			if (!m_connection)
				return;
			m_algorithm = std::make_unique<IGTL::CreateDataIoAlgorithm>(m_connection.get(), nullptr);
			m_algorithm->streamType.setValue("Igtlink Input Image Data");
			m_algorithm->type.setValue("IMAGE");
			m_algorithm->deviceName.setValue(kDeviceName);
			m_algorithm->outputReady.connect([this] {
				if (m_started)
					callback();
			});
		}

		bool start() override
		{
			if (!m_algorithm || !openLink())
				return false;
			m_algorithm->compute();
			m_started = m_algorithm->status() == Algorithm::StatusIncomplete || m_algorithm->status() == Algorithm::StatusSuccess;
			return m_started;
		}

		void end() override {}

		void destroy() override
		{
			m_algorithm.reset();
			if (m_connection)
				m_connection->closeConnection();
		}

	private:
		std::unique_ptr<IGTL::CreateDataIoAlgorithm> m_algorithm;
	};

	/// The IO algorithm as the owner, holding a client connection to a server peer; its callback
	/// is a slot of the held connection's `messageReceived`, counted once `start()` has returned.
	/// Ended by computing again, which replaces (and so closes and destroys) the connection whose
	/// slot runs; the slot first closes that connection's link and waits until the peer, which
	/// takes one client at a time, listens again, so that the new connection is taken.
	class IoAlgorithmRow : public CallbackOwner
	{
	public:
		IoAlgorithmRow()
			: m_peer(Peer::server(Kind::Transform, false))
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
			Connection* connection = m_algorithm->connection();
			if (!connection || !connection->isConnected())
			{
				if (!m_peer->waitListening())
					return false;
				m_algorithm->compute();
				connection = m_algorithm->connection();
				if (!connection || !connection->isConnected())
					return false;
			}
			connection->messageReceived.connect([this](const IGTL::ParsedMessage&) {
				if (m_started)
					callback();
			});
			m_started = true;
			return true;
		}

		void end() override
		{
			if (Connection* connection = m_algorithm->connection())
				connection->closeConnection();
			m_peer->waitListening();
			m_algorithm->compute();
		}

		void destroy() override { m_algorithm.reset(); }

		std::vector<std::string> namedErrors() const override { return kPeerServerReports; }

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
		// The stop rows destroy the stream without its connection, the close rows with it.
		// Each also destroyed in its record's slot while the test's thread's stop or close waits for it.
		auto deviceStream = [](const char* name, Kind kind, bool stops) {
			return CallbackOwnerCase{name, [=] { return std::unique_ptr<CallbackOwner>(new DeviceStreamRow(kind, stops)); },
									 AllWays | DestroyedThereWhileEndedFromOutside};
		};
		return {
			connection("IgtlClientCloseOnMessage", false, Source::Message, Ending::Close),
			connection("IgtlClientStreamCloseOnMessage", false, Source::Message, Ending::StreamClose),
			connection("IgtlServerCloseOnMessage", true, Source::Message, Ending::Close),
			connection("IgtlServerStreamCloseOnMessage", true, Source::Message, Ending::StreamClose),
			connection("IgtlServerCloseOnClientConnected", true, Source::ClientConnected, Ending::Close),
			connection("IgtlServerStreamCloseOnClientConnected", true, Source::ClientConnected, Ending::StreamClose),
			connection("IgtlClientCloseOnConnectionLost", false, Source::ConnectionLost, Ending::Close),
			connection("IgtlClientStreamCloseOnConnectionLost", false, Source::ConnectionLost, Ending::StreamClose),
			connection("IgtlServerCloseOnConnectionLost", true, Source::ConnectionLost, Ending::Close),
			connection("IgtlServerStreamCloseOnConnectionLost", true, Source::ConnectionLost, Ending::StreamClose),
			connection("IgtlClientCloseOnDeviceData", false, Source::DeviceData, Ending::Close),
			connection("IgtlClientStreamCloseOnDeviceData", false, Source::DeviceData, Ending::StreamClose),
			deviceStream("IgtlImageStreamStopOnItsData", Kind::Image, true),
			deviceStream("IgtlImageStreamCloseOnItsData", Kind::Image, false),
			deviceStream("IgtlTrackingStreamStopOnItsData", Kind::Transform, true),
			deviceStream("IgtlTrackingStreamCloseOnItsData", Kind::Transform, false),
			deviceStream("IgtlPolyDataStreamStopOnItsData", Kind::PolyData, true),
			deviceStream("IgtlPolyDataStreamCloseOnItsData", Kind::PolyData, false),
			// The data device's link is opened once: it is not started again.
			CallbackOwnerCase{"IgtlImageDataResetOnDataReceived", [] { return std::unique_ptr<CallbackOwner>(new DataDeviceRow()); },
							  EndedOrDestroyed},
			// The data IO algorithm has no end but its destruction.
			CallbackOwnerCase{"IgtlDataIoAlgorithmDestroyedOnOutputReady", [] { return std::unique_ptr<CallbackOwner>(new DataIoAlgorithmRow()); },
							  DestroyedThere},
			CallbackOwnerCase{"IgtlIoAlgorithmComputeOnMessage", [] { return std::unique_ptr<CallbackOwner>(new IoAlgorithmRow()); }},
		};
	}

	/// What the start while the ending callback is held open does, per row.
	/// `closeConnection` and the IO algorithm's compute are complete when they return. A close of the
	/// connection as a stream, and the device streams' ends, run on the stream's worker while the
	/// slot is held on the link thread.
	const std::vector<StatedOutcome> kOutcomes = {
		{"IgtlClientCloseOnMessage", RestartOutcome::Started, "", ""},
		{"IgtlServerCloseOnMessage", RestartOutcome::Started, "", ""},
		{"IgtlServerCloseOnClientConnected", RestartOutcome::Started, "", ""},
		{"IgtlClientCloseOnConnectionLost", RestartOutcome::Started, "", ""},
		{"IgtlServerCloseOnConnectionLost", RestartOutcome::Started, "", ""},
		{"IgtlClientCloseOnDeviceData", RestartOutcome::Started, "", ""},
		{"IgtlClientStreamCloseOnMessage", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlServerStreamCloseOnMessage", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlServerStreamCloseOnClientConnected", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlClientStreamCloseOnConnectionLost", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlServerStreamCloseOnConnectionLost", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlClientStreamCloseOnDeviceData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlImageStreamStopOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlImageStreamCloseOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlTrackingStreamStopOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlTrackingStreamCloseOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlPolyDataStreamStopOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlPolyDataStreamCloseOnItsData", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"IgtlIoAlgorithmComputeOnMessage", RestartOutcome::Started, "", ""},
	};

}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(Igtl, EndedInItsOwnCallbackNet, ::testing::ValuesIn(tableRows(own_callback_igtl_rows::igtlRows(), own_callback_igtl_rows::kOutcomes)), callbackOwnerCaseName);
}
