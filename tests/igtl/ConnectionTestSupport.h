#pragma once

// Helpers of the connection tests: a recorder of announced messages, a raw TCP peer on
// 127.0.0.1, packed messages, and where the example programs are.

#include "IgtlTestSupport.h"
#include "support/RawSocket.h"
#include "support/TestPaths.h"
#include "igtl/Connection.h"
#include "igtl/MessageMetadata.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_util.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test::IgtlLink
{
	using namespace std::chrono_literals;
	using IGTL::Connection;
	using IGTL::ParsedMessage;
	using Igtl::Bytes;

	/// What a slot of `messageReceived` saw of one message (copied during the emission).
	struct Seen
	{
		std::string type;
		std::string deviceName;
		std::string itemName;
		double deviceTimestampMs = 0.0;
		std::chrono::system_clock::time_point arrival;
		Bytes body;                       ///< the packed body as received
		std::vector<unsigned char> pixels;   ///< IMAGE: the unpacked scalars
		int dimensions[3] = {0, 0, 0};
		float matrix[4][4] = {};         ///< TRANSFORM and TRACKING_QLM
		/// Header version 2: the message id and metadata; empty for version 1.
		std::optional<IGTL::MessageMetadata> metadata;
	};

	/// Records every announced message of a connection; waits for counts.
	class Recorder
	{
	public:
		explicit Recorder(Connection& connection)
		{
			m_connection = connection.messageReceived.connect([this](const ParsedMessage& parsed) { record(parsed); });
		}
		~Recorder()
		{
			if (m_connection)
				m_connection->disconnect();
		}

		void record(const ParsedMessage& parsed)
		{
			Seen seen;
			if (parsed.message)
			{
				seen.type = IGTL::Compat::GetMessageType(*parsed.message);
				const auto* body = static_cast<const unsigned char*>(IGTL::Compat::GetBufferBodyPointer(*parsed.message));
				seen.body.assign(body, body + IGTL::Compat::GetBufferBodySize(*parsed.message));
				if (auto* image = dynamic_cast<igtl::ImageMessage*>(parsed.message))
				{
					image->GetDimensions(seen.dimensions);
					const auto* scalars = static_cast<const unsigned char*>(image->GetScalarPointer());
					seen.pixels.assign(scalars, scalars + image->GetImageSize());
				}
				if (auto* transform = dynamic_cast<igtl::TransformMessage*>(parsed.message))
					transform->GetMatrix(seen.matrix);
			}
			seen.deviceName = parsed.deviceName;
			seen.itemName = parsed.itemName;
			seen.deviceTimestampMs = parsed.deviceTimestampMs;
			seen.arrival = parsed.arrivalTime;
			if (parsed.metadata)
				seen.metadata = *parsed.metadata;
			std::lock_guard<std::mutex> lock(m_mutex);
			m_seen.push_back(std::move(seen));
			m_changed.notify_all();
		}

		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_seen.size() >= count; });
		}

		/// Waits for a message of this device name; the first one found.
		std::optional<Seen> waitForDevice(const std::string& deviceName, std::chrono::milliseconds timeout = 10s)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			std::optional<Seen> found;
			m_changed.wait_for(lock, timeout, [&] {
				for (const Seen& seen : m_seen)
					if (seen.deviceName == deviceName)
					{
						found = seen;
						return true;
					}
				return false;
			});
			return found;
		}

		std::vector<Seen> seen() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_seen;
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_seen.size();
		}

	private:
		std::shared_ptr<SignalConnection> m_connection;
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<Seen> m_seen;
	};

	/// Counts emissions of a signal without arguments.
	struct Counter
	{
		std::atomic<int> value{0};
		std::shared_ptr<SignalConnection> handle;
		explicit Counter(const SignalImpl<true>& signal) { handle = signal.connect([this] { ++value; }); }
		~Counter() { handle->disconnect(); }
	};

	/// The tests' plain TCP socket on 127.0.0.1 (support/RawSocket.h) as the connection tests use
	/// it: a connect that retries while the server comes up, a one-shot listener, whole messages
	/// written and read as bytes, and a wait for the other end's close.
	class PeerSocket : public RawSocket
	{
	public:
		using RawSocket::RawSocket;
		PeerSocket() = default;
		explicit PeerSocket(RawSocket&& plain) noexcept
			: RawSocket(std::move(plain))
		{
		}

		/// Connects to 127.0.0.1:port (retrying while the server comes up); invalid on failure.
		static PeerSocket connectTo(int port, std::chrono::milliseconds timeout = 10s)
		{
			const auto deadline = std::chrono::steady_clock::now() + timeout;
			do
			{
				if (RawSocket socket = RawSocket::connectTo(static_cast<unsigned short>(port)); socket.isValid())
					return PeerSocket(std::move(socket));
				std::this_thread::sleep_for(20ms);
			} while (std::chrono::steady_clock::now() < deadline);
			return PeerSocket();
		}

		/// A one-shot listener on 127.0.0.1 with a system-chosen port.
		static PeerSocket listenAny(int& port)
		{
			const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			const int on = 1;
			::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			socklen_t length = sizeof(address);
			if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
			{
				::close(fd);
				return PeerSocket();
			}
			::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
			port = ntohs(address.sin_port);
			return PeerSocket(fd);
		}

		/// Accepts one client within the time-out.
		PeerSocket accept(std::chrono::milliseconds timeout = 10s)
		{
			pollfd waiting{fd(), POLLIN, 0};
			if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
				return PeerSocket();
			return PeerSocket(::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
		}

		bool send(const Bytes& bytes) { return sendAll(std::string(bytes.begin(), bytes.end())); }

		/// Reads exactly `size` bytes; false on time-out or close.
		bool receive(Bytes& bytes, std::size_t size, std::chrono::milliseconds timeout = 10s)
		{
			const auto deadline = std::chrono::steady_clock::now() + timeout;
			std::string read;
			while (read.size() < size)
			{
				const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
				const std::string more = left.count() > 0 ? readSome(left, size - read.size()) : std::string();
				if (more.empty())
					return false;
				read += more;
			}
			bytes.assign(read.begin(), read.end());
			return true;
		}

		/// True when the peer closed (or reset) the connection within the time-out.
		bool waitClosed(std::chrono::milliseconds timeout = 10s)
		{
			const auto deadline = std::chrono::steady_clock::now() + timeout;
			unsigned char buffer[4096];
			while (std::chrono::steady_clock::now() < deadline)
			{
				pollfd waiting{fd(), POLLIN, 0};
				if (::poll(&waiting, 1, 50) <= 0)
					continue;
				const ssize_t n = ::recv(fd(), buffer, sizeof(buffer), 0);
				if (n <= 0)
					return true;
			}
			return false;
		}
	};

	/// A packed TRANSFORM message (CRC filled in by the library).
	inline Bytes packedTransform(const std::string& deviceName, float x = 1.0f)
	{
		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName(deviceName.c_str());
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		matrix[0][3] = x;
		message->SetMatrix(matrix);
		return Igtl::packed(*message);
	}

	/// The body of `packedTransform` alone.
	inline Bytes packedTransformBody(float x = 1.0f)
	{
		const Bytes whole = packedTransform("", x);
		return Bytes(whole.begin() + IGTL_HEADER_SIZE, whole.end());
	}

	/// A new TRANSFORM message with x translation `x`.
	inline igtl::TransformMessage::Pointer transformMessage(const std::string& deviceName, float x = 1.0f)
	{
		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName(deviceName.c_str());
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		matrix[0][3] = x;
		message->SetMatrix(matrix);
		return message;
	}

	/// A server connection listening on 127.0.0.1 with a system-chosen port, waiting for a client.
	inline std::unique_ptr<Connection> openServer(const std::string& name, bool reconnect, bool crcCheck = true)
	{
		auto server = std::make_unique<Connection>(name, "localhost", 0, true, crcCheck, reconnect);
		server->setListenAddress("127.0.0.1");
		server->openConnection();
		EXPECT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient && server->boundPort() != 0; })) << "no accept loop";
		return server;
	}

	/// Where an example program of the library was built; empty when its sources are missing.
	inline std::string exampleProgram(const std::string& folder, const std::string& program)
	{
		if (!std::filesystem::exists(std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / folder / "CMakeLists.txt"))
			return {};
		return ((std::filesystem::path(Quellmar::Test::buildDir()) / "igtl-peers") / folder / program).string();
	}
}
