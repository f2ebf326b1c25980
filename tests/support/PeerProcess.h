#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Quellmar::Test
{
	/// An external program run as a network peer: stdin and stdout are pipes, stderr is
	/// kept for diagnostics. The process is killed (by its own id) when the object goes.
	class PeerProcess
	{
	public:
		/// Starts `program` with `arguments`; `isRunning()` tells whether it started.
		PeerProcess(const std::string& program, const std::vector<std::string>& arguments);
		~PeerProcess();
		PeerProcess(const PeerProcess&) = delete;
		PeerProcess& operator=(const PeerProcess&) = delete;

		/// Runs a Python script with the system interpreter (/usr/bin/python3).
		static std::vector<std::string> python(const std::string& script, const std::vector<std::string>& arguments = {});

		bool isRunning() const { return m_pid > 0; }
		pid_t pid() const { return m_pid; }

		/// Next line of standard output (without the line feed), or nothing when the time-out
		/// passed or the output ended.
		std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
		/// Reads lines until one equals `line`; false on time-out or end of output.
		bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
		/// Every line read so far.
		const std::vector<std::string>& lines() const { return m_lines; }
		/// True once the program has closed its standard output and every whole line of it
		/// has been read.
		bool outputEnded() const { return m_out < 0 && m_pending.find('\n') == std::string::npos; }

		bool writeLine(const std::string& line);
		void closeInput();

		/// Sends SIGKILL and reaps the process.
		void kill();
		/// Waits for the process to end by itself; returns its exit code, or -1 on time-out.
		int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

		/// Standard error collected so far (for failure messages).
		std::string errorOutput();

		/// The TCP ports the process listens on now (told by the system: a server of its own
		/// that was given port 0 holds one of the system's choice), in no order.
		std::vector<unsigned short> listeningPorts() const;
		/// Waits until the process listens on a TCP port; that port, or 0 on time-out (or when
		/// the process listens on more than one, the first the system lists).
		unsigned short waitForListeningPort(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

	private:
		void drainError();

		pid_t m_pid = -1;
		int m_in = -1;
		int m_out = -1;
		int m_err = -1;
		std::string m_pending;
		std::string m_error;
		std::vector<std::string> m_lines;
	};

	/// A port on 127.0.0.1 that this object holds bound and never listens on, for a peer that
	/// must find nobody there: a TCP connection to it is refused (a UDP datagram to it is
	/// dropped) for as long as the object lives, and no other socket can take the port meanwhile.
	class HeldPort
	{
	public:
		/// A port of the system's choice up to `maxPort` (one beyond it is bound again while it
		/// is held); 0 (`port()`) when no socket could be bound.
		static HeldPort tcp(unsigned short maxPort = 65535);
		static HeldPort udp(unsigned short maxPort = 65535);
		/// None held.
		HeldPort() = default;
		HeldPort(HeldPort&& other) noexcept;
		HeldPort& operator=(HeldPort&& other) noexcept;
		HeldPort(const HeldPort&) = delete;
		HeldPort& operator=(const HeldPort&) = delete;
		~HeldPort();

		unsigned short port() const { return m_port; }

	private:
		HeldPort(int type, unsigned short maxPort);
		int m_fd = -1;
		unsigned short m_port = 0;
	};
}
