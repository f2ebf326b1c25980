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

	/// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
	unsigned short freeTcpPort();
	unsigned short freeUdpPort();
}
