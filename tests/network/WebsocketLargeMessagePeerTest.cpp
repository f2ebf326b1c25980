// Our WebSocket server and client against Python's websockets package (an independent
// implementation) on 127.0.0.1: large messages, messages in many frames, bursts with a large
// message among small ones, and pings while large messages are written.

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
	// Client for large messages: prints the kind, length and CRC-32 of each of the first
	// argv[2] messages it receives.
	const char* const kLargeMessageClientScript = R"PY(
import asyncio, sys, websockets, zlib
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], max_size=None) as ws:
        await ws.send("ready")
        print("CONNECTED")
        for _ in range(int(sys.argv[2])):
            msg = await ws.recv()
            data = msg if isinstance(msg, bytes) else msg.encode()
            print("RECV", type(msg).__name__, len(data), zlib.crc32(data))
asyncio.run(main())
)PY";

	// Server for large messages: likewise, for the messages of its one client.
	const char* const kLargeMessageServerScript = R"PY(
import asyncio, sys, websockets, zlib
async def handler(ws):
    for _ in range(int(sys.argv[1])):
        msg = await ws.recv()
        data = msg if isinstance(msg, bytes) else msg.encode()
        print("RECV", type(msg).__name__, len(data), zlib.crc32(data))
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

	/// Messages too large for the layer that gathers small writes: binary ones, and a text
	/// of two-byte characters (at the frame boundaries of earlier frame sizes).
	template<typename T>
	std::vector<std::string> largeMessages()
	{
		if constexpr (std::is_same_v<T, std::string>)
		{
			std::string text = "a";
			for (int i = 0; i < 131072; ++i)
				text += "\xc3\xa9"; // U+00E9
			return {text};
		}
		else
		{
			std::string bytes((std::size_t(1) << 20) + 7, '\0');
			for (std::size_t i = 0; i < bytes.size(); ++i)
				bytes[i] = static_cast<char>((i * 31 + i / 4099) & 0xff);
			return {bytes, bytes.substr(0, std::size_t(256) << 10)};
		}
	}

	/// What a peer prints after its message lines, checked by a test of its own.
	using TrailingLines = std::function<void(PeerProcess&)>;

	/// Reads the peer's line for each of `messages`: every message arrived whole and in order.
	template<typename T>
	void expectReceivedLines(PeerProcess& peer, const std::vector<std::string>& messages, std::chrono::milliseconds lineTimeout, LogCapture& cap)
	{
		for (std::size_t i = 0; i < messages.size(); ++i)
		{
			const auto line = peer.readLine(lineTimeout);
			ASSERT_TRUE(line) << "message " << i << ": " << peer.errorOutput() << cap.dump();
			ASSERT_EQ(*line, receivedLine<T>(messages[i])) << "message " << i;
		}
	}

	/// Sends `messages` from our server to the Python client (`script`; by default the one
	/// that reports each one's length and CRC): every message arrives whole and in order.
	template<typename T>
	void serverSendsMessagesToPythonClient(const std::vector<std::string>& messages, std::chrono::milliseconds lineTimeout = std::chrono::milliseconds(10000),
		const std::string& script = kLargeMessageClientScript, const TrailingLines& trailing = {})
	{
		LogCapture cap(Log::Info);
		MessageCollector<T> received;
		WebsocketServer<T> server("127.0.0.1", 0, 1);
		received.attach(server.signalMessageReceived);
		ASSERT_TRUE(server.run());
		PeerProcess peer(kPython, PeerProcess::python(script, {std::to_string(server.boundPort()), std::to_string(messages.size())}));
		ASSERT_TRUE(peer.waitForLine("CONNECTED")) << peer.errorOutput();
		// The client's first message arrives once the server has finished its handshake, from
		// when on the session takes broadcasts (a client counts as connected before).
		ASSERT_TRUE(received.waitForCount(1)) << peer.errorOutput() << cap.dump();
		for (const auto& bytes : messages)
			server.sendMessage(messageOf<T>(bytes));
		expectReceivedLines<T>(peer, messages, lineTimeout, cap);
		if (trailing)
			trailing(peer);
		EXPECT_EQ(peer.wait(), 0) << peer.errorOutput();
	}

	template<typename T>
	void serverSendsLargeMessagesToPythonClient()
	{
		serverSendsMessagesToPythonClient<T>(largeMessages<T>());
	}

	/// Sends `messages` from our client to the Python server (`script`; by default the one
	/// that reports each one's length and CRC): every message arrives whole and in order.
	template<typename T>
	void clientSendsMessagesToPythonServer(const std::vector<std::string>& messages, std::chrono::milliseconds lineTimeout = std::chrono::milliseconds(10000),
		const std::string& script = kLargeMessageServerScript, const TrailingLines& trailing = {})
	{
		LogCapture cap(Log::Info);
		PeerProcess peer(kPython, PeerProcess::python(script, {std::to_string(messages.size())}));
		const auto portLine = peer.readLine();
		ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << peer.errorOutput();
		WebsocketClient<T> client("127.0.0.1", std::stoi(portLine->substr(5)));
		ASSERT_TRUE(client.connect(5000)) << cap.dump();
		for (const auto& bytes : messages)
			client.sendMessage(messageOf<T>(bytes));
		expectReceivedLines<T>(peer, messages, lineTimeout, cap);
		if (trailing)
			trailing(peer);
	}

	template<typename T>
	void clientSendsLargeMessagesToPythonServer()
	{
		clientSendsMessagesToPythonServer<T>(largeMessages<T>());
	}
}

// Our side frames large messages itself (server) or masks them in steps (client); an
// independent peer must still get each message whole, in order and unchanged.
TEST(WebsocketServerLargeMessagePeer, LargeMessagesArriveWholeAtPythonClient)
{
	serverSendsLargeMessagesToPythonClient<ByteBuffer>();
	serverSendsLargeMessagesToPythonClient<std::string>();
}

TEST(WebsocketClientLargeMessagePeer, LargeMessagesArriveWholeAtPythonServer)
{
	clientSendsLargeMessagesToPythonServer<ByteBuffer>();
	clientSendsLargeMessagesToPythonServer<std::string>();
}

namespace
{
	// Client that writes a binary message of 1 MiB + 7 bytes in 64 KiB frames and a text of
	// 256 KiB in frames of 1000 characters, prints the length and CRC-32 of each, and closes
	// on "close" from stdin.
	const char* const kFragmentingClientScript = R"PY(
import asyncio, sys, websockets, zlib
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], max_size=None) as ws:
        data = bytes((i * 31 + i // 4099) & 0xff for i in range((1 << 20) + 7))
        await ws.send([data[i:i + 65536] for i in range(0, len(data), 65536)])
        text = "a" + "\u00e9" * 131072
        await ws.send([text[i:i + 1000] for i in range(0, len(text), 1000)])
        print("SENT", len(data), zlib.crc32(data), len(text.encode()), zlib.crc32(text.encode()))
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        if line.strip() == "close":
            await ws.close()
asyncio.run(main())
)PY";

	/// A peer that splits its messages into many frames: our server delivers each message
	/// whole, unchanged and in order.
	template<typename T>
	void serverReceivesFragmentedMessagesFromPythonClient()
	{
		LogCapture cap(Log::Info);
		MessageCollector<T> received;
		WebsocketServer<T> server("127.0.0.1", 0, 1);
		received.attach(server.signalMessageReceived);
		ASSERT_TRUE(server.run());
		PeerProcess peer(kPython, PeerProcess::python(kFragmentingClientScript, {std::to_string(server.boundPort())}));
		const auto sent = peer.readLine(std::chrono::milliseconds(20000));
		ASSERT_TRUE(sent && sent->rfind("SENT ", 0) == 0) << peer.errorOutput();
		ASSERT_TRUE(received.waitForCount(2)) << cap.dump();
		std::string line = "SENT";
		for (const auto& bytes : received.texts())
		{
			boost::crc_32_type crc;
			crc.process_bytes(bytes.data(), bytes.size());
			line += " " + std::to_string(bytes.size()) + " " + std::to_string(crc.checksum());
		}
		EXPECT_EQ(line, *sent);
		peer.writeLine("close");
		EXPECT_EQ(peer.wait(), 0) << peer.errorOutput();
	}
}

// Another implementation splits its messages at frame sizes other than ours (and a text
// between characters): our server still delivers each message whole.
TEST(WebsocketServerLargeMessagePeer, MessagesInManyFramesArriveWholeFromPythonClient)
{
	serverReceivesFragmentedMessagesFromPythonClient<ByteBuffer>();
	serverReceivesFragmentedMessagesFromPythonClient<std::string>();
}

namespace
{
	/// A burst of small messages of many sizes with one large message in the middle (its
	/// frames go to the socket unbuffered, the small ones around it are gathered).
	template<typename T>
	std::vector<std::string> burstWithLargeMessage()
	{
		std::vector<std::string> messages;
		for (std::size_t i = 0; i < 400; ++i)
		{
			std::string bytes(1 + (i * 37) % 300, '\0');
			for (std::size_t j = 0; j < bytes.size(); ++j)
				bytes[j] = static_cast<char>('a' + (i + j * 7) % 26);
			messages.push_back(bytes);
			if (i == 200)
				messages.push_back(largeMessages<T>().front());
		}
		return messages;
	}
}

// Small messages are gathered into shared socket writes and large ones written from the
// message itself: an independent peer still gets every message whole and in order.
TEST(WebsocketServerLargeMessagePeer, BurstWithALargeMessageArrivesWholeAndInOrderAtPythonClient)
{
	serverSendsMessagesToPythonClient<ByteBuffer>(burstWithLargeMessage<ByteBuffer>(), std::chrono::milliseconds(20000));
}

TEST(WebsocketClientLargeMessagePeer, BurstWithALargeMessageArrivesWholeAndInOrderAtPythonServer)
{
	clientSendsMessagesToPythonServer<std::string>(burstWithLargeMessage<std::string>(), std::chrono::milliseconds(20000));
}

namespace
{
	// Receives `count` messages, printing the kind, length and CRC-32 of each, while it
	// pings the other side (one ping after the other's pong); then prints how many pongs came.
	const std::string kReceiveWhilePinging = R"PY(
import asyncio, sys, websockets, zlib
async def receive_while_pinging(ws, count):
    done = asyncio.Event()
    pongs = 0
    async def pinger():
        nonlocal pongs
        while not done.is_set():
            await (await ws.ping())
            pongs += 1
    task = asyncio.create_task(pinger())
    for _ in range(count):
        msg = await ws.recv()
        data = msg if isinstance(msg, bytes) else msg.encode()
        print("RECV", type(msg).__name__, len(data), zlib.crc32(data))
    done.set()
    await task
    print("PONGS", pongs)
)PY";

	// Client that does that for the first argv[2] messages of the server.
	const std::string kPingingClientScript = kReceiveWhilePinging + R"PY(
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], max_size=None) as ws:
        await ws.send("ready")
        print("CONNECTED")
        await receive_while_pinging(ws, int(sys.argv[2]))
asyncio.run(main())
)PY";

	// Server that does that for the first argv[1] messages of its one client.
	const std::string kPingingServerScript = kReceiveWhilePinging + R"PY(
async def handler(ws):
    await receive_while_pinging(ws, int(sys.argv[1]))
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

	/// Messages of sizes around the frame header's length steps, the largest write the
	/// layer gathers, and beyond the largest message a client frames itself; four rounds.
	std::vector<std::string> messagesAroundFrameSteps()
	{
		const std::size_t sizes[] = {(std::size_t(1) << 20) + 7, 16370, 16371, 65535, 65536, 125, 126, 40000, std::size_t(3) << 20};
		std::vector<std::string> messages;
		for (int round = 0; round < 4; ++round)
			for (const std::size_t size : sizes)
			{
				std::string bytes(size, '\0');
				for (std::size_t i = 0; i < size; ++i)
					bytes[i] = static_cast<char>((i * 13 + messages.size() * 7 + i / 1021) & 0xff);
				messages.push_back(std::move(bytes));
			}
		std::string beyond((std::size_t(8) << 20) + 3, '\0');
		for (std::size_t i = 0; i < beyond.size(); ++i)
			beyond[i] = static_cast<char>((i * 5 + i / 4093) & 0xff);
		messages.insert(messages.begin() + 5, std::move(beyond));
		return messages;
	}

	/// The peer's pong count after its message lines: at least one.
	void expectPongs(PeerProcess& peer)
	{
		const auto pongs = peer.readLine();
		ASSERT_TRUE(pongs && pongs->rfind("PONGS ", 0) == 0) << peer.errorOutput();
		EXPECT_GE(std::stoi(pongs->substr(6)), 1);
	}
}

// Pongs answer the client's pings while the server writes large messages, each of which it
// frames and writes whole: every pong goes between two messages' frames, never into one, and
// every message arrives whole.
TEST(WebsocketServerLargeMessagePeer, PongsDuringLargeMessagesLeaveThemWhole)
{
	serverSendsMessagesToPythonClient<ByteBuffer>(messagesAroundFrameSteps(), std::chrono::milliseconds(20000), kPingingClientScript, expectPongs);
}

// The same from our client, which masks its large messages itself (up to a bound; beyond it
// Beast masks them in steps), to a server that pings it meanwhile.
TEST(WebsocketClientLargeMessagePeer, PongsDuringLargeMessagesLeaveThemWhole)
{
	clientSendsMessagesToPythonServer<ByteBuffer>(messagesAroundFrameSteps(), std::chrono::milliseconds(20000), kPingingServerScript, expectPongs);
}
