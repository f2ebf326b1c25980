// The live-streaming server's coded sequences against WebSocket clients in this process: the
// restarts that the control channel asks for.
#include "LiveStreamingTestSupport.h"

#include "network/WebsocketClient.h"
#include "video/RemoteVideoStream.h"

#include <random>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingTests
{
	/// What the in-process clients received; on the heap, shared with their slots.
	struct SequenceClientLog
	{
		std::mutex mutex;
		std::vector<std::int32_t> frameIds;
		std::vector<std::string> replies;   ///< control texts other than the heartbeat
		std::size_t firstIdsAfter(std::size_t index) const
		{
			std::size_t starts = 0;
			for (std::size_t i = index; i < frameIds.size(); ++i)
				starts += frameIds[i] == 0;
			return starts;
		}
	};

	/// A streaming server with a reading video client and a control client whose texts other than
	/// the heartbeat are kept; the source runs.
	struct StreamingSession
	{
		StreamingSession()
			: source(makeSource())
		{
			EXPECT_TRUE(source->openAsync().get());
			EXPECT_TRUE(source->startAsync().get());
			server = std::make_unique<Server>(*source);
			EXPECT_TRUE(server->serve());
			video = std::make_unique<Network::WebsocketClient<ByteBuffer>>("127.0.0.1", server->videoPort());
			video->signalMessageReceived.connect([received = received](std::shared_ptr<const ByteBuffer> message) {
				const auto header = message ? VideoPacketHeader::read(message->view()) : std::nullopt;
				if (!header)
					return;
				std::lock_guard<std::mutex> lock(received->mutex);
				received->frameIds.push_back(header->frameId);
			});
			control = std::make_unique<Network::WebsocketClient<std::string>>("127.0.0.1", server->controlPort());
			control->signalMessageReceived.connect([received = received](std::shared_ptr<const std::string> text) {
				if (!text || *text == "a")
					return;
				std::lock_guard<std::mutex> lock(received->mutex);
				received->replies.push_back(*text);
			});
			connected = control->connect(10000) && video->connect(10000);
		}
		~StreamingSession()
		{
			video.reset();
			control.reset();
			server->algorithm.stopServers();
			EXPECT_TRUE(source->closeAsync().get());
		}
		std::size_t packets() const
		{
			std::lock_guard<std::mutex> lock(received->mutex);
			return received->frameIds.size();
		}
		/// Sends "configuration" and waits for its reply: every request sent before it has been handled.
		bool handled()
		{
			std::size_t before = 0;
			{
				std::lock_guard<std::mutex> lock(received->mutex);
				before = received->replies.size();
			}
			control->sendMessage(block("configuration"));
			return waitFor([&] {
				std::lock_guard<std::mutex> lock(received->mutex);
				return received->replies.size() > before;
			}, 30s);
		}

		std::unique_ptr<FakeImageStream> source;
		std::unique_ptr<Server> server;
		std::shared_ptr<SequenceClientLog> received = std::make_shared<SequenceClientLog>();
		std::unique_ptr<Network::WebsocketClient<ByteBuffer>> video;
		std::unique_ptr<Network::WebsocketClient<std::string>> control;
		bool connected = false;
	};

	// A viewer asks for a new sequence every `RemoteVideoStream::sequenceRequestInterval`; the
	// network delays each request by its own time. With a jitter of +-50 ms on the control channel,
	// two requests may arrive 100 ms closer than they were sent: every one of 20 requests in a row is
	// still served (taken, or it found the sequence it asks for pending already), none is dropped as
	// too soon. The first requests are the worst case, one 50 ms early after one 50 ms late, again
	// and again: a server whose limit took no 100 ms of jitter drops them.
	TEST(LiveStreamingAlgorithmNet, RequestsSentAtTheViewersIntervalAreAllServedDespiteJitter)
	{
		LogCapture log(Log::Debug);
		auto sessionOnHeap = std::make_unique<StreamingSession>();
		StreamingSession& s = *sessionOnHeap;
		ASSERT_TRUE(s.connected);
		ASSERT_TRUE(waitFor([&] { return s.packets() >= 5; }, 30s)) << log.dump();
		log.clear();

		std::mt19937 random(101);
		std::uniform_int_distribution<int> jitter(-50, 50);
		// The viewer counts its interval from its last request, and the network moves each request
		// by up to 50 ms either way: two requests are between 900 and 1100 ms apart. Counted from
		// the request sent last, a late wake of this thread (on a busy machine) moves the later
		// requests with it, as it would move the viewer's, and never brings two closer.
		const int requests = 20;
		auto previousSent = std::chrono::steady_clock::now();
		int previousJitter = 0;
		const int worstCase = 6;   // requests alternately 50 ms late and 50 ms early
		for (int i = 0; i < requests; ++i)
		{
			const int shift = i < worstCase ? (i % 2 == 0 ? 50 : -50) : jitter(random);
			if (i > 0)
				std::this_thread::sleep_until(previousSent + RemoteVideoStream::sequenceRequestInterval + std::chrono::milliseconds(shift - previousJitter));
			previousSent = std::chrono::steady_clock::now();
			previousJitter = shift;
			s.control->sendMessage(block("requestKeyFrame"));
		}
		ASSERT_TRUE(s.handled()) << log.dump();
		const RequestOutcomes outcomes(log);
		std::cout << "[          ] " << outcomes.text() << std::endl;
		EXPECT_EQ(outcomes.tooSoon, 0) << outcomes.text();
		EXPECT_EQ(outcomes.taken + outcomes.pending, requests) << outcomes.text();
		EXPECT_GE(outcomes.taken, 1) << outcomes.text();
	}

	// A control client that asks for a new sequence every 20 ms for 2 s gets one every
	// `LiveStreamingAlgorithm::sequenceRequestInterval` at most: each request is taken, dropped as
	// too soon, or found a new sequence pending already, and the codec opens no more often than the
	// requests taken (plus the restarts for packets dropped for
	// a slow client, which a reading client does not cause on an idle machine).
	TEST(LiveStreamingAlgorithmNet, ABurstOfSequenceRequestsRestartsTheEncoderAtMostOncePerInterval)
	{
		LogCapture log(Log::Debug);
		auto sessionOnHeap = std::make_unique<StreamingSession>();
		StreamingSession& s = *sessionOnHeap;
		ASSERT_TRUE(s.connected);
		const auto packets = [&] { return s.packets(); };
		auto& received = s.received;
		auto& control = s.control;
		ASSERT_TRUE(waitFor([&] { return packets() >= 5; }, 30s)) << log.dump();
		const int openingsBefore = codecOpenings(log);
		const std::size_t packetsBefore = packets();
		const auto dropBursts = [&] {
			int bursts = 0;
			for (const auto& entry : log.entries())
				bursts += entry.message.find("over its limit of 30 messages: dropped") != std::string::npos;
			return bursts;
		};
		const int dropBurstsBefore = dropBursts();

		const auto burstStart = std::chrono::steady_clock::now();
		for (int i = 0; i < 100; ++i)
		{
			std::this_thread::sleep_until(burstStart + i * 20ms);   // the pace of the burst: 100 in 2 s
			control->sendMessage(block("requestKeyFrame"));
		}
		// The reply to a request sent after the burst: every request of it has been handled.
		ASSERT_TRUE(s.handled()) << log.dump();
		const auto burstTime = std::chrono::steady_clock::now() - burstStart;
		const int openings = codecOpenings(log) - openingsBefore;
		const int allowed = 1 + static_cast<int>(burstTime / LiveStreamingAlgorithm::sequenceRequestInterval);

		const RequestOutcomes outcomes(log);
		const int taken = outcomes.taken;
		const int tooSoon = outcomes.tooSoon;
		const int pending = outcomes.pending;
		const std::string counts = outcomes.text() + ", codec openings " + std::to_string(openings) + " (" + std::to_string(openingsBefore) + " before) within " +
			std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(burstTime).count()) + " ms";
		std::cout << "[          ] " << counts << std::endl;
		EXPECT_EQ(taken + tooSoon + pending, 100) << counts;
		EXPECT_GE(taken, 1) << counts;
		EXPECT_LE(taken, allowed) << counts;
		const int droppedFor = dropBursts() - dropBurstsBefore;
		EXPECT_LE(openings, taken + droppedFor) << counts << "\n" << log.dump();
		EXPECT_LE(openings, allowed + droppedFor) << counts;

		// A request taken begins a new sequence for the client.
		ASSERT_TRUE(waitFor([&] {
			std::lock_guard<std::mutex> lock(received->mutex);
			return received->firstIdsAfter(packetsBefore) >= 1;
		}, 30s)) << counts;
	}

	// While a viewer takes the video, the server names no problem; once it leaves, the server says
	// it waits for a viewer: frames go nowhere.
	TEST(LiveStreamingAlgorithmNet, TheServerSaysItWaitsForAViewerWhileNoneTakesTheVideo)
	{
		auto sessionOnHeap = std::make_unique<StreamingSession>();
		StreamingSession& s = *sessionOnHeap;
		ASSERT_TRUE(s.connected);
		ASSERT_TRUE(waitFor([&] { return s.packets() >= 5; }, 30s));
		EXPECT_EQ(s.server->algorithm.streamingProblem(), "");
		s.video.reset();
		EXPECT_TRUE(waitFor([&] { return s.server->algorithm.streamingProblem() == "Waiting for a viewer"; }, 30s))
			<< s.server->algorithm.streamingProblem();
		EXPECT_FALSE(s.server->algorithm.isCurrentlyStreaming());
	}
}
