// The live-streaming server: its settings, its servers' set-up and the frames it skips, without
// clients (see LiveStreamingAlgorithmPeerTest.cpp for its clients).
#include "LiveStreamingTestSupport.h"

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingTests
{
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

	// Port 0: the servers bind ports of the system's choice, by the setters and by a block alike.
	algorithm.setVideoTransferPort(0);
	EXPECT_EQ(algorithm.videoTransferPort(), 0);
	Properties systemsChoice;
	systemsChoice.setParam("ControlPort", 0);
	algorithm.configure(&systemsChoice);
	EXPECT_EQ(algorithm.controlTransferPort(), 0);
	EXPECT_EQ(log.atLeast(Log::Warning).size(), 2u) << log.dump();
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
	// A server that holds its ports: the ports of the cases below are in use by it.
	Server busy(*source);
	ASSERT_TRUE(busy.serve());
	{
		// Equal ports: nothing listens on either.
		Server s(*source);
		s.algorithm.setVideoTransferPort(busy.videoPort());
		s.algorithm.setControlTransferPort(busy.videoPort());
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_EQ(log.count(Log::Error, kStreamingCategory, "Video port must be different to control port"), 1);
		EXPECT_FALSE(log.containsFragment("could not listen")) << "no server tried: " << log.dump();
	}
	{
		// A host that is no address literal.
		Server s(*source);
		s.algorithm.setHost("no.such.host");
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_TRUE(log.containsFragment("Host no.such.host is no address the servers can listen on")) << log.dump();
		EXPECT_EQ(s.algorithm.boundVideoPort(), 0);
		EXPECT_EQ(s.algorithm.boundControlPort(), 0);
	}
	{
		// The control port in use: status 1, an error naming it, and the video server gone too.
		Server s(*source);
		s.algorithm.setControlTransferPort(busy.controlPort());
		s.algorithm.compute();
		EXPECT_EQ(s.algorithm.status(), 1);
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_TRUE(log.contains("Control server could not listen on 127.0.0.1:" + std::to_string(busy.controlPort()))) << log.dump();
		EXPECT_EQ(s.algorithm.boundVideoPort(), 0);
	}
	{
		// "localhost" stands for 127.0.0.1; port 0 binds ports of the system's choice that the
		// viewer takes.
		Server s(*source);
		s.algorithm.setHost("localhost");
		EXPECT_EQ(s.algorithm.streamingProblem(), "");
		ASSERT_TRUE(s.serve()) << log.dump();
		EXPECT_TRUE(s.algorithm.isServerRunning());
		EXPECT_NE(s.videoPort(), s.controlPort());
		EXPECT_LE(s.videoPort(), LiveStreamingAlgorithm::maxViewerPort);
		EXPECT_LE(s.controlPort(), LiveStreamingAlgorithm::maxViewerPort);
		EXPECT_EQ(s.algorithm.streamingProblem(), "Waiting for a viewer") << "serving, and no viewer";
		s.algorithm.stopServers();
		EXPECT_FALSE(s.algorithm.isServerRunning());
		EXPECT_EQ(s.algorithm.boundVideoPort(), 0);
		EXPECT_EQ(s.algorithm.streamingProblem(), "");
	}
	busy.algorithm.stopServers();
}

// A start of streaming that is refused says why at the default level: already streaming, or
// the servers not serving (stopped, or stopping while a viewer came).
TEST(LiveStreamingAlgorithm, ARefusedStartOfStreamingSaysWhy)
{
	auto source = makeSource();
	LogCapture log;
	Server s(*source);
	ASSERT_TRUE(s.serve()) << log.dump();
	ASSERT_TRUE(s.algorithm.startStreaming());
	EXPECT_FALSE(s.algorithm.startStreaming());
	EXPECT_EQ(log.count(Log::Warning, kStreamingCategory, "Streaming not started: streaming is under way already"), 1) << log.dump();
	s.algorithm.stopServers();
	EXPECT_FALSE(s.algorithm.startStreaming());
	EXPECT_EQ(log.count(Log::Warning, kStreamingCategory, "Streaming not started: the servers are stopping. Connect again once they are started"), 1)
		<< log.dump();
	EXPECT_FALSE(s.algorithm.isCurrentlyStreaming());
}

TEST(LiveStreamingAlgorithm, FramesOfUnsupportedImagesAreSkipped)
{
	auto source = makeSource();
	Server s(*source);
	ASSERT_TRUE(s.serve());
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
	ASSERT_TRUE(s.serve());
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

	// A frame the checks pass shows why it goes nowhere all the same: no client takes messages (one
	// that does is in LiveStreamingAlgorithmPeerTest.cpp). The next skip sets the check's reason
	// again, without a second first line.
	frame(3);
	EXPECT_EQ(s.algorithm.streamingProblem(), "Waiting for a viewer");
	frame(1);
	EXPECT_EQ(s.algorithm.streamingProblem(), channels);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, channels), 1);
	EXPECT_EQ(counts().size(), 3u);

	// The end of streaming reports what is left and clears the reason: the servers wait for a viewer.
	s.algorithm.setSkippedFrameReportInterval(LiveStreamingAlgorithm::skippedFrameReportInterval);
	for (int i = 0; i < 5; ++i)
		frame(1);
	EXPECT_EQ(counts().size(), 3u);
	s.algorithm.stopStreaming();
	ASSERT_EQ(counts().size(), 4u);
	EXPECT_EQ(counts().back(), " (5 more frames skipped since the last report)");
	EXPECT_EQ(s.algorithm.streamingProblem(), "Waiting for a viewer");

	// Streaming again begins with a first line of its own.
	ASSERT_TRUE(s.algorithm.startStreaming());
	frame(2);
	EXPECT_EQ(log.count(Log::Error, kStreamingCategory, channels), 2);
	EXPECT_EQ(s.algorithm.skippedFrames(), 1u);
	s.algorithm.stopServers();
}

// A request for a new coded sequence while one is pending (asked for and not begun by an image yet:
// here the stream's first sequence, while no client takes messages) changes nothing and is not taken:
// it does not count as the last request taken, so none is dropped as too soon after it.
TEST(LiveStreamingAlgorithm, ASequenceRequestWhileOneIsPendingChangesNothing)
{
	auto source = makeSource();
	Server s(*source);
	ASSERT_TRUE(s.serve());
	ASSERT_TRUE(s.algorithm.startStreaming());
	LogCapture log(Log::Debug);
	s.algorithm.onReceiveMessage(block("requestKeyFrame"));
	s.algorithm.onReceiveMessage(block("requestKeyFrame"));
	const RequestOutcomes outcomes(log);
	EXPECT_EQ(outcomes.pending, 2) << outcomes.text();
	EXPECT_EQ(outcomes.taken, 0) << outcomes.text();
	EXPECT_EQ(outcomes.tooSoon, 0) << outcomes.text();
	s.algorithm.stopServers();
}
}
