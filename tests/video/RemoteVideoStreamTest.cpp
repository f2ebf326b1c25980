// The remote video stream: port checks, requests and their replies, the remote camera settings,
// frames from a live-streaming server over loopback, bad input from a server, a server that
// vanishes. Servers run in this process: the live-streaming algorithm or a scripted fake.
#include "QueuedStartHold.h"
#include "RemoteVideoTestSupport.h"

#include "simulated/FakeImageStream.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "video/CreateRemoteVideoStream.h"
#include "video/VideoEncoder.h"
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::RemoteVideoTest;

namespace RemoteVideoStreamTests
{
	const char* const kRemoteStreamCategory = "Stream.RemoteVideoStream";

	// Streams, servers and their mutexes live on the heap in these tests: a std::mutex tells the
	// thread sanitizer nothing when it goes, so one at the stack address of another test's mutex
	// would be taken for the same and report lock-order cycles that no run can have.

	/// Replies of the fake server by request name.
	FakeServer::Responder byName(std::map<std::string, std::vector<std::string>> replies)
	{
		return [replies = std::move(replies)](const std::string& text) -> std::vector<std::string> {
			auto request = PropertiesIO::loadFromString(text, PropertiesIO::Format::Text);
			if (!request)
				return {};
			auto it = replies.find(request->name());
			return it == replies.end() ? std::vector<std::string>{} : it->second;
		};
	}

	std::string valueBlock(double value, double minimum, double maximum)
	{
		return block("", [&](Properties& p) {
			p.setParam("value", value);
			p.setParam("maximum", maximum);
			p.setParam("minimum", minimum);
		});
	}

}

using namespace RemoteVideoStreamTests;

TEST(RemoteVideoStream, DefaultsBeforeAnyConnection)
{
	LogCapture log(Log::Debug);
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	EXPECT_EQ(stream.name(), "Remote Camera Stream");
	EXPECT_EQ(stream.host(), "127.0.0.1");
	EXPECT_EQ(stream.videoPort(), 3888);
	EXPECT_EQ(stream.controlPort(), 4051);
	EXPECT_TRUE(stream.useHardwareAcceleration());
	EXPECT_EQ(stream.estimatedFPS(), 0.0);
	EXPECT_EQ(stream.estimatedBytesPerSeconds(), 0u);
	EXPECT_EQ(stream.width(), 1280);
	EXPECT_EQ(stream.height(), 720);
	EXPECT_EQ(stream.descriptor().channels, 3);
	EXPECT_EQ(stream.describe(), "Remote Video Stream");

	// Nothing to ask: no result, and a clear warning.
	EXPECT_FALSE(stream.sendMessageAndWaitForReply(block("configuration"), 100));
	EXPECT_EQ(log.count(Log::Warning, kRemoteStreamCategory, "could not send message, client not connected"), 1);
	EXPECT_FALSE(stream.getSettings("Gain").has_value());
	EXPECT_FALSE(stream.getSettings("Whitebalance").has_value());
	EXPECT_EQ(stream.settings<VideoStreamSettings::Framerate>(), nullptr);
	EXPECT_TRUE(stream.tryApplySettings(nullptr).isEmpty());

	// Open, start and stop do no work; pausing is refused and the state stays.
	ASSERT_TRUE(stream.openAsync().get());
	Properties untouched("keep");
	untouched.setParam("fps", 12.0);
	stream.configuration(&untouched);
	EXPECT_EQ(untouched.paramCount(), 1);
	ASSERT_TRUE(stream.startAsync().get());
	EXPECT_FALSE(stream.pauseAsync().get());
	EXPECT_EQ(stream.currentState(), Stream::Running);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(RemoteVideoStream, PortsAreCheckedBeforeAnythingElse)
{
	struct Case
	{
		int video, control;
		const char* message;
	} cases[] = {
		{5000, 5000, "video port must be different to control port"},
		{1024, 5000, "video and control port must be between: 1025 and 50000"},
		{5000, 50001, "video and control port must be between: 1025 and 50000"},
		{70000, 70000, "video port must be different to control port"},
	};
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(stream.openAsync().get());
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.control));
		LogCapture log;
		const auto t0 = std::chrono::steady_clock::now();
		EXPECT_FALSE(stream.tryConnect("127.0.0.1", c.video, c.control));
		EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
		ASSERT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();
		EXPECT_EQ(log.count(Log::Error, kRemoteStreamCategory, c.message), 1) << log.dump();
		EXPECT_EQ(stream.currentState(), Stream::Open);
	}
	EXPECT_EQ(stream.videoPort(), 3888);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(RemoteVideoStream, IoAlgorithmOpensWithoutConnecting)
{
	CreateRemoteVideoStream algorithm;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	auto* stream = dynamic_cast<RemoteVideoStream*>(algorithm.stream());
	ASSERT_TRUE(stream);
	EXPECT_EQ(stream->currentState(), Stream::Open);
	EXPECT_EQ(stream->describe(), "Remote Video Stream");
}

TEST(RemoteVideoStreamNet, NoServerGivesFalseAfterTheTimeOutAndStaysOpen)
{
	// Ports nobody listens on, held by the test meanwhile.
	const auto video = HeldPort::tcp(RemoteVideoStream::maxPort);
	const auto control = HeldPort::tcp(RemoteVideoStream::maxPort);
	ASSERT_NE(video.port(), 0);
	ASSERT_NE(control.port(), 0);
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(stream.openAsync().get());
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_FALSE(stream.tryConnect("127.0.0.1", video.port(), control.port()));
	const auto took = std::chrono::steady_clock::now() - t0;
	EXPECT_LT(took, 8s);
	EXPECT_EQ(stream.currentState(), Stream::Open);
	EXPECT_EQ(stream.describe(), "Remote Video Stream");
	EXPECT_EQ(stream.videoPort(), 3888);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(RemoteVideoStreamNet, ControlWithoutVideoStartsThenStopsAndFails)
{
	FakeServer server(true, false);
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	std::mutex mutex;
	std::vector<Stream::State> states;
	auto connection = stream.signalStateChanged.connect([&](Stream::StateChange change) {
		std::lock_guard<std::mutex> lock(mutex);
		states.push_back(change.newState);
	});
	ASSERT_TRUE(stream.openAsync().get());
	EXPECT_FALSE(stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
	EXPECT_EQ(stream.currentState(), Stream::Open);
	{
		std::lock_guard<std::mutex> lock(mutex);
		EXPECT_NE(std::find(states.begin(), states.end(), Stream::Running), states.end());
		EXPECT_EQ(states.back(), Stream::Open);
	}
	EXPECT_EQ(stream.host(), "127.0.0.1");
	EXPECT_EQ(stream.videoPort(), 3888) << "ports of a failed attempt are not kept";
	connection->disconnect();
	ASSERT_TRUE(stream.closeAsync().get());
}

// The same with the start that the connection asks for still queued for the worker (held there)
// as the video connection fails: that start, whose hook has not run, fails (a stop asked for
// meanwhile would be refused), and the stream ends Open, not Running without video.
TEST(RemoteVideoStreamNet, ControlWithoutVideoEndsOpenWhileItsStartIsStillQueued)
{
	FakeServer server(true, false);
	Quellmar::Test::QueuedStartHold held;
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(held.openHeld(stream));
	LogCapture log;
	std::atomic<bool> returned{false};
	std::atomic<bool> connected{true};
	std::thread connecting([&] {
		connected = stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort);
		returned = true;
	});
	// The worker goes on once the video connection has failed (or the attempt has returned).
	const bool failed = waitFor([&] { return returned.load() || log.containsFragment("Could not connect to the video channel"); }, 15s);
	held.release();
	connecting.join();
	ASSERT_TRUE(failed);
	EXPECT_FALSE(connected.load());
	EXPECT_TRUE(waitFor([&] { return !Stream::isTransitional(stream.currentState()); }));
	EXPECT_EQ(stream.currentState(), Stream::Open) << "not Running without video";
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(RemoteVideoStreamNet, ShortTextsNeverReachARequest)
{
	auto connectedOnHeap = std::make_unique<Connected>();
	Connected& c = *connectedOnHeap;
	ASSERT_TRUE(c.connected);
	std::mutex mutex;
	std::vector<std::string> seen;
	auto connection = c.stream.signalControlMessageReceived.connect([&](const std::string& text) {
		std::lock_guard<std::mutex> lock(mutex);
		seen.push_back(text);
	});
	c.server.control->sendMessage("abc");
	c.server.control->sendMessage("abcd");
	ASSERT_TRUE(waitFor([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return !seen.empty();
	}, 5s));
	connection->disconnect();
	std::lock_guard<std::mutex> lock(mutex);
	EXPECT_EQ(seen, std::vector<std::string>{"abcd"}) << "heartbeats and 3-character texts are dropped";
}

TEST(RemoteVideoStreamNet, RequestsTakeOnlyTheirOwnReplies)
{
	auto connectedOnHeap = std::make_unique<Connected>();
	Connected& c = *connectedOnHeap;
	ASSERT_TRUE(c.connected);
	const std::string notImplementedBlock = block("NotImplemented");
	struct Case
	{
		const char* name;
		std::vector<std::string> replies;
		bool expectResult;
	} cases[] = {
		{"NotImplemented as text", {"NotImplemented"}, false},
		{"NotImplemented as block", {notImplementedBlock}, false},
		{"not JSON", {"{{{ this is no block"}, false},
		{"empty block", {block("")}, true},
		{"1 MiB of garbage", {std::string(1 << 20, 'x')}, false},
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.name);
		c.server.setResponder([&](const std::string&) { return k.replies; });
		const bool notImplemented = k.name == std::string("NotImplemented as text") || k.name == std::string("NotImplemented as block");
		// A long wait where the answer must end it early (a busy machine may take a while to answer).
		const int timeoutMs = notImplemented ? 20000 : 1000;
		const auto t0 = std::chrono::steady_clock::now();
		auto reply = c.stream.sendMessageAndWaitForReply(block("configuration"), timeoutMs);
		EXPECT_EQ(static_cast<bool>(reply), k.expectResult);
		if (notImplemented)
		{
			EXPECT_LT(std::chrono::steady_clock::now() - t0, 19s) << "NotImplemented ends the wait";
		}
	}

	// A time-out of 4 ms or less does not wait; 5 ms does.
	c.server.setResponder([](const std::string&) { return std::vector<std::string>{block("")}; });
	for (int timeout : {0, 4})
	{
		const auto t0 = std::chrono::steady_clock::now();
		EXPECT_FALSE(c.stream.sendMessageAndWaitForReply(block("configuration"), timeout));
		// Far less than a wait for the answer would take; a busy machine may hold the call a while.
		EXPECT_LT(std::chrono::steady_clock::now() - t0, 4ms + 500ms);
	}

	// A late reply (the value block of an earlier read) never answers a "set": it is discarded
	// and the wait goes on for the set's own answer.
	c.server.setResponder(byName({{"setGain", {valueBlock(3, 0, 10), block("setGainSuccess")}},
		{"GainSettings", {block("setGainFailed"), valueBlock(7, -20, 20)}}}));
	auto* gain = c.stream.settings<VideoStreamSettings::Gain>();
	ASSERT_TRUE(gain);
	EXPECT_EQ(gain->value(), 7.0);
	EXPECT_EQ(gain->minimum(), -20.0);
	EXPECT_TRUE(gain->set(-4.0));
	EXPECT_EQ(gain->value(), -4.0);
	LogCapture log;
	EXPECT_EQ(gain->value(), -4.0);
	EXPECT_TRUE(log.entries().empty()) << "a negative gain is a value: " << log.dump();
}

TEST(RemoteVideoStreamNet, ProxiesReadAndSetThroughTheServer)
{
	auto connectedOnHeap = std::make_unique<Connected>();
	Connected& c = *connectedOnHeap;
	ASSERT_TRUE(c.connected);
	c.server.setResponder(byName({
		{"FramerateSettings", {valueBlock(30, 1, 60)}},
		{"setFramerate", {block("setFramerateFailed")}},
		{"ExposureSettings", {block("", [](Properties& p) { p.setParam("value", 5.0); p.setParam("maximum", 9.0); })}},
		{"GainSettings", {block("", [](Properties& p) { p.setParam("value", std::string("loud")); })}},
		{"roiSettings", {block("", [](Properties& p) { p.setParam("x", 1); p.setParam("y", 2); p.setParam("w", 300); p.setParam("h", 200); })}},
		{"setRoiSettings", {block("setRoiSettingsFailed")}},
	}));
	auto* framerate = c.stream.settings<VideoStreamSettings::Framerate>();
	ASSERT_TRUE(framerate);
	EXPECT_EQ(framerate->value(), 30.0);
	EXPECT_EQ(framerate->minimum(), 1.0);
	EXPECT_EQ(framerate->maximum(), 60.0);
	// A refused value is not the camera's: the previous one stays.
	EXPECT_FALSE(framerate->set(25));
	EXPECT_EQ(framerate->value(), 30.0);
	bool sentValue = false;
	for (const std::string& request : c.server.requests())
		if (auto p = PropertiesIO::loadFromString(request, PropertiesIO::Format::Text); p && p->name() == "setFramerate")
		{
			double v = 0;
			sentValue = p->param("value", v) && v == 25.0;
		}
	EXPECT_TRUE(sentValue);

	// A missing limit reads 0; a value of the wrong type is no reply at all.
	auto* exposure = c.stream.settings<VideoStreamSettings::Exposure>();
	ASSERT_TRUE(exposure);
	EXPECT_EQ(exposure->minimum(), 0.0);
	EXPECT_EQ(exposure->maximum(), 9.0);
	EXPECT_EQ(c.stream.settings<VideoStreamSettings::Gain>(), nullptr);

	// A region of interest with only x, y, w, h: zero limits, which count as set.
	LogCapture log;
	auto* roi = c.stream.settings<VideoStreamSettings::RegionOfInterest>();
	ASSERT_TRUE(roi);
	const auto value = roi->value();
	EXPECT_EQ(std::vector<int>({value.x, value.y, value.w, value.h}), std::vector<int>({1, 2, 300, 200}));
	for (const auto& limit : {roi->increment(), roi->minimum(), roi->maximum()})
		EXPECT_EQ(std::vector<int>({limit.x, limit.y, limit.w, limit.h}), std::vector<int>({0, 0, 0, 0}));
	EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	VideoStreamSettings::RegionOfInterest::ROI wanted{0, 0, 64, 64};
	EXPECT_FALSE(roi->set(wanted));
	EXPECT_EQ(roi->value().w, 300) << "a refused region keeps the previous one";
}

TEST(RemoteVideoStreamNet, SettingsOfACameraBehindTheStreamingServer)
{
	SettingsCamera camera;
	ASSERT_TRUE(camera.openAsync().get());
	ASSERT_TRUE(camera.startAsync().get());
	auto serverOnHeap = std::make_unique<StreamingServer>(camera);
	StreamingServer& server = *serverOnHeap;
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(stream.openAsync().get());
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
	ASSERT_TRUE(frames.waitForCount(3));

	auto* framerate = stream.settings<VideoStreamSettings::Framerate>();
	ASSERT_TRUE(framerate);
	EXPECT_EQ(framerate->value(), 30.0);
	EXPECT_EQ(framerate->minimum(), 1.0);
	EXPECT_EQ(framerate->maximum(), 60.0);
	EXPECT_FALSE(framerate->set(100));
	EXPECT_EQ(framerate->value(), 30.0);
	EXPECT_TRUE(framerate->set(25));
	EXPECT_EQ(framerate->value(), 25.0);
	EXPECT_EQ(camera.framerate.value(), 25.0);

	auto* roi = stream.settings<VideoStreamSettings::RegionOfInterest>();
	ASSERT_TRUE(roi);
	EXPECT_EQ(roi->maximum().w, 640);
	EXPECT_EQ(roi->increment().h, 4);
	VideoStreamSettings::RegionOfInterest::ROI wanted{8, 8, 320, 240};
	EXPECT_TRUE(roi->set(wanted));
	roi = stream.settings<VideoStreamSettings::RegionOfInterest>();
	ASSERT_TRUE(roi);
	EXPECT_EQ(roi->value().w, 320);
	EXPECT_EQ(roi->value().h, 240);
	EXPECT_EQ(camera.roi.value().x, 8);

	int changed = 0;
	auto connection = stream.signalParametersChanged.connect([&] { ++changed; });
	Properties settings("anything");
	settings.setParam("Image/gain", 2.0);
	const Properties result = stream.tryApplySettings(&settings);
	double gain = 0;
	EXPECT_TRUE(result.param("Image/gain", gain));
	EXPECT_EQ(gain, 2.0);
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(camera.gain.value(), 2.0);
	connection->disconnect();

	ASSERT_TRUE(stream.closeAsync().get());
	ASSERT_TRUE(camera.closeAsync().get());
}

TEST(RemoteVideoStreamNet, StreamsTheSimulatedSourceAndForwardsItsConfiguration)
{
	// With an application the server configures its source on the application's thread (this
	// one, while it waits), as in the host: the source's parameters are read here.
	Quellmar::Test::guiApp();
	auto source = std::make_unique<FakeImageStream>(640, 480, 1, 3);
	source->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	auto serverOnHeap = std::make_unique<StreamingServer>(*source);
	StreamingServer& server = *serverOnHeap;

	LogCapture log(Log::Debug);
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(stream.openAsync().get());
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
	EXPECT_EQ(stream.videoPort(), server.videoPort);
	EXPECT_EQ(stream.controlPort(), server.controlPort);
	ASSERT_TRUE(frames.waitForCount(10));
	for (const ImageDescriptor& d : frames.frames())
	{
		EXPECT_EQ(d.width, 640);
		EXPECT_EQ(d.height, 480);
		EXPECT_EQ(d.channels, 3);
		EXPECT_EQ(d.pixelType, PixelTypes::UByte);
	}
	EXPECT_EQ(stream.width(), 640);

	// The statistics need a full period of 3 s.
	ASSERT_TRUE(waitFor([&] { return stream.estimatedFPS() > 0; }, 10s));
	const std::string text = stream.describe();
	const std::string prefix = "Remote video with resolution: w: 640, h: 480 | FPS: ";
	ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
	const std::size_t bar = text.find(" | ", prefix.size());
	ASSERT_NE(bar, std::string::npos) << text;
	const std::string fpsText = text.substr(prefix.size(), bar - prefix.size());
	ASSERT_EQ(fpsText.size() - fpsText.find('.'), 2u) << "one decimal: " << text;
	// The source emits 30 per second; the encoder keeps only the newest frame, so a slow build
	// or a busy machine sends fewer: some, never more than the source.
	EXPECT_GT(std::stod(fpsText), 0.0) << text;
	EXPECT_LT(std::stod(fpsText), 34.0) << text;
	EXPECT_EQ(text.substr(text.size() - 2), "/s") << text;
	EXPECT_NE(text.find("B/s"), std::string::npos) << text;
	EXPECT_GT(stream.estimatedBytesPerSeconds(), 1000u);

	// The configuration is the source's.
	Properties expected, remote;
	source->configuration(&expected);
	stream.configuration(&remote);
	EXPECT_EQ(PropertiesIO::saveToString(remote), PropertiesIO::saveToString(expected));

	// A forwarded configuration reaches the source and restarts both ends: one gap in the ids, to
	// the first frame of the new sequence, which decodes on. (A few frames: the simulated source
	// makes about one a second under the thread sanitizer on two busy cores.)
	Properties changed(expected);
	changed.setParam("fps", 20.0);
	log.clear();
	stream.configure(&changed);
	EXPECT_EQ(log.count(Log::Debug, kRemoteStreamCategory, "configure received: " + PropertiesIO::saveToString(changed, PropertiesIO::Format::Text, "")), 1);
	ASSERT_TRUE(waitFor([&] { return source->fps.value() == 20.0; }, 10s));
	ASSERT_TRUE(waitFor([&] { return log.containsFragment("Gap in frame ids"); }, 20s)) << "no new sequence\n" << log.dump();
	ASSERT_TRUE(frames.waitForCount(frames.count() + 3)) << log.dump();
	std::vector<std::string> gaps;
	for (const auto& e : log.entries())
		if (e.message.find("Gap in frame ids") != std::string::npos)
			gaps.push_back(e.message);
	ASSERT_EQ(gaps.size(), 1u) << log.dump();
	EXPECT_EQ(gaps.front().substr(gaps.front().size() - 5), " -> 0") << log.dump();

	// Closing and connecting again: new decoder and clients, the stored host and ports kept.
	ASSERT_TRUE(stream.closeAsync().get());
	EXPECT_EQ(stream.estimatedFPS(), 0.0);
	EXPECT_EQ(stream.videoPort(), server.videoPort);
	ASSERT_TRUE(waitFor([&] { return !server.algorithm.isCurrentlyStreaming(); }, 10s));
	ASSERT_TRUE(stream.tryConnect(stream.host(), stream.videoPort(), stream.controlPort()));
	EXPECT_EQ(stream.estimatedFPS(), 0.0) << "a new decoder has no estimate yet";
	const std::size_t again = frames.count();
	ASSERT_TRUE(frames.waitForCount(again + 10));
	ASSERT_TRUE(stream.closeAsync().get());
	ASSERT_TRUE(source->closeAsync().get());
}

// A close from another thread while a frame's slot runs waits for that slot: it returns with both
// channels closed and the stream Closed, and no frame is emitted after it. Several rounds, each
// with a new connection to the same server.
TEST(RemoteVideoStreamNet, ACloseWhileAFrameSlotRunsClosesTheChannelsAndNothingIsEmittedAfterIt)
{
	auto source = std::make_unique<FakeImageStream>(320, 240, 1, 3);
	source->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	auto serverOnHeap = std::make_unique<StreamingServer>(*source);
	StreamingServer& server = *serverOnHeap;
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	stream.setUseHardwareAcceleration(false);

	struct Slot
	{
		std::atomic<bool> armed{false};
		std::atomic<bool> inside{false};
		std::atomic<bool> closeReturned{false};
		std::atomic<int> frames{0};
		std::atomic<int> afterClose{0};
	};
	auto slot = std::make_shared<Slot>();
	RemoteVideoStream* const streamPointer = &stream;
	auto connection = stream.signalNewData.connect([slot, streamPointer](std::shared_ptr<const StreamData>) {
		++slot->frames;
		if (slot->closeReturned)
			++slot->afterClose;
		if (!slot->armed.exchange(false))
			return;
		slot->inside = true;
		// Still under way when the close begins (the requesting thread announces Closing), and a
		// while after it.
		waitFor([&] { return streamPointer->currentState() == Stream::Closing; }, 10s);
		std::this_thread::sleep_for(50ms);
		slot->inside = false;
	});

	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		slot->closeReturned = false;
		slot->inside = false;
		ASSERT_TRUE(waitFor([&] { return !server.algorithm.isCurrentlyStreaming(); }, 10s)) << "the server saw the last viewer leave";
		ASSERT_TRUE(stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
		ASSERT_TRUE(waitFor([&] { return stream.currentState() == Stream::Running && slot->frames.load() > 0; }, 20s));
		slot->armed = true;
		ASSERT_TRUE(waitFor([&] { return slot->inside.load(); }, 20s)) << "a frame's slot runs";
		ASSERT_TRUE(stream.closeAsync().get());
		slot->closeReturned = true;
		EXPECT_FALSE(slot->inside.load()) << "the close waited for the slot under way";
		EXPECT_EQ(stream.currentState(), Stream::Closed);
		EXPECT_FALSE(stream.hasChannels()) << "both channels closed when the close returns";
		EXPECT_FALSE(waitFor([&] { return slot->afterClose.load() > 0; }, 300ms)) << "a frame emitted after the close returned";
	}
	connection->disconnect();
	ASSERT_TRUE(source->closeAsync().get());
}

TEST(RemoteVideoStreamNet, BadVideoInputIsSurvivedAndTheNextSequenceDecodes)
{
	const std::vector<ByteBuffer> valid = encodedMessages(10);
	ASSERT_EQ(valid.size(), 10u);
	auto connectedOnHeap = std::make_unique<Connected>();
	Connected& c = *connectedOnHeap;
	ASSERT_TRUE(c.connected);
	FrameRecorder frames(c.stream);
	EXPECT_EQ(c.stream.describe(), "Remote video with resolution: w: -1, h: -1 | FPS: 0.0 | 0 B/s");
	ASSERT_TRUE(waitFor([&] { return c.server.videoClients.load() == 1; }, 5s));

	std::mt19937 random(7);
	for (int i = 0; i < 20; ++i)
	{
		ByteBuffer noise(static_cast<std::size_t>(random() % 4000));
		for (std::size_t b = 0; b < noise.size(); ++b)
			noise.data()[b] = static_cast<char>(random());
		c.server.video->sendMessage(std::move(noise));
	}
	VideoPacketHeader lying;
	lying.codec = VideoEncoder::Mpeg4;
	lying.width = 640;
	lying.height = 480;
	lying.payloadSize = 1 << 20;
	ByteBuffer lie(VideoPacketHeader::headerSize + 100);
	lying.writeTo(lie.data());
	c.server.video->sendMessage(std::move(lie));
	VideoPacketHeader unknown = lying;
	unknown.codec = 99;
	unknown.payloadSize = 100;
	c.server.video->sendMessage(unknown.makeMessage(std::string(100, '\x42').data()));
	for (const ByteBuffer& m : valid)
		c.server.video->sendMessage(m);
	EXPECT_TRUE(frames.waitForCount(8)) << frames.count();
	EXPECT_EQ(c.stream.currentState(), Stream::Running);
	EXPECT_EQ(c.stream.width(), 640);
}

TEST(RemoteVideoStreamNet, AVanishedServerStopsTheStream)
{
	for (const char* how : {"video server gone", "heartbeat stops"})
	{
		SCOPED_TRACE(how);
		LogCapture log;
		auto connectedOnHeap = std::make_unique<Connected>();
		Connected& c = *connectedOnHeap;
		ASSERT_TRUE(c.connected);
		// Seen once: the watch begins.
		std::this_thread::sleep_for(300ms);
		const auto t0 = std::chrono::steady_clock::now();
		if (how == std::string("video server gone"))
			c.server.video.reset();
		else
			c.server.setBeating(false);
		ASSERT_TRUE(waitFor([&] { return c.stream.currentState() == Stream::Open; }, 5s));
		const auto took = std::chrono::steady_clock::now() - t0;
		if (how == std::string("heartbeat stops"))
		{
			EXPECT_GE(took, 2500ms);
		}
		int warnings = 0;
		for (const auto& e : log.atLeast(Log::Warning))
			warnings += e.category == kRemoteStreamCategory;
		EXPECT_EQ(warnings, 1) << log.dump();
		EXPECT_TRUE(log.containsFragment("is gone")) << log.dump();
	}
}

TEST(RemoteVideoStreamNet, AServerWithoutHeartbeatIsNotWatchedForOne)
{
	auto connectedOnHeap = std::make_unique<Connected>(false);
	Connected& c = *connectedOnHeap;
	ASSERT_TRUE(c.connected);
	std::this_thread::sleep_for(3500ms);
	EXPECT_EQ(c.stream.currentState(), Stream::Running);
}

// Every packet the live-streaming server sends arrives at the remote stream or is counted as
// dropped by the server's bounded queue, and every packet that arrives is decoded or counted as
// dropped by the decoder's queue: the counts of both ends add up once the source stops.
TEST(RemoteVideoStreamNet, SentPacketsArriveOrAreCountedAsDropped)
{
	auto source = std::make_unique<FakeImageStream>(320, 240, 1, 3);
	source->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	auto serverOnHeap = std::make_unique<StreamingServer>(*source);
	StreamingServer& server = *serverOnHeap;
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	stream.setUseHardwareAcceleration(false);
	ASSERT_TRUE(stream.openAsync().get());
	FrameRecorder frames(stream);
	ASSERT_TRUE(stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
	ASSERT_TRUE(frames.waitForCount(20));
	ASSERT_TRUE(source->stopAsync().get());

	LiveStreamingAlgorithm& live = server.algorithm;
	ASSERT_TRUE(waitFor([&] {
		return live.sentVideoPackets() == stream.receivedVideoMessages() + live.droppedVideoPackets() &&
			stream.processedVideoMessages() == stream.receivedVideoMessages() &&
			frames.count() + stream.droppedVideoMessages() == stream.receivedVideoMessages();
	}, 20s)) << "sent " << live.sentVideoPackets() << ", dropped by the server " << live.droppedVideoPackets() << ", received "
			 << stream.receivedVideoMessages() << ", processed " << stream.processedVideoMessages() << ", dropped by the decoder "
			 << stream.droppedVideoMessages() << ", decoded " << frames.count();
	EXPECT_GE(live.sentVideoPackets(), 20u);
	// The encoder may still hand over a packet of the last frame meanwhile; closing may lose it in
	// transit, but never a count already made.
	const auto receivedBeforeClose = stream.receivedVideoMessages();
	ASSERT_TRUE(stream.closeAsync().get());
	EXPECT_GE(stream.receivedVideoMessages(), receivedBeforeClose) << "counts outlive the connection";
	ASSERT_TRUE(source->closeAsync().get());
}
