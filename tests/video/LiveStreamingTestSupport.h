#pragma once

// Shared by the live-streaming server's tests: a Python websockets peer (video, control and
// misbehaving clients), its packet lines, a simulated source and a server on ports of the system's choice,
// and such a server on a source of its own.
#include "SettingsCamera.h"
#include "VideoTestUtils.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/gl/ContextManager.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/ProcessMemory.h"
#include "support/TestWait.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/VideoCameraStream.h"
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>



namespace LiveStreamingTests
{
	using namespace Quellmar;
	using namespace Quellmar::Test;
	using namespace std::chrono_literals;
	inline const char* const kStreamingCategory = "Stream.LiveStreamingAlgorithm";

	// Python peer. Modes:
	//   video PORT COUNT FILE   receive COUNT packets; print "PKT codec id sendTime width height size"
	//                           per packet, write the payloads to FILE, print "DONE"; then wait for
	//                           "close" on stdin (or its end) and close.
	//   stall PORT              connect with a tiny receive buffer and read nothing.
	//   handshake PORT          print "ACCEPTED" or "REFUSED".
	//   late PORT               connect by TCP, print "TCP", wait for "go" on stdin, then do the
	//                           WebSocket handshake on that connection, print "CONNECTED" and every
	//                           packet as `video` does (no file) until "close" on stdin.
	//   reconnect PORT N HOW    N rounds: connect, print "SERVED i" at the first packet (or "REFUSED i"
	//                           and end), then leave without a WebSocket close ("close": the socket is
	//                           closed; "reset": with a reset) and connect again at once; "DONE".
	//   control PORT            print "CONNECTED" (or "REFUSED"), every received text as "RECV text"
	//                           (binary as "RECVBIN"), the heartbeat "a" as "BEAT <arrival, ms of the
	//                           monotonic clock>"; stdin: "send TEXT", "sendbin HEX", "close".
	inline const char* const kPeerScript = R"PY(
import asyncio, socket, struct, sys, time, websockets
mode, port = sys.argv[1], int(sys.argv[2])
uri = "ws://127.0.0.1:%d/" % port
async def stdin_lines():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        yield line
        if not line:
            return
async def video(count, path):
    async with websockets.connect(uri, max_size=None, open_timeout=10) as ws:
        print("CONNECTED", flush=True)
        with open(path, "wb") as f:
            for _ in range(count):
                m = await ws.recv()
                codec, fid, sent, w, h, size = struct.unpack("<iiqiii", m[:28])
                print("PKT", codec, fid, sent, w, h, size, len(m), int(time.time() * 1000), flush=True)
                f.write(m[28:28 + size])
        print("DONE", flush=True)
        async def drain():
            try:
                async for m in ws:
                    pass
            except Exception:
                pass
        task = asyncio.ensure_future(drain())
        async for line in stdin_lines():
            if not line or line.strip() == "close":
                break
async def stall():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    async with websockets.connect(uri, sock=s, max_queue=1, max_size=None, open_timeout=10) as ws:
        print("CONNECTED", flush=True)
        await asyncio.sleep(3600)
async def late():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    print("TCP", flush=True)
    lines = stdin_lines()
    await lines.__anext__()
    async with websockets.connect(uri, sock=s, max_size=None, open_timeout=10) as ws:
        print("CONNECTED", flush=True)
        async def reader():
            try:
                async for m in ws:
                    codec, fid, sent, w, h, size = struct.unpack("<iiqiii", m[:28])
                    print("PKT", codec, fid, sent, w, h, size, len(m), int(time.time() * 1000), flush=True)
            except Exception:
                pass
        task = asyncio.ensure_future(reader())
        async for line in lines:
            if not line or line.strip() == "close":
                break
async def reconnect(rounds, how):
    ws = None
    for i in range(rounds):
        # The next connection's SYN follows the old one's end at once: its socket is made first,
        # and connected as soon as the old one is closed.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if ws is not None:
            old = ws.transport.get_extra_info("socket")
            if how == "reset":
                old.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
            await asyncio.sleep(0)
        s.connect(("127.0.0.1", port))
        try:
            ws = await websockets.connect(uri, sock=s, max_size=None, open_timeout=20)
            await asyncio.wait_for(ws.recv(), 20)
        except Exception:
            print("REFUSED", i, flush=True)
            return
        print("SERVED", i, flush=True)
    print("DONE", flush=True)
async def handshake():
    try:
        async with websockets.connect(uri, open_timeout=5) as ws:
            print("ACCEPTED", flush=True)
            await asyncio.sleep(3600)
    except Exception as e:
        print("REFUSED", flush=True)
async def control():
    try:
        ws = await websockets.connect(uri, max_size=None, open_timeout=5)
    except Exception:
        print("REFUSED", flush=True)
        return
    print("CONNECTED", flush=True)
    async def reader():
        try:
            async for m in ws:
                if isinstance(m, bytes):
                    print("RECVBIN", flush=True)
                elif m == "a":
                    print("BEAT %.1f" % (time.monotonic() * 1000.0), flush=True)
                else:
                    print("RECV " + m, flush=True)
        except Exception:
            pass
        print("CLOSED", flush=True)
    task = asyncio.ensure_future(reader())
    async for line in stdin_lines():
        line = line.rstrip("\n")
        if not line or line == "close":
            break
        if line.startswith("send "):
            await ws.send(line[5:])
        elif line.startswith("sendbin "):
            await ws.send(bytes.fromhex(line[8:]))
        elif line.startswith("sendbig "):
            await ws.send("x" * int(line[8:]))
        print("SENT", flush=True)
    await ws.close()
    await task
if mode == "video":
    asyncio.run(video(int(sys.argv[3]), sys.argv[4]))
elif mode == "stall":
    asyncio.run(stall())
elif mode == "late":
    asyncio.run(late())
elif mode == "handshake":
    asyncio.run(handshake())
elif mode == "reconnect":
    asyncio.run(reconnect(int(sys.argv[3]), sys.argv[4]))
else:
    asyncio.run(control())
)PY";

	inline std::unique_ptr<PeerProcess> startPeer(const std::vector<std::string>& arguments)
	{
		return std::make_unique<PeerProcess>("/usr/bin/python3", PeerProcess::python(kPeerScript, arguments));
	}

	/// A packet line of the video peer.
	struct Packet
	{
		int codec = -1, frameId = -1, width = 0, height = 0, payloadSize = -1;
		long long sendTime = 0, messageSize = 0, receiveTime = 0;
	};

	inline std::optional<Packet> parsePacket(const std::string& line)
	{
		std::istringstream in(line);
		std::string tag;
		Packet p;
		in >> tag >> p.codec >> p.frameId >> p.sendTime >> p.width >> p.height >> p.payloadSize >> p.messageSize >> p.receiveTime;
		if (tag != "PKT" || !in)
			return std::nullopt;
		return p;
	}

	/// The control peer: sends texts, hands out replies (heartbeats counted apart, with the times
	/// of their arrival at the peer).
	class ControlPeer
	{
	public:
		explicit ControlPeer(unsigned short port)
			: m_peer(startPeer({"control", std::to_string(port)}))
		{
		}
		/// "CONNECTED" or "REFUSED" (empty on time-out).
		std::string admission() { return m_peer->readLine(15s).value_or(""); }
		void send(const std::string& text)
		{
			m_peer->writeLine("send " + text);
			waitSent();
		}
		void sendBinary(const std::string& hex)
		{
			m_peer->writeLine("sendbin " + hex);
			waitSent();
		}
		void sendBig(std::size_t bytes)
		{
			m_peer->writeLine("sendbig " + std::to_string(bytes));
			waitSent();
		}
		/// The next received text other than the heartbeat; empty on time-out.
		std::string nextReply(std::chrono::milliseconds timeout = 10s)
		{
			const auto deadline = std::chrono::steady_clock::now() + timeout;
			while (std::chrono::steady_clock::now() < deadline)
			{
				const auto line = m_peer->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
				if (!line)
					return "";
				if (takeHeartbeat(*line))
					continue;
				if (*line == "SENT")
					continue;
				return *line;
			}
			return "";
		}
		/// Reads for `duration`, counting heartbeats; returns every other line.
		std::vector<std::string> readFor(std::chrono::milliseconds duration) { return readUntil(duration, [] { return false; }); }
		/// Reads until `count` heartbeats have come since the last `forgetHeartbeats` (or for
		/// `timeout` at most); returns every other line.
		std::vector<std::string> readHeartbeats(int count, std::chrono::milliseconds timeout)
		{
			return readUntil(timeout, [&] { return heartbeats >= count; });
		}
		void forgetHeartbeats()
		{
			heartbeats = 0;
			heartbeatTimes.clear();
		}
		PeerProcess& process() { return *m_peer; }
		int heartbeats = 0;
		/// Arrival of each heartbeat counted, in ms of the peer's monotonic clock.
		std::vector<double> heartbeatTimes;

	private:
		std::vector<std::string> readUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done)
		{
			std::vector<std::string> others;
			const auto deadline = std::chrono::steady_clock::now() + timeout;
			while (!done())
			{
				const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
				if (left.count() <= 0)
					break;
				const auto line = m_peer->readLine(left);
				if (!line || takeHeartbeat(*line))
					continue;
				if (*line != "SENT")
					others.push_back(*line);
			}
			return others;
		}
		bool takeHeartbeat(const std::string& line)
		{
			if (line.rfind("BEAT ", 0) != 0)
				return false;
			++heartbeats;
			heartbeatTimes.push_back(std::stod(line.substr(5)));
			return true;
		}

		// The peer acknowledges each send with "SENT", which the readers skip.
		void waitSent() {}
		std::unique_ptr<PeerProcess> m_peer;
	};

	inline std::string block(const std::string& name, const std::function<void(Properties&)>& fill = {})
	{
		Properties p(name);
		if (fill)
			fill(p);
		return PropertiesIO::saveToString(p, PropertiesIO::Format::Text, "");
	}

	/// The block of a "RECV " line (null when it is none).
	inline std::unique_ptr<Properties> replyBlock(const std::string& line)
	{
		if (line.rfind("RECV ", 0) != 0)
			return nullptr;
		return PropertiesIO::loadFromString(line.substr(5), PropertiesIO::Format::Text);
	}

	inline std::string replyName(const std::string& line)
	{
		auto p = replyBlock(line);
		return p ? p->name() : "<" + line + ">";
	}

	/// A simulated 640 x 480 RGB stream at 30 fps in CPU memory (or on the GPU).
	inline std::unique_ptr<FakeImageStream> makeSource(bool gpu = false)
	{
		auto stream = std::make_unique<FakeImageStream>(640, 480, 1, 3);
		stream->setEmittedImageRepresentation(gpu ? FakeImageStream::EmittedImageRepresentation::GlImage
												  : FakeImageStream::EmittedImageRepresentation::MemImage);
		return stream;
	}

	using VideoTest::SettingsCamera;

	/// An algorithm on 127.0.0.1 whose servers bind ports of the system's choice (read back once
	/// `serve` has started them), the software codec unless told otherwise.
	struct Server
	{
		explicit Server(ImageStream& stream, VideoEncoder::Codec codec = VideoEncoder::Mpeg4)
			: algorithm(stream)
		{
			algorithm.setHost("127.0.0.1");
			algorithm.setVideoTransferPort(0);
			algorithm.setControlTransferPort(0);
			algorithm.setEncoderId(codec);
		}
		/// Starts both servers; true when they listen.
		[[nodiscard]] bool serve()
		{
			algorithm.compute();
			return algorithm.status() == 0 && videoPort() != 0 && controlPort() != 0;
		}
		unsigned short videoPort() const { return algorithm.boundVideoPort(); }
		unsigned short controlPort() const { return algorithm.boundControlPort(); }
		LiveStreamingAlgorithm algorithm;
	};

	/// The simulated source of a `ServerWithSource` (made before the server that reads it).
	struct OwnedSource
	{
		std::unique_ptr<FakeImageStream> source = makeSource();
	};

	/// A `Server` on a simulated source of its own: `start` opens and starts the source, then the
	/// servers, and says which step failed; `finish` stops the servers and closes the source.
	struct ServerWithSource : private OwnedSource, public Server
	{
		ServerWithSource()
			: Server(*source)
		{
		}
		[[nodiscard]] ::testing::AssertionResult start()
		{
			if (!source->openAsync().get())
				return ::testing::AssertionFailure() << "the source did not open";
			if (!source->startAsync().get())
				return ::testing::AssertionFailure() << "the source did not start";
			if (!serve())
				return ::testing::AssertionFailure() << "the servers did not start";
			return ::testing::AssertionSuccess();
		}
		/// True when the source closed.
		[[nodiscard]] bool finish()
		{
			algorithm.stopServers();
			return source->closeAsync().get();
		}
	};

	/// The encoder's codec openings so far: each logs "[Server] Reconfiguring VideoEncoder to: ...".
	inline int codecOpenings(const LogCapture& log)
	{
		int openings = 0;
		for (const auto& entry : log.entries())
			openings += entry.category == "Stream.VideoEncoder" && entry.message.rfind("[Server] Reconfiguring VideoEncoder to: ", 0) == 0;
		return openings;
	}

	/// Receives `count` packets with a video peer; returns them (and the payloads' file).
	inline std::vector<Packet> receivePackets(PeerProcess& peer, std::size_t count)
	{
		std::vector<Packet> packets;
		while (packets.size() < count)
		{
			const auto line = peer.readLine(20s);
			if (!line)
				break;
			if (auto p = parsePacket(*line))
				packets.push_back(*p);
		}
		return packets;
	}

	/// How the server handled the requests for a new sequence in a log.
	struct RequestOutcomes
	{
		explicit RequestOutcomes(const LogCapture& log)
		{
			for (const auto& entry : log.entries())
			{
				if (entry.category != kStreamingCategory || entry.level != Log::Debug)
					continue;
				taken += entry.message == "A new coded sequence was requested by the viewer";
				tooSoon += entry.message.rfind("Request for a new coded sequence dropped: one was taken less than ", 0) == 0;
				pending += entry.message == "Request for a new coded sequence: one is pending already";
			}
		}
		std::string text() const
		{
			return "taken " + std::to_string(taken) + ", too soon " + std::to_string(tooSoon) + ", pending " + std::to_string(pending);
		}
		int taken = 0;
		int tooSoon = 0;
		int pending = 0;
	};
}
