// The remote video stream against servers in other processes: the live-streaming server of the
// simulated stream in a helper process (killed with SIGKILL or frozen with SIGSTOP while it
// streams), a Python websockets server replaying packets that ffmpeg encoded, and socat, which
// accepts the connection but speaks no WebSocket.
#include "RemoteVideoTestSupport.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "ui_RemoteVideoStreamController.h"
#include "video/RemoteVideoStreamController.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include <csignal>
#include <optional>
#include <sstream>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::RemoteVideoTest;

namespace RemoteVideoPeerTests
{
	// Serves the packets of an mpeg4 elementary stream, each behind the 28-byte header, at 30
	// per second in a loop on the video port, and a heartbeat on the control port.
	//   replay FILE WIDTH HEIGHT: prints "READY <packets> <video port> <control port>"
	const char* const kReplayServer = R"PY(
import asyncio, struct, sys, time, websockets
path, width, height = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(path, "rb").read()
starts = []
i = data.find(b"\x00\x00\x01\xb6")
while i >= 0:
    starts.append(i)
    i = data.find(b"\x00\x00\x01\xb6", i + 4)
bounds = [0] + starts[1:] + [len(data)]
packets = [data[bounds[k]:bounds[k + 1]] for k in range(len(bounds) - 1)]
async def video(ws, path=None):
    frame = 0
    while True:
        payload = packets[frame % len(packets)]
        header = struct.pack("<iiqiii", 6, frame, int(time.time() * 1000), width, height, len(payload))
        await ws.send(header + payload)
        frame += 1
        await asyncio.sleep(1 / 30)
async def control(ws, path=None):
    while True:
        await ws.send("a")
        await asyncio.sleep(0.1)
async def serve(handler):
    # Port 0: one of the system's choice that the client takes (up to 50000); one beyond is
    # held while the next is bound.
    beyond = []
    while True:
        server = await websockets.serve(handler, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        if port <= 50000 or len(beyond) >= 16:
            break
        beyond.append(server)
    for other in beyond:
        other.close()
    return server, port
async def main():
    video_server, video_bound = await serve(video)
    control_server, control_bound = await serve(control)
    print("READY %d %d %d" % (len(packets), video_bound, control_bound), flush=True)
    await asyncio.Future()
asyncio.run(main())
)PY";


	/// The ports of a "READY <video port> <control port>" line of the helper server (0, 0 for another line).
	std::pair<int, int> readyPorts(const std::optional<std::string>& line)
	{
		std::istringstream in(line.value_or(""));
		std::string tag;
		int video = 0, control = 0;
		if (!(in >> tag >> video >> control) || tag != "READY")
			return {0, 0};
		return {video, control};
	}

	/// The live-streaming server of the simulated stream in a helper process, on ports of the
	/// system's choice that it reports.
	struct HelperServer
	{
		HelperServer()
			: process(QUELLMAR_REMOTE_VIDEO_SERVER, {"0", "0"})
		{
			std::tie(videoPort, controlPort) = readyPorts(process.readLine(30s));
		}
		bool ready() const { return videoPort != 0 && controlPort != 0; }
		PeerProcess process;
		int videoPort = 0;
		int controlPort = 0;
	};

	/// socat listening on a port of the system's choice that the client takes (up to 50000): it
	/// reads what comes and never answers. One on a port beyond it is kept while another starts.
	struct SilentListener
	{
		SilentListener()
		{
			for (int attempt = 0; attempt < 16 && port == 0; ++attempt)
			{
				auto socat = std::make_unique<PeerProcess>("/usr/bin/socat",
					std::vector<std::string>{"-u", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork", "OPEN:/dev/null"});
				const unsigned short bound = socat->waitForListeningPort();
				if (bound != 0 && bound <= RemoteVideoStream::maxPort)
					port = bound;
				processes.push_back(std::move(socat));
			}
		}
		std::vector<std::unique_ptr<PeerProcess>> processes;
		unsigned short port = 0;
	};
}

using namespace RemoteVideoPeerTests;

TEST(RemoteVideoStreamPeer, AKilledOrFrozenServerReturnsTheStreamAndThePanelToStart)
{
	guiApp();
	for (int signal : {SIGKILL, SIGSTOP})
	{
		SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGSTOP");
		HelperServer server;
		PeerProcess& helper = server.process;
		ASSERT_TRUE(server.ready()) << helper.errorOutput();
		const std::pair<int, int> ports{server.videoPort, server.controlPort};

		LogCapture log;
		RemoteVideoStream stream;
		ASSERT_TRUE(stream.openAsync().get());
		RemoteVideoStreamController panel(&stream);
		panel.init();
		FrameRecorder frames(stream);
		ASSERT_TRUE(stream.tryConnect("127.0.0.1", ports.first, ports.second));
		ASSERT_TRUE(frames.waitForCount(10)) << helper.errorOutput();
		ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Stop"; }, 5s));

		::kill(helper.pid(), signal);
		const auto t0 = std::chrono::steady_clock::now();
		ASSERT_TRUE(waitFor([&] { return stream.currentState() == Stream::Open; }, 5s));
		EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
		EXPECT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Start"; }, 2s));
		EXPECT_TRUE(panel.form()->pushButtonStart->isEnabled());
		std::vector<std::string> warnings;
		for (const auto& e : log.atLeast(Log::Warning))
			if (e.category == "Stream.RemoteVideoStream")
				warnings.push_back(e.message);
		ASSERT_EQ(warnings.size(), 1u) << log.dump();
		EXPECT_NE(warnings.front().find("is gone"), std::string::npos) << warnings.front();

		if (signal == SIGSTOP)
			::kill(helper.pid(), SIGCONT);
		ASSERT_TRUE(stream.closeAsync().get());
		helper.kill();
	}
}

// The stop for a frozen server closes both channels and the decoder (in the background, so the
// stop itself is quick): the resumed server then serves another viewer, and the first viewer's
// next start connects again.
TEST(RemoteVideoStreamPeer, AStopForAFrozenServerClosesItsChannelsAndTheServerTakesTheNextViewer)
{
	HelperServer server;
	PeerProcess& helper = server.process;
	ASSERT_TRUE(server.ready()) << helper.errorOutput();
	const std::pair<int, int> ports{server.videoPort, server.controlPort};

	RemoteVideoStream first;
	ASSERT_TRUE(first.openAsync().get());
	FrameRecorder firstFrames(first);
	ASSERT_TRUE(first.tryConnect("127.0.0.1", ports.first, ports.second));
	ASSERT_TRUE(firstFrames.waitForCount(10)) << helper.errorOutput();
	EXPECT_TRUE(first.hasChannels());

	::kill(helper.pid(), SIGSTOP);
	ASSERT_TRUE(waitFor([&] { return first.currentState() == Stream::Open; }, 10s));
	EXPECT_EQ(first.processedVideoMessages(), 0u) << "no decoder any more";
	EXPECT_EQ(first.estimatedFPS(), 0.0);
	::kill(helper.pid(), SIGCONT);
	EXPECT_TRUE(waitFor([&] { return !first.hasChannels(); }, 15s)) << "both channels closed";
	const std::uint64_t received = first.receivedVideoMessages();
	const std::size_t shown = firstFrames.count();

	// Another viewer gets the stream.
	{
		RemoteVideoStream second;
		ASSERT_TRUE(second.openAsync().get());
		FrameRecorder secondFrames(second);
		ASSERT_TRUE(second.tryConnect("127.0.0.1", ports.first, ports.second)) << helper.errorOutput();
		EXPECT_TRUE(secondFrames.waitForCount(10)) << "the server took the second viewer";
		EXPECT_EQ(first.receivedVideoMessages(), received) << "nothing reaches the stopped stream";
		EXPECT_EQ(firstFrames.count(), shown);
		ASSERT_TRUE(second.closeAsync().get());
	}

	// Start connects the first viewer again (once the server has seen the second one leave).
	ASSERT_TRUE(waitFor([&] { return first.startAsync().get(); }, 30s)) << helper.errorOutput();
	EXPECT_EQ(first.currentState(), Stream::Running);
	EXPECT_TRUE(first.hasChannels());
	EXPECT_TRUE(firstFrames.waitForCount(shown + 10)) << "frames again after the reconnection";
	ASSERT_TRUE(first.closeAsync().get());
	EXPECT_FALSE(first.hasChannels()) << "a close waits for a frame's slot under way and closes both channels";
	helper.kill();
}

TEST(RemoteVideoStreamPeer, FramesFromAPythonServerReplayingFfmpegPackets)
{
	VideoTest::TempDir dir;
	const auto file = dir.file("clip.m4v");
	const auto encoded = VideoTest::runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", "60",
		"-c:v", "mpeg4", "-g", "30", "-f", "m4v", file.string()});
	ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
	PeerProcess server("/usr/bin/python3", PeerProcess::python(kReplayServer, {"replay", file.string(), "320", "240"}));
	const auto ready = server.readLine(20s);
	ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << server.errorOutput();
	std::istringstream readyLine(*ready);
	std::string tag;
	int packets = 0;
	std::pair<int, int> ports{0, 0};
	readyLine >> tag >> packets >> ports.first >> ports.second;
	EXPECT_EQ(packets, 60);
	ASSERT_TRUE(ports.first > 0 && ports.first <= RemoteVideoStream::maxPort && ports.second > 0 && ports.second <= RemoteVideoStream::maxPort) << *ready;

	RemoteVideoStream stream;
	ASSERT_TRUE(stream.openAsync().get());
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.tryConnect("127.0.0.1", ports.first, ports.second)) << server.errorOutput();
	ASSERT_TRUE(frames.waitForCount(40)) << frames.count();
	for (const ImageDescriptor& d : frames.frames())
	{
		EXPECT_EQ(d.width, 320);
		EXPECT_EQ(d.height, 240);
		EXPECT_EQ(d.channels, 3);
	}
	EXPECT_EQ(stream.currentState(), Stream::Running);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(RemoteVideoStreamPeer, APeerThatIsNoWebsocketServerIsRefusedInTime)
{
	// Both ports: whichever the stream tries, it meets a listener that reads and never answers.
	SilentListener control;
	SilentListener video;
	ASSERT_NE(control.port, 0);
	ASSERT_NE(video.port, 0);
	const std::pair<int, int> ports{video.port, control.port};
	RemoteVideoStream stream;
	ASSERT_TRUE(stream.openAsync().get());
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_FALSE(stream.tryConnect("127.0.0.1", ports.first, ports.second));
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
	EXPECT_EQ(stream.currentState(), Stream::Open);
	ASSERT_TRUE(stream.closeAsync().get());
}
