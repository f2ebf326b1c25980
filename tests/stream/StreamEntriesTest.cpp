#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/ImageStream.h"
#include "stream/Substream.h"

#include "StreamGroupTestSupport.h"
#include "support/EntryWaitWatch.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

// Every way into a stream is known to its destruction (docs/architecture.md, "Entries and the
// destruction"):
// - Another thread's request waits for the emission of a state that a slot holds, and that slot
//   destroys the stream: the request is turned away (its transition, not begun, is undone and it is
//   answered false), the destruction waits for it to leave, and nothing freed is touched.
// - A processing stream closed on its input's worker, whose slot of Closed waits for the
//   destroying thread: the destruction gives up waiting after its limit, and that thread's way out
//   of the announcement touches only the block that outlives the stream.
// - A group's member whose own stop settles in the state of its proxy stream, started again
//   meanwhile from another thread, answers by where it settled.
// A hang ends the process (a bounded failure).
using namespace std::chrono_literals;
using namespace Quellmar;

namespace stream_entries
{
	struct WaitingRequestCase
	{
		std::string name;
		/// The stream has a worker (a simulated tracking stream) or not (a passive one).
		bool worker;
		/// The state in whose slot the stream is destroyed: announced by the first request on the
		/// worker (or on the test's thread for a stream without one).
		Stream::State destroyAt;
		/// The request that brings the stream there from Running (start: from Closed).
		Stream::Request first;
		/// The request of the other thread, which waits for that slot's emission.
		Stream::Request waiting;
	};

	std::ostream& operator<<(std::ostream& out, const WaitingRequestCase& row) { return out << row.name; }

	std::unique_ptr<Stream> makeStream(bool worker)
	{
		if (!worker)
			return std::make_unique<Quellmar::Test::PassiveStream<ImageStream>>("Destroyed beside a waiting request");
		auto stream = std::make_unique<FakeTrackingStream>("tracker");
		stream->fps.setValue(200.0);
		stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
		return stream;
	}

	class StreamDestroyedBesideAWaitingRequest : public ::testing::TestWithParam<WaitingRequestCase>
	{
	};

	TEST_P(StreamDestroyedBesideAWaitingRequest, TheRequestIsTurnedAwayAndAnswered)
	{
		const WaitingRequestCase& row = GetParam();
		Quellmar::Test::LogCapture log(Log::Error);
		Quellmar::Test::EntryWaitWatch watch;
		Stream* stream = makeStream(row.worker).release();
		if (row.first != Stream::Request::Start)
		{
			ASSERT_TRUE(stream->startAsync().get());
		}
		watch.watch(stream);
		std::atomic<bool> destroyed{false};
		std::atomic<bool> asked{false};
		std::shared_future<bool> waiting;
		std::thread other;
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != row.destroyAt || destroyed.load())
				return;
			// The other thread's request comes while this slot holds the emission of the state.
			other = std::thread([&] {
				watch.onlyThisThread();
				waiting = stream->requestAsync(row.waiting);
				asked = true;
			});
			EXPECT_TRUE(watch.waitForAWaiter([&] { return asked.load(); })) << "the other thread's request neither waited nor was answered";
			EXPECT_GT(watch.waits(), 0) << "the other thread's request waits for this emission";
			destroyed = true;
			delete stream;
		});
		std::atomic<bool> returned{false};
		std::thread requesting([&] {
			stream->requestAsync(row.first).get();
			returned = true;
		});
		Quellmar::Test::endProcessUnless([&] { return returned.load(); }, 20s, row.name + ": the request whose slot destroyed the stream never returned");
		requesting.join();
		ASSERT_TRUE(destroyed.load());
		Quellmar::Test::endProcessUnless([&] { return asked.load(); }, 20s, row.name + ": the other thread's request never returned");
		other.join();
		ASSERT_TRUE(Quellmar::Test::waitReady(waiting));
		EXPECT_FALSE(waiting.get()) << "turned away before its transition began";
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(
		Streams, StreamDestroyedBesideAWaitingRequest,
		::testing::Values(WaitingRequestCase{"WorkerRunningStop", true, Stream::Running, Stream::Request::Start, Stream::Request::Stop},
						  WaitingRequestCase{"WorkerRunningClose", true, Stream::Running, Stream::Request::Start, Stream::Request::Close},
						  WaitingRequestCase{"WorkerOpenStart", true, Stream::Open, Stream::Request::Stop, Stream::Request::Start},
						  WaitingRequestCase{"WithoutWorkerRunningPause", false, Stream::Running, Stream::Request::Start, Stream::Request::Pause},
						  WaitingRequestCase{"WithoutWorkerOpenClose", false, Stream::Open, Stream::Request::Stop, Stream::Request::Close}),
		[](const ::testing::TestParamInfo<WaitingRequestCase>& info) { return info.param.name; });

	/// A stream of the kind `Base` that notes when its destruction's close has returned, before its
	/// base parts go.
	template <class Base>
	class NotingClosed : public Base
	{
	public:
		template <typename... Arguments>
		explicit NotingClosed(std::atomic<bool>& closed, Arguments&&... arguments)
			: Base(std::forward<Arguments>(arguments)...)
			, m_closed(closed)
		{
		}
		~NotingClosed() override
		{
			this->closeForDestruction();
			m_closed = true;
		}

	private:
		std::atomic<bool>& m_closed;
	};

	/// The destruction's limit for the test below, back at its default afterwards.
	class ShortDestructionWait : public ::testing::Test
	{
	protected:
		void SetUp() override { Stream::setDestructionWaitLimitForTesting(200ms); }
		void TearDown() override { Stream::setDestructionWaitLimitForTesting(0ms); }
	};

	// The caller's own deadlock, which the destruction ends after its limit: it must then free
	// nothing that the thread in the slot still touches on its way out.
	TEST_F(ShortDestructionWait, ADestructionThatGivesUpLeavesTheOtherThreadOnlyTheBlock)
	{
		Quellmar::Test::LogCapture log(Log::Error);
		FakeImageStream input(16, 16, 1, 1);
		input.fps.setValue(200.0);
		std::atomic<bool> closedForDestruction{false};
		auto* stream = new NotingClosed<BasicProcessingStream>(closedForDestruction, &input);
		ASSERT_TRUE(stream->startAsync().get());
		std::atomic<bool> closeAsked{false};
		std::atomic<bool> closeAnswer{false};
		Quellmar::Test::TestLatch closeReturned;
		input.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (closeAsked.exchange(true))
				return;
			// On the input's worker: the close runs right here.
			closeAnswer = stream->closeAsync().get();
			closeReturned.open();
		});
		Quellmar::Test::TestLatch announcingClosed;
		std::atomic<bool> wentOn{false};
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Closed || !input.callbackGate().isOwnThread())
				return;
			announcingClosed.open();
			// Waits for the destroying thread: only the destruction's limit ends this.
			wentOn = Quellmar::Test::waitFor([&] { return closedForDestruction.load(); }, 60s);
		});
		ASSERT_TRUE(announcingClosed.wait(30s));
		std::atomic<bool> destroyed{false};
		std::thread destroying([&] {
			delete stream;
			destroyed = true;
		});
		Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, 60s, "the destruction beside a slot that waits for it never returned");
		destroying.join();
		EXPECT_TRUE(closeReturned.wait(30s));
		EXPECT_TRUE(wentOn.load()) << "the destruction went on after its limit";
		EXPECT_TRUE(closeAnswer.load()) << "the close had settled Closed";
		EXPECT_TRUE(input.closeAsync().get());
		EXPECT_NE(log.dump().find("did not return while the stream was destroyed"), std::string::npos) << log.dump();
	}

	/// A member whose stop, once its proxy stream has stopped, holds (`hold`) before it returns.
	class HeldStopMember : public Substream<Quellmar::Test::TestStream>
	{
	public:
		using Substream<Quellmar::Test::TestStream>::Substream;
		~HeldStopMember() override { closeForDestruction(); }

		std::function<void()> hold;

	protected:
		bool stopImpl() override
		{
			const bool stopped = Substream<Quellmar::Test::TestStream>::stopImpl();
			if (hold)
				hold();
			return stopped;
		}
	};

	// The member's own stop passes the stop on to the proxy stream and settles in the state the
	// proxy stream is in when it returns: another thread starts the group again meanwhile.
	TEST(GroupMemberAnswer, AStopThatSettlesRunningIsAnsweredFalse)
	{
		Quellmar::Test::TestGroup group;
		ASSERT_TRUE(group.startAsync().get());
		HeldStopMember member(&group, "Member");
		ASSERT_TRUE(member.startAsync().get());
		ASSERT_EQ(member.currentState(), Stream::Running);
		Quellmar::Test::TestLatch proxyStopped;
		Quellmar::Test::TestLatch startedAgain;
		member.hold = [&] {
			proxyStopped.open();
			startedAgain.wait(30s);
		};
		std::shared_future<bool> stop = member.stopAsync();
		ASSERT_TRUE(proxyStopped.wait(30s));
		EXPECT_TRUE(group.startAsync().get());
		startedAgain.open();
		ASSERT_TRUE(Quellmar::Test::waitReady(stop));
		member.hold = nullptr;
		EXPECT_EQ(member.currentState(), Stream::Running) << "settled in its proxy stream's state";
		EXPECT_FALSE(stop.get()) << "a stop that left the member Running";
		ASSERT_TRUE(member.stopAsync().get());
		EXPECT_EQ(member.currentState(), Stream::Open);
	}
}
