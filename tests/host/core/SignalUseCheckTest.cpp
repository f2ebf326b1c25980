// The check of the unsynchronised signals' rule (debug and sanitizer builds): an operation that a
// second thread begins while another thread's operation on the same `SignalImpl<false>` is under
// way is reported; one thread's nested uses, a signal handed over between uses and thread-safe
// signals are not. The overlaps are made on purpose with latches that also order the two threads'
// work, so that the program itself has no data race for ThreadSanitizer to report.
#include "host/core/Signal.h"
#include "host/core/SignalUseCheck.h"
#include "support/TestLatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace SignalUseCheckTests
{
	/// Collects the reports instead of the default's abort while it lives.
	class Reports
	{
	public:
		Reports() { m_previous = SignalUseCheck::setHandler(&Reports::record); }
		~Reports() { SignalUseCheck::setHandler(m_previous); }

		std::vector<std::string> taken()
		{
			std::lock_guard<std::mutex> lock(mutex());
			std::vector<std::string> all;
			all.swap(texts());
			return all;
		}

	private:
		static std::mutex& mutex()
		{
			static std::mutex m;
			return m;
		}
		static std::vector<std::string>& texts()
		{
			static std::vector<std::string> t;
			return t;
		}
		static void record(const char* report)
		{
			std::lock_guard<std::mutex> lock(mutex());
			texts().emplace_back(report);
		}

		SignalUseCheck::Handler m_previous = nullptr;
	};

	class Listener : public SignalReceiver
	{
	public:
		~Listener() override { disconnectAll(); }
	};

	using Plain = SignalImpl<false, int>;

	/// What the second thread does while the first one's emission is held inside its slot.
	struct Overlap
	{
		const char* name;
		const char* reportedOperation;
		std::function<void(const Plain&, SignalConnection*, const Listener&)> act;
	};

	void PrintTo(const Overlap& overlap, std::ostream* os) { *os << overlap.name; }

	class SignalUseCheckOverlap : public ::testing::TestWithParam<Overlap>
	{
	};

	TEST_P(SignalUseCheckOverlap, IsReportedNamingTheRule)
	{
#if !defined(QUELLMAR_SIGNAL_USE_CHECK)
		GTEST_SKIP() << "release builds leave the check out";
#else
		const Overlap& overlap = GetParam();
		Reports reports;
		Plain signal;
		Listener listener;
		Quellmar::Test::TestLatch inside;
		Quellmar::Test::TestLatch done;
		int calls = 0;
		auto held = signal.connect([&](int) {
			if (++calls > 1)
				return;
			inside.open();
			ASSERT_TRUE(done.wait());
		});
		signal.connect(&listener, [](int) {});
		std::thread emitter([&] { signal.emitSignal(1); });
		ASSERT_TRUE(inside.wait());
		overlap.act(signal, held.get(), listener);
		done.open();
		emitter.join();

		const std::vector<std::string> texts = reports.taken();
		ASSERT_EQ(texts.size(), 1u);
		EXPECT_NE(texts[0].find(SignalUseCheck::rule()), std::string::npos) << texts[0];
		EXPECT_NE(texts[0].find(std::string("began to ") + overlap.reportedOperation), std::string::npos) << texts[0];

		// The signal is whole again: one thread's uses pass.
		signal.emitSignal(2);
		signal.disconnectAll();
		EXPECT_TRUE(reports.taken().empty());
#endif
	}

	INSTANTIATE_TEST_SUITE_P(Operations, SignalUseCheckOverlap,
		::testing::Values(
			Overlap{"Connect", "connect to it", [](const Plain& s, SignalConnection*, const Listener&) { s.connect([](int) {}); }},
			Overlap{"DisconnectHandle", "disconnect from it", [](const Plain& s, SignalConnection* c, const Listener&) { s.disconnect(c); }},
			Overlap{"DisconnectReceiver", "disconnect from it", [](const Plain& s, SignalConnection*, const Listener& l) { s.disconnect(&l); }},
			Overlap{"ReceiverGoesAway", "disconnect from it", [](const Plain&, SignalConnection*, const Listener& l) { l.disconnectAll(); }},
			Overlap{"DisconnectAll", "disconnect from it", [](const Plain& s, SignalConnection*, const Listener&) { s.disconnectAll(); }},
			Overlap{"Emit", "emit it", [](const Plain& s, SignalConnection*, const Listener&) { s.emitSignal(3); }},
			Overlap{"Block", "block or unblock it", [](const Plain& s, SignalConnection*, const Listener&) {
				const_cast<Plain&>(s).setBlocked(false);
			}}),
		[](const auto& info) { return std::string(info.param.name); });

	TEST(SignalUseCheck, OneThreadsNestedUsesAndAHandedOverSignalPass)
	{
		Reports reports;
		Plain signal;
		Listener listener;
		// Nested on one thread: a slot connects, disconnects and emits its own signal.
		signal.connect(&listener, [&](int depth) {
			if (depth > 0)
				return;
			auto extra = signal.connect([](int) {});
			signal.emitSignal(depth + 1);
			extra->disconnect();
		});
		signal.emitSignal(0);
		// Handed over: connected here, emitted on a worker started afterwards, disconnected once
		// it was joined; then another thread destroys a signal this one used.
		std::thread worker([&] {
			for (int i = 0; i < 1000; ++i)
				signal.emitSignal(1);
		});
		worker.join();
		listener.disconnectAll();
		auto other = std::make_unique<Plain>();
		other->connect([](int) {});
		other->emitSignal(1);
		std::thread([&] { other.reset(); }).join();
		EXPECT_TRUE(reports.taken().empty());
	}

	TEST(SignalUseCheck, AThreadSafeSignalIsNotChecked)
	{
		Reports reports;
		SignalImpl<true, int> signal;
		Quellmar::Test::TestLatch inside;
		Quellmar::Test::TestLatch done;
		signal.connect([&](int value) {
			if (value != 1)
				return;
			inside.open();
			ASSERT_TRUE(done.wait());
		});
		std::thread emitter([&] { signal.emitSignal(1); });
		ASSERT_TRUE(inside.wait());
		// A connect from here waits for the emission; it is made once the slot was released.
		std::thread connector([&] { signal.connect([](int) {}); });
		done.open();
		emitter.join();
		connector.join();
		EXPECT_EQ(signal.entryCount(), 2u);
		EXPECT_TRUE(reports.taken().empty());
	}

	TEST(SignalUseCheck, TheMarkItselfSeesOnlyOverlaps)
	{
#if !defined(QUELLMAR_SIGNAL_USE_CHECK)
		GTEST_SKIP() << "release builds leave the check out";
#else
		Reports reports;
		SignalUseCheck check;
		check.enter("emit it");
		check.enter("connect to it");   // nested on this thread
		std::thread([&] {
			check.enter("disconnect from it");
			check.leave();
		}).join();
		check.leave();
		check.leave();
		std::thread([&] {
			check.enter("emit it");
			check.leave();
		}).join();
		const std::vector<std::string> texts = reports.taken();
		ASSERT_EQ(texts.size(), 1u);
		EXPECT_NE(texts[0].find("began to disconnect from it"), std::string::npos) << texts[0];
#endif
	}
}
