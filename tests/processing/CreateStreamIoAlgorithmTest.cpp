/*
 * Checks an algorithm template that creates a stream of a given type, configures it, opens and
 * starts it as its flags say, and then hands it out. A probe stream stands in for a device: static
 * switches make its steps fail, and static counters record how many instances live and whether one
 * was deleted while not closed. The tests set the switches, run compute and compare the stream's
 * state, the algorithm's status and the counters. Much of the rest concerns ownership: the
 * algorithm owns a stream until takeOutput, afterwards the data model does, and the algorithm has
 * to notice when its current stream is deleted.
 */
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "processing/CreateStreamIoAlgorithm.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Quellmar
{
	namespace
	{
		/// What the next probe streams do; set by each test.
		struct ProbeBehaviour
		{
			// The defaults describe a stream that works, so a test changes just the step that is
			// meant to fail.
			bool openOk = true;
			bool startOk = true;
			bool configureThrows = false;
		};

		/// A stream without frames that counts its instances and notices being deleted while not closed.
		class ProbeStream : public Stream
		{
		public:
			// Copies the shared switches at construction. Changing them later affects streams made
			// afterwards, not those already alive.
			ProbeStream()
				: Stream("Probe Stream")
				, m_behaviour(behaviour)
			{
				++alive;
			}
			// Closing has to happen here: once this destructor has ended, virtual calls no longer
			// reach closeImpl and the other overrides of this class.
			~ProbeStream() override
			{
				finish();
				--alive;
			}
			Data::Kind kind() const override { return Data::Kind::Stream; }

			void configure(const Properties* p) override
			{
				// Comes before the null test, so with the switch on even a null block throws.
				if (m_behaviour.configureThrows)
					throw std::runtime_error("bad block");
				if (p)
				{
					p->param("rate", rate);
					// Starts at zero for each instance, which lets a test tell a fresh stream from
					// one that was configured before.
					++configureCalls;
				}
			}
			void configuration(Properties* p) const override
			{
				if (p)
					p->setParam("rate", rate);
			}

			int rate = 10;
			int configureCalls = 0;

			static inline ProbeBehaviour behaviour;
			// Atomic and shared by all probe streams, including derived ones, since the base
			// constructor and destructor do the counting.
			static inline std::atomic<int> alive{0};
			static inline std::atomic<int> deletedWhileNotClosed{0};

		protected:
			/// Notes a deletion while not closed, then closes and ends the worker; only the first call acts.
			void finish()
			{
				// A derived destructor calls this first and the base destructor calls it again.
				// The guard keeps the second call from counting or closing twice.
				if (m_finished)
					return;
				m_finished = true;
				// The state must be read before closeForDestruction, which would otherwise hide
				// that the owner left the stream open.
				if (currentState() != Closed)
					++deletedWhileNotClosed;
				closeForDestruction();
			}

			bool openImpl() override { return m_behaviour.openOk; }
			bool closeImpl() override { return true; }
			bool startImpl() override { return m_behaviour.startOk; }
			bool stopImpl() override { return true; }
			// Emits nothing and returns a time 5 ms ahead, so a running probe does not spin.
			WorkResult doWork() override { return WorkResult{std::chrono::system_clock::now() + std::chrono::milliseconds(5), true}; }

		private:
			ProbeBehaviour m_behaviour;
			bool m_finished = false;
		};

		/// A stream type whose constructor takes arguments.
		class SizedStream : public ProbeStream
		{
		public:
			SizedStream(int width, int height)
				: width(width)
				, height(height)
			{
			}
			// Finishes while the object is still a complete SizedStream; by the time the base
			// destructor runs, this part is already gone.
			~SizedStream() override { finish(); }
			int width;
			int height;
		};
	}

	// SizedStream has no default constructor, so the template needs this to build one. The
	// specialization has to come before the first use of the algorithm with this type, and in the
	// namespace of the primary template.
	template <>
	struct CreateStreamTraits<SizedStream>
	{
		static std::unique_ptr<SizedStream> create() { return std::make_unique<SizedStream>(100, 40); }
	};
}

using namespace Quellmar;

namespace
{
	using OpenAndStart = CreateStreamIoAlgorithm<ProbeStream, true, true>;
	using OpenOnly = CreateStreamIoAlgorithm<ProbeStream, true, false>;

	// Resets the static switches and counters before each test and checks afterwards that no probe
	// stream is left, whoever owned it.
	class CreateStreamIoAlgorithmTest : public ::testing::Test
	{
	protected:
		// The statics outlive a single test, so a switch left on by one test would otherwise break
		// the next.
		void SetUp() override
		{
			ProbeStream::behaviour = ProbeBehaviour();
			ProbeStream::alive = 0;
			ProbeStream::deletedWhileNotClosed = 0;
		}
		// Streams the data model deletes may still run (their destructor closes them); streams the
		// algorithm drops must be closed first: the tests check that where the algorithm deletes.
		void TearDown() override { EXPECT_EQ(ProbeStream::alive, 0); }

		// Gives null both when the algorithm holds no stream and when the stream is of another
		// type.
		static ProbeStream* probe(StreamAlgorithmBase& algorithm) { return dynamic_cast<ProbeStream*>(algorithm.stream()); }

		// Builds a block with just the listed keys. An absent key and a key set to false are
		// different cases, and the tests below need both.
		static Properties flags(std::initializer_list<std::pair<const char*, bool>> values)
		{
			Properties p;
			for (const auto& [key, value] : values)
				p.setParam(key, value);
			return p;
		}
	};

	// The simplest possible data object, used to make a list that is not empty.
	class Item : public Data
	{
	public:
		Kind kind() const override { return Kind::Other; }
	};
}

TEST_F(CreateStreamIoAlgorithmTest, CompatibleExactlyWithAnEmptyDataList)
{
	Item item;
	Algorithm* out = nullptr;
	EXPECT_FALSE(OpenAndStart::createCompatible(DataList{&item}, &out));
	// A refusal must leave the caller's pointer untouched, here still null.
	EXPECT_EQ(out, nullptr);
	EXPECT_TRUE(OpenAndStart::createCompatible(DataList(), nullptr));
	ASSERT_TRUE(OpenAndStart::createCompatible(DataList(), &out));
	std::unique_ptr<Algorithm> created(out);
	auto* algorithm = dynamic_cast<OpenAndStart*>(created.get());
	ASSERT_TRUE(algorithm);
	EXPECT_EQ(algorithm->stream(), nullptr);
	EXPECT_TRUE(algorithm->openFlag());
	EXPECT_TRUE(algorithm->startFlag());
	EXPECT_EQ(algorithm->ioMode(), IoAlgorithm::Input);
	EXPECT_EQ(algorithm->locationFlags(), 16);
	EXPECT_EQ(algorithm->dataGroup(), nullptr);
	// Building the algorithm must not build a stream; that waits for compute.
	EXPECT_EQ(ProbeStream::alive, 0);

	// Registered with a factory: an IO descriptor that builds only for an empty list.
	AlgorithmFactory factory("Stream", true);
	factory.registerAlgorithm<OpenAndStart>("CreateStreamIoProbe", "IO;Streaming;Probe Stream");
	const auto* d = factory.algorithmDescriptor("Stream.CreateStreamIoProbe");
	ASSERT_TRUE(d);
	EXPECT_TRUE(d->io);
	EXPECT_TRUE(d->compatible(DataList()));
	EXPECT_FALSE(d->compatible(DataList{&item}));
	// The descriptor repeats the check when asked to create, and answers an unsuitable list with
	// null.
	EXPECT_FALSE(d->create(DataList{&item}));
	auto made = d->create(DataList());
	ASSERT_TRUE(made);
	// The display name is the last part of the registered path, while the id joins the factory's
	// name and the registered key.
	EXPECT_EQ(made->factoryInfo().name, "Probe Stream");
	EXPECT_EQ(factory.algorithmId<OpenAndStart>(), "Stream.CreateStreamIoProbe");
}

TEST_F(CreateStreamIoAlgorithmTest, DefaultsOpenAndStartOrOnlyOpen)
{
	OpenAndStart running;
	running.compute();
	EXPECT_EQ(running.status(), 0);
	ASSERT_TRUE(probe(running));
	EXPECT_EQ(running.stream()->currentState(), Stream::Running);

	OpenOnly opened;
	opened.compute();
	// Status 0 means success here, also when the flags ask for no start.
	EXPECT_EQ(opened.status(), 0);
	ASSERT_TRUE(opened.stream());
	EXPECT_EQ(opened.stream()->currentState(), Stream::Open);

	// Arguments of the stream's constructor come from its traits.
	CreateStreamIoAlgorithm<SizedStream, false, false> sized;
	// Both flags are off, so the stream is created and left Closed. The 100 and 40 can only have
	// come from the traits.
	sized.compute();
	auto* s = dynamic_cast<SizedStream*>(sized.stream());
	ASSERT_TRUE(s);
	EXPECT_EQ(s->width, 100);
	EXPECT_EQ(s->height, 40);
	EXPECT_EQ(s->currentState(), Stream::Closed);
}

TEST_F(CreateStreamIoAlgorithmTest, FlagKeysAndTheirPrecedence)
{
	struct Case
	{
		Properties block;
		Stream::State expected;
	};
	// OpenAndStart has both flags on by default, so an empty block ends in Running. For opening,
	// open wins over autoOpen and autoOpen over connect; for starting, start wins over autoStart.
	// With open false the stream stays Closed although the start flag is still on, since a stream
	// that is not opened is not started either.
	const Case cases[] = {
		{flags({{"open", false}}), Stream::Closed},
		{flags({{"open", true}, {"autoOpen", false}}), Stream::Running},
		{flags({{"open", false}, {"autoOpen", true}}), Stream::Closed},
		{flags({{"autoOpen", false}, {"connect", true}}), Stream::Closed},
		{flags({{"autoOpen", true}, {"connect", false}}), Stream::Running},
		{flags({{"connect", false}}), Stream::Closed},
		{flags({{"start", false}, {"autoStart", true}}), Stream::Open},
		{flags({{"start", true}, {"autoStart", false}}), Stream::Running},
		{flags({{"autoStart", false}}), Stream::Open},
		{flags({}), Stream::Running},
	};
	for (const auto& c : cases)
	{
		OpenAndStart algorithm;
		algorithm.configure(&c.block);
		algorithm.compute();
		ASSERT_TRUE(algorithm.stream());
		// The block is printed on failure, because the rows of the table carry no names.
		EXPECT_EQ(algorithm.stream()->currentState(), c.expected) << PropertiesIO::saveToString(c.block);
		EXPECT_EQ(algorithm.status(), 0);
	}

	// Absent keys and a null block leave the flags alone; the flags are never written.
	OpenOnly algorithm;
	// Both values are the opposite of OpenOnly's defaults, so a later reset to the defaults would
	// be noticed.
	Properties off = flags({{"open", false}, {"start", true}});
	algorithm.configure(&off);
	Properties unrelated;
	unrelated.setParam("rate", 3);
	algorithm.configure(&unrelated);
	algorithm.configure(nullptr);
	EXPECT_FALSE(algorithm.openFlag());
	EXPECT_TRUE(algorithm.startFlag());
	Properties written;
	// No stream exists yet, so the rate of 3 comes from the block the algorithm kept.
	algorithm.configuration(&written);
	EXPECT_FALSE(written.hasParam("open"));
	EXPECT_FALSE(written.hasParam("start"));
	int rate = 0;
	EXPECT_TRUE(written.param("rate", rate));
	EXPECT_EQ(rate, 3);
}

TEST_F(CreateStreamIoAlgorithmTest, ConfigurationIsKeptAndPassedOn)
{
	OpenOnly algorithm;
	Properties nothing;
	// Nothing was configured and no stream exists, so there is nothing to write; a null target has
	// to be tolerated as well.
	algorithm.configuration(&nothing);
	algorithm.configuration(nullptr);
	EXPECT_TRUE(nothing.isEmpty());

	Properties first;
	first.setParam("rate", 25);
	algorithm.configure(&first);
	// The block was given before any stream existed. The algorithm kept it and applies it to the
	// stream it creates now.
	algorithm.compute();
	ASSERT_TRUE(probe(algorithm));
	EXPECT_EQ(probe(algorithm)->rate, 25);

	// A block given while a stream is held reaches it at once and is kept for the next one.
	Properties second;
	second.setParam("rate", 60);
	algorithm.configure(&second);
	EXPECT_EQ(probe(algorithm)->rate, 60);
	Properties fromStream;
	algorithm.configuration(&fromStream);
	int rate = 0;
	EXPECT_TRUE(fromStream.param("rate", rate));
	EXPECT_EQ(rate, 60);
	algorithm.compute();
	EXPECT_EQ(probe(algorithm)->rate, 60);
	// The first stream was configured twice, with 25 and then with 60. A count of 1 shows that
	// this is a new stream, which received the kept block once.
	EXPECT_EQ(probe(algorithm)->configureCalls, 1);
}

TEST_F(CreateStreamIoAlgorithmTest, FailedOpenOrStartKeepsTheStream)
{
	// Set before compute, because the stream copies the switches when it is created.
	ProbeStream::behaviour.openOk = false;
	OpenAndStart algorithm;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 1);
	ASSERT_TRUE(algorithm.stream());
	EXPECT_EQ(algorithm.stream()->currentState(), Stream::Closed);
	DataModel model;
	// A stream that failed to open can still be handed out, so a user may try again to open it
	// from the data model.
	model.add(algorithm.takeOutput());
	EXPECT_EQ(model.size(), 1u);

	OpenOnly openOnly;
	openOnly.compute();
	EXPECT_EQ(openOnly.status(), 1);

	// Puts openOk back to true, so that the next stream gets past opening and fails at the start
	// step. The first stream keeps its own copy and does not change.
	ProbeStream::behaviour = ProbeBehaviour();
	ProbeStream::behaviour.startOk = false;
	OpenAndStart startFails;
	startFails.compute();
	EXPECT_EQ(startFails.status(), 1);
	ASSERT_TRUE(startFails.stream());
	EXPECT_EQ(startFails.stream()->currentState(), Stream::Open);

	// Dropping the stream by hand must not wipe the status of the last compute.
	startFails.setStream(nullptr);
	EXPECT_EQ(startFails.status(), 1);
	EXPECT_EQ(startFails.stream(), nullptr);
}

TEST_F(CreateStreamIoAlgorithmTest, AnExceptionDropsTheStreamAndIsLogged)
{
	Quellmar::Test::LogCapture cap;
	ProbeStream::behaviour.configureThrows = true;
	Properties block;
	block.setParam("rate", 1);
	OpenAndStart algorithm;
	// This call does not throw although the switch is on: no stream exists yet, so the block is
	// merely stored. The exception comes during compute, which catches it and reports status 1.
	algorithm.configure(&block);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 1);
	EXPECT_EQ(algorithm.stream(), nullptr);
	EXPECT_EQ(cap.count(Log::Error, "CreateStreamIoAlgorithm", "Could not instantiate a new Stream: bad block"), 1) << cap.dump();
	// The dropped stream was never handed out: it is gone.
	EXPECT_EQ(ProbeStream::alive, 0);
	EXPECT_EQ(ProbeStream::deletedWhileNotClosed, 0);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST_F(CreateStreamIoAlgorithmTest, SecondComputeReplacesAStreamNotHandedOut)
{
	OpenAndStart algorithm;
	algorithm.compute();
	Stream* first = algorithm.stream();
	ASSERT_TRUE(first);
	algorithm.compute();
	// The test does not compare with the first pointer, because a new object may get the address
	// of a deleted one. The instance count below is the reliable check.
	EXPECT_NE(algorithm.stream(), nullptr);
	// Only the second stream exists; the first was closed before it was deleted.
	EXPECT_EQ(ProbeStream::alive, 1);
	EXPECT_EQ(ProbeStream::deletedWhileNotClosed, 0);
	EXPECT_EQ(algorithm.stream()->currentState(), Stream::Running);
}

TEST_F(CreateStreamIoAlgorithmTest, DestroyingTheAlgorithmClosesAndDeletesItsOwnStream)
{
	{
		OpenAndStart algorithm;
		algorithm.compute();
		// Confirms that the algorithm really held a stream, otherwise the zero after the scope
		// would prove nothing.
		ASSERT_EQ(ProbeStream::alive, 1);
	}
	EXPECT_EQ(ProbeStream::alive, 0);
	EXPECT_EQ(ProbeStream::deletedWhileNotClosed, 0);
}

TEST_F(CreateStreamIoAlgorithmTest, HandsTheStreamOutOnceAndForgetsItWhenDeleted)
{
	// Declared before the algorithm and therefore destroyed after it; streams still in the model
	// are deleted once the algorithm is gone.
	DataModel model;
	OpenAndStart algorithm;
	EXPECT_TRUE(algorithm.takeOutput().empty());   // nothing computed yet
	// Taking the output marks it as taken even when there was nothing to take; the next compute
	// sets the mark back.
	EXPECT_TRUE(algorithm.isOutputTaken());

	algorithm.compute();
	EXPECT_FALSE(algorithm.isOutputTaken());
	Stream* first = algorithm.stream();
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(output.get(0), first);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	model.add(std::move(output));

	// Deleting the handed-out stream in the data model resets the algorithm.
	model.remove(first);
	EXPECT_EQ(algorithm.stream(), nullptr);
	// With the stream deleted, the algorithm is back in its starting state and can compute and
	// hand out again.
	EXPECT_FALSE(algorithm.isOutputTaken());

	algorithm.compute();
	OwningDataList again = algorithm.takeOutput();
	ASSERT_EQ(again.size(), 1u);
	EXPECT_NE(again.get(0), nullptr);
	model.add(std::move(again));
	EXPECT_EQ(model.size(), 1u);
	EXPECT_EQ(model.dataList()[0]->name(), "Probe Stream");
}

TEST_F(CreateStreamIoAlgorithmTest, DeletingAnEarlierStreamLeavesTheCurrentOneAlone)
{
	DataModel model;
	OpenAndStart algorithm;
	algorithm.compute();
	Stream* first = algorithm.stream();
	model.add(algorithm.takeOutput());

	// A compute after takeOutput leaves the handed-out stream running in the model.
	algorithm.compute();
	Stream* second = algorithm.stream();
	ASSERT_TRUE(second);
	// Both streams are alive here, so different addresses do prove different objects.
	ASSERT_NE(second, first);
	EXPECT_EQ(first->currentState(), Stream::Running);
	EXPECT_FALSE(algorithm.isOutputTaken());

	// The algorithm may clear its pointer only if the deleted stream is its current one. Reacting
	// to any stream it once made would lose the second here.
	model.remove(first);
	EXPECT_EQ(algorithm.stream(), second);
	EXPECT_EQ(second->currentState(), Stream::Running);
	EXPECT_EQ(ProbeStream::alive, 1);

	// Same when the second stream was handed out too.
	model.add(algorithm.takeOutput());
	algorithm.compute();
	Stream* third = algorithm.stream();
	model.add(algorithm.takeOutput());
	model.remove(second);
	EXPECT_EQ(algorithm.stream(), third);
	// Removing the second stream must leave the mark for the third alone too; it falls back once
	// the third itself is removed.
	EXPECT_TRUE(algorithm.isOutputTaken());
	model.remove(third);
	EXPECT_EQ(algorithm.stream(), nullptr);
	EXPECT_FALSE(algorithm.isOutputTaken());
}

TEST_F(CreateStreamIoAlgorithmTest, TheStreamOutlivesItsAlgorithm)
{
	DataModel model;
	Stream* stream = nullptr;
	{
		OpenAndStart algorithm;
		algorithm.compute();
		// Remembered before the handover, so the stream can still be reached after the algorithm
		// has gone out of scope.
		stream = algorithm.stream();
		model.add(algorithm.takeOutput());
	}
	EXPECT_EQ(stream->currentState(), Stream::Running);
	// The deletion reaches no algorithm any more.
	EXPECT_TRUE(model.remove(stream));
	EXPECT_EQ(ProbeStream::alive, 0);
}
