// A processing stream ended from a slot of its own records (on its input's worker) at the very
// moment a request from another thread runs on the processing stream's worker, whose hook has
// closed the stream's gate and waits for the slot to leave or to ask for an end. Nothing hangs:
// the slot's destruction, or its stop joining the other thread's stop, goes on; a request that
// would join another transition (a stop joining a close, a close joining a stop or a close under
// way on the worker) is refused at once, with the rule's error; the other thread's request goes
// on in every case.
//
// The order is made on purpose: the slot acts only once the other thread's request runs on the
// worker (the stream's gate is closed by its hook), never while it is still queued (the slot's
// request would then run the queued transition itself).

#include "processing/BasicProcessingStream.h"
#include "processing/SpacingAttachedImageStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/ProcessingChain.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace ended_while_forwarding
{
	/// What the slot does to the processing stream.
	enum class SlotEnd
	{
		Destroy,
		StopAndWait,
		CloseAndWait
	};

	/// What the other thread asks of it meanwhile.
	enum class OtherRequest
	{
		Stop,
		Close
	};

	using Chain = Quellmar::Test::ProcessingChain;

	struct ForwardingCase
	{
		std::string name;
		std::function<Chain()> make;
		SlotEnd slotEnd;
		OtherRequest other;
	};

	std::ostream& operator<<(std::ostream& out, const ForwardingCase& row) { return out << row.name; }

	Chain processing() { return Quellmar::Test::processingOverFakeImages(false); }

	Chain chainedProcessing() { return Quellmar::Test::processingOverFakeImages(true); }

	Chain spacingAttached()
	{
		Chain c;
		c.source = Quellmar::Test::fastFakeImages();
		c.stream = std::make_unique<SpacingAttachedImageStream>(c.source.get());
		return c;
	}

	std::vector<ForwardingCase> cases()
	{
		const std::vector<std::pair<const char*, std::function<Chain()>>> makers = {
			{"Processing", processing}, {"SpacingAttached", spacingAttached}, {"ProcessingOverProcessing", chainedProcessing}};
		const std::vector<std::pair<const char*, SlotEnd>> ends = {
			{"DestroyedInSlot", SlotEnd::Destroy}, {"StoppedAndWaitedInSlot", SlotEnd::StopAndWait}, {"ClosedAndWaitedInSlot", SlotEnd::CloseAndWait}};
		const std::vector<std::pair<const char*, OtherRequest>> others = {{"WhileStopFromOutside", OtherRequest::Stop}, {"WhileCloseFromOutside", OtherRequest::Close}};
		std::vector<ForwardingCase> rows;
		for (const auto& maker : makers)
			for (const auto& end : ends)
				for (const auto& other : others)
					rows.push_back({std::string(maker.first) + end.first + other.first, maker.second, end.second, other.second});
		return rows;
	}

	/// What the slot's request comes to, once the other thread's request runs on the worker.
	struct SlotOutcome
	{
		/// The slot's end succeeded (for a destruction: it returned).
		bool succeeds;
		/// A fragment of the error that refuses it; empty when it is not refused.
		std::string refusal;
	};

	SlotOutcome expectedOutcome(const ForwardingCase& row)
	{
		if (row.slotEnd == SlotEnd::Destroy)
			return {true, ""};
		if (row.slotEnd == SlotEnd::StopAndWait && row.other == OtherRequest::Stop)
			return {true, ""};
		// The close under way on the worker, joined from the input's thread.
		if (row.slotEnd == SlotEnd::CloseAndWait && row.other == OtherRequest::Close)
			return {false, "a request on the thread running its transition"};
		// A stop while a close is under way, or a close while a stop is.
		return {false, "a request in a slot of its records while another of its transitions is under way was refused"};
	}

	class EndedInSlotWhileForwarding : public ::testing::TestWithParam<ForwardingCase>
	{
	};

	TEST_P(EndedInSlotWhileForwarding, NothingHangs)
	{
		const ForwardingCase& row = GetParam();
		const SlotOutcome expected = expectedOutcome(row);
		LogCapture log;
		// Declared before the streams, which they outlive.
		std::atomic<bool> inSlot{false};
		std::atomic<bool> requestMade{false};
		std::atomic<bool> orderMade{false};
		std::atomic<bool> answeredAtOnce{true};
		std::atomic<bool> slotDone{false};
		std::atomic<bool> slotResult{false};
		std::atomic<bool> stateAsAsked{false};
		std::atomic<bool> fired{false};
		Chain chain = row.make();
		Stream* stream = chain.stream.get();
		FakeImageStream* source = chain.source.get();
		// The slot's request: its future is ready when the request returns (it ran, joined the stop
		// serving what it passes on to this thread, or was refused); its result.
		auto ask = [&](std::shared_future<bool> future) {
			answeredAtOnce = future.wait_for(0s) == std::future_status::ready;
			return future.get();
		};
		stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (fired.exchange(true))
				return;
			inSlot = true;
			// The other thread's request runs on the processing stream's worker: its hook has closed
			// the gate and waits for this slot. Once the slot asks for an end, the worker goes on and
			// passes the request on to the source, whose worker is this very thread.
			orderMade = waitFor([&] { return requestMade.load() && !stream->callbackGate().isOpen(); }, 30s);
			switch (row.slotEnd)
			{
				case SlotEnd::Destroy:
					chain.stream.reset();
					slotResult = true;
					stateAsAsked = true;
					break;
				case SlotEnd::StopAndWait:
					slotResult = ask(stream->stopAsync());
					stateAsAsked = !stream->isRunning();
					break;
				case SlotEnd::CloseAndWait:
					slotResult = ask(stream->closeAsync());
					stateAsAsked = stream->currentState() == Stream::Closed;
					break;
			}
			slotDone = true;
		});

		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(waitFor([&] { return inSlot.load(); }, 30s)) << "a record reached the slot";
		std::shared_future<bool> other = row.other == OtherRequest::Stop ? stream->stopAsync() : stream->closeAsync();
		requestMade = true;

		ASSERT_TRUE(waitFor([&] { return slotDone.load(); }, 60s)) << "the slot's end returned\n" << log.dump();
		EXPECT_TRUE(orderMade.load()) << "the other thread's request ran on the worker while the slot waited";
		EXPECT_TRUE(answeredAtOnce.load()) << "the slot's request returned with its answer";
		EXPECT_EQ(slotResult.load(), expected.succeeds) << log.dump();
		if (expected.succeeds)
		{
			EXPECT_TRUE(stateAsAsked.load()) << "the slot's end left the stream in the state asked for";
		}
		if (expected.refusal.empty())
		{
			EXPECT_FALSE(log.containsFragment("was refused")) << log.dump();
		}
		else
		{
			EXPECT_TRUE(log.containsFragment(expected.refusal)) << "the refusal was logged\n" << log.dump();
		}
		ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "the request from outside returned\n" << log.dump();
		EXPECT_TRUE(other.get());
		if (chain.stream)
		{
			EXPECT_EQ(chain.stream->currentState(), row.other == OtherRequest::Stop ? Stream::Open : Stream::Closed);
		}
		EXPECT_FALSE(source->isRunning()) << "the end was passed on to the source";
		chain.stream.reset();
		for (const LogCapture::Entry& error : log.atLeastBesidesBacklog(Log::Error))
			EXPECT_NE(error.message.find("Ending an owner from its own callback"), std::string::npos) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(ProcessingStreams, EndedInSlotWhileForwarding, ::testing::ValuesIn(cases()),
		[](const ::testing::TestParamInfo<ForwardingCase>& info) { return info.param.name; });
}
