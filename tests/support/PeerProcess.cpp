/*
 * Runs a child program with its standard streams on pipes, and holds loopback ports that nobody
 * listens on. Output collects in `m_pending` and is handed out line by line; `m_out` turns -1 at
 * end of file, which tells later reads that nothing more comes. `m_pid` turns -1 once the child is
 * reaped, and the methods that signal it, wait for it or look it up in /proc check that first.
 */
#include "support/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace Quellmar::Test
{
	PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments)
	{
		int in[2], out[2], err[2];
		// Close-on-exec keeps these ends out of other programs started meanwhile: a stray copy of
		// a write end would hide the end of file from its reader.
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
			return;

		// All strings are in place before their pointers are taken, since growing the vector could
		// move them. It happens before the fork because a child forked from a threaded process
		// should not allocate.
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
			// The copies made by `dup2` do not carry close-on-exec, so they survive `execv` while
			// the original pipe ends close.
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			execv(program.c_str(), argv.data());
			// Reached only when `execv` fails; `wait` then returns 127. `_exit` skips the exit
			// handlers and the buffered output inherited from the parent.
			_exit(127);
		}
		// With its own copy of `out[1]` open, the parent would never see the end of the child's
		// output.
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
		// Non-blocking, so that `drainError` takes what is there and returns instead of waiting
		// for the child to write.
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
		// `-u` turns off Python's output buffering, so a printed line reaches `readLine` at once.
		std::vector<std::string> result{"-u", "-c", script};
		result.insert(result.end(), arguments.begin(), arguments.end());
		return result;
	}

	std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (true)
		{
			// Buffered lines come before the checks for time and end of file: if one read brings
			// "a\nb\n", the next call returns "b" even with a time-out of 0.
			const auto newline = m_pending.find('\n');
			if (newline != std::string::npos)
			{
				std::string line = m_pending.substr(0, newline);
				m_pending.erase(0, newline + 1);
				m_lines.push_back(line);
				return line;
			}
			// A last piece of output without a line feed stays in `m_pending` and is not returned
			// as a line.
			if (m_out < 0)
				return std::nullopt;
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			if (left <= 0)
				return std::nullopt;
			pollfd fd{m_out, POLLIN, 0};
			const int ready = poll(&fd, 1, static_cast<int>(left));
			// Either the time is up or a signal interrupted the poll; the next round works out the
			// time left and decides.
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
			// Each read gets what is left of the whole time-out, so a stream of other lines cannot
			// prolong the wait. The lines passed over remain in `lines()`.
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
		// The system may reuse the id once the child is reaped; -1 keeps later calls and the
		// destructor from killing a stranger.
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
				// A death by signal gives -1 like a time-out, but then `isRunning()` is false,
				// whereas after a time-out it is still true.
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

	std::vector<unsigned short> PeerProcess::listeningPorts() const
	{
		std::vector<unsigned short> ports;
		if (m_pid <= 0)
			return ports;
		const std::string process = "/proc/" + std::to_string(m_pid);
		// The inodes of the process's sockets.
		std::set<std::string> inodes;
		if (DIR* fds = ::opendir((process + "/fd").c_str()))
		{
			while (const dirent* entry = ::readdir(fds))
			{
				char target[128];
				const ssize_t n = ::readlink((process + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
				if (n <= 0)
					continue;
				const std::string link(target, static_cast<std::size_t>(n));
				// For "socket:[12345]" the prefix takes 8 characters, and 14 - 9 = 5 characters
				// from there give the inode "12345".
				if (link.rfind("socket:[", 0) == 0 && link.back() == ']')
					inodes.insert(link.substr(8, link.size() - 9));
			}
			::closedir(fds);
		}
		// Lines of the system's TCP tables: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...",
		// the local address as HEXADDR:HEXPORT, state 0A listening.
		for (const char* table : {"/net/tcp", "/net/tcp6"})
		{
			std::ifstream in(process + table);
			std::string line;
			std::getline(in, line);
			while (std::getline(in, line))
			{
				std::istringstream fields(line);
				std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
				if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
					continue;
				// The tables cover the whole network namespace, so the inode decides which rows
				// belong to this process. From "0100007F:1F90" the port is hexadecimal 1F90, which
				// is 8080.
				const auto colon = local.rfind(':');
				if (state != "0A" || colon == std::string::npos || !inodes.count(inode))
					continue;
				ports.push_back(static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16)));
			}
		}
		return ports;
	}

	unsigned short PeerProcess::waitForListeningPort(std::chrono::milliseconds timeout) const
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (true)
		{
			// Looks before checking the time, so even a time-out of 0 gets one look.
			const auto ports = listeningPorts();
			if (!ports.empty())
				return ports.front();
			if (std::chrono::steady_clock::now() >= deadline)
				return 0;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}

	HeldPort::HeldPort(int type, unsigned short maxPort)
	{
		// Ports beyond `maxPort` stay bound while the next one is sought, so that the system
		// picks another.
		std::vector<int> beyond;
		// If all 64 tries land beyond `maxPort`, `m_fd` stays -1 and `port()` is 0.
		for (int attempt = 0; attempt < 64 && m_fd < 0; ++attempt)
		{
			const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
			if (fd < 0)
				break;
			// The port is 0 from the initialisation, which asks the system for a free one;
			// `getsockname` then tells which it chose.
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			socklen_t length = sizeof(address);
			if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
				::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
			{
				::close(fd);
				break;
			}
			if (ntohs(address.sin_port) > maxPort)
			{
				beyond.push_back(fd);
				continue;
			}
			m_fd = fd;
			m_port = ntohs(address.sin_port);
		}
		for (const int fd : beyond)
			::close(fd);
	}

	HeldPort HeldPort::tcp(unsigned short maxPort) { return HeldPort(SOCK_STREAM, maxPort); }

	HeldPort HeldPort::udp(unsigned short maxPort) { return HeldPort(SOCK_DGRAM, maxPort); }

	// The source is left with -1 and 0, so its destructor closes nothing and the port keeps a
	// single owner.
	HeldPort::HeldPort(HeldPort&& other) noexcept
		: m_fd(std::exchange(other.m_fd, -1))
		, m_port(std::exchange(other.m_port, 0))
	{
	}

	HeldPort& HeldPort::operator=(HeldPort&& other) noexcept
	{
		if (this != &other)
		{
			if (m_fd >= 0)
				::close(m_fd);
			m_fd = std::exchange(other.m_fd, -1);
			m_port = std::exchange(other.m_port, 0);
		}
		return *this;
	}

	HeldPort::~HeldPort()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
}
