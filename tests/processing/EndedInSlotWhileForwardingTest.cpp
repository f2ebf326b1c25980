// A processing stream ended from a slot of its own records (on its input's worker) at the very
// moment a request from another thread runs on the processing stream's worker and has passed
// the request on to the input, queued for the thread that runs the slot. Nothing hangs: the slot's
// destruction or waited-for end goes on, and so does the other thread's request.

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

	class EndedInSlotWhileForwarding : public ::testing::TestWithParam<ForwardingCase>
	{
	};

	TEST_P(EndedInSlotWhileForwarding, NothingHangs)
	{
		const ForwardingCase& row = GetParam();
		LogCapture log;
		// Declared before the streams, which they outlive.
		std::atomic<bool> inSlot{false};
		std::atomic<bool> requestMade{false};
		std::atomic<bool> slotDone{false};
		std::atomic<bool> slotResult{false};
		std::atomic<bool> fired{false};
		Chain chain = row.make();
		Stream* stream = chain.stream.get();
		FakeImageStream* source = chain.source.get();
		stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (fired.exchange(true))
				return;
			inSlot = true;
			// The other thread's request is under way on the processing stream's worker: once this
			// slot asks for an end, the worker goes on and passes the request on to the source,
			// whose worker is this very thread.
			const bool forwarded = waitFor([&] { return requestMade.load(); }, 30s);
			switch (row.slotEnd)
			{
				case SlotEnd::Destroy:
					chain.stream.reset();
					slotResult = forwarded;
					break;
				case SlotEnd::StopAndWait:
					slotResult = forwarded && stream->stopAsync().get() && !stream->isRunning();
					break;
				case SlotEnd::CloseAndWait:
					slotResult = forwarded && stream->closeAsync().get() && stream->currentState() == Stream::Closed;
					break;
			}
			slotDone = true;
		});

		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(waitFor([&] { return inSlot.load(); }, 30s)) << "a record reached the slot";
		std::shared_future<bool> other = row.other == OtherRequest::Stop ? stream->stopAsync() : stream->closeAsync();
		requestMade = true;

		ASSERT_TRUE(waitFor([&] { return slotDone.load(); }, 60s)) << "the slot's end returned";
		// A stop joins the other thread's stop and returns once it is done; a request that would
		// join another transition (or a stop joining a close) is refused at once.
		const bool joinsPlainStop = row.slotEnd == SlotEnd::StopAndWait && row.other == OtherRequest::Stop;
		if (row.slotEnd == SlotEnd::Destroy || joinsPlainStop)
			EXPECT_TRUE(slotResult.load()) << "the slot's end succeeded, with the stream in the state asked for";
		ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "the request from outside returned";
		EXPECT_TRUE(other.get());
		EXPECT_FALSE(source->isRunning()) << "the end was passed on to the source";
		chain.stream.reset();
		for (const LogCapture::Entry& error : log.atLeastBesidesBacklog(Log::Error))
			EXPECT_NE(error.message.find("Ending an owner from its own callback"), std::string::npos) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(ProcessingStreams, EndedInSlotWhileForwarding, ::testing::ValuesIn(cases()),
		[](const ::testing::TestParamInfo<ForwardingCase>& info) { return info.param.name; });
}
