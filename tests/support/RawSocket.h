#pragma once

#include "support/ProcessMemory.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace Quellmar::Test
{
	/// A plain TCP socket on 127.0.0.1 playing a peer that misbehaves on purpose: it sends
	/// what it is told, reads only when asked (a peer that never reads stalls the writer),
	/// and can reset the connection instead of closing it. Closed when the object goes.
	class RawSocket
	{
	public:
		RawSocket() = default;
		explicit RawSocket(int fd)
			: m_fd(fd)
		{
		}
		~RawSocket() { close(); }
		RawSocket(RawSocket&& other) noexcept;
		RawSocket& operator=(RawSocket&& other) noexcept;
		RawSocket(const RawSocket&) = delete;
		RawSocket& operator=(const RawSocket&) = delete;

		/// A connected socket, or an invalid one when nothing accepted the connection.
		static RawSocket connectTo(unsigned short port);

		bool isValid() const { return m_fd >= 0; }
		/// The descriptor (-1 when invalid), for a peer that waits on it or reads it itself.
		int fd() const { return m_fd; }
		/// The socket's own port (the peer's view of its address is 127.0.0.1 and this port).
		unsigned short localPort() const;
		/// Makes the receive buffer small, so that a peer that does not read stalls its writer soon.
		void setSmallReceiveBuffer();
		bool sendAll(const std::string& bytes);
		/// Reads until `marker` has arrived, the peer has closed or the time-out has passed;
		/// returns everything read.
		std::string readUntil(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
		/// Reads until the peer ends the stream (an orderly close or a reset; `closed` is then
		/// set) or nothing arrives for `idle`; returns everything read.
		std::string readToEnd(bool& closed, std::chrono::milliseconds idle = std::chrono::seconds(10));
		/// Reads whatever arrives within the time-out (at most `maxBytes`).
		std::string readSome(std::chrono::milliseconds timeout, std::size_t maxBytes = 65536);
		/// Ends the connection with a reset (linger time 0) instead of an orderly close.
		void reset();
		void close();

	private:
		int m_fd = -1;
	};

	/// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
	class RawListener
	{
	public:
		RawListener();
		~RawListener();
		RawListener(const RawListener&) = delete;
		RawListener& operator=(const RawListener&) = delete;

		unsigned short port() const { return m_port; }
		/// The next connection, or an invalid socket when none arrived within the time-out.
		RawSocket accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

	private:
		int m_fd = -1;
		unsigned short m_port = 0;
	};

	/// A WebSocket client's upgrade request for "/" on the port (complete: with its final
	/// empty line).
	std::string websocketUpgradeRequest(unsigned short port);

	/// Number of open file descriptors of this process.
	std::size_t openDescriptors();
	/// Number of threads of this process.
	std::size_t runningThreads();
}
