// A processing stream stopped and started again from a slot of its records runs those requests
// on its input's worker, while its own worker may be inside `doWork`. The start's schedule is
// then the worker's to take up: nothing of the worker's schedule is written on the input's
// thread (the thread sanitizer watches the worker's reads and writes against the start's), and
// the stream stays Running and emits again after every one of many such starts.
//
// The order is made on purpose: the worker's `doWork` holds until the slot has stopped and
// started the stream again. The hand-over uses relaxed atomics only, so that it gives the
// sanitizer no order of its own between the two threads (the stream's own synchronisation is
// what is checked).

#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/ProcessingChain.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace started_on_inputs_thread
{
	/// Counts of the worker's `doWork` calls and of the slot's restarts, shared by the two threads
	/// through relaxed atomics only.
	struct HandOver
	{
		/// The worker's `doWork` calls so far (the last one may be holding).
		std::atomic<int> entered{0};
		/// The call up to which the slot has stopped and started the stream again.
		std::atomic<int> released{0};
		/// A `doWork` that waited this long for the slot lets go (and the test fails by its count).
		std::atomic<int> gaveUp{0};
	};

	/// A processing stream whose `doWork` holds until the slot has restarted the stream.
	class HeldWorkProcessingStream : public BasicProcessingStream
	{
	public:
		HeldWorkProcessingStream(ImageStream* input, HandOver& handOver)
			: BasicProcessingStream(input)
			, m_handOver(handOver)
		{
		}
		~HeldWorkProcessingStream() override { closeForDestruction(); }

		/// Lets every `doWork` from now on return at once.
		void letGo() { m_letGo.store(true, std::memory_order_relaxed); }

	protected:
		WorkResult doWork() override
		{
			const int call = m_handOver.entered.fetch_add(1, std::memory_order_relaxed) + 1;
			const auto deadline = std::chrono::steady_clock::now() + 30s * Quellmar::Test::kWaitScale;
			while (!m_letGo.load(std::memory_order_relaxed) && m_handOver.released.load(std::memory_order_relaxed) < call)
			{
				if (std::chrono::steady_clock::now() > deadline)
				{
					m_handOver.gaveUp.fetch_add(1, std::memory_order_relaxed);
					break;
				}
				std::this_thread::yield();
			}
			// Called again soon: the next hold comes with the next start or after 1 ms.
			WorkResult result;
			result.keepWorking = true;
			result.nextCall = std::chrono::system_clock::now() + 1ms;
			return result;
		}

	private:
		HandOver& m_handOver;
		std::atomic<bool> m_letGo{false};
	};

	TEST(ProcessingStreamStartedAgainOnItsInputsThread, WhileItsWorkerIsInsideDoWorkStaysRunningEveryTime)
	{
		constexpr int kRestarts = 40;
		LogCapture log;
		// Declared before the streams, which they outlive.
		HandOver handOver;
		std::atomic<int> restarts{0};
		std::atomic<int> failedRequests{0};
		std::atomic<int> recordsAfterLast{0};
		std::unique_ptr<FakeImageStream> source = Quellmar::Test::fastFakeImages();
		auto stream = std::make_unique<HeldWorkProcessingStream>(source.get(), handOver);
		HeldWorkProcessingStream* processing = stream.get();
		// On the source's worker: each record finds the processing stream's worker inside doWork
		// (or skips until it is), stops and starts the stream right here, then lets doWork return.
		stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (restarts.load() >= kRestarts)
			{
				++recordsAfterLast;
				return;
			}
			const int held = handOver.entered.load(std::memory_order_relaxed);
			if (held <= handOver.released.load(std::memory_order_relaxed))
				return;
			if (!processing->stopAsync().get())
				++failedRequests;
			if (!processing->startAsync().get())
				++failedRequests;
			++restarts;
			handOver.released.store(held, std::memory_order_relaxed);
		});

		ASSERT_TRUE(stream->startAsync().get());
		const bool allDone = waitFor([&] { return restarts.load() >= kRestarts; }, 60s);
		processing->letGo();
		EXPECT_TRUE(allDone) << "restarts made in the slot: " << restarts.load() << "; doWork calls " << handOver.entered.load() << "\n" << log.dump();
		EXPECT_EQ(failedRequests.load(), 0) << "every stop and start in the slot succeeded\n" << log.dump();
		EXPECT_EQ(handOver.gaveUp.load(), 0) << "every held doWork was let go by a restart";
		EXPECT_TRUE(waitFor([&] { return recordsAfterLast.load() >= 3; }, 30s)) << "records come after the last restart; state " << Stream::stateToString(stream->currentState());
		EXPECT_EQ(stream->currentState(), Stream::Running);
		EXPECT_TRUE(stream->stopAsync().get());
		EXPECT_FALSE(source->isRunning()) << "the stop was passed on to the source";
		stream.reset();
		EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
	}
}
