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
//
// The worker reads the count of starts and the stream's state at each pass. A stop and a start on
// the input's thread between those two reads must not make it pair the new count with the old
// run's state: it would call `doWork` in the middle of the start and keep that result as the new
// run's schedule. The window is held open by the worker's test hook.

#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/ProcessingChain.h"
#include "support/TestLatch.h"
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

	/// The order made in the window between the worker's two reads: the worker, at the pass that
	/// finds the stream running, has the stream stopped and started on the input's thread, and goes
	/// on once the start has counted; the start then holds in `startImpl` until the worker has
	/// decided that pass (it called `doWork`, or it began its next pass).
	struct PassWindow
	{
		/// The processing stream whose worker is watched (the source's worker passes the hook too).
		std::atomic<const Stream*> watched{nullptr};
		/// Set by the test once the stream runs; taken by the worker at its next running pass.
		std::atomic<bool> armed{false};
		/// Set by the worker for the slot on the input's thread.
		std::atomic<bool> restartAsked{false};
		/// Set by the slot for the start it makes: its `startImpl` holds.
		std::atomic<bool> holdStart{false};
		/// Set by the worker while it decides the pass in whose window the start counted.
		std::atomic<bool> deciding{false};
		Quellmar::Test::TestLatch startCounted;
		Quellmar::Test::TestLatch passDecided;
		std::atomic<int> restarts{0};
		std::atomic<int> failedRequests{0};
		/// `doWork` calls made while the held start was under way, and the state each one saw.
		std::atomic<int> workDuringStart{0};
		std::atomic<int> stateDuringStart{-1};
		/// `doWork` calls in the Running state after the restart: the new run's schedule.
		std::atomic<int> workAfterRestart{0};
		std::atomic<int> gaveUp{0};
	};

	/// The window watched by the worker's hook (a plain function); null outside the test.
	std::atomic<PassWindow*> g_passWindow{nullptr};

	void atWorkerPass(Stream& stream)
	{
		PassWindow* window = g_passWindow.load();
		if (!window || &stream != window->watched.load())
			return;
		if (window->deciding.exchange(false))
		{
			// The next pass began without a doWork for the held start.
			window->passDecided.open();
			return;
		}
		if (stream.currentState() != Stream::Running || !window->armed.exchange(false))
			return;
		window->restartAsked = true;
		if (!window->startCounted.wait(30s * Quellmar::Test::kWaitScale))
		{
			++window->gaveUp;
			return;
		}
		window->deciding = true;
	}

	/// Sets the worker's hook for the test's duration (declared before the streams: it outlives them).
	struct WorkerPassHook
	{
		explicit WorkerPassHook(PassWindow& window)
		{
			g_passWindow.store(&window);
			Stream::setWorkerPassHookForTesting(&atWorkerPass);
		}
		~WorkerPassHook()
		{
			Stream::setWorkerPassHookForTesting(nullptr);
			g_passWindow.store(nullptr);
		}
		WorkerPassHook(const WorkerPassHook&) = delete;
		WorkerPassHook& operator=(const WorkerPassHook&) = delete;
	};

	/// A processing stream whose worker works every millisecond while it runs; the start the slot
	/// makes holds until the worker has decided its pass.
	class WindowedProcessingStream : public BasicProcessingStream
	{
	public:
		WindowedProcessingStream(ImageStream* input, PassWindow& window)
			: BasicProcessingStream(input)
			, m_window(window)
		{
		}
		~WindowedProcessingStream() override { closeForDestruction(); }

	protected:
		bool startImpl() override
		{
			if (m_window.holdStart.exchange(false))
			{
				// The start has counted (before its hook): the worker may read its pair now.
				m_window.startCounted.open();
				if (!m_window.passDecided.wait(30s * Quellmar::Test::kWaitScale))
					++m_window.gaveUp;
			}
			return BasicProcessingStream::startImpl();
		}

		WorkResult doWork() override
		{
			WorkResult result;
			if (m_window.deciding.exchange(false))
			{
				// Called in the pass whose window the start counted in: a result made here, in
				// the middle of the start, would end the new run's schedule if it were kept.
				++m_window.workDuringStart;
				m_window.stateDuringStart = currentState();
				m_window.passDecided.open();
				result.keepWorking = false;
				return result;
			}
			if (m_window.restarts.load() > 0 && currentState() == Running)
				++m_window.workAfterRestart;
			result.keepWorking = true;
			result.nextCall = std::chrono::system_clock::now() + 1ms;
			return result;
		}

	private:
		PassWindow& m_window;
	};

	TEST(ProcessingStreamStartedAgainOnItsInputsThread, BetweenItsWorkersTwoReadsTheWorkerTakesNoStalePair)
	{
		LogCapture log;
		// Declared before the streams, which they outlive.
		PassWindow window;
		WorkerPassHook hook(window);
		std::unique_ptr<FakeImageStream> source = Quellmar::Test::fastFakeImages();
		auto stream = std::make_unique<WindowedProcessingStream>(source.get(), window);
		WindowedProcessingStream* processing = stream.get();
		window.watched = processing;
		// On the source's worker: the stop and the start the worker asked for, run right here.
		stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (!window.restartAsked.exchange(false))
				return;
			if (!processing->stopAsync().get())
				++window.failedRequests;
			window.holdStart = true;
			if (!processing->startAsync().get())
				++window.failedRequests;
			++window.restarts;
		});

		ASSERT_TRUE(stream->startAsync().get());
		window.armed = true;
		EXPECT_TRUE(waitFor([&] { return window.restarts.load() > 0; }, 60s)) << log.dump();
		EXPECT_EQ(window.gaveUp.load(), 0) << "every latch was opened";
		EXPECT_EQ(window.failedRequests.load(), 0) << log.dump();
		EXPECT_EQ(window.workDuringStart.load(), 0)
			<< "the worker paired the new start's count with the old run's state and called doWork in the middle of the start, in state "
			<< Stream::stateToString(static_cast<Stream::State>(window.stateDuringStart.load()));
		EXPECT_TRUE(waitFor([&] { return window.workAfterRestart.load() >= 3; }, 30s))
			<< "the new run's schedule holds: doWork is called again once it runs; calls " << window.workAfterRestart.load();
		EXPECT_EQ(stream->currentState(), Stream::Running);
		EXPECT_TRUE(stream->stopAsync().get());
		stream.reset();
		EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
	}
}
