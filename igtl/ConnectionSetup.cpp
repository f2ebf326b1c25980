// Socket set-up of the OpenIGTLink connection: a client connects to its peer, a server's accept
// loop waits for one.
#include "igtl/Connection.h"

#include "igtl/ConnectionDetail.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::IGTL
{
	using namespace ConnectionDetail;

	namespace
	{
		/// Time a client gives a peer to accept its connection.
		constexpr auto connectLimit = std::chrono::seconds(10);

		/// No delay for small messages (each message is written in one go), and keep-alive
		/// probes that find a vanished host within a few seconds.
		void configureLinkSocket(int fd)
		{
			// A silent link gets its first probe after 1 s and the next ones 1 s apart; three
			// without an answer end it, so a vanished host shows after about 4 s. Results are not
			// looked at: a refused option leaves the link usable without it.
			const int on = 1, idle = 1, interval = 1, probes = 3;
			::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
			::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
		}

		/// A connected, non-blocking socket, or -1 with the reason.
		int connectTo(const std::string& host, int port, std::string& reason)
		{
			// Port 0 is refused here, unlike in listenOn(), because a client has to name the port
			// it wants to reach.
			if (port <= 0 || port > 65535)
			{
				reason = "port " + std::to_string(port) + " is out of range";
				return -1;
			}
			addrinfo hints{};
			hints.ai_family = AF_UNSPEC;
			hints.ai_socktype = SOCK_STREAM;
			// With AF_UNSPEC both IPv4 and IPv6 addresses may come back; AI_ADDRCONFIG drops a
			// family for which this host has no address configured.
			hints.ai_flags = AI_ADDRCONFIG;
			addrinfo* found = nullptr;
			const std::string service = std::to_string(port);
			const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
			if (resolved != 0)
			{
				reason = "cannot resolve \"" + host + "\": " + ::gai_strerror(resolved);
				return -1;
			}
			// Frees the address list on each return below, also on the one that hands out a
			// connected socket.
			std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
			// One deadline covers all addresses together: if the first one uses up 7 s, the rest
			// share the remaining 3 s. The name lookup above is not counted.
			const auto deadline = Clock::now() + connectLimit;
			for (addrinfo* address = found; address; address = address->ai_next)
			{
				const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
				if (fd < 0)
				{
					reason = errorText(errno);
					continue;
				}
				int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
				// A non-blocking connect usually reports EINPROGRESS. The socket turns writable
				// when the attempt has ended, whether it succeeded or not, so the outcome has to
				// be read from SO_ERROR.
				if (result != 0 && errno == EINPROGRESS)
				{
					pollfd waiting{fd, POLLOUT, 0};
					int ready;
					// An interrupted wait goes on with the time that is left, not with the full
					// limit.
					do
						ready = ::poll(&waiting, 1, remainingMs(deadline));
					while (ready < 0 && errno == EINTR);
					// Stays in place when the poll runs out of time, so that the attempt counts as
					// a timeout.
					int error = ETIMEDOUT;
					socklen_t length = sizeof(error);
					if (ready > 0)
						::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
					result = error == 0 ? 0 : -1;
					// Puts the delayed outcome where an immediate failure leaves it, so that one
					// errorText(errno) below serves both.
					errno = error;
				}
				if (result == 0)
					return fd;
				// Read before close(), which may change errno. A later address overwrites the
				// reason, so the caller gets the last failure.
				reason = errorText(errno);
				::close(fd);
			}
			return -1;
		}

		/// A listening, non-blocking IPv4 socket and the port it got, or -1 with the reason.
		int listenOn(const std::string& address, int port, int& boundPort, std::string& reason)
		{
			sockaddr_in local{};
			local.sin_family = AF_INET;
			// The cast wraps a port out of range (70000 becomes 4464), but the range check below
			// returns before the address is used.
			local.sin_port = htons(static_cast<std::uint16_t>(port));
			// inet_pton() takes dotted numbers only, so this one name is translated by hand; any
			// other host name is refused.
			const std::string numeric = address == "localhost" ? "127.0.0.1" : address;
			if (numeric.empty())
				local.sin_addr.s_addr = htonl(INADDR_ANY);
			else if (::inet_pton(AF_INET, numeric.c_str(), &local.sin_addr) != 1)
			{
				reason = "\"" + address + "\" is no IPv4 address";
				return -1;
			}
			// Port 0 passes: the system then picks a free port, which getsockname() reads back
			// below.
			if (port < 0 || port > 65535)
			{
				reason = "port " + std::to_string(port) + " is out of range";
				return -1;
			}
			const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (fd < 0)
			{
				reason = errorText(errno);
				return -1;
			}
			// Lets the next accept loop bind the same port while connections of the previous one
			// are still in TIME_WAIT.
			const int on = 1;
			::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 5) != 0)
			{
				reason = errorText(errno);
				::close(fd);
				return -1;
			}
			socklen_t length = sizeof(local);
			::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
			boundPort = ntohs(local.sin_port);
			return fd;
		}
	}

	// Client connect ---------------------------------------------------------------------------

	bool Connection::connectToServer()
	{
		if (m_isServer)
		{
			QLM_LOG_ERROR(kConnectionCategory, "OpenIGTLinkConnection::connectToServer() cannot be used for a server!");
			return false;
		}
		std::string reason;
		const int fd = connectTo(m_host, m_port, reason);
		if (fd < 0)
		{
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": connecting to " + m_host + ":" + std::to_string(m_port) + " failed: " + reason);
			return false;
		}
		// Done before the link is installed and its thread started, so that both begin with a
		// configured socket.
		configureLinkSocket(fd);
		auto link = std::make_shared<Link>(fd);
		installLink(link, false);
		startLinkThread(std::move(link));
		return true;
	}

	// Accept loop ------------------------------------------------------------------------------

	std::shared_ptr<Connection::Link> Connection::acceptClient()
	{
		// An early way out only; the exchange below decides, once the socket is listening.
		if (m_state.load() != Disconnected)
		{
			QLM_LOG_ERROR(kConnectionCategory, "Server cannot be created, connection is busy.");
			return nullptr;
		}
		// Port 0 lets the system choose once; later accept loops listen on the same port.
		const int port = m_port != 0 ? m_port : m_boundPort.load();
		int bound = 0;
		std::string reason;
		const int server = listenOn(listenAddress(), port, bound, reason);
		if (server < 0)
		{
			QLM_LOG_ERROR(kConnectionCategory, "Cannot create a server socket!");
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": listening on port " + std::to_string(port) + " failed: " + reason);
			return nullptr;
		}
		m_boundPort.store(bound);
		QLM_LOG_INFO(kConnectionCategory, "Waiting for connection on port: " + std::to_string(bound) + "...");

		// The state may have changed while the socket was set up. The exchange goes from
		// Disconnected to WaitingForClient in one step, or the listener is closed again.
		std::int32_t expected = Disconnected;
		if (!m_state.compare_exchange_strong(expected, WaitingForClient))
		{
			::close(server);
			QLM_LOG_ERROR(kConnectionCategory, "Server cannot be created, connection is busy.");
			return nullptr;
		}

		while (true)
		{
			// The wait is limited so that a stop request is noticed even when no peer ever comes.
			pollfd waiting{server, POLLIN, 0};
			int client = -1;
			if (::poll(&waiting, 1, loopWaitMs) > 0)
				client = ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			// Looked at after the accept, so that a peer taken in the same turn as the stop is
			// closed and never becomes a link.
			if (Threading::StoppableThread::isStopRequested())
			{
				if (client >= 0)
					::close(client);
				::close(server);
				// A close that set the state before this loop began listening leaves it waiting.
				expected = WaitingForClient;
				// Resets WaitingForClient only; a state that someone else has set meanwhile is
				// kept.
				m_state.compare_exchange_strong(expected, Disconnected);
				return nullptr;
			}
			// The wait ran out, or the peer was gone again before accept4() got it: keep
			// listening.
			if (client < 0)
				continue;
			// One peer at a time: nobody else is accepted until the next accept loop.
			::close(server);
			configureLinkSocket(client);
			QLM_LOG_INFO(kConnectionCategory, name() + " is connected now.");
			auto link = std::make_shared<Link>(client);
			if (!installLink(link, true))
				return nullptr;
			return link;
		}
	}
}
