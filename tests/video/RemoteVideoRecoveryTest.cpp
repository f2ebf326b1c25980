// The remote video stream after a loss: a decoder that lost the coded sequence shows nothing of
// it, asks the server for a new sequence and recovers when it comes, and heals by itself at the
// next key frame of a sender that never answers. Servers run in this process (a scripted fake).
#include "KeyFrameTestSupport.h"
#include "RemoteVideoTestSupport.h"

#include "support/LogCapture.h"
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::RemoteVideoTest;
using Quellmar::VideoTest::nextMpeg4KeyFrame;

namespace RemoteVideoRecoveryTests
{
	/// Counts the fake server's requests for a new sequence; answers them only when told to.
	struct SequenceRequests
	{
		std::atomic<int> count{0};
		std::atomic<bool> answer{false};
	};

	/// A remote stream connected to a fake server whose video client is ready, and its frames. On the
	/// heap: the requests outlive the server, whose control thread counts them.
	struct Viewer
	{
		std::shared_ptr<SequenceRequests> requests = std::make_shared<SequenceRequests>();
		std::unique_ptr<Connected> connected = std::make_unique<Connected>();
		FrameRecorder frames{connected->stream};
		bool ready() const
		{
			// Ready: its handshake is done, so the server's next message reaches it.
			return connected->connected && waitFor([&] { return connected->server.video->readyClients() == 1; }, 30s);
		}
	};

	bool isSequenceRequest(const std::string& text)
	{
		auto request = PropertiesIO::loadFromString(text, PropertiesIO::Format::Text);
		return request && request->name() == "requestKeyFrame";
	}
}

using namespace RemoteVideoRecoveryTests;

// A decoder that misses a message of a sequence it was showing shows nothing more of it (each of
// its frames would be decoded from a wrong reference, without any error to tell) and asks the
// server for a new sequence over the control channel, at most once a second while none comes.
// Frames come again once it arrives, and the asking stops.
TEST(RemoteVideoRecoveryNet, ADecoderThatLostTheSequenceShowsNothingOfItAsksForANewOneAndRecovers)
{
	const std::vector<ByteBuffer> sequence = encodedMessages(30);
	ASSERT_EQ(sequence.size(), 30u);
	ASSERT_EQ(nextMpeg4KeyFrame(sequence, 2), sequence.size()) << "the lost part must hold no key frame";
	LogCapture log(Log::Info);
	auto viewer = std::make_unique<Viewer>();
	ASSERT_TRUE(viewer->ready());
	Connected& c = *viewer->connected;
	FrameRecorder& frames = viewer->frames;
	const std::shared_ptr<SequenceRequests> requests = viewer->requests;

	// Once told to, the server answers a request as the live-streaming server does: its next
	// messages are a new sequence, from frame id 0.
	Network::WebsocketServer<ByteBuffer>* video = c.server.video.get();
	c.server.setResponder([requests, video, &sequence](const std::string& text) -> std::vector<std::string> {
		if (!isSequenceRequest(text))
			return {};
		++requests->count;
		if (requests->answer.exchange(false))
			for (const ByteBuffer& m : sequence)
				video->sendMessage(m);
		return {};
	});
	const std::size_t intact = 10;
	for (std::size_t i = 0; i < intact; ++i)
		video->sendMessage(sequence[i]);
	ASSERT_TRUE(frames.waitForCount(intact)) << log.dump();
	const auto lostSince = std::chrono::steady_clock::now();
	for (std::size_t i = intact + 1; i < sequence.size(); ++i)
		video->sendMessage(sequence[i]);

	// Unanswered, the stream asks again, never more than once a second: every request counted was
	// sent after the loss.
	ASSERT_TRUE(waitFor([&] { return requests->count.load() >= 3; }, 30s)) << "requests: " << requests->count.load() << "\n" << log.dump();
	const int asked = requests->count.load();
	const auto askedWithin = std::chrono::steady_clock::now() - lostSince;
	EXPECT_LE(asked, 1 + static_cast<int>(askedWithin / RemoteVideoStream::sequenceRequestInterval))
		<< asked << " requests within " << std::chrono::duration_cast<std::chrono::milliseconds>(askedWithin).count() << " ms";
	ASSERT_TRUE(waitFor([&] { return c.stream.processedVideoMessages() == sequence.size() - 1; }, 30s));
	EXPECT_EQ(frames.count(), intact) << "a frame after the loss was shown\n" << log.dump();
	EXPECT_EQ(c.stream.droppedVideoMessages(), sequence.size() - 1 - intact);

	requests->answer = true;
	ASSERT_TRUE(frames.waitForCount(intact + sequence.size())) << frames.count() << "\n" << log.dump();
	EXPECT_EQ(c.stream.currentState(), Stream::Running);
	EXPECT_EQ(c.stream.width(), 640);
	// Recovered, it asks no more: over 3 s at most the one request sent before the new sequence
	// arrived and still on its way.
	const int recoveredAt = requests->count.load();
	EXPECT_FALSE(waitFor([&] { return requests->count.load() > recoveredAt + 1; }, 3s)) << "still asking after the recovery: " << requests->count.load() - recoveredAt;
}

// A sender that never answers the request for a new sequence (it does not know it, or its control
// channel is down), and whose frame ids never return to 0: a viewer that joined after the
// sequence's start (ids from 21) shows nothing before the sender's next key frame, then that key
// frame and every frame after it, and asks no more.
TEST(RemoteVideoRecoveryNet, AViewerOfASenderThatNeverAnswersHealsAtItsNextKeyFrame)
{
	// More than one group of pictures: a key frame every `VideoEncoder::gopSize` frames.
	const std::vector<ByteBuffer> sequence = encodedMessages(VideoEncoder::gopSize + 20, 320, 240);
	ASSERT_EQ(sequence.size(), static_cast<std::size_t>(VideoEncoder::gopSize) + 20);
	const std::size_t joined = 21;
	const std::size_t key = nextMpeg4KeyFrame(sequence, joined);
	ASSERT_LT(key, sequence.size());
	ASSERT_LE(key, joined + static_cast<std::size_t>(VideoEncoder::gopSize));
	LogCapture log(Log::Info);
	auto viewer = std::make_unique<Viewer>();
	ASSERT_TRUE(viewer->ready());
	Connected& c = *viewer->connected;
	c.server.setResponder([requests = viewer->requests](const std::string& text) -> std::vector<std::string> {
		if (isSequenceRequest(text))
			++requests->count;
		return {};
	});

	// The frames up to the key frame: lost, the viewer asks, and no answer comes.
	Network::WebsocketServer<ByteBuffer>* video = c.server.video.get();
	for (std::size_t i = joined; i < key; ++i)
		video->sendMessage(sequence[i]);
	ASSERT_TRUE(waitFor([&] { return viewer->requests->count.load() >= 1; }, 30s)) << log.dump();
	ASSERT_TRUE(waitFor([&] { return c.stream.processedVideoMessages() == key - joined; }, 30s));
	EXPECT_EQ(viewer->frames.count(), 0u) << "a frame of the lost sequence was shown";
	EXPECT_EQ(log.count(Log::Error, "Stream.VideoDecoder", "Gap in frame ids: -1 -> " + std::to_string(joined)), 1) << log.dump();

	// From the key frame on, every frame is shown.
	for (std::size_t i = key; i < sequence.size(); ++i)
		video->sendMessage(sequence[i]);
	ASSERT_TRUE(viewer->frames.waitForCount(sequence.size() - key)) << viewer->frames.count() << "\n" << log.dump();
	ASSERT_TRUE(waitFor([&] { return c.stream.processedVideoMessages() == sequence.size() - joined; }, 30s));
	EXPECT_EQ(viewer->frames.count(), sequence.size() - key);
	EXPECT_EQ(c.stream.width(), 320);
	EXPECT_EQ(c.stream.currentState(), Stream::Running);
	const int healedAt = viewer->requests->count.load();
	EXPECT_FALSE(waitFor([&] { return viewer->requests->count.load() > healedAt + 1; }, 3s)) << "still asking after healing: " << viewer->requests->count.load() - healedAt;
}
