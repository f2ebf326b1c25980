// Our WebSocket server and client against Python's websockets package (an independent
// implementation) on 127.0.0.1: messages both ways, handshakes refused and clients killed.

#include "NetTestUtils.h"
#include "WebsocketPeerSupport.h"
#include "support/PeerProcess.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "network/WriteCombiningStream.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace Quellmar::Test::WebsocketPeer;
using namespace std::chrono_literals;
namespace
{
	// Client: sends a binary frame, an empty text, ten texts; prints what it receives;
	// on "close" from stdin it closes with a close frame.
	const char* const kClientScript = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1]) as ws:
        print("CONNECTED")
        await ws.send(b"\x00\x01\xffabc")
        await ws.send("")
        for i in range(10):
            await ws.send("m%d" % i)
        msg = await ws.recv()
        print("RECV", type(msg).__name__, msg.hex() if isinstance(msg, bytes) else msg)
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        if line.strip() == "close":
            await ws.close()
            print("CLOSED")
asyncio.run(main())
)PY";

	// Client that only tries the handshake.
	const char* const kHandshakeScript = R"PY(
import asyncio, sys, websockets
async def main():
    try:
        async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], open_timeout=5) as ws:
            print("ACCEPTED")
            await asyncio.sleep(3600)
    except Exception as e:
        print("REFUSED")
asyncio.run(main())
)PY";

	// Server: reports the request, sends an empty text and a binary frame, prints every
	// message and closes after "bye".
	const char* const kServerScript = R"PY(
import asyncio, sys, websockets
async def handler(ws):
    print("PATH", ws.path)
    print("HOST", ws.request_headers.get("Host"))
    print("EXT", ws.request_headers.get("Sec-WebSocket-Extensions", "none"))
    await ws.send("")
    await ws.send(b"\x00bin\xff")
    async for msg in ws:
        if isinstance(msg, bytes):
            print("MSG bytes", msg.hex())
        else:
            print("MSG str", repr(msg))
        if msg in ("bye", b"bye"):
            await ws.close()
            print("SERVER CLOSED")
            break
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        print("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

	// Gives the lower-case form that Python's `bytes.hex()` prints, so a payload can be compared
	// with a line of the peer's output. An empty input gives an empty string.
	std::string hex(const std::string& bytes)
	{
		static const char* digits = "0123456789abcdef";
		std::string out;
		// Read as `unsigned char`: a plain `char` of 0xff may be negative, and its shifted value
		// would then index before the table.
		for (unsigned char c : bytes)
		{
			// High half first: 'm' is 0x6d, so 6 gives "6" and 13 gives "d".
			out += digits[c >> 4];
			out += digits[c & 15];
		}
		return out;
	}

	// Counts what a server announces through `signalClientEvent`. The counters are atomic so that
	// the slot may run on another thread than the one that checks them. The slot keeps `this`, so
	// the tests declare this object before the server, which is then destroyed first.
	struct Departures
	{
		std::atomic<int> arrivals{0};
		std::atomic<int> departures{0};
		template<typename T>
		void attach(WebsocketServer<T>& server, bool refuse = false)
		{
			// With `refuse` set, an arrival is still counted before the client is turned away
			// through the flag, which is written only when the signal passes one.
			server.signalClientEvent.connect([this, refuse](bool connected, std::string, int, bool* refuseFlag) {
				if (connected)
				{
					++arrivals;
					if (refuse && refuseFlag)
						*refuseFlag = true;
				}
				else
					++departures;
			});
		}
	};

	// Runs one whole session for a server of message type T: receive, send, then a close started
	// by the client. The steps follow the order in which the script prints and waits, since each
	// line read from the peer is consumed.
	template<typename T>
	void serverAgainstPythonClient()
	{
		// Captures from Debug up, because the graceful close checked at the end is logged at that
		// level.
		LogCapture cap(Log::Debug);
		MessageCollector<T> received;
		Departures events;
		// Port 0 lets the system pick a free port, so the number is asked for with `boundPort()`
		// once `run()` has succeeded.
		WebsocketServer<T> server("127.0.0.1", 0, 1);
		received.attach(server.signalMessageReceived);
		events.attach(server);
		ASSERT_TRUE(server.run());

		PeerProcess peer(kPython, PeerProcess::python(kClientScript, {std::to_string(server.boundPort())}));
		ASSERT_TRUE(peer.waitForLine("CONNECTED")) << peer.errorOutput();

		// The binary frame arrives as its bytes, the empty message is not delivered, the
		// burst arrives in order.
		ASSERT_TRUE(received.waitForCount(11)) << cap.dump();
		// The length 6 is given because the leading zero byte would otherwise end the string. The
		// literal is split because a, b and c are hex digits and would be read as part of the \xff
		// escape.
		std::vector<std::string> expected{std::string("\x00\x01\xff" "abc", 6)};
		for (int i = 0; i < 10; ++i)
			expected.push_back("m" + std::to_string(i));
		EXPECT_EQ(received.texts(), expected);

		server.sendMessage(messageOf<T>("hello"));
		const auto line = peer.readLine();
		ASSERT_TRUE(line) << peer.errorOutput();
		// The type of the server decides the kind of frame: Python shows a text frame as `str`,
		// and a binary one as `bytes`, here 68656c6c6f.
		EXPECT_EQ(*line, (std::is_same<T, std::string>::value ? std::string("RECV str hello") : "RECV bytes " + hex("hello")));

		// A close frame: exactly one departure, logged as a graceful close.
		peer.writeLine("close");
		ASSERT_TRUE(peer.waitForLine("CLOSED")) << peer.errorOutput();
		ASSERT_TRUE(waitFor([&] { return events.departures == 1; }));
		ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 0; }));
		// Leaves time for a second announcement, which the wait above would have missed by
		// returning at the first.
		std::this_thread::sleep_for(100ms);
		EXPECT_EQ(events.departures, 1);
		EXPECT_EQ(cap.count(Log::Debug, "WebsocketServer", "Connection closed gracefully"), 1) << cap.dump();
		// Exit code 0 shows that the script ran to its end without an exception.
		EXPECT_EQ(peer.wait(), 0);
	}
}

TEST(WebsocketServerPeer, TextServerWithPythonClient)
{
	serverAgainstPythonClient<std::string>();
}

TEST(WebsocketServerPeer, BinaryServerWithPythonClient)
{
	serverAgainstPythonClient<ByteBuffer>();
}

TEST(WebsocketServerPeer, RefusedClientFailsItsHandshake)
{
	Departures events;
	WebsocketServer<std::string> server("127.0.0.1", 0, 1);
	events.attach(server, true);
	ASSERT_TRUE(server.run());
	PeerProcess peer(kPython, PeerProcess::python(kHandshakeScript, {std::to_string(server.boundPort())}));
	// The script prints one line for either outcome, so an accepted handshake shows up here as
	// "ACCEPTED" instead of stalling the test.
	const auto line = peer.readLine();
	ASSERT_TRUE(line) << peer.errorOutput();
	EXPECT_EQ(*line, "REFUSED");
	EXPECT_EQ(events.arrivals, 1);
	// A refused client was announced on arrival but must not be announced as leaving.
	EXPECT_EQ(events.departures, 0);
	EXPECT_EQ(server.connectedClients(), 0u);
}

TEST(WebsocketServerPeer, KilledClientIsRemovedAndAnnouncedOnce)
{
	Departures events;
	WebsocketServer<std::string> server("127.0.0.1", 0, 1);
	events.attach(server);
	ASSERT_TRUE(server.run());
	PeerProcess peer(kPython, PeerProcess::python(kHandshakeScript, {std::to_string(server.boundPort())}));
	ASSERT_TRUE(peer.waitForLine("ACCEPTED")) << peer.errorOutput();
	// "ACCEPTED" tells only that the client's side finished the handshake, so the server's own
	// count is awaited before the kill.
	ASSERT_TRUE(waitFor([&] { return server.connectedClients() == 1; }));
	peer.kill(); // no close frame
	ASSERT_TRUE(waitFor([&] { return events.departures == 1; }, 10s));
	EXPECT_EQ(server.connectedClients(), 0u);
	// Broadcasting to nobody afterwards is harmless.
	server.sendMessage("anyone?");
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(events.departures, 1);
}

namespace
{
	template<typename T>
	void clientAgainstPythonServer()
	{
		LogCapture cap(Log::Debug);
		// The script binds port 0 itself and prints the port as its first line, which therefore
		// has to be read before a client can be made.
		PeerProcess peer(kPython, PeerProcess::python(kServerScript));
		const auto portLine = peer.readLine();
		// `rfind` with position 0 tests for the prefix; `substr(5)` then skips "PORT " and leaves
		// the digits.
		ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << peer.errorOutput();
		const int port = std::stoi(portLine->substr(5));

		MessageCollector<T> received;
		WebsocketClient<T> client("127.0.0.1", port);
		// Attached before connecting, because the script sends its two messages as soon as the
		// connection is open.
		received.attach(client.signalMessageReceived);
		ASSERT_TRUE(client.connect(5000)) << cap.dump();

		// Request target "/", Host "127.0.0.1:PORT", no extension offered.
		EXPECT_EQ(peer.readLine(), std::optional<std::string>("PATH /"));
		EXPECT_EQ(peer.readLine(), std::optional<std::string>("HOST 127.0.0.1:" + std::to_string(port)));
		EXPECT_EQ(peer.readLine(), std::optional<std::string>("EXT none"));

		// The empty message is delivered by the client; a binary frame arrives as its bytes.
		ASSERT_TRUE(received.waitForCount(2));
		// Split after \x00 because the b of "bin" is a hex digit; the five bytes are the zero,
		// three letters and \xff.
		EXPECT_EQ(received.texts(), (std::vector<std::string>{"", std::string("\x00" "bin\xff", 5)}));

		client.sendMessage(messageOf<T>(""));
		for (int i = 0; i < 10; ++i)
			client.sendMessage(messageOf<T>("m" + std::to_string(i)));
		// The script closes the connection on this payload, as text or as bytes, so it has to be
		// the last one expected there.
		client.sendMessage(messageOf<T>("bye"));

		const bool text = std::is_same<T, std::string>::value;
		// Builds the line the script prints for a payload: "m3" gives MSG str 'm3' for text and
		// MSG bytes 6d33 for binary. The assertion inside leaves just this lambda, so the calls
		// after it still run.
		auto expectLine = [&](const std::string& payload) {
			const auto line = peer.readLine();
			ASSERT_TRUE(line) << peer.errorOutput();
			EXPECT_EQ(*line, text ? "MSG str '" + payload + "'" : "MSG bytes " + hex(payload));
		};
		expectLine("");
		for (int i = 0; i < 10; ++i)
			expectLine("m" + std::to_string(i));
		expectLine("bye");
		ASSERT_TRUE(peer.waitForLine("SERVER CLOSED"));

		// The server closed the connection: the client no longer counts as connected.
		ASSERT_TRUE(waitFor([&] { return !client.isConnected(); })) << cap.dump();
		// Sending on the closed connection has no result to check; the test asks that the call
		// returns and that the disconnect after it stays quick.
		client.sendMessage(messageOf<T>("after close"));
		// Nothing is left to close: no wait for a closing handshake (which takes up to 5 s).
		const auto took = elapsedMs([&] { client.disconnect(); });
		// The limit lies below the 5 s of a closing handshake that times out, with room for a slow
		// machine.
		EXPECT_LT(took, 4000);
	}
}

TEST(WebsocketClientPeer, TextClientWithPythonServer)
{
	clientAgainstPythonServer<std::string>();
}

TEST(WebsocketClientPeer, BinaryClientWithPythonServer)
{
	clientAgainstPythonServer<ByteBuffer>();
}
