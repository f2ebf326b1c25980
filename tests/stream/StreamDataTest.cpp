/*
 * Checks what a stream record holds and how the two record signals of a stream work together. The
 * first tests set the device and arrival stamps of a record and read them back, then clone a
 * record with a component attached. The later ones emit on `signalNewData`, which passes shared
 * pointers, and on `signalNewDataLegacy`, which passes references, and expect a record emitted on
 * either to reach slots of the other. Blocking the legacy signal has to silence the new one too.
 */
#include "StreamTestStream.h"
#include "support/LogCapture.h"

#include "host/core/DataComponent.h"
#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

using namespace Quellmar;
using namespace Quellmar::Test;

TEST(StreamData, NewRecordHasNoStampsAndNoComponents)
{
	TestStream stream;
	TestStreamData data(&stream, 7);
	EXPECT_EQ(data.stream(), &stream);
	EXPECT_EQ(data.timestampDevice(), 0u);
	EXPECT_EQ(data.timestampArrival(), 0u);
	EXPECT_EQ(data.components().size(), 0u);
}

TEST(StreamData, StampsAreStoredAsGiven)
{
	TestStreamData data(nullptr);
	for (unsigned long long value : {0ull, 1ull, 1700000000123ull, std::numeric_limits<unsigned long long>::max()})
	{
		data.setTimestampDevice(value);
		data.setTimestampArrival(value);
		EXPECT_EQ(data.timestampDevice(), value);
		EXPECT_EQ(data.timestampArrival(), value);
	}
}

TEST(StreamData, ArrivalTimePointBecomesWholeMilliseconds)
{
	using namespace std::chrono;
	TestStreamData data(nullptr);
	// 1999999 ns is just under 2 ms and must give 1: the fraction is cut off, not rounded.
	data.setTimestampArrival(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1999999))));
	EXPECT_EQ(data.timestampArrival(), 1u);
	// Before the epoch the cut goes towards zero as well: -1999999 ns becomes -1 ms, which wraps
	// to the largest unsigned value. Rounding down would give -2 and so one less than that.
	data.setTimestampArrival(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(-1999999))));
	EXPECT_EQ(data.timestampArrival(), std::numeric_limits<unsigned long long>::max());
	data.setTimestampArrival(system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(1700000000123))));
	EXPECT_EQ(data.timestampArrival(), 1700000000123u);

	const auto now = system_clock::now();
	data.setTimestampArrival(now);
	EXPECT_EQ(data.timestampArrival(), static_cast<unsigned long long>(duration_cast<milliseconds>(now.time_since_epoch()).count()));
}

namespace
{
	struct FrameNote : DataComponent<FrameNote>
	{
		std::string text;
		std::string id() const override { return "FrameNote"; }
		bool operator==(const FrameNote& other) const { return text == other.text; }
	};
}

TEST(StreamData, CloneCopiesStreamStampsAndComponents)
{
	TestStream stream;
	TestStreamData data(&stream, 42);
	data.setTimestampDevice(11);
	data.setTimestampArrival(22ull);
	data.components().getOrCreate<FrameNote>().text = "gain 40 dB";
	auto copy = data.clone();
	ASSERT_TRUE(copy);
	EXPECT_NE(copy.get(), &data);
	EXPECT_EQ(copy->stream(), &stream);
	EXPECT_EQ(copy->timestampDevice(), 11u);
	EXPECT_EQ(copy->timestampArrival(), 22u);
	ASSERT_EQ(copy->components().size(), 1u);
	FrameNote* note = copy->components().get<FrameNote>();
	ASSERT_NE(note, nullptr);
	// The copy owns a component object of its own, so `equals` below has to compare contents
	// rather than addresses.
	EXPECT_NE(note, data.components().get<FrameNote>());
	EXPECT_EQ(note->text, "gain 40 dB");
	EXPECT_TRUE(copy->components().equals(data.components()));
	// `clone` hands back a base pointer; this proves that the derived type survived, which the
	// `static_cast` on the next line depends on.
	ASSERT_NE(dynamic_cast<TestStreamData*>(copy.get()), nullptr);
	EXPECT_EQ(static_cast<TestStreamData*>(copy.get())->value, 42);
}

namespace
{
	// Keeps the address of each record for identity checks, but copies `value` during the call,
	// because a record may be gone once the emission is over. A record of another type is noted as
	// -1.
	struct LegacyReceiver : SignalReceiver
	{
		std::vector<const StreamData*> seen;
		std::vector<int> values;
		void onData(const StreamData& data)
		{
			seen.push_back(&data);
			const auto* typed = dynamic_cast<const TestStreamData*>(&data);
			values.push_back(typed ? typed->value : -1);
		}
	};
}

TEST(StreamData, LegacySignalHandsTheSameRecordByReference)
{
	TestStream stream;
	LegacyReceiver receiver;
	stream.signalNewDataLegacy.connect(&receiver, &LegacyReceiver::onData);
	auto data = std::make_shared<TestStreamData>(&stream, 5);
	stream.signalNewData.emitSignal(data);
	ASSERT_EQ(receiver.seen.size(), 1u);
	EXPECT_EQ(receiver.seen[0], data.get());

	// An empty pointer reaches old-style slots as an empty record, never as a null reference.
	std::vector<const StreamData*> records;
	auto connection = stream.signalNewDataLegacy.connect([&](const StreamData& d) { records.push_back(&d); });
	stream.signalNewData.emitSignal(nullptr);
	ASSERT_EQ(records.size(), 1u);
	// Read after `emitSignal` has returned, so the empty record has to outlive the emission.
	EXPECT_EQ(records[0]->stream(), nullptr);
	EXPECT_EQ(records[0]->timestampArrival(), 0u);

	// Emitting the old way hands the new-style side its own copy.
	std::shared_ptr<const StreamData> received;
	auto modern = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> d) { received = d; });
	TestStreamData old(&stream, 9);
	old.setTimestampArrival(99ull);
	stream.signalNewDataLegacy.emitSignal(old);
	ASSERT_TRUE(received);
	// `old` lives on the stack, so a slot that keeps a shared pointer can only be given a copy.
	EXPECT_NE(received.get(), &old);
	EXPECT_EQ(received->timestampArrival(), 99u);
	EXPECT_EQ(receiver.values.back(), 9);
	connection->disconnect();
	modern->disconnect();
}

TEST(StreamData, BlockingTheLegacySignalBlocksNewData)
{
	TestStream stream;
	int calls = 0;
	auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++calls; });
	// The expected results are the previous blocked state: false here, true when unblocking.
	EXPECT_FALSE(stream.signalNewDataLegacy.setBlocked(true));
	stream.signalNewData.emitSignal(std::make_shared<TestStreamData>(&stream));
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(stream.signalNewDataLegacy.setBlocked(false));
	stream.signalNewData.emitSignal(std::make_shared<TestStreamData>(&stream));
	// 1 and not 2: the record emitted while blocked was dropped, not held back for later.
	EXPECT_EQ(calls, 1);
	connection->disconnect();
}
