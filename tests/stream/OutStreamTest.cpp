/*
 * Checks how an out-stream gates, forwards and drops records on their way to an output connection.
 * FakeConnection sits at the end of that path and notes the address, test value and calling thread
 * of each record, so a test can compare what went in with what came out. A record gets through
 * only if the out-stream is Running and the record has a stream whose kind the connection
 * supports. The remaining tests cover the worker, which runs once per start, destruction while
 * running, and ordering under several producer threads.
 */
#include "stream/ImageOutStream.h"
#include "stream/OutStream.h"
#include "stream/OutputConnection.h"
#include "stream/PolyDataOutStream.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "stream/TrackingOutStream.h"

#include "StreamTestStream.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace
{
	// Tail of the debug message, glued directly behind the out-stream's name: "Image sender" gives
	// "OutputConnection does not support Image sender's StreamData kind."
	const std::string kindText = "'s StreamData kind.";

	/// An output connection that records every record it is given.
	class FakeConnection : public OutputConnection
	{
	public:
		// Holds the record's address, not a copy, so tests can check identity. The pointer may be
		// followed only while the sender keeps the record alive; some tests send temporaries.
		struct Sent
		{
			const StreamData* record;
			int value;
			std::thread::id thread;
		};

		explicit FakeConnection(std::set<Data::Kind> supported)
			: m_supported(std::move(supported))
		{
		}

		void openConnection() override { m_connected = true; }
		void closeConnection() override { m_connected = false; }
		bool isConnected() const override { return m_connected; }
		// Counts the query before answering it, so a test can tell a record dropped before the
		// connection was asked from one the connection refused.
		bool isCompatible(Data::Kind kind) const override
		{
			++compatibleCalls;
			return m_supported.count(kind) > 0;
		}
		void sendStreamData(const StreamData& data) override
		{
			// Records of another class, such as PolyDataStreamData, are still stored, with -1 as
			// their value.
			const auto* test = dynamic_cast<const TestStreamData*>(&data);
			std::lock_guard<std::mutex> lock(m_mutex);
			m_sent.push_back({&data, test ? test->value : -1, std::this_thread::get_id()});
		}

		// Returns a copy made under the lock, so the caller can walk through it while other
		// threads go on sending.
		std::vector<Sent> sent() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_sent;
		}
		size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_sent.size();
		}

		// Mutable because isCompatible is const, atomic because producers may call it from several
		// threads at once.
		mutable std::atomic<int> compatibleCalls{0};

	private:
		std::set<Data::Kind> m_supported;
		std::atomic<bool> m_connected{false};
		mutable std::mutex m_mutex;
		std::vector<Sent> m_sent;
	};

	/// A concrete out-stream that counts `doWork` calls.
	class CountingOutStream : public OutStream
	{
	public:
		CountingOutStream(OutputConnection& connection, const std::string& name, Data::Kind kind = Data::Kind::Stream)
			: OutStream(connection, name)
			, m_kind(kind)
		{
		}
		// Closes while this class's doWork and counter still exist. Once the base destructor runs,
		// virtual calls no longer reach the override.
		~CountingOutStream() override { closeForDestruction(); }
		Data::Kind kind() const override { return m_kind; }

		std::atomic<int> workCalls{0};

	protected:
		WorkResult doWork() override
		{
			// Only counts, then hands over to the base class, so the idling seen in
			// DoWorkOncePerStart is the base's own behaviour.
			++workCalls;
			return OutStream::doWork();
		}

	private:
		Data::Kind m_kind;
	};

	/// A poly-data stream that only exists to give records its kind.
	class IdlePolyDataStream : public PolyDataStream
	{
	public:
		IdlePolyDataStream()
			: PolyDataStream("Idle poly")
		{
		}
		~IdlePolyDataStream() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }
	};
}

TEST(OutStream, TypedOutStreamsReportTheirKinds)
{
	FakeConnection connection({});
	ImageOutStream image(connection, "image out");
	PolyDataOutStream poly(connection, "poly out");
	TrackingOutStream tracking(connection, "tracking out");
	// Comparing the plain integers makes the test fail if the enum is reordered, which a
	// comparison by name would not notice.
	EXPECT_EQ(static_cast<int>(image.kind()), 5);
	EXPECT_EQ(static_cast<int>(poly.kind()), 13);
	EXPECT_EQ(static_cast<int>(tracking.kind()), 9);
	EXPECT_EQ(&image.connection(), &connection);
	EXPECT_EQ(poly.name(), "poly out");
	EXPECT_EQ(poly.currentState(), Stream::Closed);
	EXPECT_FALSE(connection.isConnected());   // nothing in the out-stream opens the connection
}

TEST(OutStream, SendsOnlyWhileRunning)
{
	LogCapture cap;
	TestStream source;
	FakeConnection connection({Data::Kind::Stream});
	CountingOutStream out(connection, "Out");
	const TestStreamData record(&source, 1);

	out.sendStreamData(record);   // Closed
	EXPECT_EQ(connection.count(), 0u);
	// The state is checked before the kind: a closed out-stream doesn't even ask the connection.
	EXPECT_EQ(connection.compatibleCalls.load(), 0);

	ASSERT_TRUE(out.openAsync().get());
	out.sendStreamData(record);   // Open
	EXPECT_EQ(connection.count(), 0u);

	ASSERT_TRUE(out.startAsync().get());
	EXPECT_EQ(out.currentState(), Stream::Running);
	out.sendStreamData(record);
	ASSERT_EQ(connection.count(), 1u);
	EXPECT_EQ(connection.sent()[0].record, &record);
	EXPECT_EQ(connection.sent()[0].thread, std::this_thread::get_id());   // sent on the caller's thread

	// pausing is not supported: the out-stream stays Running and keeps sending
	EXPECT_FALSE(out.pauseAsync().get());
	EXPECT_EQ(out.currentState(), Stream::Running);
	out.sendStreamData(record);
	EXPECT_EQ(connection.count(), 2u);

	// every other state drops records
	for (Stream::State state : {Stream::Paused, Stream::Pausing, Stream::Resuming, Stream::Stopping, Stream::Starting, Stream::Open})
	{
		// Forces the state directly, because passing states such as Pausing can't be held through
		// the async calls.
		out.changeState(state);
		out.sendStreamData(record);
		EXPECT_EQ(connection.count(), 2u) << Stream::stateToString(state);
	}
	// The loop leaves the forced state at Open, so Running is put back before the regular stop.
	out.changeState(Stream::Running);
	ASSERT_TRUE(out.stopAsync().get());
	out.sendStreamData(record);
	EXPECT_EQ(connection.count(), 2u);
	ASSERT_TRUE(out.closeAsync().get());
	out.sendStreamData(record);
	EXPECT_EQ(connection.count(), 2u);
	// The unsupported-kind message is logged with an empty category, so finding no such entry
	// shows that the state check drops records without it.
	for (const auto& entry : cap.entries())   // dropped silently
		EXPECT_FALSE(entry.category.empty()) << entry.message;
}

TEST(OutStream, UnsupportedKindLogsDebugText)
{
	LogCapture cap;
	TestStream source;
	FakeConnection connection({Data::Kind::ImageStream});
	ImageOutStream out(connection, "Image sender");
	ASSERT_TRUE(out.startAsync().get());
	// Discards whatever starting logged; the exact counts below would otherwise include it.
	cap.clear();

	// The kind that counts is that of the record's stream, not of the out-stream. The connection
	// accepts ImageStream and the sender is an image out-stream, yet this record is refused
	// because its source is a plain TestStream.
	out.sendStreamData(TestStreamData(&source, 1));
	EXPECT_EQ(connection.count(), 0u);
	EXPECT_EQ(cap.count(Log::Debug, "", "OutputConnection does not support Image sender" + kindText), 1) << cap.dump();
	EXPECT_EQ(cap.atLeast(Log::Trace).size(), 1u) << cap.dump();

	// the message is only composed when the log accepts it
	{
		LogCapture quiet(Log::Info);
		out.sendStreamData(TestStreamData(&source, 2));
		EXPECT_TRUE(quiet.entries().empty());
	}

	// a record of a supported stream kind goes through
	IdlePolyDataStream poly;
	FakeConnection polyConnection({Data::Kind::PolyDataStream});
	PolyDataOutStream polyOut(polyConnection, "Poly sender");
	ASSERT_TRUE(polyOut.startAsync().get());
	polyOut.sendStreamData(PolyDataStreamData(&poly));
	EXPECT_EQ(polyConnection.count(), 1u);
	polyOut.sendStreamData(TestStreamData(&source, 3));
	EXPECT_EQ(polyConnection.count(), 1u);
}

TEST(OutStream, RecordWithoutStreamIsDropped)
{
	LogCapture cap;
	// Both kinds are supported, so the drop can only come from the null stream. The zero query
	// count below confirms that the connection was not asked.
	FakeConnection connection({Data::Kind::Stream, Data::Kind::Any});
	CountingOutStream out(connection, "Null sender");
	ASSERT_TRUE(out.startAsync().get());
	cap.clear();
	out.sendStreamData(TestStreamData(nullptr, 1));
	EXPECT_EQ(connection.count(), 0u);
	EXPECT_EQ(connection.compatibleCalls.load(), 0);
	EXPECT_EQ(cap.count(Log::Debug, "", "OutputConnection does not support Null sender" + kindText), 1) << cap.dump();
}

TEST(OutStream, DoWorkOncePerStart)
{
	FakeConnection connection({});
	CountingOutStream out(connection, "Worker");
	ASSERT_TRUE(out.startAsync().get());
	ASSERT_TRUE(waitFor([&] { return out.workCalls.load() >= 1; }, 10s));
	// Here a timeout is the expected result: the count must stay at 1 for the full 200 ms.
	EXPECT_FALSE(waitFor([&] { return out.workCalls.load() > 1; }, 200ms));   // the worker idles
	ASSERT_TRUE(out.stopAsync().get());
	ASSERT_TRUE(out.startAsync().get());
	// The counter is not reset by stopping, so the second start brings it from 1 to 2.
	ASSERT_TRUE(waitFor([&] { return out.workCalls.load() >= 2; }, 10s));
	EXPECT_FALSE(waitFor([&] { return out.workCalls.load() > 2; }, 200ms));
}

TEST(OutStream, DestroyedWhileRunningClosesItself)
{
	LogCapture cap;
	FakeConnection connection({});
	{
		auto out = std::make_unique<PolyDataOutStream>(connection, "Short-lived");
		StateRecorder recorder(*out);
		ASSERT_TRUE(out->startAsync().get());
		recorder.clear();
		// Destroys the stream while it is Running and a recorder is still attached; closing on
		// this path must log nothing at Warning or above.
		out.reset();
	}
	EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();
}

TEST(OutStream, ForwardsEveryRecordInOrderFromSeveralProducers)
{
	constexpr int producers = 4;
	constexpr int perProducer = 300;
	FakeConnection connection({Data::Kind::Stream});
	CountingOutStream out(connection, "Many");
	std::vector<std::unique_ptr<TestStream>> sources;
	std::vector<std::shared_ptr<SignalConnection>> forwards;
	for (int p = 0; p < producers; ++p)
	{
		sources.push_back(std::make_unique<TestStream>("Source " + std::to_string(p)));
		// The lambda holds a reference to the out-stream, so the connections are cut at the end of
		// the test. Records are forwarded within emitSignal, which is why the count can be checked
		// right after the joins.
		forwards.push_back(sources.back()->signalNewData.connect([&out](std::shared_ptr<const StreamData> data) { out.sendStreamData(*data); }));
	}
	ASSERT_TRUE(out.startAsync().get());

	std::vector<std::thread> threads;
	// Sized up front so that each thread appends only to its own inner list and no lock is needed.
	std::vector<std::vector<std::shared_ptr<const StreamData>>> emitted(producers);
	for (int p = 0; p < producers; ++p)
	{
		threads.emplace_back([&, p] {
			for (int i = 0; i < perProducer; ++i)
			{
				// Packs producer and index into one number: producer 2, index 17 gives 200017, and
				// the check below gets 2 back by division and 17 by remainder. This works while
				// perProducer stays at or below 100000.
				auto record = std::make_shared<const TestStreamData>(sources[static_cast<size_t>(p)].get(), p * 100000 + i);
				emitted[static_cast<size_t>(p)].push_back(record);   // keeps addresses unique
				sources[static_cast<size_t>(p)]->signalNewData.emitSignal(record);
			}
		});
	}
	for (auto& t : threads)
		t.join();

	const auto sent = connection.sent();
	// 4 producers times 300 records: 1200 must arrive, none lost or doubled.
	ASSERT_EQ(sent.size(), static_cast<size_t>(producers * perProducer));
	std::map<int, int> next;   // producer -> next expected index
	for (const auto& s : sent)
	{
		const int p = s.value / 100000;
		const int i = s.value % 100000;
		// Order is required within one producer only; records of different producers may
		// interleave freely. A missing producer starts at 0 because map's operator[] inserts a
		// zero.
		EXPECT_EQ(i, next[p]) << "producer " << p;
		next[p] = i + 1;
		// Following the stored address is valid here because the emitted lists still own the
		// records.
		EXPECT_EQ(s.record->stream(), sources[static_cast<size_t>(p)].get());
	}
	for (int p = 0; p < producers; ++p)
		EXPECT_EQ(next[p], perProducer);
	for (auto& f : forwards)
		f->disconnect();
}
