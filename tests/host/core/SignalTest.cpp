/*
 * Tests what users of a signal may rely on: the order of slots, how arguments are handed over,
 * blocking, changes made by slots during an emission, and the ways to end a connection. Slots
 * append names or numbers to a vector, so one comparison checks the order, number and values of
 * the calls. Three rules recur: a slot connected during an emission waits for a later one, an
 * ended slot is skipped at once but released only after the outermost emission, and a nested
 * emission is suppressed unless the running slot has ended or blocked its own connection.
 */
#include "host/core/Signal.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quellmar;

namespace SignalTests
{
	/// Receiver that records what its member-function slots were called with.
	class Recorder : public SignalReceiver
	{
	public:
		// The log is optional and not owned; with null only values is filled. It has to exist for
		// as long as onValue() can be called.
		explicit Recorder(std::vector<std::string>* log = nullptr, std::string name = "recorder")
			: m_log(log)
			, m_name(std::move(name))
		{
		}

		void onValue(int value)
		{
			values.push_back(value);
			if (m_log)
				m_log->push_back(m_name);
		}
		// Stores the address to show that the emitted string arrives without a copy. The pointer
		// is valid only as long as that string, and the member is mutable because the slot is
		// const.
		void onText(const std::string& text) const { lastText = &text; }
		virtual void onVirtual(int value) { values.push_back(value); }

		std::vector<int> values;
		mutable const std::string* lastText = nullptr;

	private:
		std::vector<std::string>* m_log;
		std::string m_name;
	};

	class DerivedRecorder : public Recorder
	{
	public:
		// The changed sign reveals which version ran.
		void onVirtual(int value) override { values.push_back(-value); }
	};

	// An empty fixture that hands the signal type to the tests as TypeParam, so that each body
	// runs for both variants.
	template<typename Signal>
	class SignalVariants : public ::testing::Test
	{
	};

	using BothVariants = ::testing::Types<SignalImpl<true, int>, SignalImpl<false, int>>;
	TYPED_TEST_SUITE(SignalVariants, BothVariants);
}
using namespace SignalTests;

TYPED_TEST(SignalVariants, SlotsRunInConnectionOrderWithAFreshCopyEach)
{
	TypeParam signal;
	std::vector<std::string> calls;
	Recorder receiver(&calls, "member");
	signal.connect([&](int v) {
		++v; // changes only this slot's copy
		calls.push_back("first:" + std::to_string(v));
	});
	signal.connect(&receiver, &Recorder::onValue);
	// A null receiver together with a callable is accepted and makes a slot without a receiver,
	// unlike a null receiver with a member function, which is refused in the next test.
	signal.connect(nullptr, [&](int v) { calls.push_back("third:" + std::to_string(v)); });

	signal.emitSignal(7);
	// The first slot raised its 7 to 8, yet the third still sees 7.
	EXPECT_EQ(calls, (std::vector<std::string>{"first:8", "member", "third:7"}));
	EXPECT_EQ(receiver.values, std::vector<int>{7});
	EXPECT_EQ(receiver.connectionCount(), 1u);
}

TYPED_TEST(SignalVariants, EmptySlotsAndNullReceiversConnectNothing)
{
	TypeParam signal;
	Recorder receiver;
	EXPECT_EQ(signal.connect(std::function<void(int)>()), nullptr);
	EXPECT_EQ(signal.connect(&receiver, std::function<void(int)>()), nullptr);
	// The cast gives the null pointer a type for the member-function form. There would be no
	// object to call, so no connection is made.
	EXPECT_EQ(signal.connect(static_cast<const Recorder*>(nullptr), &Recorder::onValue), nullptr);
	EXPECT_EQ(receiver.connectionCount(), 0u);
	EXPECT_EQ(signal.entryCount(), 0u);
	signal.emitSignal(1); // no connections: nothing happens
}

TYPED_TEST(SignalVariants, BlockingTheSignalDropsEmissions)
{
	TypeParam signal;
	int calls = 0;
	signal.connect([&](int) { ++calls; });

	// Returns the state before the call. A guard needs this to restore what it found and not
	// simply unblock.
	EXPECT_FALSE(signal.setBlocked(true));
	signal.emitSignal(1);
	EXPECT_EQ(calls, 0);
	EXPECT_TRUE(signal.setBlocked(false));
	signal.emitSignal(1);
	EXPECT_EQ(calls, 1);

	{
		SignalBlocker outer(signal);
		{
			SignalBlocker inner(signal);
		}
		EXPECT_TRUE(signal.isBlocked()); // the inner guard restored "blocked"
		signal.emitSignal(1);
	}
	EXPECT_FALSE(signal.isBlocked());
	signal.emitSignal(1);
	EXPECT_EQ(calls, 2);
}

TYPED_TEST(SignalVariants, BlockingOneConnectionSkipsOnlyThatSlot)
{
	TypeParam signal;
	std::vector<int> calls;
	auto first = signal.connect([&](int) { calls.push_back(1); });
	signal.connect([&](int) { calls.push_back(2); });
	{
		// Blocking passes over the slot without ending it, so it keeps its place: {2} from this
		// emission and {1, 2} from the next make 2, 1, 2.
		SignalBlocker blocker(first);
		EXPECT_TRUE(first->isBlocked());
		signal.emitSignal(0);
	}
	EXPECT_FALSE(first->isBlocked());
	EXPECT_TRUE(first->isConnected());
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<int>{2, 1, 2}));
}

TYPED_TEST(SignalVariants, BlockingTheSignalFromASlotLetsTheEmissionFinish)
{
	TypeParam signal;
	std::vector<int> calls;
	signal.connect([&](int) {
		calls.push_back(1);
		// The block stops emissions that start later and not the one under way: slot 2 still runs
		// now, while the second emitSignal() calls nothing.
		signal.setBlocked(true);
	});
	signal.connect([&](int) { calls.push_back(2); });
	signal.emitSignal(0);
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TYPED_TEST(SignalVariants, SlotConnectedDuringAnEmissionRunsFromTheNextOne)
{
	TypeParam signal;
	std::vector<std::string> calls;
	bool connectedLate = false;
	signal.connect([&](int) {
		calls.push_back("a");
		// Connects one late slot only; otherwise each emission would add another and the second
		// would not end in a single "late".
		if (!connectedLate)
		{
			connectedLate = true;
			signal.connect([&](int) { calls.push_back("late"); });
			signal.emitSignal(0); // nested emission (suppressed) must not call it either
		}
	});
	signal.connect([&](int) { calls.push_back("b"); });

	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
	calls.clear();
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "late"}));
}

namespace SignalTests
{
	// What the slot does with its own connection before it emits again from inside its call.
	enum class Reentry
	{
		Plain,
		DisconnectSelf,
		BlockSelf
	};

	struct NestedCase
	{
		const char* name;
		Reentry reentry;
		std::vector<std::string> firstEmission;
		// Shows what remains after the first emission is over and a block, if there was one, is
		// lifted.
		std::vector<std::string> secondEmission;
	};

	std::ostream& operator<<(std::ostream& out, const NestedCase& c)
	{
		return out << c.name;
	}

	class SignalNestedEmission : public ::testing::TestWithParam<NestedCase>
	{
	};
}

TEST_P(SignalNestedEmission, GuardDecidesWhatTheInnerEmissionCalls)
{
	const NestedCase& c = GetParam();
	SignalImpl<true, int> signal;
	std::vector<std::string> calls;
	// Declared before the slots and captured by reference, because the slot needs a handle that
	// exists only after it has been connected.
	std::shared_ptr<SignalConnection> self;
	std::unique_ptr<SignalBlocker> selfBlock;
	// Limits the test to one nested emission and one connection of "d"; a slot that emitted each
	// time could otherwise call itself without end.
	bool reentered = false;

	signal.connect([&](int) { calls.push_back("a"); });
	self = signal.connect([&](int) {
		calls.push_back("b");
		if (reentered)
			return;
		reentered = true;
		// Connected during the emission: neither this emission nor the nested one calls it.
		signal.connect([&](int) { calls.push_back("d"); });
		if (c.reentry == Reentry::DisconnectSelf)
			self->disconnect();
		else if (c.reentry == Reentry::BlockSelf)
			selfBlock = std::make_unique<SignalBlocker>(self);
		// In the Plain case the running slot is still active, so this emission is dropped. If the
		// slot has ended or blocked itself, the emission runs a and c, and then the outer one goes
		// on to its own c: a, b, then a, c, then c.
		signal.emitSignal(1);
	});
	signal.connect([&](int) { calls.push_back("c"); });

	signal.emitSignal(0);
	EXPECT_EQ(calls, c.firstEmission);
	// Lifts the block of the BlockSelf case, so b is back in the second emission, whereas after
	// DisconnectSelf it is gone for good. In the other cases the pointer is empty and this does
	// nothing.
	selfBlock.reset();
	calls.clear();
	signal.emitSignal(0);
	EXPECT_EQ(calls, c.secondEmission);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, SignalNestedEmission,
	::testing::Values(NestedCase{"Plain", Reentry::Plain, {"a", "b", "c"}, {"a", "b", "c", "d"}},
					  NestedCase{"DisconnectSelf", Reentry::DisconnectSelf, {"a", "b", "a", "c", "c"}, {"a", "c", "d"}},
					  NestedCase{"BlockSelf", Reentry::BlockSelf, {"a", "b", "a", "c", "c"}, {"a", "b", "c", "d"}}),
	[](const ::testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

namespace SignalTests
{
	// Each value is another party or call that ends the connection. The result has to be the same,
	// except that SignalDisconnectAll also ends the second, unrelated connection.
	enum class DisconnectForm
	{
		SignalWithHandle,
		HandleItself,
		SignalWithReceiver,
		ReceiverDisconnectAll,
		ReceiverDestroyed,
		SignalDisconnectAll
	};

	struct DisconnectCase
	{
		const char* name;
		DisconnectForm form;
	};

	// Gives a failed case a readable name in the GoogleTest output.
	std::ostream& operator<<(std::ostream& out, const DisconnectCase& c)
	{
		return out << c.name;
	}

	class SignalDisconnectForms : public ::testing::TestWithParam<DisconnectCase>
	{
	};
}

TEST_P(SignalDisconnectForms, SlotIsNotCalledAgainAndEveryoneForgetsIt)
{
	const DisconnectForm form = GetParam().form;
	SignalImpl<true, int> signal;
	// On the heap so that the ReceiverDestroyed case can end it before the signal.
	auto receiver = std::make_unique<Recorder>();
	int otherCalls = 0;
	auto handle = signal.connect(receiver.get(), &Recorder::onValue);
	auto other = signal.connect([&](int) { ++otherCalls; });
	signal.emitSignal(1);
	ASSERT_EQ(receiver->values.size(), 1u);
	ASSERT_EQ(receiver->connectionCount(), 1u);

	switch (form)
	{
	case DisconnectForm::SignalWithHandle:
		EXPECT_TRUE(signal.disconnect(handle.get()));
		break;
	case DisconnectForm::HandleItself:
		EXPECT_TRUE(handle->disconnect());
		break;
	case DisconnectForm::SignalWithReceiver:
		EXPECT_EQ(signal.disconnect(receiver.get()), 1);
		break;
	case DisconnectForm::ReceiverDisconnectAll:
		receiver->disconnectAll();
		break;
	case DisconnectForm::ReceiverDestroyed:
		receiver.reset();
		break;
	case DisconnectForm::SignalDisconnectAll:
		signal.disconnectAll();
		break;
	}

	EXPECT_FALSE(handle->isConnected());
	// The connection has ended already, so a further attempt reports false in each form, even when
	// the receiver no longer exists.
	EXPECT_FALSE(handle->disconnect());
	// Null in the ReceiverDestroyed case, where there is nothing left to ask.
	if (receiver)
	{
		EXPECT_EQ(receiver->connectionCount(), 0u);
	}
	signal.emitSignal(2);
	if (receiver)
	{
		EXPECT_EQ(receiver->values, std::vector<int>{1});
	}
	EXPECT_EQ(other->isConnected(), form != DisconnectForm::SignalDisconnectAll);
	// One call comes from the emission before the switch, and a second follows unless this
	// connection was ended as well.
	EXPECT_EQ(otherCalls, form == DisconnectForm::SignalDisconnectAll ? 1 : 2);
	// Counted after the emission, because ending a connection through its handle leaves the entry
	// in place until a clean-up.
	EXPECT_EQ(signal.entryCount(), form == DisconnectForm::SignalDisconnectAll ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, SignalDisconnectForms,
						 ::testing::Values(DisconnectCase{"SignalWithHandle", DisconnectForm::SignalWithHandle},
										   DisconnectCase{"HandleItself", DisconnectForm::HandleItself},
										   DisconnectCase{"SignalWithReceiver", DisconnectForm::SignalWithReceiver},
										   DisconnectCase{"ReceiverDisconnectAll", DisconnectForm::ReceiverDisconnectAll},
										   DisconnectCase{"ReceiverDestroyed", DisconnectForm::ReceiverDestroyed},
										   DisconnectCase{"SignalDisconnectAll", DisconnectForm::SignalDisconnectAll}),
						 [](const ::testing::TestParamInfo<DisconnectCase>& info) { return std::string(info.param.name); });

TEST(SignalImpl, DisconnectReportsOnlyConnectionsThatWereStillConnected)
{
	SignalImpl<true, int> signal;
	SignalImpl<true, int> otherSignal;
	Recorder receiver;
	auto handle = signal.connect([](int) {});
	auto foreign = otherSignal.connect([](int) {});

	// The cast chooses the overload for handles; a bare nullptr would fit the one for receivers as
	// well.
	EXPECT_FALSE(signal.disconnect(static_cast<SignalConnection*>(nullptr)));
	EXPECT_FALSE(signal.disconnect(foreign.get()));
	EXPECT_TRUE(foreign->isConnected());
	EXPECT_TRUE(signal.disconnect(handle.get()));
	EXPECT_FALSE(signal.disconnect(handle.get()));

	auto r1 = signal.connect(&receiver, &Recorder::onValue);
	signal.connect(&receiver, &Recorder::onValue);
	signal.connect(&receiver, &Recorder::onValue);
	// One of three connections is ended beforehand, so the call for the whole receiver reports the
	// remaining 2 and a repeat reports 0.
	EXPECT_TRUE(r1->disconnect());
	EXPECT_EQ(receiver.connectionCount(), 2u);
	EXPECT_EQ(signal.disconnect(&receiver), 2);
	EXPECT_EQ(signal.disconnect(&receiver), 0);
	EXPECT_EQ(receiver.connectionCount(), 0u);
	EXPECT_EQ(signal.entryCount(), 0u);
}

TEST(SignalImpl, DisconnectingANullReceiverIsRefusedWithAWarning)
{
	Quellmar::Test::LogCapture capture;
	SignalImpl<true, int> signal;
	Recorder receiver;
	int calls = 0;
	auto a = signal.connect([&](int) { ++calls; });
	auto b = signal.connect(nullptr, [&](int) { ++calls; });
	signal.connect(&receiver, &Recorder::onValue);

	// a and b have no receiver. If null were taken to match them, this call would end both, so it
	// returns 0 and changes nothing.
	EXPECT_EQ(signal.disconnect(static_cast<const SignalReceiver*>(nullptr)), 0);
	EXPECT_EQ(capture.count(Log::Warning, "Core.Signal",
							"Refused to disconnect a null receiver: connections made without a receiver are ended through their handles."),
			  1)
		<< capture.dump();
	EXPECT_TRUE(a->isConnected());
	EXPECT_TRUE(b->isConnected());
	signal.emitSignal(1);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(receiver.values.size(), 1u);
}

TYPED_TEST(SignalVariants, SlotsDisconnectedDuringAnEmissionAreSkipped)
{
	TypeParam signal;
	std::vector<std::string> calls;
	std::shared_ptr<SignalConnection> self, later;
	self = signal.connect([&](int) {
		calls.push_back("self");
		// Both handles are captured by reference and filled in before the first emission. The slot
		// runs once only, as it ends itself here.
		self->disconnect();
		later->disconnect();
	});
	signal.connect([&](int) { calls.push_back("middle"); });
	later = signal.connect([&](int) { calls.push_back("later"); });
	signal.emitSignal(0);
	signal.emitSignal(0);
	// The first emission gives self and middle, with later skipped although its turn had not come.
	// The second gives middle alone.
	EXPECT_EQ(calls, (std::vector<std::string>{"self", "middle", "middle"}));
	EXPECT_EQ(signal.entryCount(), 1u);
}

TYPED_TEST(SignalVariants, DisconnectedSlotStaysAliveUntilTheOutermostEmissionEnds)
{
	TypeParam signal;
	auto token = std::make_shared<int>(0);
	std::weak_ptr<int> watch = token;
	bool aliveAfterDisconnect = false;
	std::shared_ptr<SignalConnection> victim;
	signal.connect([&](int) {
		// The victim comes after this slot and would be called next. Its callable must survive
		// until the emission is over, even though it will not be called any more.
		victim->disconnect();
		aliveAfterDisconnect = !watch.expired();
	});
	victim = signal.connect([token](int) {});
	// Makes the copy in the slot the last owner, so that watch follows the life of the callable.
	token.reset();

	signal.emitSignal(0);
	EXPECT_TRUE(aliveAfterDisconnect);
	EXPECT_TRUE(watch.expired()); // dropped by the clean-up after the emission
}

TYPED_TEST(SignalVariants, ThrowingSlotEndsTheEmissionAndLeavesTheSignalUsable)
{
	TypeParam signal;
	std::vector<std::string> calls;
	bool throwNow = true;
	bool connectedPending = false;
	signal.connect([&](int) { calls.push_back("a"); });
	signal.connect([&](int) {
		calls.push_back("thrower");
		if (!connectedPending)
		{
			connectedPending = true;
			// Connected before the throw, so it is still waiting to join the list when the
			// exception leaves the emission.
			signal.connect([&](int) { calls.push_back("pending"); });
		}
		if (throwNow)
			throw std::runtime_error("slot failed");
	});
	signal.connect([&](int) { calls.push_back("c"); });

	// The exception reaches the caller unchanged, and the slots behind the thrower are not called:
	// "c" is missing.
	EXPECT_THROW(signal.emitSignal(0), std::runtime_error);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "thrower"}));

	// The emission state was reset (no stuck nested-emission guard) and the pending
	// connection was merged on the way out.
	throwNow = false;
	calls.clear();
	signal.emitSignal(0);
	EXPECT_EQ(calls, (std::vector<std::string>{"a", "thrower", "c", "pending"}));
}

TEST(SignalImpl, MemberFunctionSlotsDispatchOnTheReceiver)
{
	SignalImpl<false, int> numbers;
	SignalImpl<true, const std::string&> texts;
	DerivedRecorder receiver;
	// A pointer to a virtual member function calls the override of the actual object, so the
	// emitted 5 is recorded as -5 though Recorder is named here.
	numbers.connect(&receiver, &Recorder::onVirtual);
	texts.connect(&receiver, &Recorder::onText);

	numbers.emitSignal(5);
	const std::string text = "same object";
	texts.emitSignal(text);
	EXPECT_EQ(receiver.values, std::vector<int>{-5});
	EXPECT_EQ(receiver.lastText, &text); // reference arguments are passed on as they are
}

namespace SignalTests
{
	// Counts copies in an int outside the object, so the figure survives the objects themselves.
	// Moves are not counted, and copy assignment is deleted so that no copy can go unnoticed. The
	// defaulted move cannot throw, so a growing vector moves its elements and does not distort the
	// count.
	struct CopyCounter
	{
		explicit CopyCounter(int* copies)
			: copies(copies)
		{
		}
		CopyCounter(const CopyCounter& other)
			: copies(other.copies)
		{
			++*copies;
		}
		CopyCounter(CopyCounter&&) = default;
		CopyCounter& operator=(const CopyCounter&) = delete;
		int* copies;
	};

	struct CopySink : SignalReceiver
	{
		void take(CopyCounter c) { kept.push_back(std::move(c)); }
		void read(const CopyCounter& c) { seen.push_back(&c); }
		std::vector<CopyCounter> kept;
		std::vector<const CopyCounter*> seen;
	};

	struct ValueSink : SignalReceiver
	{
		// The -1 marks a pointer that another slot has emptied; dereferencing it would crash the
		// test instead of failing it.
		void read(const std::shared_ptr<int>& value) { seen.push_back(value ? *value : -1); }
		std::vector<int> seen;
	};
}

TEST(SignalImpl, ValueSlotsGetACopyEachTheLastOneTheEmissionsOwnAndConstReferenceMembersNone)
{
	int copies = 0;
	SignalImpl<true, CopyCounter> signal;
	CopySink first, reader, otherReader, last;
	signal.connect(&first, &CopySink::take);
	signal.connect(&reader, &CopySink::read);
	signal.connect(&otherReader, &CopySink::read);
	signal.connect(&last, &CopySink::take);
	signal.emitSignal(CopyCounter(&copies));
	// One copy for the first slot; the readers read the emission's own copy in place, and
	// the last slot gets that copy moved.
	EXPECT_EQ(copies, 1);
	EXPECT_EQ(first.kept.size(), 1u);
	EXPECT_EQ(last.kept.size(), 1u);
	ASSERT_EQ(reader.seen.size(), 1u);
	ASSERT_EQ(otherReader.seen.size(), 1u);
	// Equal addresses show that both readers saw one object. They are only compared, since that
	// object no longer exists after the emission.
	EXPECT_EQ(reader.seen[0], otherReader.seen[0]);

	// Behind a disconnected entry not yet cleaned up, the last slot called is no longer the
	// last entry and gets a copy as well.
	copies = 0;
	auto extra = signal.connect([](CopyCounter) {});
	extra->disconnect();
	signal.emitSignal(CopyCounter(&copies));
	// One copy for first and one for last, which stands before the ended fifth entry.
	EXPECT_EQ(copies, 2);
	EXPECT_EQ(last.kept.size(), 2u);
	EXPECT_EQ(signal.entryCount(), 4u); // the emission cleaned it up
}

TEST(SignalImpl, EverySlotSeesTheValueWhateverTheOthersDoWithTheirs)
{
	SignalImpl<true, std::shared_ptr<int>> signal;
	ValueSink reader, lastReader;
	std::vector<int> seen;
	signal.connect([&](std::shared_ptr<int> value) {
		seen.push_back(*value);
		value.reset(); // its own copy
	});
	signal.connect(&reader, &ValueSink::read);
	signal.connect([&](std::shared_ptr<int> value) {
		seen.push_back(*value);
		// Takes the value out of the parameter. The reader behind this slot must still see 7, so
		// what is moved away here cannot be the object the reader gets.
		std::shared_ptr<int> taken = std::move(value);
	});
	signal.connect(&lastReader, &ValueSink::read);
	const auto value = std::make_shared<int>(7);
	signal.emitSignal(value);
	// Repeated to show that the first round left nothing emptied behind: two by-value slots in two
	// rounds give four sevens.
	signal.emitSignal(value);
	EXPECT_EQ(seen, (std::vector<int>{7, 7, 7, 7}));
	EXPECT_EQ(reader.seen, (std::vector<int>{7, 7}));
	EXPECT_EQ(lastReader.seen, (std::vector<int>{7, 7}));
	// A count of 1 means that neither the signal nor a slot's parameter still holds a share after
	// the emissions.
	EXPECT_EQ(value.use_count(), 1);
	EXPECT_EQ(*value, 7);
}

TEST(SignalImpl, CopiesStartWithoutConnections)
{
	SignalImpl<true, int> signal;
	int calls = 0;
	signal.connect([&](int) { ++calls; });
	// The copy has the same type but none of the slots, so an object with a signal member can be
	// copied without its listeners being called for the copy.
	SignalImpl<true, int> copy(signal);
	copy.emitSignal(1);
	EXPECT_EQ(calls, 0);
	// Assignment brings no connections over either, and the source keeps its own: the last
	// emission calls its slot once.
	copy = signal;
	copy.emitSignal(1);
	EXPECT_EQ(calls, 0);
	signal.emitSignal(1);
	EXPECT_EQ(calls, 1);
}
