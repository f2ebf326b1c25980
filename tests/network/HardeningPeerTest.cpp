// The WebSocket client against a raw server written in Python that does the handshake by
// hand and then misbehaves: it stops reading, or sends a frame no server may send and
// keeps the TCP connection open.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "support/RawSocket.h"
#include "network/WebsocketClient.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace HardeningPeerTest
{
	const char* const kPython = "/usr/bin/python3";
	constexpr std::size_t MiB = std::size_t(1) << 20;

	// Accepts one client and answers its upgrade request. With "stall" it then never reads;
	// otherwise it waits for a line on stdin, sends the frame given in hex, and keeps the
	// connection open, reading and discarding, until it is killed.
	const char* const kRawServerScript = R"PY(
import base64, hashlib, socket, sys, threading
mode = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if mode == "stall":
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
server.bind(("127.0.0.1", 0))
server.listen(1)
print("PORT", server.getsockname()[1])
conn, _ = server.accept()
request = b""
while b"\r\n\r\n" not in request:
    chunk = conn.recv(4096)
    if not chunk:
        sys.exit(1)
    request += chunk
key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n") if line.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
print("HANDSHAKE")
if mode != "stall":
    sys.stdin.readline()
    conn.sendall(bytes.fromhex(mode))
    print("SENT")
    def drain():
        while conn.recv(65536):
            pass
    threading.Thread(target=drain, daemon=True).start()
sys.stdin.read()
)PY";

	struct RawServer
	{
		explicit RawServer(const std::string& mode)
			: process(kPython, PeerProcess::python(kRawServerScript, {mode}))
		{
			const auto line = process.readLine();
			if (line && line->rfind("PORT ", 0) == 0)
				port = std::stoi(line->substr(5));
		}
		PeerProcess process;
		int port = 0;
	};

TEST(HardeningPeer, WebsocketClientReportsABadFrameAtOnce)
{
	struct Case
	{
		const char* name;
		const char* frame; // hex
	};
	const Case cases[] = {
		{"length 2^63", "827f8000000000000000"},
		{"length 2^64-1", "827fffffffffffffffff"},
		{"masked frame", "82850102030468656c6c6f"},
		{"reserved opcode", "8300"},
		{"invalid UTF-8 in a text frame", "8102c328"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RawServer server(c.frame);
		ASSERT_NE(server.port, 0) << server.process.errorOutput();
		WebsocketClient<std::string> client("127.0.0.1", server.port);
		ASSERT_TRUE(client.connect(5000));
		ASSERT_TRUE(server.process.waitForLine("HANDSHAKE"));

		LogCapture cap(Log::Debug);
		ASSERT_TRUE(server.process.writeLine("go"));
		ASSERT_TRUE(server.process.waitForLine("SENT")) << server.process.errorOutput();
		const auto noticed = elapsedMs([&] { waitFor([&] { return !client.isConnected(); }, 10s); });
		EXPECT_FALSE(client.isConnected());
		EXPECT_LE(noticed, 1000 + kLoadedMachineSlackMs); // well inside the wait: no time-out was needed
		const auto entries = cap.entries();
		EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogCapture::Entry& e) {
			return e.level == Log::Error && e.category == "WebsocketClient" && e.message.rfind("Connection error ", 0) == 0 &&
				e.message.find(" : read: ") != std::string::npos;
		})) << cap.dump();

		client.sendMessage("refused");
		// The closing handshake, if any, is bounded by the wait of the close (5 s).
		EXPECT_LT(elapsedMs([&] { client.disconnect(); }), 6000);
	}
}

TEST(HardeningPeer, WebsocketClientHoldsAtMostTheQueueBoundForAServerThatNeverReads)
{
	RawServer server("stall");
	ASSERT_NE(server.port, 0) << server.process.errorOutput();
	WebsocketClient<ByteBuffer> client("127.0.0.1", server.port);
	ASSERT_TRUE(client.connect(5000));
	ASSERT_TRUE(server.process.waitForLine("HANDSHAKE"));

	EXPECT_EQ(client.outgoingQueueLimit(), 64 * MiB);
	const std::size_t limit = 8 * MiB;
	client.setOutgoingQueueLimit(limit);
	LogCapture cap(Log::Warning);
	const ByteBuffer payload(MiB);
	const std::size_t before = memoryInUse();
	std::size_t peak = before;
	for (int i = 0; i < 1000; ++i)
	{
		client.sendMessage(payload);
		if (i % 20 == 0)
			peak = std::max(peak, memoryInUse());
	}
	peak = std::max(peak, memoryInUse());
	const std::size_t grown = peak > before ? peak - before : 0;
	EXPECT_LE(grown, limit + MiB + 24 * MiB) << "grew by " << grown / MiB << " MiB";
	const std::size_t dropped = client.droppedMessages();
	EXPECT_GE(dropped, 900u);

	client.disconnect();
	const std::size_t reported = reportedDrops(cap, "WebsocketClient", "server 127.0.0.1:" + std::to_string(server.port) + " over its limit of 8388608 bytes");
	EXPECT_EQ(reported, dropped) << cap.dump();
}
}
