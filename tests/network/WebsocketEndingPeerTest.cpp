// Our WebSocket server and client against Python's websockets package (an independent
// implementation) on 127.0.0.1: the end of a session (a closing handshake, a close without one,
// a stopped server, a disconnect) right after a burst whose bytes still wait in the layer that
// gathers small writes.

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
	// Server that reads nothing until "read" comes on stdin; then prints the kind, length
	// and CRC-32 of every message and, when the client has closed, the close code.
	const char* const kHeldReaderServerScript = R"PY(
import asyncio, sys, websockets, zlib
async def handler(ws):
    print("OPEN")
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    async for msg in ws:
        data = msg if isinstance(msg, bytes) else msg.encode()
        print("RECV", type(msg).__name__, len(data), zlib.crc32(data))
    print("CLOSED", ws.close_code)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";
}

// The closing handshake right after a burst: the writes of the burst have completed but
// their bytes still wait in the stream layer that gathers them (the peer reads nothing
// yet, so the socket is full). The close frame must follow every one of them.
TEST(WebsocketClientEndingPeer, CloseRightAfterABurstComesAfterEveryMessage)
{
	namespace net = boost::asio;
	namespace beast = boost::beast;
	namespace websocket = boost::beast::websocket;
	using Stream = websocket::stream<Network::Detail::WriteCombiningStream<beast::tcp_stream>>;

	PeerProcess peer(kPython, PeerProcess::python(kHeldReaderServerScript));
	const auto portLine = peer.readLine();
	ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << peer.errorOutput();
	const auto port = static_cast<unsigned short>(std::stoi(portLine->substr(5)));

	// Messages of the largest size the layer gathers, each its own pattern.
	constexpr std::size_t kSize = Network::Detail::kCombinedWriteLimit;
	constexpr std::size_t kMaxMessages = 8000; // far more than loopback buffers take
	auto message = [](std::size_t i) {
		std::string bytes(kSize, '\0');
		for (std::size_t j = 0; j < kSize; ++j)
			bytes[j] = static_cast<char>((i * 131 + j * 7 + j / 251) & 0xff);
		return bytes;
	};

	net::io_context context(1);
	Stream ws(context.get_executor());
	ws.binary(true);
	std::atomic<bool> closing{false};
	std::atomic<bool> closed{false};
	std::size_t written = 0;
	std::string current;
	boost::system::error_code failure;
	std::function<void()> writeNext = [&] {
		current = message(written);
		ws.async_write(net::buffer(current), [&](boost::system::error_code ec, std::size_t) {
			if (ec)
			{
				failure = ec;
				return;
			}
			++written;
			// Bytes of completed writes wait behind a socket write: close at once.
			if (ws.next_layer().waitingBytes() > 0 || written == kMaxMessages)
			{
				closing = true;
				ws.async_close(websocket::close_code::normal, [&](boost::system::error_code closeEc) {
					failure = closeEc;
					closed = true;
				});
				return;
			}
			writeNext();
		});
	};
	beast::get_lowest_layer(ws).async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
		if (ec)
		{
			failure = ec;
			return;
		}
		beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
		ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](boost::system::error_code handshakeEc) {
			if (handshakeEc)
				failure = handshakeEc;
			else
				writeNext();
		});
	});
	std::thread io([&] { context.run(); });
	const bool started = waitFor([&] { return closing.load(); }, 60s);
	peer.writeLine("read");
	const bool done = waitFor([&] { return closed.load(); }, 60s);
	if (!done)
		context.stop();
	io.join();
	ASSERT_TRUE(started) << failure.message() << peer.errorOutput();
	ASSERT_TRUE(done) << peer.errorOutput();
	EXPECT_FALSE(failure) << failure.message();
	ASSERT_LT(written, kMaxMessages) << "the socket never filled";

	ASSERT_TRUE(peer.waitForLine("OPEN")) << peer.errorOutput();
	for (std::size_t i = 0; i < written; ++i)
	{
		const auto line = peer.readLine(std::chrono::milliseconds(20000));
		ASSERT_TRUE(line) << "message " << i << " of " << written << ": " << peer.errorOutput();
		ASSERT_EQ(*line, receivedLine<ByteBuffer>(message(i))) << "message " << i;
	}
	EXPECT_EQ(peer.readLine(), std::optional<std::string>("CLOSED 1000")) << peer.errorOutput();
}

namespace
{
	/// Size of the messages of the end tests: small enough to be gathered in the layer.
	constexpr std::size_t kEndMessageSize = 2000;
	/// Message bound of the server's queue in the end tests: the messages that may still
	/// wait in the queue when the session ends (and go with it).
	constexpr std::size_t kEndQueuedMessages = 8;

	/// Message `index` of an end test: its index (4 bytes, little-endian), then one byte
	/// value throughout.
	std::string endMessage(std::uint32_t index)
	{
		std::string bytes(kEndMessageSize, static_cast<char>((index * 7 + 1) & 0xff));
		for (int i = 0; i < 4; ++i)
			bytes[static_cast<std::size_t>(i)] = static_cast<char>((index >> (8 * i)) & 0xff);
		return bytes;
	}

	/// Of messages made by `endMessage`: how many arrived, and how many of them are not
	/// whole or out of order (indices must rise; dropped messages leave gaps).
	struct Arrivals
	{
		std::size_t count = 0;
		std::size_t bad = 0;
	};

	Arrivals checkArrivals(const std::vector<std::string>& messages)
	{
		Arrivals result;
		long long last = -1;
		for (const auto& bytes : messages)
		{
			++result.count;
			std::uint32_t index = 0;
			for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
				index |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
			if (bytes.size() < 4 || static_cast<long long>(index) <= last || bytes != endMessage(index))
				++result.bad;
			last = std::max(last, static_cast<long long>(index));
		}
		return result;
	}

	/// The Python peers of the end tests print "GOT <count> <bad>" as `checkArrivals` counts.
	const char* const kEndCheckPython = R"PY(
import asyncio, struct, sys, websockets
SIZE = int(sys.argv[-1])
class Arrivals:
    def __init__(self):
        self.count = self.bad = 0
        self.last = -1
    def add(self, msg):
        self.count += 1
        i = struct.unpack_from("<I", msg)[0] if len(msg) >= 4 else -1
        if i <= self.last or msg != struct.pack("<I", i) + bytes([(i * 7 + 1) & 0xff]) * (SIZE - 4):
            self.bad += 1
        self.last = max(self.last, i)
)PY";

	// Client that reads nothing until "read" comes on stdin, then reads until the
	// connection ends (with or without a close frame).
	const std::string kHeldEndClientScript = std::string(kEndCheckPython) + R"PY(
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], max_size=None) as ws:
        await ws.send(b"ready")
        print("CONNECTED")
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        arrivals = Arrivals()
        try:
            while True:
                arrivals.add(await ws.recv())
        except websockets.ConnectionClosed:
            pass
        print("GOT", arrivals.count, arrivals.bad)
asyncio.run(main())
)PY";

	// Server that reads nothing from its client until "read" comes on stdin, then reads
	// until the connection ends and prints the close code.
	const std::string kHeldEndServerScript = std::string(kEndCheckPython) + R"PY(
async def handler(ws):
    print("OPEN")
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    arrivals = Arrivals()
    try:
        async for msg in ws:
            arrivals.add(msg)
    except websockets.ConnectionClosed:
        pass
    print("GOT", arrivals.count, arrivals.bad)
    print("CLOSED", ws.close_code)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

	Arrivals parseGot(const std::optional<std::string>& line)
	{
		Arrivals result;
		result.bad = ~std::size_t(0);
		if (line && line->rfind("GOT ", 0) == 0)
		{
			std::istringstream in(line->substr(4));
			in >> result.count >> result.bad;
		}
		return result;
	}

	/// Our connection as a peer that reads nothing: its I/O thread is held in the first
	/// delivery until `release()`, so its socket fills up. Declare it before the connection.
	class HeldReader
	{
	public:
		void attach(const SignalImpl<true, std::shared_ptr<const ByteBuffer>>& signal)
		{
			signal.connect([this](std::shared_ptr<const ByteBuffer> message) {
				std::unique_lock<std::mutex> lock(m_mutex);
				m_changed.wait_for(lock, 120s, [&] { return m_released; });
				m_messages.push_back(message->toString());
			});
		}
		void release()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_released = true;
			}
			m_changed.notify_all();
		}
		std::vector<std::string> messages() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_messages;
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		bool m_released = false;
		std::vector<std::string> m_messages;
	};

	enum class ServerEnd
	{
		CloseClient,   ///< `closeClient`
		StopAndDestroy ///< `stop`, then the server's destruction
	};

	struct ServerEndCase
	{
		const char* name;
		ServerEnd end;
		bool pythonPeer; ///< the Python client, otherwise our own
		bool peerReads;  ///< the peer reads again once the end has begun
	};

	const char* const kNotWritten = " bytes of sent messages not written";

	/// Whether the log reports bytes not written to the client at `host`:`port`.
	bool reportsNotWritten(const LogCapture& cap, const std::string& host, int port)
	{
		const std::string client = "Connection to client " + host + ":" + std::to_string(port) + " closed with ";
		for (const auto& entry : cap.entries())
			if (entry.message.rfind(client, 0) == 0 && entry.message.find(kNotWritten) != std::string::npos)
				return true;
		return false;
	}

	/// A burst of 8 MB with no bound on the queue.
	void sendABurst(WebsocketServer<ByteBuffer>& server, std::uint32_t& sent)
	{
		server.setOutgoingMessageLimit(0);
		for (int i = 0; i < 4096; ++i)
			server.sendMessage(messageOf<ByteBuffer>(endMessage(sent++)));
	}

	/// Bursts of 8 MB while the peer reads nothing, each followed by a message with the
	/// queue's bound at `kEndQueuedMessages` (it drops what still waits of the burst beyond
	/// it), until no write finishes any more: the peer's socket (which may have grown to tens
	/// of MB while the peer read) and the layer are full. `sent` counts the messages sent.
	bool fillWhileThePeerReadsNothing(WebsocketServer<ByteBuffer>& server, std::uint32_t& sent)
	{
		for (int round = 0; round < 12; ++round)
		{
			sendABurst(server, sent);
			server.setOutgoingMessageLimit(kEndQueuedMessages);
			server.sendMessage(messageOf<ByteBuffer>(endMessage(sent++)));
			// A server whose I/O thread had no time to run (a busy machine) looks stalled for a
			// moment too; a full socket takes nothing for a whole second.
			if (waitFor([&] { return !server.stalledClients(50ms).empty(); }, 500ms) && waitFor([&] { return !server.stalledClients(1s).empty(); }, 3s))
				return true;
		}
		return false;
	}

	/// Holds the server's only I/O thread in the server's message slot from the arrival of the
	/// message "hold" until `release` (or for 120 s at most), as a machine too busy to run it
	/// would. Declare it before the server.
	class IoThreadHold
	{
	public:
		~IoThreadHold() { release(); }

		void attach(const SignalImpl<true, std::shared_ptr<const ByteBuffer>>& signal)
		{
			signal.connect([this](std::shared_ptr<const ByteBuffer> message) {
				if (message->toString() != "hold")
					return;
				std::unique_lock<std::mutex> lock(m_mutex);
				m_holding = true;
				m_changed.notify_all();
				m_changed.wait_for(lock, 120s, [&] { return m_released; });
			});
		}

		/// A second client of the server (returned) sends "hold"; true once the thread is held.
		bool holdWith(std::unique_ptr<WebsocketClient<ByteBuffer>>& holder, unsigned short port)
		{
			holder = std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", port);
			if (!holder->connect(5000))
				return false;
			holder->sendMessage(ByteBuffer::fromString("hold"));
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, 20s, [&] { return m_holding; });
		}

		void release()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_released = true;
			}
			m_changed.notify_all();
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		bool m_holding = false;
		bool m_released = false;
	};

	/// With the server's only I/O thread held (nothing runs there), sends messages of
	/// `kEndMessageSize` bytes, one at a time and spaced apart, until the session of the client at
	/// `port`, which reads nothing, stalls. Each message is written by the sending thread itself
	/// (a session's idle strand runs a write at once, and spaced messages never leave a turn
	/// queued for the I/O thread): into the socket while it takes them, then into the
	/// write-combining layer (its socket write waits for the held thread) until that is full, and
	/// only then does the queue stop making progress. A stalled session thus holds written bytes
	/// in its layer. False when it never stalled.
	bool fillTheLayerWhileTheIOThreadIsHeld(WebsocketServer<ByteBuffer>& server, int port)
	{
		server.setOutgoingMessageLimit(kEndQueuedMessages);
		const auto stalled = [&] {
			for (const auto& client : server.stalledClients(200ms))
				if (client.second == port)
					return true;
			return false;
		};
		// Well within the time the I/O thread is held for (120 s at most, see `IoThreadHold`).
		const auto deadline = std::chrono::steady_clock::now() + 60s;
		for (std::uint32_t index = 0; std::chrono::steady_clock::now() < deadline; ++index)
		{
			server.sendMessage(messageOf<ByteBuffer>(endMessage(index)));
			// Longer than the gap that makes writes one burst (see `WritePacer`).
			std::this_thread::sleep_for(1ms);
			if (index % 64 == 63 && stalled())
				return true;
		}
		return false;
	}

	/// The server fills the peer's socket, its layer and its queue while the peer reads
	/// nothing, then the session ends. Every message whose write had completed (all but
	/// those dropped for the queue's bound and those still queued) reaches a peer that
	/// reads again, whole and in order; for a peer that reads nothing the end waits
	/// `kEndFlushLimit` at most and reports what it did not write. For that, the layer is
	/// filled while the I/O thread is held (so that it holds written bytes when the end
	/// begins), and the thread goes on as the end begins.
	void serverEndsAfterABurst(const ServerEndCase& c)
	{
		SCOPED_TRACE(c.name);
		// A peer that reads again gets every completed message, however long a busy machine takes
		// to read the full socket; the limit itself is the subject of the cases whose peer reads nothing.
		struct FlushLimit
		{
			explicit FlushLimit(bool lengthen)
			{
				if (lengthen)
					Network::Detail::setEndFlushLimitForTesting(30s);
			}
			~FlushLimit() { Network::Detail::setEndFlushLimitForTesting(0ms); }
		} flushLimit(c.peerReads);
		LogCapture cap(Log::Info);
		HeldReader held;
		IoThreadHold hold;
		MessageCollector<ByteBuffer> atServer;
		std::mutex clientMutex;
		std::string clientHost;
		int clientPort = 0;
		auto server = std::make_unique<WebsocketServer<ByteBuffer>>("127.0.0.1", 0, 1);
		atServer.attach(server->signalMessageReceived);
		hold.attach(server->signalMessageReceived);
		server->signalClientEvent.connect([&](bool connected, std::string host, int port, bool*) {
			std::lock_guard<std::mutex> lock(clientMutex);
			if (connected && clientPort == 0)
			{
				clientHost = host;
				clientPort = port;
			}
		});
		ASSERT_TRUE(server->run());
		std::unique_ptr<PeerProcess> python;
		std::unique_ptr<WebsocketClient<ByteBuffer>> client;
		if (c.pythonPeer)
		{
			python = std::make_unique<PeerProcess>(kPython,
				PeerProcess::python(kHeldEndClientScript, {std::to_string(server->boundPort()), std::to_string(kEndMessageSize)}));
			ASSERT_TRUE(python->waitForLine("CONNECTED")) << python->errorOutput();
		}
		else
		{
			client = std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", server->boundPort());
			held.attach(client->signalMessageReceived);
			ASSERT_TRUE(client->connect(5000)) << cap.dump();
			client->sendMessage(ByteBuffer::fromString("ready"));
		}
		// The session takes broadcasts once its handshake is done, before the client's first message.
		ASSERT_TRUE(atServer.waitForCount(1)) << cap.dump();
		std::string host;
		int port = 0;
		{
			std::lock_guard<std::mutex> lock(clientMutex);
			host = clientHost;
			port = clientPort;
		}

		std::uint32_t sent = 0;
		std::size_t completed = 0;
		std::size_t accepted = 0;
		std::unique_ptr<WebsocketClient<ByteBuffer>> holder;
		if (c.peerReads)
		{
			ASSERT_TRUE(fillWhileThePeerReadsNothing(*server, sent)) << "the peer's socket never filled";
			accepted = sent - server->droppedMessages();
			ASSERT_GT(accepted, kEndQueuedMessages);
			completed = accepted - kEndQueuedMessages;
		}
		else
		{
			ASSERT_TRUE(hold.holdWith(holder, server->boundPort())) << cap.dump();
			const bool filled = fillTheLayerWhileTheIOThreadIsHeld(*server, port);
			if (!filled)
				hold.release();
			ASSERT_TRUE(filled) << "the peer's session never stalled";
		}
		const auto start = std::chrono::steady_clock::now();
		std::thread destroyer;
		if (c.end == ServerEnd::CloseClient)
		{
			ASSERT_TRUE(server->closeClient(host, port));
		}
		else
		{
			// The stop waits for the slot that holds the I/O thread: it is under way on another
			// thread, and nothing is emitted once the stop has returned.
			destroyer = std::thread([&] {
				server->stop();
				server.reset();
			});
		}
		hold.release();
		auto release = [&] {
			if (python)
				python->writeLine("read");
			else
				held.release();
		};

		if (!c.peerReads)
		{
			const bool reported = waitFor([&] { return reportsNotWritten(cap, host, port); }, Network::Detail::kEndFlushLimit + 20s);
			const auto reportedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
			if (destroyer.joinable())
				destroyer.join();
			const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
			release();
			EXPECT_TRUE(reported) << cap.dump();
			// The flush limit, then (for the destruction) the pause of the I/O threads' stop.
			EXPECT_LT(reportedAfter, Network::Detail::kEndFlushLimit.count() + kLoadedMachineSlackMs);
			EXPECT_LT(took, Network::Detail::kEndFlushLimit.count() + 1500 + kLoadedMachineSlackMs);
			return;
		}

		release();
		Arrivals arrivals;
		if (python)
			arrivals = parseGot(python->readLine(60s));
		else
		{
			ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }, 60s)) << cap.dump();
			arrivals = checkArrivals(held.messages());
		}
		if (destroyer.joinable())
			destroyer.join();
		EXPECT_EQ(arrivals.bad, 0u) << (python ? python->errorOutput() : std::string());
		EXPECT_GE(arrivals.count, completed) << "of " << accepted << " messages taken, " << sent << " sent";
		EXPECT_LE(arrivals.count, accepted);
		EXPECT_FALSE(cap.containsFragment(kNotWritten)) << cap.dump();
	}
}

// A server session that ends without a closing handshake (closed by the server, or the
// server stopped and destroyed) while the bytes of completed writes wait in the layer.
TEST(WebsocketServerEndingPeer, MessagesWrittenBeforeTheEndArriveWhole)
{
	const ServerEndCase cases[] = {
		{"closeClient, Python client", ServerEnd::CloseClient, true, true},
		{"stop and destruction, Python client", ServerEnd::StopAndDestroy, true, true},
		{"closeClient, our client", ServerEnd::CloseClient, false, true},
		{"stop and destruction, our client", ServerEnd::StopAndDestroy, false, true},
	};
	for (const auto& c : cases)
		serverEndsAfterABurst(c);
}

TEST(WebsocketServerEndingPeer, PeerThatReadsNothingHoldsTheEndForTheFlushLimitAtMost)
{
	const ServerEndCase cases[] = {
		{"closeClient, our client", ServerEnd::CloseClient, false, false},
		{"stop and destruction, our client", ServerEnd::StopAndDestroy, false, false},
	};
	for (const auto& c : cases)
		serverEndsAfterABurst(c);
}

// The server is destroyed while its only I/O thread is held up (as on a machine too busy to run
// it) past the time its sessions have to end: the session's end never runs, and the bytes its
// layer still held are reported all the same once the I/O thread has been stopped.
TEST(WebsocketServerEndingNet, AnEndThatTheIOThreadNeverRanStillReportsWhatWasNotWritten)
{
	LogCapture cap(Log::Info);
	HeldReader held;
	IoThreadHold hold;
	auto server = std::make_unique<WebsocketServer<ByteBuffer>>("127.0.0.1", 0, 1);
	std::mutex clientMutex;
	std::string silentHost;
	int silentPort = 0;
	std::atomic<int> fromClients{0};
	server->signalClientEvent.connect([&](bool connected, std::string host, int port, bool*) {
		std::lock_guard<std::mutex> lock(clientMutex);
		if (connected && silentPort == 0)
		{
			silentHost = host;
			silentPort = port;
		}
	});
	server->signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer>) { ++fromClients; });
	hold.attach(server->signalMessageReceived);
	ASSERT_TRUE(server->run());
	WebsocketClient<ByteBuffer> silent("127.0.0.1", server->boundPort());
	held.attach(silent.signalMessageReceived);
	ASSERT_TRUE(silent.connect(5000)) << cap.dump();
	silent.sendMessage(ByteBuffer::fromString("ready"));
	ASSERT_TRUE(waitFor([&] { return fromClients.load() == 1; })) << cap.dump();
	std::string host;
	int port = 0;
	{
		std::lock_guard<std::mutex> lock(clientMutex);
		host = silentHost;
		port = silentPort;
	}

	// A second client's message holds the server's I/O thread; then the silent client's session
	// fills (its client's first message holds its reading).
	std::unique_ptr<WebsocketClient<ByteBuffer>> holder;
	ASSERT_TRUE(hold.holdWith(holder, server->boundPort())) << cap.dump();
	const bool filled = fillTheLayerWhileTheIOThreadIsHeld(*server, port);
	std::thread destroyer([&] { server.reset(); });
	// Held past the end's limit (and the pause of the stop before it): what the thread is kept
	// from is the subject here, not a synchronisation.
	std::this_thread::sleep_for(500ms + Network::Detail::kEndFlushLimit + 1500ms);
	hold.release();
	destroyer.join();
	held.release();
	ASSERT_TRUE(filled) << "the silent client's session never stalled";
	EXPECT_TRUE(reportsNotWritten(cap, host, port)) << cap.dump();
}

namespace
{
	struct ClientEndCase
	{
		const char* name;
		bool pythonPeer; ///< the Python server, otherwise our own
		bool peerReads;  ///< the peer reads again once the disconnect has begun
	};

	/// The client fills the server's socket and its layer while the server reads nothing,
	/// then disconnects. A server that reads again gets a whole, ordered run of the
	/// messages and then the close frame; for one that reads nothing the disconnect waits
	/// for the closing handshake's limit (5 s) at most and reports what it did not write.
	void clientDisconnectsAfterABurst(const ClientEndCase& c)
	{
		SCOPED_TRACE(c.name);
		LogCapture cap(Log::Debug);
		HeldReader held;
		std::unique_ptr<PeerProcess> python;
		std::unique_ptr<WebsocketServer<ByteBuffer>> server;
		int port = 0;
		if (c.pythonPeer)
		{
			python = std::make_unique<PeerProcess>(kPython, PeerProcess::python(kHeldEndServerScript, {std::to_string(kEndMessageSize)}));
			const auto portLine = python->readLine();
			ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << python->errorOutput();
			port = std::stoi(portLine->substr(5));
		}
		else
		{
			server = std::make_unique<WebsocketServer<ByteBuffer>>("127.0.0.1", 0, 1);
			held.attach(server->signalMessageReceived);
			ASSERT_TRUE(server->run());
			port = server->boundPort();
		}
		WebsocketClient<ByteBuffer> client("127.0.0.1", port);
		ASSERT_TRUE(client.connect(5000)) << cap.dump();
		if (python)
		{
			ASSERT_TRUE(python->waitForLine("OPEN")) << python->errorOutput();
		}

		// Bursts of 8 MB while the server reads nothing, each followed by messages with the
		// queue's bound at one message (the first drops what still waits of the burst): when
		// every message of 250 ms finds the one before it still waiting, the queue no longer
		// drains, so the socket and the layer are full. A shorter window is also met by an I/O
		// thread that a busy machine did not run for a while, with room left in the socket.
		std::uint32_t sent = 0;
		bool stuck = false;
		for (int round = 0; round < 12 && !stuck; ++round)
		{
			client.setOutgoingQueueLimit(kDefaultOutgoingQueueLimit);
			for (int i = 0; i < 4096; ++i)
				client.sendMessage(messageOf<ByteBuffer>(endMessage(sent++)));
			client.setOutgoingQueueLimit(kEndMessageSize);
			client.sendMessage(messageOf<ByteBuffer>(endMessage(sent++)));
			auto since = std::chrono::steady_clock::now();
			stuck = waitFor([&] {
				const std::size_t before = client.droppedMessages();
				client.sendMessage(messageOf<ByteBuffer>(endMessage(sent++)));
				if (client.droppedMessages() == before)
					since = std::chrono::steady_clock::now();
				return std::chrono::steady_clock::now() - since >= 250ms;
			}, 3000ms);
		}
		ASSERT_TRUE(stuck) << "the server's socket never filled";

		const auto start = std::chrono::steady_clock::now();
		std::thread disconnecter([&] { client.disconnect(); });
		if (c.peerReads)
		{
			if (python)
				python->writeLine("read");
			else
				held.release();
		}
		disconnecter.join();
		const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
		if (!c.peerReads)
		{
			held.release();
			EXPECT_TRUE(cap.containsFragment(kNotWritten)) << cap.dump();
			EXPECT_LT(took, 5000 + kLoadedMachineSlackMs);
			return;
		}

		Arrivals arrivals;
		if (python)
		{
			arrivals = parseGot(python->readLine(60s));
			EXPECT_EQ(python->readLine(), std::optional<std::string>("CLOSED 1000")) << python->errorOutput();
		}
		else
		{
			ASSERT_TRUE(waitFor([&] { return cap.count(Log::Debug, "WebsocketServer", "Connection closed gracefully") == 1; }, 60s)) << cap.dump();
			arrivals = checkArrivals(held.messages());
		}
		EXPECT_EQ(arrivals.bad, 0u) << (python ? python->errorOutput() : std::string());
		EXPECT_GT(arrivals.count, 0u);
		EXPECT_LE(arrivals.count, sent - client.droppedMessages());
		EXPECT_FALSE(cap.containsFragment(kNotWritten)) << cap.dump();
	}
}

// The client's disconnect right after a burst whose last writes wait in the layer.
TEST(WebsocketClientEndingPeer, MessagesWrittenBeforeADisconnectArriveWhole)
{
	const ClientEndCase cases[] = {
		{"Python server", true, true},
		{"our server", false, true},
		{"our server reading nothing", false, false},
	};
	for (const auto& c : cases)
		clientDisconnectsAfterABurst(c);
}
