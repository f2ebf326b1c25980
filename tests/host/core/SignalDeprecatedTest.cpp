/*
 * Tests an adapter that lets slots taking a const Record& work with a signal that carries a
 * shared_ptr to a const Record. Two functions convert the argument tuples: toOld on the way from
 * the wrapped signal to an old slot, toNew when old arguments are emitted through the adapter.
 * Connecting, blocking and disconnecting act on the wrapped signal. The adapter's destructor does
 * so too, hence the signal has to outlive it.
 */
#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Quellmar;

namespace
{
	/// Stand-in for a polymorphic, clonable frame record.
	class Record
	{
	public:
		explicit Record(int value)
			: value(value)
		{
		}
		virtual ~Record() = default;
		// Copies just the Record part, so a derived class with data of its own has to override
		// this or lose that data in the copy.
		virtual std::unique_ptr<Record> clone() const { return std::make_unique<Record>(*this); }
		int value;
	};

	class NullCloneRecord : public Record
	{
	public:
		using Record::Record;
		// Plays a record that cannot be copied, which makes toNew deliver a null pointer.
		std::unique_ptr<Record> clone() const override { return nullptr; }
	};

	using NewSignal = SignalImpl<true, std::shared_ptr<const Record>>;
	using LegacySignal = DeprecatedSignal<NewSignal, const Record&>;

	// The shared_ptr takes over the clone, so the new slots may keep it after the caller's record
	// is gone.
	std::tuple<std::shared_ptr<const Record>> toNew(const Record& record)
	{
		return std::tuple<std::shared_ptr<const Record>>(record.clone());
	}

	// The reference goes to the record itself and not to the args parameter, so it stays valid
	// after the return as long as another owner holds the record. The pointer is dereferenced
	// unchecked and must not be null.
	std::tuple<const Record&> toOld(std::tuple<std::shared_ptr<const Record>> args)
	{
		return std::tuple<const Record&>(*std::get<0>(args));
	}

	/// Owner declaring the adapter after the signal it wraps, as frame producers do.
	struct Producer
	{
		NewSignal signalNewData;
		// Members are destroyed in reverse order, so the adapter goes first and its destructor
		// still finds the signal.
		LegacySignal signalNewDataLegacy{signalNewData, &toNew, &toOld};
	};

	class LegacyReceiver : public SignalReceiver
	{
	public:
		// Keeps the address and not the value, so that a test can tell the same record from an
		// equal copy.
		void onRecord(const Record& record) { seen.push_back(&record); }
		std::vector<const Record*> seen;
	};
}

TEST(DeprecatedSignal, OldStyleSlotsSeeTheRecordTheNewSignalCarries)
{
	Producer producer;
	LegacyReceiver receiver;
	std::vector<const Record*> lambdaSeen;
	auto viaMember = producer.signalNewDataLegacy.connect(&receiver, &LegacyReceiver::onRecord);
	auto viaLambda = producer.signalNewDataLegacy.connect([&](const Record& r) { lambdaSeen.push_back(&r); });
	ASSERT_TRUE(viaMember);
	EXPECT_EQ(viaMember->signal, &producer.signalNewData); // the connection belongs to the wrapped signal
	EXPECT_EQ(receiver.connectionCount(), 1u);

	auto record = std::make_shared<const Record>(4);
	producer.signalNewData.emitSignal(record);
	ASSERT_EQ(receiver.seen.size(), 1u);
	EXPECT_EQ(receiver.seen[0], record.get()); // a reference to the same record, nothing copied
	ASSERT_EQ(lambdaSeen.size(), 1u);
	EXPECT_EQ(lambdaSeen[0], record.get());

	// The adapter and the wrapped signal answer for the same connections: once ended here, the
	// handle is refused by the signal on the next line.
	EXPECT_TRUE(producer.signalNewDataLegacy.disconnect(viaLambda.get()));
	EXPECT_FALSE(producer.signalNewData.disconnect(viaLambda.get()));
	producer.signalNewData.emitSignal(record);
	EXPECT_EQ(lambdaSeen.size(), 1u);
	EXPECT_EQ(receiver.seen.size(), 2u);
}

TEST(DeprecatedSignal, EmittingOldArgumentsGivesNewSlotsTheirOwnCopy)
{
	Producer producer;
	std::vector<std::shared_ptr<const Record>> received;
	producer.signalNewData.connect([&](std::shared_ptr<const Record> r) { received.push_back(std::move(r)); });

	Record original(9);
	producer.signalNewDataLegacy.emitSignal(original);
	ASSERT_EQ(received.size(), 1u);
	ASSERT_TRUE(received[0]);
	// Another address with the same value shows that the slot received the clone.
	EXPECT_NE(received[0].get(), &original);
	EXPECT_EQ(received[0]->value, 9);

	NullCloneRecord unclonable(1);
	producer.signalNewDataLegacy.emitSignal(unclonable);
	// A failed clone does not drop the emission, so slots of the new signal have to expect a null
	// pointer.
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(received[1], nullptr); // an empty clone gives an empty pointer
}

TEST(DeprecatedSignal, BlockingAndDisconnectingActOnTheWrappedSignal)
{
	Producer producer;
	NewSignal unrelated;
	int calls = 0;
	auto direct = producer.signalNewData.connect([&](std::shared_ptr<const Record>) { ++calls; });
	auto foreign = unrelated.connect([](std::shared_ptr<const Record>) {});

	// The return value is the state before the call: false here, true when the block is lifted
	// below.
	EXPECT_FALSE(producer.signalNewDataLegacy.setBlocked(true));
	EXPECT_TRUE(producer.signalNewData.isBlocked());
	producer.signalNewData.emitSignal(std::make_shared<const Record>(1));
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(producer.signalNewDataLegacy.setBlocked(false));
	{
		SignalBlocker blocker(producer.signalNewDataLegacy);
		producer.signalNewData.emitSignal(std::make_shared<const Record>(1));
	}
	producer.signalNewData.emitSignal(std::make_shared<const Record>(1));
	// Only the third emission counts; the first met setBlocked(true) and the second the blocker.
	EXPECT_EQ(calls, 1);

	// A handle of another signal is refused and its connection is left alone.
	EXPECT_FALSE(producer.signalNewDataLegacy.disconnect(foreign.get()));
	EXPECT_TRUE(foreign->isConnected());
	EXPECT_TRUE(producer.signalNewDataLegacy.disconnect(direct.get()));
	EXPECT_FALSE(direct->isConnected());
}

TEST(DeprecatedSignal, DestroyingTheAdapterDisconnectsEveryConnectionOfTheWrappedSignal)
{
	NewSignal signal;
	LegacyReceiver receiver;
	int calls = 0;
	auto direct = signal.connect([&](std::shared_ptr<const Record>) { ++calls; });
	std::shared_ptr<SignalConnection> legacy;
	{
		// The adapter dies before the signal here. Its end also takes direct, which was never
		// connected through it, so a short-lived adapter silences the signal for everyone.
		LegacySignal adapter(signal, &toNew, &toOld);
		legacy = adapter.connect(&receiver, &LegacyReceiver::onRecord);
	}
	EXPECT_FALSE(direct->isConnected());
	EXPECT_FALSE(legacy->isConnected());
	EXPECT_EQ(receiver.connectionCount(), 0u);
	EXPECT_EQ(signal.entryCount(), 0u);
	signal.emitSignal(std::make_shared<const Record>(1));
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(receiver.seen.empty());
}

TEST(DeprecatedSignal, AdapterWithoutConversionsConnectsAndEmitsNothing)
{
	NewSignal signal;
	LegacySignal adapter(signal, nullptr, nullptr);
	// Without toOld an old slot could never be called, so no connection is made and the handle is
	// null.
	EXPECT_EQ(adapter.connect([](const Record&) {}), nullptr);
	int calls = 0;
	signal.connect([&](std::shared_ptr<const Record>) { ++calls; });
	// Without toNew there is nothing to pass on, so the slot of the wrapped signal is not called,
	// not even with a null pointer.
	adapter.emitSignal(Record(1));
	EXPECT_EQ(calls, 0);
}
