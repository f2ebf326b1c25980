#include "StreamTestStream.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A slot that ended its stream and is held, while the test's thread asks for a start, then
// destroys the stream: the destruction neither hangs nor leaves the start half made.
using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	/// Records the state changes of a stream that may be destroyed meanwhile (the recorder
	/// outlives it).
	struct DestroyedStreamStates
	{
		void connect(Stream& stream)
		{
			stream.signalStateChanged.connect([this](Stream::StateChange change) {
				std::lock_guard<std::mutex> lock(mutex);
				changes.emplace_back(change.previousState, change.newState);
			});
		}
		std::vector<std::pair<Stream::State, Stream::State>> since(std::size_t first) const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return {changes.begin() + static_cast<std::ptrdiff_t>(std::min(first, changes.size())), changes.end()};
		}
		std::size_t size() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return changes.size();
		}

		mutable std::mutex mutex;
		std::vector<std::pair<Stream::State, Stream::State>> changes;
	};

	/// Follows the records of another stream as a processing stream does: its open connects to
	/// the input's records and it emits one of its own for each, on the input's worker; its
	/// requests made there run right there (`transitionsPassedOnTo`).
	class FollowingStream : public Stream
	{
	public:
		explicit FollowingStream(Stream& input)
			: Stream("Following stream")
			, m_input(input)
		{
		}
		~FollowingStream() override { closeForDestruction(); }

		Data::Kind kind() const override { return Data::Kind::Stream; }

	protected:
		bool openImpl() override
		{
			auto connection = m_input.signalNewData.connect([this](std::shared_ptr<const StreamData>) {
				// The slot of this record may destroy this stream: nothing of it is touched after.
				emitNewData(std::make_shared<TestStreamData>(this));
			});
			std::lock_guard<std::mutex> lock(m_mutex);
			m_connection = std::move(connection);
			return true;
		}
		bool closeImpl() override
		{
			std::shared_ptr<SignalConnection> connection;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				connection = std::move(m_connection);
			}
			if (connection)
				connection->disconnect();
			return true;
		}
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }
		const Stream* transitionsPassedOnTo() const override { return &m_input; }

	private:
		Stream& m_input;
		std::mutex m_mutex;
		std::shared_ptr<SignalConnection> m_connection;
	};

	/// A stream that emits a record at every pass of its worker (about every millisecond).
	Stream::WorkResult emitOne(TestStream* stream)
	{
		if (!stream->emitNewData(std::make_shared<TestStreamData>(stream)))
			return Stream::WorkResult();   // the slot may have destroyed the stream
		return Stream::WorkResult{std::chrono::system_clock::now() + 1ms, true};
	}

	/// The slot of the first record: ends the stream, is held until the test's thread has asked
	/// for its start, then destroys the stream.
	struct HeldDestruction
	{
		std::function<void(std::shared_ptr<const StreamData>)> slot(std::function<void()> end, std::function<void()> destroy)
		{
			return [this, end = std::move(end), destroy = std::move(destroy)](std::shared_ptr<const StreamData>) {
				if (once.exchange(true))
					return;
				end();
				ended.open();
				release.wait(60s);
				destroy();
				destroyed = true;
			};
		}
		/// Releases the slot and expects the destruction to return, and the start asked for
		/// meanwhile to yield false (not a broken promise), with no error logged.
		void releaseAndExpectStartGivenUp(const std::shared_future<bool>& started, const LogCapture& log)
		{
			release.open();
			endProcessUnless([&] { return destroyed.load(); }, 60s, "the destruction in the slot never returned\n" + log.dump());
			ASSERT_TRUE(waitReady(started));
			bool result = true;
			EXPECT_NO_THROW(result = started.get()) << "the start's promise was broken, not answered";
			EXPECT_FALSE(result);
			EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
		}

		TestLatch ended;
		TestLatch release;
		std::atomic<bool> destroyed{false};
		std::atomic<bool> once{false};
	};
}

// The slot stops the stream on its worker and is held; the start asked for from outside is queued
// for that held worker. The slot then destroys the stream: the queued start is abandoned quietly
// (its future yields false, its Starting is undone) and nothing is logged as an error.
TEST(StreamDestroyedInItsSlot, AStartQueuedForItsHeldWorkerIsAbandoned)
{
	LogCapture log;
	HeldDestruction held;
	DestroyedStreamStates states;
	auto* stream = new TestStream("Destroyed in its slot");
	stream->work = [stream] { return emitOne(stream); };
	states.connect(*stream);
	stream->signalNewData.connect(held.slot([stream] { stream->stopAsync(); }, [stream] { delete stream; }));
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(held.ended.wait(30s)) << log.dump();
	const std::size_t mark = states.size();
	const std::shared_future<bool> started = stream->startAsync();
	held.releaseAndExpectStartGivenUp(started, log);
	using S = Stream::State;
	const std::vector<std::pair<S, S>> expected{{S::Open, S::Starting}, {S::Starting, S::Open}, {S::Open, S::Closing}, {S::Closing, S::Closed}};
	EXPECT_EQ(states.since(mark), expected) << "the start is undone, and the stream closed";
}

// The follower's slot (on its input's worker, inside the input's emission) closes the follower
// and is held. A start from outside runs the follower's open on the follower's worker, whose
// connect to the input's records would wait for that emission. The slot then destroys the
// follower, waiting for the start under way: the open gives way (false) instead of the two
// waiting for each other.
TEST(StreamDestroyedInItsSlot, AnOpenThatWouldWaitForTheDestroyingEmissionGivesWay)
{
	LogCapture log;
	HeldDestruction held;
	TestStream input("Input of the follower");
	input.work = [&input] { return emitOne(&input); };
	auto* follower = new FollowingStream(input);
	follower->signalNewData.connect(held.slot([follower] { follower->closeAsync(); }, [follower] { delete follower; }));
	ASSERT_TRUE(follower->start());
	ASSERT_TRUE(input.start());
	ASSERT_TRUE(held.ended.wait(30s)) << log.dump();
	const std::shared_future<bool> started = follower->startAsync();
	// The follower's worker takes the start up and reaches its open (where it waits for the held
	// slot's emission: its connect, or the stream's wait for the slot to return).
	EXPECT_TRUE(waitFor([&] { return follower->currentState() == Stream::Opening; }, 30s)) << log.dump();
	held.releaseAndExpectStartGivenUp(started, log);
	EXPECT_TRUE(input.stopAsync().get());
}
