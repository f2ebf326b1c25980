#include "support/RawSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace Quellmar::Test
{
	namespace
	{
		sockaddr_in loopback(unsigned short port)
		{
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_port = htons(port);
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			return address;
		}

		bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline)
		{
			// A deadline already past gives a negative number, which `poll` would take as no limit
			// at all; raised to 0, it looks once and returns.
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			pollfd entry{fd, POLLIN, 0};
			return poll(&entry, 1, static_cast<int>(std::max<long long>(0, left))) > 0;
		}
	}

	RawSocket::RawSocket(RawSocket&& other) noexcept
		: m_fd(other.m_fd)
	{
		other.m_fd = -1;
	}

	RawSocket& RawSocket::operator=(RawSocket&& other) noexcept
	{
		if (this != &other)
		{
			close();
			m_fd = other.m_fd;
			other.m_fd = -1;
		}
		return *this;
	}

	RawSocket RawSocket::connectTo(unsigned short port)
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return RawSocket();
		const sockaddr_in address = loopback(port);
		if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
		{
			::close(fd);
			return RawSocket();
		}
		return RawSocket(fd);
	}

	unsigned short RawSocket::localPort() const
	{
		sockaddr_in address{};
		socklen_t length = sizeof(address);
		if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
			return 0;
		return ntohs(address.sin_port);
	}

	void RawSocket::setSmallReceiveBuffer()
	{
		// A small buffer fills soon when the test stops reading, so the sender is held up after
		// little data.
		const int size = 4096;
		setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	}

	bool RawSocket::sendAll(const std::string& bytes)
	{
		std::size_t sent = 0;
		while (sent < bytes.size())
		{
			// MSG_NOSIGNAL makes a closed peer show as an error rather than a SIGPIPE that would
			// end the test process. A call may take only part of the bytes, so the next goes on
			// from `sent`.
			const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			sent += static_cast<std::size_t>(n);
		}
		return true;
	}

	std::string RawSocket::readUntil(const std::string& marker, std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		std::string result;
		char buffer[4096];
		// The whole result is searched each time, so a marker split between two reads is found.
		// Bytes after the marker may be in the result too, and without a marker the caller gets
		// what came.
		while (result.find(marker) == std::string::npos && waitReadable(m_fd, deadline))
		{
			const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			result.append(buffer, static_cast<std::size_t>(n));
		}
		return result;
	}

	std::string RawSocket::readToEnd(bool& closed, std::chrono::milliseconds idle)
	{
		closed = false;
		std::string result;
		std::vector<char> buffer(65536);
		// The time starts anew for each read: `idle` limits the gap between pieces, not the total.
		// `closed` stays false if silence ended the loop.
		while (waitReadable(m_fd, std::chrono::steady_clock::now() + idle))
		{
			const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
			if (n <= 0)
			{
				closed = true;
				break;
			}
			result.append(buffer.data(), static_cast<std::size_t>(n));
		}
		return result;
	}

	std::string RawSocket::readSome(std::chrono::milliseconds timeout, std::size_t maxBytes)
	{
		std::string result;
		if (!waitReadable(m_fd, std::chrono::steady_clock::now() + timeout))
			return result;
		result.resize(maxBytes);
		const ssize_t n = ::recv(m_fd, result.data(), maxBytes, 0);
		result.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
		return result;
	}

	void RawSocket::reset()
	{
		if (m_fd < 0)
			return;
		// Lingering for 0 seconds makes the close drop unsent data and reset the connection
		// instead of ending it in the normal way.
		const linger immediately{1, 0};
		setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof(immediately));
		close();
	}

	void RawSocket::close()
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
	}

	RawListener::RawListener()
	{
		m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address = loopback(0);
		// The system completes connections in the listen queue, so a client on the same thread can
		// connect before `accept` is called.
		if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_fd, 64) != 0)
			return;
		socklen_t length = sizeof(address);
		getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
		m_port = ntohs(address.sin_port);
	}

	RawListener::~RawListener()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}

	RawSocket RawListener::accept(std::chrono::milliseconds timeout)
	{
		if (!waitReadable(m_fd, std::chrono::steady_clock::now() + timeout))
			return RawSocket();
		return RawSocket(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
	}

	std::string websocketUpgradeRequest(unsigned short port)
	{
		return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
			"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
	}

	namespace
	{
		std::size_t entriesOf(const char* directory)
		{
			std::size_t count = 0;
			if (DIR* dir = opendir(directory))
			{
				// Leaves out "." and "..", which are not descriptors or threads.
				while (const dirent* entry = readdir(dir))
					if (entry->d_name[0] != '.')
						++count;
				closedir(dir);
			}
			return count;
		}
	}

	std::size_t openDescriptors()
	{
		const std::size_t count = entriesOf("/proc/self/fd");
		// A count of 0 means the directory could not be read; subtracting from it would wrap to a
		// huge number.
		return count > 0 ? count - 1 : 0; // the directory stream itself
	}

	std::size_t runningThreads() { return entriesOf("/proc/self/task"); }
}
