// The live-streaming server with its clients: admission of the video and control clients, the
// heartbeat, the encoded packets and the control protocol, against Python websockets clients on
// 127.0.0.1; the packets' payloads are decoded by ffprobe.
#include "LiveStreamingTestSupport.h"

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingTests
{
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
	ASSERT_TRUE(s.serve()) << log.dump();

	ControlPeer control(s.controlPort());
	ASSERT_EQ(control.admission(), "CONNECTED");
	EXPECT_TRUE(control.readFor(500ms).empty());
	EXPECT_EQ(control.heartbeats, 0) << "no heartbeat before a video client";

	VideoTest::TempDir dir;
	for (int round = 0; round < 2; ++round)
	{
		SCOPED_TRACE(round);
		const auto file = dir.file("payload" + std::to_string(round) + ".m4v");
		auto video = startPeer({"video", std::to_string(s.videoPort()), "60", file.string()});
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

// Streaming starts when the video client is accepted, before its WebSocket handshake. While the
// handshake is held back (3 s, a 30 fps source) nothing is encoded for the client, which could
// take none of it: the codec opens when the client can take packets (once more at most, should a
// packet still find no taker), the client's first packet is the first of a coded sequence (with
// the stream's header), and nothing that reached no client is counted as sent.
TEST(LiveStreamingAlgorithmPeer, AClientWhoseHandshakeIsUnderWayGetsASequenceFromItsStart)
{
	auto source = makeSource();
	auto sourceFrames = std::make_shared<std::atomic<int>>(0);
	auto counting = source->signalNewData.connect([sourceFrames](std::shared_ptr<const StreamData>) { ++*sourceFrames; });
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	LogCapture log(Log::Debug);
	Server s(*source);
	// The handshake may take as long as the answer limit: longer than it is held here.
	s.algorithm.setViewerAnswerLimit(10s);
	ASSERT_TRUE(s.serve()) << log.dump();

	auto late = startPeer({"late", std::to_string(s.videoPort())});
	ASSERT_TRUE(late->waitForLine("TCP", 15s)) << late->errorOutput();
	ASSERT_TRUE(waitFor([&] { return s.algorithm.isCurrentlyStreaming(); }, 30s)) << "streaming starts with the accepted client\n" << log.dump();
	// Held for 3 s, and for 5 frames of the source at least (a busy machine may make them come
	// slower); well within the server's limit for a handshake, 10 s.
	const auto heldSince = std::chrono::steady_clock::now();
	const int framesBefore = sourceFrames->load();
	ASSERT_TRUE(waitFor([&] { return sourceFrames->load() >= framesBefore + 5 && std::chrono::steady_clock::now() - heldSince >= 3s; }, 20s))
		<< "the source stopped emitting";
	EXPECT_EQ(codecOpenings(log), 0) << "while the handshake is held back\n" << log.dump();
	EXPECT_FALSE(log.containsFragment("its handshake is not complete")) << "a packet was encoded for no one\n" << log.dump();
	EXPECT_EQ(s.algorithm.sentVideoPackets(), 0u);
	late->writeLine("go");
	ASSERT_TRUE(late->waitForLine("CONNECTED", 15s)) << late->errorOutput();
	const auto packets = receivePackets(*late, 10);
	ASSERT_EQ(packets.size(), 10u) << late->errorOutput();
	for (std::size_t i = 0; i < packets.size(); ++i)
		EXPECT_EQ(packets[i].frameId, static_cast<int>(i)) << "packet " << i;

	// Once the source stops, every packet counted as sent has arrived (or was dropped by the
	// server's bound, which a reading client does not reach).
	ASSERT_TRUE(source->stopAsync().get());
	std::uint64_t received = packets.size();
	const auto deadline = std::chrono::steady_clock::now() + 30s;
	while (std::chrono::steady_clock::now() < deadline)
	{
		const auto line = late->readLine(500ms);
		if (line && parsePacket(*line))
			++received;
		else if (!line && s.algorithm.sentVideoPackets() == received + s.algorithm.droppedVideoPackets())
			break;
	}
	EXPECT_EQ(s.algorithm.sentVideoPackets(), received + s.algorithm.droppedVideoPackets());
	const int openings = codecOpenings(log);
	EXPECT_GE(openings, 1);
	EXPECT_LE(openings, 2) << log.dump();
	late->writeLine("close");
	EXPECT_EQ(late->wait(10s), 0);
	s.algorithm.stopServers();
	counting->disconnect();
	ASSERT_TRUE(source->closeAsync().get());
}

// A viewer whose decoder lost the coded sequence asks for a new one on the control channel: the
// server's next image begins a sequence (frame id 0) for the connected client, and the request is
// neither answered nor taken for a configuration of the source.
TEST(LiveStreamingAlgorithmPeer, ARequestForANewSequenceRestartsTheEncoderWithoutAReply)
{
	auto source = makeSource();
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	LogCapture log(Log::Debug);
	Server s(*source);
	ASSERT_TRUE(s.serve());
	ControlPeer control(s.controlPort());
	ASSERT_EQ(control.admission(), "CONNECTED");
	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort()), "100000", dir.file("v").string()});
	ASSERT_EQ(receivePackets(*video, 5).size(), 5u) << video->errorOutput();

	control.send(block("requestKeyFrame"));
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("A new coded sequence was requested by the viewer"); }, 20s)) << log.dump();
	// Packets of the old sequence may still be on their way; a new sequence follows them.
	bool restarted = false;
	const auto deadline = std::chrono::steady_clock::now() + 30s;
	while (!restarted && std::chrono::steady_clock::now() < deadline)
	{
		const auto line = video->readLine(1s);
		const auto packet = line ? parsePacket(*line) : std::nullopt;
		restarted = packet && packet->frameId == 0;
	}
	EXPECT_TRUE(restarted) << "no new sequence after the request";
	EXPECT_FALSE(log.containsFragment("Configuring the input stream")) << log.dump();
	EXPECT_TRUE(control.readFor(300ms).empty()) << "no reply";
	video->kill();
	ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 15s));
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
	ASSERT_TRUE(s.serve());

	ControlPeer first(s.controlPort());
	ASSERT_EQ(first.admission(), "CONNECTED");
	ControlPeer second(s.controlPort());
	EXPECT_EQ(second.admission(), "REFUSED");
	EXPECT_TRUE(log.containsFragment(" refused: another viewer's control channel is open (127.0.0.1:")) << log.dump();

	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort()), "5", dir.file("a").string()});
	ASSERT_TRUE(video->waitForLine("DONE", 20s)) << video->errorOutput();
	auto intruder = startPeer({"handshake", std::to_string(s.videoPort())});
	EXPECT_EQ(intruder->readLine(15s).value_or(""), "REFUSED");
	EXPECT_TRUE(log.containsFragment(" refused: another viewer is being served (127.0.0.1:")) << log.dump();
	EXPECT_TRUE(s.algorithm.isCurrentlyStreaming());

	// A client killed without a goodbye: streaming stops and the next client streams again.
	video->kill();
	ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 15s)) << log.dump();
	EXPECT_TRUE(log.containsFragment("disconnected. Stopping streaming.")) << log.dump();
	auto next = startPeer({"video", std::to_string(s.videoPort()), "5", dir.file("b").string()});
	EXPECT_TRUE(next->waitForLine("DONE", 20s)) << next->errorOutput();

	// The first control client leaves: another one is admitted.
	first.process().writeLine("close");
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("disconnected.") && log.containsFragment("Control client"); }, 10s));
	ControlPeer third(s.controlPort());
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
	ASSERT_TRUE(s.serve());
	ControlPeer control(s.controlPort());
	ASSERT_EQ(control.admission(), "CONNECTED");

	// Before streaming a valid request is not answered.
	control.send(block("configuration"));
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("message received: {\"name\":\"configuration\""); }, 10s));

	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort()), "3", dir.file("v").string()});
	ASSERT_TRUE(video->waitForLine("DONE", 20s)) << video->errorOutput();

	// Bad input first: none of it is answered, the server goes on.
	control.send("a");
	control.send("abcd");
	control.send("not json at all");
	control.send(R"({"name":"setRoiSettings","params":[{"key":"x","type":"int","value":1.5}]})");
	control.sendBinary("000102ff");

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

	// A text over the control channel's limit ends that channel, unread; the video viewer keeps its
	// stream, and the control slot is free again.
	control.sendBig(1 << 20);
	EXPECT_TRUE(waitFor([&] { return log.containsFragment(" sent a message over the read limit of 65536 bytes: closing its connection"); }, 10s)) << log.dump();
	EXPECT_TRUE(waitFor([&] { return log.containsFragment("Control client ") && log.containsFragment(" disconnected."); }, 10s)) << log.dump();
	EXPECT_TRUE(s.algorithm.isCurrentlyStreaming());
	ControlPeer nextControl(s.controlPort());
	EXPECT_EQ(nextControl.admission(), "CONNECTED") << log.dump();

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
	ASSERT_TRUE(s.serve());
	ControlPeer control(s.controlPort());
	ASSERT_EQ(control.admission(), "CONNECTED");
	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort()), "100000", dir.file("v").string()});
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
	// The stalled-client rule on its own: without the answer limit, which would end the client
	// sooner (see AViewerThatVanishes...).
	s.algorithm.setViewerAnswerLimit(0ms);
	ASSERT_TRUE(s.serve());
	// Before the peer connects: its stall cannot begin earlier.
	const auto start = std::chrono::steady_clock::now();
	auto stalled = startPeer({"stall", std::to_string(s.videoPort())});
	ASSERT_TRUE(stalled->waitForLine("CONNECTED", 15s)) << stalled->errorOutput() << log.dump();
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
	EXPECT_TRUE(log.containsFragment("has taken nothing for 10 s with 30 packets waiting (and the connection's buffers full before them). Disconnecting it.")) << log.dump();
	EXPECT_TRUE(log.containsFragment("over its limit of 30 messages: dropped")) << log.dump();
	EXPECT_TRUE(log.containsFragment("disconnected. Stopping streaming.")) << log.dump();

	// The slot is free again.
	VideoTest::TempDir dir;
	auto next = startPeer({"video", std::to_string(s.videoPort()), "3", dir.file("n").string()});
	EXPECT_TRUE(next->waitForLine("DONE", 20s)) << next->errorOutput();
	next->writeLine("close");
	s.algorithm.stopServers();
	ASSERT_TRUE(source.closeAsync().get());
}

// A viewer written apart from the project (Python websockets) that leaves without a WebSocket close
// right after a packet and connects again at once, by a close of its socket or by a reset: every
// round is served, and the server never refuses it.
TEST(LiveStreamingAlgorithmPeer, AViewerThatReconnectsAtOnceIsServedEachRound)
{
	LogCapture log;
	ServerWithSource s;
	ASSERT_TRUE(s.start()) << log.dump();
	for (const char* how : {"close", "reset"})
	{
		SCOPED_TRACE(how);
		constexpr int kRounds = 30;
		auto viewer = startPeer({"reconnect", std::to_string(s.videoPort()), std::to_string(kRounds), how});
		for (int round = 0; round < kRounds; ++round)
			ASSERT_EQ(viewer->readLine(30s).value_or("(nothing) " + viewer->errorOutput()), "SERVED " + std::to_string(round)) << log.dump();
		ASSERT_TRUE(viewer->waitForLine("DONE", 10s)) << viewer->errorOutput();
		ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 20s)) << log.dump();
	}
	EXPECT_FALSE(log.containsFragment(" refused: ")) << log.dump();
	ASSERT_TRUE(s.finish());
}

// A viewer that vanishes without closing its connections (here: its process stopped; its
// system still holds them open): both are closed within the answer limit, and a new viewer's
// video and control channels are then served.
TEST(LiveStreamingAlgorithmPeer, AViewerThatVanishesIsNoticedWithinTheAnswerLimit)
{
	LogCapture log;
	ServerWithSource s;
	ASSERT_TRUE(s.start()) << log.dump();
	EXPECT_EQ(s.algorithm.viewerAnswerLimit(), LiveStreamingAlgorithm::defaultViewerAnswerLimit);
	ControlPeer control(s.controlPort());
	ASSERT_EQ(control.admission(), "CONNECTED");
	VideoTest::TempDir dir;
	auto video = startPeer({"video", std::to_string(s.videoPort()), "100000", dir.file("v").string()});
	ASSERT_EQ(receivePackets(*video, 5).size(), 5u) << video->errorOutput();
	// For longer than the limit: the viewer answers the pings while it runs.
	control.readFor(LiveStreamingAlgorithm::defaultViewerAnswerLimit + 500ms);
	ASSERT_TRUE(s.algorithm.isCurrentlyStreaming()) << log.dump();
	EXPECT_FALSE(log.containsFragment("has answered nothing")) << log.dump();

	::kill(video->pid(), SIGSTOP);
	::kill(control.process().pid(), SIGSTOP);
	const auto frozen = std::chrono::steady_clock::now();
	ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 30s)) << log.dump();
	// Within the limit and its checks (a quarter of it), give or take a busy machine: well before
	// the stalled-client rule, which needs a full backlog and 10 s more.
	EXPECT_LT(std::chrono::steady_clock::now() - frozen, 8s) << log.dump();
	EXPECT_TRUE(waitFor([&] { return log.containsFragment("Control client") && log.containsFragment("disconnected."); }, 10s)) << log.dump();
	int silent = 0;
	for (const auto& entry : log.entries())
		silent += entry.level == Log::Warning && entry.message.find(" has answered nothing for 2000 ms (not even a ping): closing its connection") != std::string::npos;
	EXPECT_EQ(silent, 2) << "the video and the control client\n" << log.dump();

	ControlPeer nextControl(s.controlPort());
	EXPECT_EQ(nextControl.admission(), "CONNECTED") << log.dump();
	auto next = startPeer({"video", std::to_string(s.videoPort()), "3", dir.file("n").string()});
	EXPECT_TRUE(next->waitForLine("DONE", 20s)) << next->errorOutput() << log.dump();
	next->writeLine("close");
	video->kill();
	control.process().kill();
	ASSERT_TRUE(s.finish());
}

TEST(LiveStreamingAlgorithmGl, GpuFramesWithTheDefaultCodecArriveDecodable)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	auto source = makeSource(/*gpu*/ true);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	Server s(*source, VideoEncoder::HevcNvenc);
	ASSERT_TRUE(s.serve());
	VideoTest::TempDir dir;
	const auto file = dir.file("gpu.m4v");
	auto video = startPeer({"video", std::to_string(s.videoPort()), "20", file.string()});
	ASSERT_TRUE(video->waitForLine("DONE", 30s)) << video->errorOutput();
	const auto probe = VideoTest::runProcess({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
		"stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
	EXPECT_EQ(probe.out, "mpeg4,640,480,20\n") << probe.err;
	video->writeLine("close");
	s.algorithm.stopServers();
	ASSERT_TRUE(source->closeAsync().get());
}
}
