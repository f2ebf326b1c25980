#include "support/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace Quellmar::Test
{
	PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments)
	{
		int in[2], out[2], err[2];
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
			return;

		std::vector<std::string> argvStrings;
		argvStrings.push_back(program);
		argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
		std::vector<char*> argv;
		for (auto& a : argvStrings)
			argv.push_back(a.data());
		argv.push_back(nullptr);

		const pid_t pid = fork();
		if (pid == 0)
		{
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			execv(program.c_str(), argv.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		close(err[1]);
		if (pid < 0)
		{
			close(in[1]);
			close(out[0]);
			close(err[0]);
			return;
		}
		m_pid = pid;
		m_in = in[1];
		m_out = out[0];
		m_err = err[0];
		fcntl(m_err, F_SETFL, fcntl(m_err, F_GETFL) | O_NONBLOCK);
	}

	PeerProcess::~PeerProcess()
	{
		kill();
		if (m_in >= 0)
			close(m_in);
		if (m_out >= 0)
			close(m_out);
		if (m_err >= 0)
			close(m_err);
	}

	std::vector<std::string> PeerProcess::python(const std::string& script, const std::vector<std::string>& arguments)
	{
		std::vector<std::string> result{"-u", "-c", script};
		result.insert(result.end(), arguments.begin(), arguments.end());
		return result;
	}

	std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (true)
		{
			const auto newline = m_pending.find('\n');
			if (newline != std::string::npos)
			{
				std::string line = m_pending.substr(0, newline);
				m_pending.erase(0, newline + 1);
				m_lines.push_back(line);
				return line;
			}
			if (m_out < 0)
				return std::nullopt;
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			if (left <= 0)
				return std::nullopt;
			pollfd fd{m_out, POLLIN, 0};
			const int ready = poll(&fd, 1, static_cast<int>(left));
			if (ready <= 0)
				continue;
			char buffer[4096];
			const ssize_t n = read(m_out, buffer, sizeof(buffer));
			if (n <= 0)
			{
				close(m_out);
				m_out = -1;
				continue;
			}
			m_pending.append(buffer, static_cast<std::size_t>(n));
		}
	}

	bool PeerProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (true)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
			if (left.count() <= 0)
				return false;
			auto next = readLine(left);
			if (!next)
				return false;
			if (*next == line)
				return true;
		}
	}

	bool PeerProcess::writeLine(const std::string& line)
	{
		if (m_in < 0)
			return false;
		const std::string data = line + "\n";
		return ::write(m_in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
	}

	void PeerProcess::closeInput()
	{
		if (m_in >= 0)
			close(m_in);
		m_in = -1;
	}

	void PeerProcess::kill()
	{
		if (m_pid <= 0)
			return;
		::kill(m_pid, SIGKILL);
		int status = 0;
		waitpid(m_pid, &status, 0);
		m_pid = -1;
	}

	int PeerProcess::wait(std::chrono::milliseconds timeout)
	{
		if (m_pid <= 0)
			return -1;
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < deadline)
		{
			int status = 0;
			const pid_t done = waitpid(m_pid, &status, WNOHANG);
			if (done == m_pid)
			{
				m_pid = -1;
				return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return -1;
	}

	void PeerProcess::drainError()
	{
		if (m_err < 0)
			return;
		char buffer[4096];
		while (true)
		{
			const ssize_t n = read(m_err, buffer, sizeof(buffer));
			if (n <= 0)
				break;
			m_error.append(buffer, static_cast<std::size_t>(n));
		}
	}

	std::string PeerProcess::errorOutput()
	{
		drainError();
		return m_error;
	}

	namespace
	{
		unsigned short freePort(int type)
		{
			const int fd = socket(AF_INET, type, 0);
			if (fd < 0)
				return 0;
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = 0;
			unsigned short port = 0;
			if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
			{
				socklen_t length = sizeof(address);
				if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
					port = ntohs(address.sin_port);
			}
			close(fd);
			return port;
		}
	}

	unsigned short freeTcpPort()
	{
		return freePort(SOCK_STREAM);
	}

	unsigned short freeUdpPort()
	{
		return freePort(SOCK_DGRAM);
	}
}
