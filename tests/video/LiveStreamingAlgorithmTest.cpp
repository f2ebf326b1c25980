// The live-streaming server: its settings, its servers' set-up, admission of the video and
// control clients, the heartbeat, the encoded packets and the control protocol, against Python
// websockets clients on 127.0.0.1; the packets' payloads are decoded by ffprobe.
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

#include <algorithm>
#include <atomic>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingTests
{
	const char* const kStreamingCategory = "Stream.LiveStreamingAlgorithm";

	// Python peer. Modes:
	//   video PORT COUNT FILE   receive COUNT packets; print "PKT codec id sendTime width height size"
	//                           per packet, write the payloads to FILE, print "DONE"; then wait for
	//                           "close" on stdin (or its end) and close.
	//   stall PORT              connect with a tiny receive buffer and read nothing.
	//   handshake PORT          print "ACCEPTED" or "REFUSED".
	//   control PORT            print "CONNECTED" (or "REFUSED"), every received text as "RECV text"
	//                           (binary as "RECVBIN"), the heartbeat "a" as "BEAT <arrival, ms of the
	//                           monotonic clock>"; stdin: "send TEXT", "sendbin HEX", "close".
	const char* const kPeerScript = R"PY(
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
elif mode == "handshake":
    asyncio.run(handshake())
else:
    asyncio.run(control())
)PY";

	std::unique_ptr<PeerProcess> startPeer(const std::vector<std::string>& arguments)
	{
		return std::make_unique<PeerProcess>("/usr/bin/python3", PeerProcess::python(kPeerScript, arguments));
	}

	/// A packet line of the video peer.
	struct Packet
	{
		int codec = -1, frameId = -1, width = 0, height = 0, payloadSize = -1;
		long long sendTime = 0, messageSize = 0, receiveTime = 0;
	};

	std::optional<Packet> parsePacket(const std::string& line)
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

	std::string block(const std::string& name, const std::function<void(Properties&)>& fill = {})
	{
		Properties p(name);
		if (fill)
			fill(p);
		return PropertiesIO::saveToString(p, PropertiesIO::Format::Text, "");
	}

	/// The block of a "RECV " line (null when it is none).
	std::unique_ptr<Properties> replyBlock(const std::string& line)
	{
		if (line.rfind("RECV ", 0) != 0)
			return nullptr;
		return PropertiesIO::loadFromString(line.substr(5), PropertiesIO::Format::Text);
	}

	std::string replyName(const std::string& line)
	{
		auto p = replyBlock(line);
		return p ? p->name() : "<" + line + ">";
	}

	/// A simulated 640 x 480 RGB stream at 30 fps in CPU memory (or on the GPU).
	std::unique_ptr<FakeImageStream> makeSource(bool gpu = false)
	{
		auto stream = std::make_unique<FakeImageStream>(640, 480, 1, 3);
		stream->setEmittedImageRepresentation(gpu ? FakeImageStream::EmittedImageRepresentation::GlImage
												  : FakeImageStream::EmittedImageRepresentation::MemImage);
		return stream;
	}

	using VideoTest::SettingsCamera;

	/// An algorithm on 127.0.0.1 with two free ports, the software codec unless told otherwise.
	struct Server
	{
		explicit Server(ImageStream& stream, VideoEncoder::Codec codec = VideoEncoder::Mpeg4)
			: algorithm(stream)
		{
			algorithm.setHost("127.0.0.1");
			videoPort = freeTcpPort();
			do
				controlPort = freeTcpPort();
			while (controlPort == videoPort);
			algorithm.setVideoTransferPort(videoPort);
			algorithm.setControlTransferPort(controlPort);
			algorithm.setEncoderId(codec);
		}
		LiveStreamingAlgorithm algorithm;
		unsigned short videoPort = 0;
		unsigned short controlPort = 0;
	};

	bool canListen(unsigned short port)
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
		::close(fd);
		return ok;
	}

	/// Receives `count` packets with a video peer; returns them (and the payloads' file).
	std::vector<Packet> receivePackets(PeerProcess& peer, std::size_t count)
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

// --- Settings and set-up, without clients ---

TEST(LiveStreamingAlgorithm, ConfigurationKeysAndSetters)
{
	auto source = makeSource();
	LiveStreamingAlgorithm algorithm(*source);
	EXPECT_EQ(algorithm.host(), "localhost");
	EXPECT_EQ(algorithm.videoTransferPort(), 3888);
	EXPECT_EQ(algorithm.controlTransferPort(), 4051);
	EXPECT_EQ(algorithm.preset(), VideoEncoder::LowLatency);

	Properties written;
	algorithm.configuration(&written);
	EXPECT_EQ(written.paramNames(), (std::vector<std::string>{"Host", "VideoPort", "ControlPort", "Preset"}));
	std::string attribute;
	EXPECT_TRUE(written.paramAttribute("VideoPort", "max", attribute));
	EXPECT_EQ(attribute, "65535");

	struct Case
	{
		const char* name;
		std::function<void(Properties&)> fill;
		std::string host;
		int video, control, preset;
	};
	const Case cases[] = {
		{"accepted", [](Properties& p) { p.setParam("Host", std::string("10.0.0.1")); p.setParam("VideoPort", 5000); p.setParam("ControlPort", 5001); p.setParam("Preset", 2); }, "10.0.0.1", 5000, 5001, 2},
		{"out of range", [](Properties& p) { p.setParam("VideoPort", 70000); p.setParam("ControlPort", 1024); p.setParam("Preset", 3); }, "10.0.0.1", 5000, 5001, 2},
		{"empty host", [](Properties& p) { p.setParam("Host", std::string()); p.setParam("Preset", -1); }, "10.0.0.1", 5000, 5001, 2},
		{"wrong types", [](Properties& p) { p.setParam("VideoPort", std::string("port")); p.setParam("ControlPort", std::string("x")); }, "10.0.0.1", 5000, 5001, 2},
	};
	LogCapture log;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties p;
		c.fill(p);
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.host(), c.host);
		EXPECT_EQ(algorithm.videoTransferPort(), c.video);
		EXPECT_EQ(algorithm.controlTransferPort(), c.control);
		EXPECT_EQ(static_cast<int>(algorithm.preset()), c.preset);
	}
	EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << "configure refuses silently: " << log.dump();
	algorithm.configure(nullptr);

	// configuration then configure restores the settings.
	Properties saved;
	algorithm.configuration(&saved);
	LiveStreamingAlgorithm other(*source);
	other.configure(&saved);
	EXPECT_EQ(other.host(), "10.0.0.1");
	EXPECT_EQ(other.videoTransferPort(), 5000);
	EXPECT_EQ(other.controlTransferPort(), 5001);
	EXPECT_EQ(other.preset(), VideoEncoder::HighQuality);

	algorithm.setVideoTransferPort(70000);
	algorithm.setControlTransferPort(80);
	EXPECT_EQ(algorithm.videoTransferPort(), 5000);
	EXPECT_EQ(algorithm.controlTransferPort(), 5001);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "Video port value should be between: 1025 and 65535"), 1);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "Control port value should be between: 1025 and 65535"), 1);
}

TEST(LiveStreamingAlgorithm, CreateCompatibleTakesOneImageStream)
{
	auto source = makeSource();
	auto volume = std::make_unique<FakeImageStream>(8, 8, 4, 3);
	volume->setKind(Data::Kind::VolumeStream);
	Algorithm* made = nullptr;
	EXPECT_TRUE(LiveStreamingAlgorithm::createCompatible(DataList({source.get()}), &made));
	ASSERT_NE(made, nullptr);
	delete made;
	EXPECT_FALSE(LiveStreamingAlgorithm::createCompatible(DataList({volume.get()}), nullptr));
	EXPECT_FALSE(LiveStreamingAlgorithm::createCompatible(DataList({source.get(), source.get()}), nullptr));
	EXPECT_FALSE(LiveStreamingAlgorithm::createCompatible(DataList(), nullptr));
}

TEST(LiveStreamingAlgorithm, ServersThatCannotListenLeaveNothingRunning)
{
	auto source = makeSource();
	LogCapture log;
	{
		// Equal ports: nothing listens on either.
		Server s(*source);
		s.algorithm.setControlTransferPort(s.videoPort);
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "Video port must be different to control port"), 1);
		EXPECT_TRUE(canListen(s.videoPort));
	}
	{
		// A host that is no address literal.
		Server s(*source);
		s.algorithm.setHost("no.such.host");
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_TRUE(log.containsFragment("Host no.such.host is no address the servers can listen on")) << log.dump();
		EXPECT_TRUE(canListen(s.videoPort));
		EXPECT_TRUE(canListen(s.controlPort));
	}
	{
		// The control port in use: status 1, an error naming it, and the video server gone too.
		Server busy(*source);
		busy.algorithm.compute();
		ASSERT_EQ(busy.algorithm.status(), 0);
		Server s(*source);
		s.algorithm.setControlTransferPort(busy.controlPort);
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_TRUE(log.contains("Control server could not listen on 127.0.0.1:" + std::to_string(busy.controlPort))) << log.dump();
		EXPECT_TRUE(canListen(s.videoPort));
	}
	{
		// "localhost" stands for 127.0.0.1.
		Server s(*source);
		s.algorithm.setHost("localhost");
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 0);
		EXPECT_TRUE(s.algorithm.isServerRunning());
		EXPECT_FALSE(canListen(s.videoPort));
		s.algorithm.stopServers();
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_TRUE(canListen(s.videoPort));
	}
}

TEST(LiveStreamingAlgorithm, FramesOfUnsupportedImagesAreSkipped)
{
	auto source = makeSource();
	Server s(*source);
	s.algorithm.compute();
	ASSERT_TRUE(s.algorithm.startStreaming());
	LogCapture log;
	auto sixteen = std::make_unique<SharedImage>(ImageDescriptor(PixelTypes::UShort, 8, 8, 1, 3));
	auto volume = std::make_unique<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8, 2, 3));
	auto twoChannels = std::make_unique<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8, 1, 2));
	s.algorithm.onStreamData(std::make_shared<ImageStreamData>(source.get(), std::move(sixteen)));
	s.algorithm.onStreamData(std::make_shared<ImageStreamData>(source.get(), std::move(volume)));
	s.algorithm.onStreamData(std::make_shared<ImageStreamData>(source.get(), std::move(twoChannels)));
	s.algorithm.onStreamData(nullptr);
	s.algorithm.onStreamData(std::make_shared<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}));
	EXPECT_EQ(log.count(Log::Warning, kStreamingCategory, "Ignoring non-8bit image"), 1);
	EXPECT_EQ(log.count(Log::Warning, kStreamingCategory, "Ignoring images with multiple slices"), 1);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "Only image with 3 or 4 channels are supported"), 1);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "LiveStreamingAlgorithm: received data is not of type ImageStreamData"), 2);
	s.algorithm.stopServers();
	EXPECT_FALSE(s.algorithm.isCurrentlyStreaming());
}

// A stream whose frames the encoder cannot take (the simulated stream's default of one channel):
// the first skip is logged with the check's text, later ones only as counts, and the reason is
// readable while no frame goes out.
TEST(LiveStreamingAlgorithm, FramesItCannotEncodeAreLoggedOnceThenCounted)
{
	const std::string channels = "Only image with 3 or 4 channels are supported";
	auto source = makeSource();
	Server s(*source);
	s.algorithm.compute();
	ASSERT_TRUE(s.algorithm.startStreaming());
	LogCapture log;
	auto frame = [&](int channels) {
		auto image = std::make_unique<SharedImage>(ImageDescriptor(PixelTypes::UByte, 64, 48, 1, channels));
		s.algorithm.onStreamData(std::make_shared<ImageStreamData>(source.get(), std::move(image)));
	};
	auto counts = [&] {
		std::vector<std::string> messages;
		for (const auto& entry : log.entries())
			if (entry.category == kStreamingCategory && entry.message.rfind(channels + " (", 0) == 0)
			{
				EXPECT_EQ(entry.level, Log::Error);
				messages.push_back(entry.message.substr(channels.size()));
			}
		return messages;
	};

	for (int i = 0; i < 300; ++i)
		frame(1);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, channels), 1) << "the first, as it was";
	EXPECT_TRUE(counts().empty()) << "the next report is due in 10 s";
	EXPECT_EQ(s.algorithm.streamingProblem(), channels);
	EXPECT_EQ(s.algorithm.skippedFrames(), 300u);

	// Due at once: each skip brings the count since the last report, so none is lost.
	s.algorithm.setSkippedFrameReportInterval(std::chrono::milliseconds(0));
	frame(1);
	frame(1);
	EXPECT_EQ(counts(), (std::vector<std::string>{" (300 more frames skipped since the last report)", " (1 more frame skipped since the last report)"}));

	// A frame that goes out clears the reason; the next skip sets it again, without a second first line.
	frame(3);
	EXPECT_EQ(s.algorithm.streamingProblem(), "");
	frame(1);
	EXPECT_EQ(s.algorithm.streamingProblem(), channels);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, channels), 1);
	EXPECT_EQ(counts().size(), 3u);

	// The end of streaming reports what is left and clears the reason.
	s.algorithm.setSkippedFrameReportInterval(LiveStreamingAlgorithm::skippedFrameReportInterval);
	for (int i = 0; i < 5; ++i)
		frame(1);
	EXPECT_EQ(counts().size(), 3u);
	s.algorithm.stopStreaming();
	ASSERT_EQ(counts().size(), 4u);
	EXPECT_EQ(counts().back(), " (5 more frames skipped since the last report)");
	EXPECT_EQ(s.algorithm.streamingProblem(), "");

	// Streaming again begins with a first line of its own.
	ASSERT_TRUE(s.algorithm.startStreaming());
	frame(2);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, channels), 2);
	EXPECT_EQ(s.algorithm.skippedFrames(), 1u);
	s.algorithm.stopServers();
}

// --- With Python websockets clients ---

/// Heartbeats read for a check of their spacing.
constexpr int kHeartbeatRun = 21;

/// Arrival times (ms) of consecutive heartbeats: one every 100 ms.
void checkHeartbeatSpacing(const std::vector<double>& arrivals)
{
	ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(kHeartbeatRun)) << "the heartbeat stopped";
	std::vector<double> gaps;
	for (std::size_t i = 1; i < arrivals.size(); ++i)
		gaps.push_back(arrivals[i] - arrivals[i - 1]);
	std::string shown;
	for (const double gap : gaps)
		shown += " " + std::to_string(static_cast<int>(gap));
	std::vector<double> sorted = gaps;
	std::sort(sorted.begin(), sorted.end());
	const double median = sorted[sorted.size() / 2];
	EXPECT_GE(median, 85.0) << "gaps (ms):" << shown;
	EXPECT_LE(median, 150.0) << "gaps (ms):" << shown;
	// Sent 100 ms apart at least: n heartbeats take (n - 1) * 100 ms to send, and only a
	// delay of the first ones (a stall) can bring them closer together at the peer. Allowed:
	// three held back by a stall.
	const double span = arrivals.back() - arrivals.front();
	EXPECT_GE(span, (kHeartbeatRun - 1 - 3) * 100.0) << "gaps (ms):" << shown;
}

TEST(LiveStreamingAlgorithmPeer, StreamsDecodablePacketsWithHeartbeatWhileAVideoClientIsConnected)
{
	auto source = makeSource();
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	LogCapture log(Log::Debug);
	// The default codec: the hardware encoder is replaced by the software one here.
	Server s(*source, VideoEncoder::HevcNvenc);
	s.algorithm.compute();
	ASSERT_EQ(s.algorithm.status(), 0);

	ControlPeer control(s.controlPort);
	ASSERT_EQ(control.admission(), "CONNECTED");
	EXPECT_TRUE(control.readFor(500ms).empty());
	EXPECT_EQ(control.heartbeats, 0) << "no heartbeat before a video client";

	VideoTest::TempDir dir;
	for (int round = 0; round < 2; ++round)
	{
		SCOPED_TRACE(round);
		const auto file = dir.file("payload" + std::to_string(round) + ".m4v");
		auto video = startPeer({"video", std::to_string(s.videoPort), "60", file.string()});
		ASSERT_TRUE(video->waitForLine("CONNECTED", 15s)) << video->errorOutput();
		const auto packets = receivePackets(*video, 60);
		ASSERT_EQ(packets.size(), 60u) << video->errorOutput();
		for (std::size_t i = 0; i < packets.size(); ++i)
		{
			const Packet& p = packets[i];
			EXPECT_EQ(p.codec, VideoEncoder::Mpeg4);
			EXPECT_EQ(p.frameId, static_cast<int>(i));
			EXPECT_EQ(p.width, 640);
			EXPECT_EQ(p.height, 480);
			EXPECT_EQ(p.messageSize, 28 + p.payloadSize);
			// The time of day of the send, in ms: the peer's clock at the arrival, give or take
			// what a busy machine takes to deliver and read it.
			EXPECT_LE(std::llabs(p.receiveTime - p.sendTime), 30000);
		}
		ASSERT_TRUE(video->waitForLine("DONE"));

		// The heartbeat runs while streaming, one every 100 ms (those received so far are read
		// first). Over a run of arrivals: the median gap between two is near 100 ms (a few stalls of
		// a busy machine leave it there) and they never come more often than one per 100 ms (no flood;
		// a few may arrive together after a stall, never more than that stall held back).
		control.readFor(300ms);
		control.forgetHeartbeats();
		EXPECT_TRUE(control.readHeartbeats(kHeartbeatRun, 30s).empty());
		checkHeartbeatSpacing(control.heartbeatTimes);

		const auto probe = VideoTest::runProcess({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
			"stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
		EXPECT_EQ(probe.exitCode, 0) << probe.err;
		EXPECT_EQ(probe.out, "mpeg4,640,480,60\n") << probe.err;

		// The client leaves: streaming stops and the heartbeat with it.
		video->writeLine("close");
		EXPECT_EQ(video->wait(10s), 0);
		ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 10s));
		EXPECT_TRUE(log.containsFragment("disconnected. Stopping streaming.")) << log.dump();
		control.readFor(300ms);
		control.forgetHeartbeats();
		EXPECT_TRUE(control.readFor(700ms).empty());
		EXPECT_EQ(control.heartbeats, 0) << "no heartbeat after the video client left";
	}
	EXPECT_EQ(log.count(Log::Debug, kStreamingCategory, "Heartbeat signaling started"), 2);
	EXPECT_EQ(log.count(Log::Debug, kStreamingCategory, "Heartbeat signaling stop"), 2);
	s.algorithm.stopServers();
	ASSERT_TRUE(source->closeAsync().get());
}

TEST(LiveStreamingAlgorithmPeer, AdmitsOneClientPerChannel)
{
	auto source = makeSource();
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	LogCapture log;
	Server s(*source);
	s.algorithm.compute();

	ControlPeer first(s.controlPort);
	ASSERT_EQ(first.admission(), "CONNECTED");
	ControlPeer second(s.controlPort);
	EXPECT_EQ(second.admission(), "REFUSED");
	EXPECT_TRUE(log.containsFragment("is trying to connect, but another client is already registered. Ignoring request.")) << log.dump();

	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort), "5", dir.file("a").string()});
	ASSERT_TRUE(video->waitForLine("DONE", 20s)) << video->errorOutput();
	auto intruder = startPeer({"handshake", std::to_string(s.videoPort)});
	EXPECT_EQ(intruder->readLine(15s).value_or(""), "REFUSED");
	EXPECT_TRUE(log.containsFragment("is trying to connect while we are streaming. Ignoring request.")) << log.dump();
	EXPECT_TRUE(s.algorithm.isCurrentlyStreaming());

	// A client killed without a goodbye: streaming stops and the next client streams again.
	video->kill();
	ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 15s)) << log.dump();
	EXPECT_TRUE(log.containsFragment("disconnected. Stopping streaming.")) << log.dump();
	auto next = startPeer({"video", std::to_string(s.videoPort), "5", dir.file("b").string()});
	EXPECT_TRUE(next->waitForLine("DONE", 20s)) << next->errorOutput();

	// The first control client leaves: another one is admitted.
	first.process().writeLine("close");
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("disconnected.") && log.containsFragment("Control client"); }, 10s));
	ControlPeer third(s.controlPort);
	EXPECT_EQ(third.admission(), "CONNECTED");

	next->writeLine("close");
	s.algorithm.stopServers();
	EXPECT_FALSE(s.algorithm.isServerRunning());
	ASSERT_TRUE(source->closeAsync().get());
}

TEST(LiveStreamingAlgorithmPeer, ControlRequestsWithoutACamera)
{
	// The stream is configured on the control server's thread: the new frame rate is taken
	// there, by a slot connected before any other thread runs.
	std::atomic<double> configuredFps{0.0};
	auto source = makeSource();
	auto fpsWatch = source->fps.signalValueChanged.connect([&] { configuredFps.store(source->fps.value()); });
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	LogCapture log(Log::Debug);
	Server s(*source);
	s.algorithm.compute();
	ControlPeer control(s.controlPort);
	ASSERT_EQ(control.admission(), "CONNECTED");

	// Before streaming a valid request is not answered.
	control.send(block("configuration"));
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("message received: {\"name\":\"configuration\""); }, 10s));

	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort), "3", dir.file("v").string()});
	ASSERT_TRUE(video->waitForLine("DONE", 20s)) << video->errorOutput();

	// Bad input first: none of it is answered, the server goes on.
	control.send("a");
	control.send("abcd");
	control.send("not json at all");
	control.send(R"({"name":"setRoiSettings","params":[{"key":"x","type":"int","value":1.5}]})");
	control.sendBinary("000102ff");
	control.sendBig(1 << 20);

	struct Case
	{
		std::string request;
		std::string replyName;
	};
	const Case cases[] = {
		{block("GainSettings"), "NotImplemented"},
		{block("roiSettings"), "NotImplemented"},
		{block("setGain", [](Properties& p) { p.setParam("value", 3); }), "setGainFailed"},
		{block("setFramerate", [](Properties& p) { p.setParam("value", 25.5); }), "setFramerateFailed"},
		{block("setRoiSettings", [](Properties& p) { p.setParam("x", 0); p.setParam("y", 0); p.setParam("w", 640); p.setParam("h", 480); }),
			"setRoiSettingsFailed"},
		{block("tryApplySettings"), "NotImplemented"},
		{block("forceApplySettings"), "NotImplemented"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.request);
		control.send(c.request);
		EXPECT_EQ(replyName(control.nextReply()), c.replyName);
	}

	// The configuration request is answered with the stream's configuration.
	control.send(block("configuration"));
	const auto reply = replyBlock(control.nextReply());
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->name(), "");
	double fps = 0;
	EXPECT_TRUE(reply->param("fps", fps));
	EXPECT_DOUBLE_EQ(fps, 30.0);

	// A request of another name configures the stream and gets no reply; the next request's
	// reply is the next text.
	control.send(block("FakeImageStream", [](Properties& p) { p.setParam("fps", 20.0); }));
	ASSERT_TRUE(waitFor([&] { return configuredFps.load() == 20.0; }, 10s));
	EXPECT_TRUE(log.containsFragment("Configuring the input stream with the request \"FakeImageStream\" of control client 127.0.0.1:")) << log.dump();
	control.send(block("ExposureSettings"));
	EXPECT_EQ(replyName(control.nextReply()), "NotImplemented");
	EXPECT_TRUE(s.algorithm.isCurrentlyStreaming());

	video->writeLine("close");
	s.algorithm.stopServers();
	ASSERT_TRUE(source->closeAsync().get());
}

TEST(LiveStreamingAlgorithmPeer, ControlRequestsToACamera)
{
	SettingsCamera camera;
	ASSERT_TRUE(camera.openAsync().get());
	ASSERT_TRUE(camera.startAsync().get());
	Server s(camera);
	s.algorithm.compute();
	ControlPeer control(s.controlPort);
	ASSERT_EQ(control.admission(), "CONNECTED");
	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort), "100000", dir.file("v").string()});
	auto first = receivePackets(*video, 5);
	ASSERT_EQ(first.size(), 5u) << video->errorOutput();

	control.send(block("FramerateSettings"));
	auto reply = replyBlock(control.nextReply());
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->paramNames(), (std::vector<std::string>{"value", "maximum", "minimum"}));
	double value = 0;
	EXPECT_TRUE(reply->param("maximum", value));
	EXPECT_EQ(value, 60.0);

	control.send(block("roiSettings"));
	reply = replyBlock(control.nextReply());
	ASSERT_TRUE(reply);
	std::vector<std::string> expectedNames;
	std::vector<int> expectedValues{0, 0, 640, 480, 2, 2, 4, 4, 624, 464, 640, 480, 0, 0, 16, 16};
	for (const char* prefix : {"", "Increment/", "Maximum/", "Minimum/"})
		for (const char* key : {"x", "y", "w", "h"})
			expectedNames.push_back(std::string(prefix) + key);
	ASSERT_EQ(reply->paramNames(), expectedNames);
	for (std::size_t i = 0; i < expectedNames.size(); ++i)
	{
		int v = -1;
		EXPECT_TRUE(reply->param(expectedNames[i], v));
		EXPECT_EQ(v, expectedValues[i]) << expectedNames[i];
	}

	// "set" + X takes a number: a floating-point value is accepted as such.
	control.send(block("setFramerate", [](Properties& p) { p.setParam("value", 30); }));
	EXPECT_EQ(replyName(control.nextReply()), "setFramerateSuccess");
	control.send(block("setGain", [](Properties& p) { p.setParam("value", 2.5); }));
	EXPECT_EQ(replyName(control.nextReply()), "setGainSuccess");
	EXPECT_EQ(camera.gain.value(), 2.5);
	control.send(block("setExposure", [](Properties& p) { p.setParam("value", 1000.0); }));
	EXPECT_EQ(replyName(control.nextReply()), "setExposureFailed");

	// A region lacking a value leaves the camera untouched.
	control.send(block("setRoiSettings", [](Properties& p) { p.setParam("x", 0); p.setParam("y", 0); p.setParam("w", 320); }));
	EXPECT_EQ(replyName(control.nextReply()), "setRoiSettingsFailed");
	EXPECT_EQ(camera.roi.sets.load(), 0);

	// A complete region restarts the encoder: a packet with id 0 follows.
	control.send(block("setRoiSettings", [](Properties& p) { p.setParam("x", 0); p.setParam("y", 0); p.setParam("w", 640); p.setParam("h", 480); }));
	EXPECT_EQ(replyName(control.nextReply()), "setRoiSettingsSuccess");
	bool restarted = false;
	for (const Packet& p : receivePackets(*video, 90))
		if (p.frameId == 0)
		{
			restarted = true;
			break;
		}
	EXPECT_TRUE(restarted);

	// An empty camera reply is sent as a serialised empty block.
	control.send(block("tryApplySettings", [](Properties& p) { p.setParam("Gain", 1.0); }));
	const std::string empty = control.nextReply();
	EXPECT_EQ(empty, "RECV " + block(""));

	video->kill();
	ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 15s));
	s.algorithm.stopServers();
	ASSERT_TRUE(camera.closeAsync().get());
}

TEST(LiveStreamingAlgorithmPeer, AClientThatStopsReadingIsBoundedThenDisconnected)
{
	// Frames of noise encode into large packets, which fill the sockets' buffers soon.
	SettingsCamera source(/*noise*/ true);
	ASSERT_TRUE(source.openAsync().get());
	ASSERT_TRUE(source.startAsync().get());
	LogCapture log;
	Server s(source);
	s.algorithm.setPreset(VideoEncoder::HighQuality);
	s.algorithm.compute();
	// Before the peer connects: its stall cannot begin earlier.
	const auto start = std::chrono::steady_clock::now();
	auto stalled = startPeer({"stall", std::to_string(s.videoPort)});
	ASSERT_TRUE(stalled->waitForLine("CONNECTED", 15s)) << stalled->errorOutput();
	ASSERT_TRUE(waitFor([&] { return s.algorithm.droppedVideoPackets() > 0; }, 40s)) << "the backlog never filled";
	const std::size_t baseline = memoryInUse();
	std::size_t peak = baseline;
	const bool disconnected = waitFor(
		[&] {
			peak = std::max(peak, memoryInUse());
			return !s.algorithm.isCurrentlyStreaming();
		},
		40s);
	ASSERT_TRUE(disconnected) << log.dump();
	const auto stalledFor = std::chrono::steady_clock::now() - start;
	EXPECT_GE(stalledFor, LiveStreamingAlgorithm::stalledClientTimeout) << "disconnected only after it read nothing for a while";
	EXPECT_LT(peak - baseline, std::size_t(32) << 20) << "memory stays bounded while packets are dropped";
	EXPECT_TRUE(log.containsFragment("has read nothing for 10 s with 30 packets waiting. Disconnecting it.")) << log.dump();
	EXPECT_TRUE(log.containsFragment("over its limit of 30 messages: dropped")) << log.dump();
	EXPECT_TRUE(log.containsFragment("disconnected. Stopping streaming.")) << log.dump();

	// The slot is free again.
	VideoTest::TempDir dir;
	auto next = startPeer({"video", std::to_string(s.videoPort), "3", dir.file("n").string()});
	EXPECT_TRUE(next->waitForLine("DONE", 20s)) << next->errorOutput();
	next->writeLine("close");
	s.algorithm.stopServers();
	ASSERT_TRUE(source.closeAsync().get());
}

TEST(LiveStreamingAlgorithmGl, GpuFramesWithTheDefaultCodecArriveDecodable)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	auto source = makeSource(/*gpu*/ true);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	Server s(*source, VideoEncoder::HevcNvenc);
	s.algorithm.compute();
	VideoTest::TempDir dir;
	const auto file = dir.file("gpu.m4v");
	auto video = startPeer({"video", std::to_string(s.videoPort), "20", file.string()});
	ASSERT_TRUE(video->waitForLine("DONE", 30s)) << video->errorOutput();
	const auto probe = VideoTest::runProcess({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
		"stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
	EXPECT_EQ(probe.out, "mpeg4,640,480,20\n") << probe.err;
	video->writeLine("close");
	s.algorithm.stopServers();
	ASSERT_TRUE(source->closeAsync().get());
}
}
