// Deleting a stream while it runs: every concrete stream ends its worker before any of its own
// parts go, so that the worker never calls into a half-destroyed object.

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/SharedImage.h"
#include "stream/ImageOutStream.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/OutputConnection.h"
#include "stream/PolyDataOutStream.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "stream/SubstreamWrapper.h"
#include "stream/TrackingOutStream.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"

#include "StreamGroupTestSupport.h"
#include "StreamTestStream.h"
#include "support/LogCapture.h"
#include "support/NullConnection.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace StreamTeardownTest
{
	/// How often each kind is deleted while it runs: the worker is caught at different points
	/// of its loop (in `doWork`, in a sleep, between passes).
	constexpr int rounds = 10;

	/// The names of this process's threads (as the system keeps them: at most 15 bytes).
	std::vector<std::string> threadNames()
	{
		std::vector<std::string> names;
		for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
		{
			std::ifstream comm(task.path() / "comm");
			std::string name;
			if (std::getline(comm, name))
				names.push_back(name);
		}
		return names;
	}

	int threadsNamed(const std::string& name)
	{
		int count = 0;
		for (const std::string& n : threadNames())
			count += n == name ? 1 : 0;
		return count;
	}

	/// Asks to be called again in a moment, so that the worker is busy most of the time.
	Stream::WorkResult soon()
	{
		Stream::WorkResult result;
		result.keepWorking = true;
		result.nextCall = std::chrono::system_clock::now() + std::chrono::microseconds(300);
		return result;
	}

	class ImageProducer : public ImageStream
	{
	public:
		ImageProducer()
			: ImageStream("Image producer")
		{
		}
		~ImageProducer() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			signalNewData.emitSignal(std::make_shared<ImageStreamData>(this, std::make_unique<SharedImage>(ImageDescriptor(5121, 4, 4))));
			return soon();
		}
	};

	class TrackingProducer : public TrackingStream
	{
	public:
		TrackingProducer()
			: TrackingStream("Tracking producer")
		{
			emitSignals(instrumentStore().create(TrackerID("tool", "t1", "Tool"), true));
		}
		~TrackingProducer() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			signalNewData.emitSignal(std::shared_ptr<const StreamData>(createTrackingStreamData()));
			return soon();
		}
	};

	class PolyDataProducer : public PolyDataStream
	{
	public:
		PolyDataProducer()
			: PolyDataStream("Poly-data producer")
			, m_mesh(MeshCreator::createSphere(5.0, 6))
		{
		}
		~PolyDataProducer() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			auto packet = std::make_shared<PolyDataStreamData>(this, "sphere");
			packet->setMeshes({m_mesh});
			signalNewData.emitSignal(std::move(packet));
			return soon();
		}

	private:
		std::shared_ptr<const Mesh> m_mesh;
	};

	/// Counts the records a stream announces.
	class RecordCounter
	{
	public:
		explicit RecordCounter(Stream& stream)
			: m_connection(stream.signalNewData.connect([this](std::shared_ptr<const StreamData>) { ++m_count; }))
		{
		}
		~RecordCounter() { m_connection->disconnect(); }
		int count() const { return m_count.load(); }

	private:
		std::atomic<int> m_count{0};
		std::shared_ptr<SignalConnection> m_connection;
	};

	/// One kind of stream: makes it and starts it. `producer` is the stream whose records show
	/// that it runs (none for out-streams, which produce nothing).
	struct Kind
	{
		std::string name;
		std::function<std::unique_ptr<Data>(Stream*& started, Stream*& producer)> make;
	};

	template <typename T, typename... Args>
	std::unique_ptr<Data> makeStream(Stream*& started, Stream*& producer, bool produces, Args&&... args)
	{
		auto stream = std::make_unique<T>(std::forward<Args>(args)...);
		started = stream.get();
		producer = produces ? stream.get() : nullptr;
		return stream;
	}

	/// A test stream that produces as fast as the schedule allows.
	std::unique_ptr<TestStream> busyTestStream(const std::string& name)
	{
		auto stream = std::make_unique<TestStream>(name);
		TestStream* raw = stream.get();
		stream->work = [raw] {
			raw->signalNewData.emitSignal(std::make_shared<TestStreamData>(raw));
			return soon();
		};
		return stream;
	}

	const std::vector<Kind>& kinds()
	{
		static Quellmar::Test::NullConnection connection;
		static const std::vector<Kind> list = {
			{"stream",
			 [](Stream*& started, Stream*& producer) -> std::unique_ptr<Data> {
				 auto stream = busyTestStream("Busy stream");
				 started = producer = stream.get();
				 return stream;
			 }},
			{"image stream", [](Stream*& s, Stream*& p) { return makeStream<ImageProducer>(s, p, true); }},
			{"tracking stream", [](Stream*& s, Stream*& p) { return makeStream<TrackingProducer>(s, p, true); }},
			{"poly-data stream", [](Stream*& s, Stream*& p) { return makeStream<PolyDataProducer>(s, p, true); }},
			{"image out-stream", [](Stream*& s, Stream*& p) { return makeStream<ImageOutStream>(s, p, false, connection, "Image out"); }},
			{"tracking out-stream", [](Stream*& s, Stream*& p) { return makeStream<TrackingOutStream>(s, p, false, connection, "Tracking out"); }},
			{"poly-data out-stream", [](Stream*& s, Stream*& p) { return makeStream<PolyDataOutStream>(s, p, false, connection, "Poly out"); }},
			{"stream group with image and tracking substreams",
			 [](Stream*& started, Stream*& producer) -> std::unique_ptr<Data> {
				 auto group = std::make_unique<TrackingImageTestGroup>("Group");
				 group->addDefaultMembers();
				 started = group.get();
				 producer = group->substreams().back();    // a tracking substream: its records come from the group
				 return group;
			 }},
			{"stream group with a wrapped stream",
			 [](Stream*& started, Stream*& producer) -> std::unique_ptr<Data> {
				 auto group = std::make_unique<TestGroup>("Wrapping group");
				 auto wrapped = busyTestStream("Wrapped");
				 producer = wrapped.get();
				 group->addSubstream(std::make_unique<SubstreamWrapper>(std::move(wrapped), group.get()));
				 started = group.get();
				 return group;
			 }},
		};
		return list;
	}
}

using namespace StreamTeardownTest;

// Each kind is deleted while it runs, many times over. No stream reports a worker that was
// still running when the base destructor began, and none is reported as not closed. Under
// ThreadSanitizer this also catches the worker making a virtual call while a derived
// destructor runs.
TEST(StreamTeardown, DeletingARunningStreamOfEachKindEndsItsWorkerFirst)
{
	GroupAppGuard app;
	for (const Kind& kind : kinds())
	{
		SCOPED_TRACE(kind.name);
		LogCapture log(Log::Warning);
		for (int round = 0; round < rounds; ++round)
		{
			Stream* started = nullptr;
			Stream* producer = nullptr;
			std::unique_ptr<Data> stream = kind.make(started, producer);
			ASSERT_TRUE(started);
			std::unique_ptr<RecordCounter> records = producer ? std::make_unique<RecordCounter>(*producer) : nullptr;
			ASSERT_TRUE(started->start());
			if (records)
			{
				ASSERT_TRUE(waitFor([&] { return records->count() >= 1 + round % 3; }));
			}
			records.reset();
			stream.reset();
		}
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}
}

namespace StreamTeardownTest
{
	/// Held by a thread (thread-local): counts it in `alive` until it ends.
	struct ThreadEndMark
	{
		std::atomic<int>* alive = nullptr;
		~ThreadEndMark()
		{
			if (alive)
				--*alive;
		}
	};

	/// Counts the calling thread in `alive` until it ends (once per thread). The count drops
	/// as the thread ends, before a join of it returns, while the system may still list the
	/// thread for a moment after that.
	void countUntilThisThreadEnds(std::atomic<int>& alive)
	{
		thread_local ThreadEndMark mark;
		if (mark.alive)
			return;
		mark.alive = &alive;
		++alive;
	}

	/// Takes the number of its worker threads still running at the point where its destructor
	/// hands over to the base (its work counts the threads it runs on in `workersRunning`).
	class ProbingStream : public TestStream
	{
	public:
		ProbingStream(const std::string& name, const std::atomic<int>& workersRunning, std::atomic<int>& workersLeft)
			: TestStream(name)
			, m_workersRunning(workersRunning)
			, m_workersLeft(workersLeft)
		{
		}
		~ProbingStream() override
		{
			endForDestruction();
			m_workersLeft = m_workersRunning.load();
			// A request made now runs on this thread and makes no new worker.
			if (closeOnDestruction)
				openAsync().wait();
		}

	private:
		const std::atomic<int>& m_workersRunning;
		std::atomic<int>& m_workersLeft;
	};

	/// A stream whose concrete class has no destructor, so nothing ends the worker before the base.
	class ForgetfulStream : public Stream
	{
	public:
		using Stream::Stream;
		Data::Kind kind() const override { return Data::Kind::Stream; }

		static inline std::atomic<int> hookCalls{0};

	protected:
		bool openImpl() override { return ++hookCalls > 0; }
		bool closeImpl() override { return ++hookCalls > 0; }
		bool startImpl() override { return ++hookCalls > 0; }
		bool stopImpl() override { return ++hookCalls > 0; }
		WorkResult doWork() override { return WorkResult(); }
	};
}

// After `closeForDestruction` (or `stopForDestruction`) the worker is gone, and no request
// brings a new one: they run on the destroying thread.
TEST(StreamTeardown, EndingTheWorkerForDestructionEndsItForGood)
{
	for (bool close : {true, false})
	{
		SCOPED_TRACE(close ? "closed" : "left running");
		std::atomic<int> workersRunning{0};
		std::atomic<int> workersLeft{-1};
		const std::string name = close ? "probe-closed" : "probe-running";
		auto stream = std::make_unique<ProbingStream>(name, workersRunning, workersLeft);
		stream->closeOnDestruction = close;
		stream->work = [&workersRunning] {
			countUntilThisThreadEnds(workersRunning);
			return soon();
		};
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(waitFor([&] { return stream->workCalls.load() >= 2; }));
		ASSERT_EQ(workersRunning.load(), 1);
		ASSERT_EQ(threadsNamed(name), 1);

		LogCapture log(Log::Trace);
		ProbingStream* raw = stream.get();
		std::vector<TestStream::HookCall> calls;
		auto connection = raw->signalStateChanged.connect([&calls, raw](Stream::StateChange) { calls = raw->hookCalls(); });
		stream.reset();

		EXPECT_EQ(workersLeft.load(), 0) << "the worker's thread had ended when the end for destruction returned";
		// Nor is it listed any longer once the system has finished its exit (a joined thread may
		// still be listed a moment), and no request made a new one.
		EXPECT_TRUE(waitFor([&] { return threadsNamed(name) == 0; }, std::chrono::seconds(10))) << threadsNamed(name) << " threads named " << name;
		if (close)
		{
			ASSERT_FALSE(calls.empty());
			EXPECT_EQ(calls.back().hook, "openImpl");
			EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
		}
		EXPECT_EQ(log.count(Log::Error, "Stream", "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?"),
				  close ? 0 : 1)
			<< log.dump();
	}
}

// A stream whose concrete class leaves the worker running is reported; the base still ends the
// worker and calls no hook.
TEST(StreamTeardown, BaseReportsAConcreteStreamThatLeftItsWorkerRunning)
{
	LogCapture log(Log::Trace);
	{
		ForgetfulStream stream("Forgetful");
		// Opened only: the worker idles and makes no virtual call while the object goes.
		ASSERT_TRUE(stream.openAsync().get());
		ForgetfulStream::hookCalls = 0;
	}
	EXPECT_EQ(ForgetfulStream::hookCalls.load(), 0);
	EXPECT_EQ(log.count(Log::Error, "Stream",
						"Stream 'Forgetful': its worker thread was still running when the base destructor began; the concrete stream's "
						"destructor must call closeForDestruction() first"),
			  1)
		<< log.dump();
	EXPECT_EQ(log.count(Log::Error, "Stream", "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?"), 1)
		<< log.dump();
}
