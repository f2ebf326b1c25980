// The live-streaming server and a viewer that leaves without a WebSocket close and comes back at
// once (a flaky network, a viewer killed and started again): each time it is served, and the server
// logs the old session's end before the new one's start. A viewer on a plain socket of the test,
// which leaves by a close or a reset right after its first packet; also on two busy cores. And a
// viewer that comes once the servers, stopped during another viewer's admission, are started again.
#include "LiveStreamingRawViewer.h"
#include "LiveStreamingTestSupport.h"

#include "support/BusyCore.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingReconnectTests
{
	using namespace LiveStreamingTests;

	/// Leaves without a WebSocket close: a close (what has come is read first, so that the system
	/// ends the connection with a FIN, not a reset) or a reset.
	void leave(RawSocket& viewer, bool reset)
	{
		if (reset)
		{
			viewer.reset();
			return;
		}
		while (!viewer.readSome(0ms).empty())
		{
		}
		viewer.close();
	}

	/// Refusals of video clients in the log.
	int refusals(const LogCapture& log)
	{
		int refused = 0;
		for (const auto& entry : log.entries())
			refused += entry.category == kStreamingCategory && entry.message.rfind("Video client ", 0) == 0 && entry.message.find(" refused: ") != std::string::npos;
		return refused;
	}
}

using namespace LiveStreamingReconnectTests;

// 30 rounds each: a viewer gets its first packet, leaves and connects again at once. Every round is
// served, and no refusal is logged: the server handles the end of the old session (which the system
// already knows when the new connection is accepted) before it admits the new one.
TEST(LiveStreamingReconnectNet, AViewerThatLeavesWithoutAGoodbyeAndComesBackAtOnceIsServed)
{
	struct Row
	{
		const char* name;
		bool reset;
		bool busy;
	};
	const Row rows[] = {
		{"close", false, false},
		{"reset", true, false},
		{"reset, two busy cores", true, true},
	};
	constexpr int kRounds = 30;
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		// Two busy loops on two cores, shared with the test's own threads and the server's.
		std::optional<BusyCore> busy;
		if (row.busy)
			busy.emplace(2, 2, BusyCore::Spin::Normal);
		LogCapture log;
		ServerWithSource s;
		ASSERT_TRUE(s.start()) << log.dump();
		RawSocket viewer;
		for (int round = 0; round < kRounds; ++round)
		{
			ASSERT_TRUE(servedAt(viewer, s.videoPort())) << "round " << round << "\n" << log.dump();
			leave(viewer, row.reset);
		}
		ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 20s)) << log.dump();
		EXPECT_EQ(refusals(log), 0) << log.dump();
		int starts = 0;
		for (const auto& entry : log.entries())
			starts += entry.category == kStreamingCategory && entry.message.rfind("start streaming: Host: 127.0.0.1 | FPS: ", 0) == 0;
		EXPECT_EQ(starts, kRounds) << log.dump();
		ASSERT_TRUE(s.finish());
	}
}

// The one-viewer policy stays: a second viewer while the first is served is refused, with a line
// that names the viewer being served and what to do. Once the first has gone, the next is served.
TEST(LiveStreamingReconnectNet, ASecondLiveViewerIsRefusedWithTheViewerBeingServed)
{
	LogCapture log;
	ServerWithSource s;
	ASSERT_TRUE(s.start()) << log.dump();
	RawSocket first;
	ASSERT_TRUE(servedAt(first, s.videoPort())) << log.dump();
	RawSocket second;
	EXPECT_FALSE(servedAt(second, s.videoPort()));
	const std::string served = "127.0.0.1:" + std::to_string(first.localPort());
	EXPECT_EQ(log.count(Log::Warning, kStreamingCategory,
				  "Video client 127.0.0.1:" + std::to_string(second.localPort()) + " refused: another viewer is being served (" + served +
					  "). One viewer is served at a time: close the other viewer first"),
		1)
		<< log.dump();
	leave(first, true);
	RawSocket third;
	EXPECT_TRUE(servedAt(third, s.videoPort())) << log.dump();
	EXPECT_EQ(refusals(log), 1) << log.dump();
	ASSERT_TRUE(s.finish());
}

// The servers are stopped on another thread while a video client is being admitted: its encoder has
// started and it is not registered yet. The test's hook holds the admission there until that stop
// has returned or 2 s have passed (the stop waits for the admission's lock, so here the 2 s pass).
// The stop comes before the registration or after it, never in between: once the servers are
// started again (on new ports of the system's choice), a new viewer is served and no refusal is
// logged. A stop that forgot the registrations inside that window, with a start that kept them,
// would leave the client registered with no end to come, and every later viewer refused.
TEST(LiveStreamingReconnectNet, AViewerIsServedAfterTheServersWereStoppedDuringAnAdmission)
{
	LogCapture log;
	// Made before the server, so that they outlive it: the hook runs on its video server's thread.
	std::mutex mutex;
	std::condition_variable changed;
	std::thread stopper;
	int admissions = 0;
	bool stopReturned = false;
	bool hookReturned = false;
	ServerWithSource s;
	s.algorithm.setAdmissionHookForTesting([&] {
		std::unique_lock<std::mutex> lock(mutex);
		if (++admissions > 1)
			return;
		stopper = std::thread([&] {
			s.algorithm.stopServers();
			std::lock_guard<std::mutex> stopped(mutex);
			stopReturned = true;
			changed.notify_all();
		});
		changed.wait_for(lock, 2s, [&] { return stopReturned; });
		hookReturned = true;
	});
	ASSERT_TRUE(s.start()) << log.dump();
	EXPECT_EQ(s.algorithm.status(), Algorithm::StatusSuccess);

	const unsigned short firstPort = s.videoPort();
	RawSocket first = RawSocket::connectTo(firstPort);
	ASSERT_TRUE(first.isValid());
	const unsigned short firstClient = first.localPort();
	EXPECT_TRUE(first.sendAll(websocketUpgradeRequest(firstPort)));
	const auto locked = [&](const bool& flag) {
		std::lock_guard<std::mutex> lock(mutex);
		return flag;
	};
	// A hang here would leave the hook and the stop running on the test's locals: the process ends.
	endProcessUnless([&] { return locked(hookReturned); }, 20s, "the admission of the first viewer did not pass the hook");
	endProcessUnless([&] { return locked(stopReturned); }, 20s, "stopServers during an admission did not return");
	stopper.join();
	EXPECT_EQ(admissions, 1);
	EXPECT_EQ(log.count(Log::Info, kStreamingCategory, "Starting streaming to video client 127.0.0.1:" + std::to_string(firstClient)), 1) << log.dump();
	EXPECT_FALSE(s.algorithm.isCurrentlyStreaming());
	EXPECT_EQ(s.videoPort(), 0);
	EXPECT_EQ(s.controlPort(), 0);
	first.close();

	// No server runs: the hook may go.
	s.algorithm.setAdmissionHookForTesting(nullptr);
	ASSERT_TRUE(s.serve()) << log.dump();
	EXPECT_EQ(s.algorithm.status(), Algorithm::StatusSuccess);
	RawSocket viewer;
	EXPECT_TRUE(servedAt(viewer, s.videoPort())) << log.dump();
	EXPECT_EQ(log.count(Log::Info, kStreamingCategory, "Starting streaming to video client 127.0.0.1:" + std::to_string(viewer.localPort())), 1) << log.dump();
	EXPECT_EQ(refusals(log), 0) << log.dump();
	ASSERT_TRUE(s.finish());
}
