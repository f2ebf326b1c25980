// Resident memory of a server whose peers read slowly or not at all: what its outgoing
// queues cost the process, and what the peers receive.
//
// - echo: a TCP socket server (default queue bound, 64 MiB) echoes every chunk it reads. One
//   peer writes 1 GiB (--mebibytes) in 64 KiB writes, a running 32-bit counter, and reads slowly
//   (64 KiB per --read-pause-ms) on another thread. The peer checks that what it reads is the
//   start of what it wrote: the first byte that is not (a gap in the stream) is reported.
// - broadcast: --clients peers connect to a TCP socket server (--protocol tcp) or a WebSocket
//   server (--protocol ws) and never read; the server broadcasts --messages messages of
//   --size bytes with a queue bound of --bound bytes per client.
//
// Each run prints the resident memory before, its peak (VmHWM) and what the process still
// holds after the sending (peers connected), after the peers are gone and after the server is
// gone, with the server's drop counter and the clients left. One case per process, so that the
// peak is the case's own.
//
// Usage: slow_peers echo [--mebibytes N] [--read-pause-ms MS]
//        slow_peers broadcast [--protocol tcp|ws] [--clients N] [--messages M] [--size S] [--bound BYTES]

#include "host/core/ByteBuffer.h"
#include "host/core/Log.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace std::chrono_literals;

namespace
{
	constexpr std::size_t MiB = std::size_t(1) << 20;

	/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), in bytes.
	std::size_t statusBytes(const char* field)
	{
		std::ifstream status("/proc/self/status");
		std::string line;
		const std::string key = std::string(field) + ":";
		while (std::getline(status, line))
			if (line.rfind(key, 0) == 0)
				return std::stoull(line.substr(key.size())) * 1024;
		return 0;
	}

	double mb(std::size_t bytes) { return double(bytes) / 1e6; }

	/// Bytes the allocator has handed out and not taken back (all arenas, mapped blocks included).
	std::size_t heapInUse()
	{
		const struct mallinfo2 info = mallinfo2();
		return info.uordblks + info.hblkhd;
	}

	bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (!condition())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(5ms);
		}
		return true;
	}

	int connectTo(unsigned short port)
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
			return fd;
		if (fd >= 0)
			::close(fd);
		return -1;
	}

	std::string option(int argc, char** argv, const std::string& name, const std::string& fallback)
	{
		for (int i = 2; i + 1 < argc; ++i)
			if (argv[i] == name)
				return argv[i + 1];
		return fallback;
	}

	int runEcho(std::size_t mebibytes, int readPauseMs)
	{
		const std::size_t before = statusBytes("VmRSS");
		std::size_t received = 0;
		std::size_t firstGap = SIZE_MAX;
		bool closed = false;
		std::size_t dropped = 0;
		std::size_t afterPeer = 0;
		{
			TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
			server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> message) { server.sendMessage(*message); });
			std::atomic<int> departures{0};
			server.signalClientConnectionChanged.connect([&](bool connected) { departures += connected ? 0 : 1; });
			if (!server.run())
				return 1;
			const int fd = connectTo(server.boundPort());
			if (fd < 0)
				return 1;

			const std::size_t total = mebibytes * MiB;
			std::thread writer([&] {
				std::vector<std::uint32_t> chunk(64 * 1024 / 4);
				std::uint32_t counter = 0;
				for (std::size_t sent = 0; sent < total; sent += 64 * 1024)
				{
					for (auto& word : chunk)
						word = counter++;
					const char* data = reinterpret_cast<const char*>(chunk.data());
					std::size_t left = 64 * 1024;
					while (left > 0)
					{
						const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
						if (n <= 0)
							return; // the server ended the connection
						data += n;
						left -= static_cast<std::size_t>(n);
					}
				}
				::shutdown(fd, SHUT_WR);
			});

			// The slow reader: checks every 32-bit word against the running counter.
			std::vector<char> buffer(64 * 1024);
			std::uint32_t expected = 0;
			char partial[4];
			std::size_t partialSize = 0;
			while (true)
			{
				const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
				if (n <= 0)
				{
					closed = true;
					break;
				}
				for (ssize_t i = 0; i < n; ++i)
				{
					partial[partialSize++] = buffer[i];
					if (partialSize < 4)
						continue;
					partialSize = 0;
					std::uint32_t word;
					std::memcpy(&word, partial, 4);
					if (word != expected && firstGap == SIZE_MAX)
						firstGap = received + static_cast<std::size_t>(i) - 3;
					expected = word + 1;
				}
				received += static_cast<std::size_t>(n);
				std::this_thread::sleep_for(std::chrono::milliseconds(readPauseMs));
			}
			writer.join();
			::close(fd);
			waitFor([&] { return server.connectedClients() == 0; }, 10s);
			dropped = server.droppedMessages();
			afterPeer = statusBytes("VmRSS");
			std::printf("echo: departures %d\n", departures.load());
		}
		const std::size_t afterServer = statusBytes("VmRSS");
		std::printf("echo %zu MiB: received %.1f MB, %s, first gap %s, dropped %zu messages\n", mebibytes, mb(received),
			closed ? "closed" : "open", firstGap == SIZE_MAX ? "none" : std::to_string(firstGap).c_str(), dropped);
		std::printf("resident: before %.1f MB, peak %.1f MB, after the peer %.1f MB, after the server %.1f MB (heap in use %.1f MB)\n", mb(before),
			mb(statusBytes("VmHWM")), mb(afterPeer), mb(afterServer), mb(heapInUse()));
		return 0;
	}

	template<typename Server>
	int runBroadcast(bool websocket, std::size_t clients, std::size_t messages, std::size_t size, std::size_t bound)
	{
		const std::size_t before = statusBytes("VmRSS");
		std::size_t afterSending = 0, afterPeers = 0, dropped = 0, left = 0, heapSending = 0, heapPeers = 0;
		double seconds = 0;
		{
			Server server("127.0.0.1", 0, 2);
			server.setOutgoingQueueLimit(bound);
			if (!server.run())
				return 1;
			std::vector<int> peers;
			for (std::size_t i = 0; i < clients; ++i)
			{
				const int fd = connectTo(server.boundPort());
				if (fd < 0)
					return 1;
				const int small = 4096;
				setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
				if (websocket)
				{
					const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
												"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
					::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
					std::string response;
					char c;
					while (response.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
						response += c;
				}
				peers.push_back(fd);
			}
			if (!waitFor([&] { return server.connectedClients() == clients; }, 30s))
				std::printf("only %zu of %zu clients connected\n", server.connectedClients(), clients);
			// WebSocket sessions take broadcasts once their side of the handshake is done.
			std::this_thread::sleep_for(500ms);

			const auto start = std::chrono::steady_clock::now();
			const ByteBuffer message(size);
			for (std::size_t i = 0; i < messages; ++i)
				server.sendMessage(message);
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			std::this_thread::sleep_for(1s);
			afterSending = statusBytes("VmRSS");
			heapSending = heapInUse();
			dropped = server.droppedMessages();
			left = server.connectedClients();
			for (int fd : peers)
				::close(fd);
			waitFor([&] { return server.connectedClients() == 0; }, 30s);
			std::this_thread::sleep_for(1s);
			afterPeers = statusBytes("VmRSS");
			heapPeers = heapInUse();
		}
		const std::size_t afterServer = statusBytes("VmRSS");
		std::printf("broadcast %s: %zu clients, %zu messages of %zu bytes in %.1f s, bound %zu bytes: %zu clients left, dropped %zu messages\n",
			websocket ? "ws" : "tcp", clients, messages, size, seconds, bound, left, dropped);
		std::printf("resident: before %.1f MB, peak %.1f MB, after the sending %.1f MB, after the peers %.1f MB, after the server %.1f MB\n", mb(before),
			mb(statusBytes("VmHWM")), mb(afterSending), mb(afterPeers), mb(afterServer));
		std::printf("heap in use: after the sending %.1f MB, after the peers %.1f MB, after the server %.1f MB\n", mb(heapSending), mb(heapPeers),
			mb(heapInUse()));
		return 0;
	}
}

int main(int argc, char** argv)
{
	Log::setGlobalLevel(Log::Error);
	const std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "echo")
		return runEcho(std::stoull(option(argc, argv, "--mebibytes", "1024")), std::stoi(option(argc, argv, "--read-pause-ms", "1")));
	if (mode == "broadcast")
	{
		const bool websocket = option(argc, argv, "--protocol", "tcp") == "ws";
		const std::size_t clients = std::stoull(option(argc, argv, "--clients", "500"));
		const std::size_t messages = std::stoull(option(argc, argv, "--messages", "100000"));
		const std::size_t size = std::stoull(option(argc, argv, "--size", "10"));
		const std::size_t bound = std::stoull(option(argc, argv, "--bound", std::to_string(512 * 1024)));
		return websocket ? runBroadcast<WebsocketServer<ByteBuffer>>(true, clients, messages, size, bound)
						 : runBroadcast<TCPSocketServer<ByteBuffer>>(false, clients, messages, size, bound);
	}
	std::fprintf(stderr, "usage: slow_peers echo [--mebibytes N] [--read-pause-ms MS]\n"
						 "       slow_peers broadcast [--protocol tcp|ws] [--clients N] [--messages M] [--size S] [--bound BYTES]\n");
	return 2;
}
