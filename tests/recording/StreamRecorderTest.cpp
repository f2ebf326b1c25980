/*
 * Drives a StreamRecorder with a stream that has no worker: the test emits each sample itself and
 * checks the recorder's counters, signals and log texts right afterwards, without waiting. That
 * works because a sample is handled before send() returns. A probe subclass replaces the real
 * recording work by a chosen byte count per sample, so totals and limits can be worked out by
 * hand. Limits are covered by a table of cases sharing one test body; state changes, restarts,
 * refused setters, timestamps and per-frame components have tests of their own. In each of them
 * configuration comes before start(), since the recorder refuses most setters while it records.
 */
#include "host/core/ElementwiseDataComponentList.h"
#include "host/core/Platform.h"
#include "host/core/SignalConnection.h"
#include "host/core/TimestampDataComponent.h"
#include "host/core/VitalsDataComponent.h"
#include "recording/StreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::RecorderBaseTest
{
	using Test::LogCapture;

	// The limit test counts both texts in every case, so a case that expects neither fails if
	// either one is logged.
	const char* const kLimitMessage = "Reached system memory usage limit or recording memory limit, stopping stream capture";
	const char* const kOutOfMemory = "OUT OF MEMORY: Aborting stream grab";

	// Emits samples without images. That is enough here because ProbeRecorder does not look at the
	// sample it receives.
	class SampleStream : public Test::PassiveStream<ImageStream>
	{
	public:
		SampleStream() : PassiveStream<ImageStream>("Recorder base test stream") {}
		void send(unsigned long long arrival = 0)
		{
			auto data = std::make_shared<ImageStreamData>(this);
			data->setTimestampArrival(arrival);
			signalNewData.emitSignal(data);
		}
	};

	/// Records nothing itself: returns the bytes the test asks for, one figure per sample.
	class ProbeRecorder : public StreamRecorder
	{
	public:
		using StreamRecorder::StreamRecorder;
		// Disconnecting in this destructor, not later, matters: once the body has ended the
		// members and overrides of this class are gone, and a sample arriving then would find just
		// the base part.
		~ProbeRecorder() override { disconnectStream(); }
		OwningDataList takeOutput() override { return OwningDataList(); }

		// The index counts calls of processStreamData(), not emitted samples: a sample passed over
		// in on-request mode uses up no entry.
		std::vector<std::uint64_t> bytes;   ///< per processed sample; 600 when exhausted
		bool failAllocation = false;
		std::atomic<int> inits{0};
		std::atomic<int> finalizes{0};
		std::atomic<int> processed{0};

	protected:
		void init() override { ++inits; }
		void finalize() override { ++finalizes; }
		std::uint64_t processStreamData(const StreamData&) override
		{
			// Thrown before the counter moves, so a failed sample leaves `processed` as it was.
			if (failAllocation)
				throw std::bad_alloc();
			// The old value is the index: the first call reads bytes[0] and leaves the counter at
			// 1.
			const std::size_t index = static_cast<std::size_t>(processed++);
			return index < bytes.size() ? bytes[index] : 600;
		}
	};

	// Forces the memory usage ratio for one scope. The override is process-wide state, so the
	// destructor clears it even when a failed ASSERT leaves the test early; otherwise later tests
	// would see it too.
	class UsageOverride
	{
	public:
		explicit UsageOverride(std::optional<double> ratio) { Platform::setUsageRatioOverride(ratio); }
		~UsageOverride() { Platform::setUsageRatioOverride(std::nullopt); }
	};

	// One row of the limit table: settings and input first, expected results after them. The rows
	// are filled by position, so a field added or moved here shifts the values in every row.
	struct LimitCase
	{
		const char* name;
		// Runs before start(), because limits cannot be changed during a recording.
		std::function<void(ProbeRecorder&)> setup;
		std::optional<double> usage;         ///< memory usage ratio seen by the recorder
		// May be shorter than `samples`; missing entries mean no request. {true} with 3 samples
		// requests once, before sample 0.
		std::vector<bool> requestBefore;     ///< a capture request before sample i (on-request mode)
		int samples;                         ///< samples emitted
		// Samples of zero bytes are not counted.
		int recordedSamples;
		std::uint64_t recordedBytes;
		// False also means that finalize() must have run once, before the test calls stop()
		// itself.
		bool recordingAfter;
		// Stays 0 for the out-of-memory case: the recording ends there, but not through a limit.
		int limitSignals;
		const char* message;                 ///< logged once, or null for no limit/error message
		// Set for the system memory limit alone. The bytes limit logs the same message and leaves
		// this false.
		bool memoryLimitFlag;
	};

	class StreamRecorderLimitTest : public ::testing::TestWithParam<LimitCase>
	{
	};

	TEST_P(StreamRecorderLimitTest, RecordsUntilItsLimit)
	{
		const LimitCase& c = GetParam();
		// Set before the recorder exists and, being declared first, cleared after the recorder is
		// gone.
		UsageOverride usage(c.usage);
		LogCapture log;
		SampleStream stream;
		// Declared after the stream so that it is destroyed first and can still disconnect from a
		// living stream.
		ProbeRecorder recorder(stream);
		c.setup(recorder);
		std::atomic<int> limits{0};
		auto connection = recorder.signalLimitReached.connect([&](StreamRecorder* r) {
			EXPECT_EQ(r, &recorder);
			EXPECT_FALSE(recorder.isRecording()) << "the limit is announced after stopping";
			++limits;
		});
		recorder.start();
		for (int i = 0; i < c.samples; ++i)
		{
			// The request has to come after start(), which clears older ones, and before the
			// sample it is meant for.
			if (i < static_cast<int>(c.requestBefore.size()) && c.requestBefore[static_cast<std::size_t>(i)])
				recorder.setCaptureNextSample();
			stream.send(1000 + static_cast<unsigned long long>(i));
		}
		EXPECT_EQ(recorder.recordedSamples(), c.recordedSamples);
		EXPECT_EQ(recorder.recordedBytes(), c.recordedBytes);
		EXPECT_EQ(recorder.isRecording(), c.recordingAfter);
		EXPECT_EQ(limits.load(), c.limitSignals);
		EXPECT_EQ(recorder.hasReachedLimit(), c.limitSignals > 0);
		EXPECT_EQ(recorder.hasReachedMemoryLimit(), c.memoryLimitFlag);
		// Checked before the stop() below, which would finalize a recording that is still running.
		EXPECT_EQ(recorder.finalizes.load(), c.recordingAfter ? 0 : 1);
		// The comparison is by text, not by pointer, and a null message expects a count of 0 for
		// both.
		for (const char* message : {kLimitMessage, kOutOfMemory})
			EXPECT_EQ(log.count(message), c.message && std::string(c.message) == message ? 1 : 0) << message << "\n" << log.dump();
		// The listener refers to `limits`, which is destroyed before the recorder, so the
		// connection is cut while both exist.
		connection->disconnect();
		recorder.stop();
	}

	const auto onRequest = [](ProbeRecorder& r) { r.setCaptureMode(StreamRecorder::CaptureMode::OnRequest); };

	// The samples limit ends the recording with the sample that reaches it: with a limit of 3, the
	// third is kept (1800 bytes) and no message is logged. A memory limit of 0.001 counts as
	// switched off, so a usage of 0.999 does not stop that case. The case names become test names,
	// so they must be unique and made of letters, digits or underscores.
	INSTANTIATE_TEST_SUITE_P(
	    Cases, StreamRecorderLimitTest,
	    ::testing::Values(
	        LimitCase{"NoLimits", [](ProbeRecorder&) {}, std::nullopt, {}, 5, 5, 3000, true, 0, nullptr, false},
	        LimitCase{"OnRequestWithoutRequest", onRequest, std::nullopt, {}, 3, 0, 0, true, 0, nullptr, false},
	        // A sample that records nothing keeps the request for the next one.
	        LimitCase{"OnRequestZeroByteSampleKeepsRequest",
	                  [](ProbeRecorder& r) {
		                  // Sample 0 returns 0 bytes and leaves the request standing, sample 1
		                  // returns 600 and uses it up, sample 2 finds none: 1 sample, 600 bytes.
		                  r.setCaptureMode(StreamRecorder::CaptureMode::OnRequest);
		                  r.bytes = {0, 600, 600};
	                  },
	                  std::nullopt, {true}, 3, 1, 600, true, 0, nullptr, false},
	        LimitCase{"OnRequestOnePerRequest", onRequest, std::nullopt, {true, false, true, false}, 4, 2, 1200, true, 0, nullptr, false},
	        LimitCase{"MemoryLimitAtMinimumNeverStops", [](ProbeRecorder& r) { r.setSystemMemoryLimit(0.001); }, 0.999, {}, 3, 3, 1800, true,
	                  0, nullptr, false},
	        LimitCase{"MemoryLimitReached", [](ProbeRecorder& r) { r.setSystemMemoryLimit(0.9); }, 0.95, {}, 3, 0, 0, false, 1,
	                  kLimitMessage, true},
	        LimitCase{"MemoryBelowLimit", [](ProbeRecorder& r) { r.setSystemMemoryLimit(0.9); }, 0.5, {}, 3, 3, 1800, true, 0, nullptr,
	                  false},
	        // 600 is not above 1000, 1200 is: the third sample is refused.
	        LimitCase{"BytesLimit", [](ProbeRecorder& r) { r.setRecordedBytesLimit(1000); }, std::nullopt, {}, 5, 2, 1200, false, 1,
	                  kLimitMessage, false},
	        LimitCase{"SamplesLimit", [](ProbeRecorder& r) { r.setSamplesLimit(3); }, std::nullopt, {}, 5, 3, 1800, false, 1, nullptr,
	                  false},
	        LimitCase{"OutOfMemory", [](ProbeRecorder& r) { r.failAllocation = true; }, std::nullopt, {}, 3, 0, 0, false, 0, kOutOfMemory,
	                  false}),
	    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

	// The samples all carry arrival time 0, so the 2.5 seconds really have to pass while the test
	// runs.
	TEST(StreamRecorderTest, TimeLimitStopsAfterTheSampleThatReachesIt)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		recorder.setTimeLimit(2.5);
		std::atomic<int> limits{0};
		auto connection = recorder.signalLimitReached.connect([&](StreamRecorder*) { ++limits; });
		// Without this, the check after start() would not prove that the recorder started the
		// stream.
		ASSERT_NE(stream.currentState(), Stream::State::Running);
		recorder.start();
		// The recorder asked the stream to start (a stream without worker starts at once).
		EXPECT_EQ(stream.currentState(), Stream::State::Running);
		// After 10 seconds the loop gives up, so a recorder that does not stop fails the test
		// instead of hanging it.
		const auto begin = std::chrono::steady_clock::now();
		while (recorder.isRecording() && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10))
		{
			stream.send();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));   // pacing of the producer, not synchronisation
		}
		EXPECT_FALSE(recorder.isRecording());
		EXPECT_EQ(limits.load(), 1);
		EXPECT_TRUE(recorder.hasReachedLimit());
		EXPECT_GE(recorder.passedTime(), 2.5);
		EXPECT_LT(recorder.passedTime(), 5.0);
		// How many samples fit into the time varies from run to run, so the count is compared with
		// itself.
		const int recorded = recorder.recordedSamples();
		stream.send();
		EXPECT_EQ(recorder.recordedSamples(), recorded) << "a stopped recorder records nothing";
		connection->disconnect();
	}

	// Calls made in the wrong state must have no effect: init() and finalize() are counted to show
	// that each recording runs them once.
	TEST(StreamRecorderTest, StartAndStopOnlyFromTheirStates)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		recorder.stop();
		EXPECT_EQ(recorder.finalizes.load(), 0) << "stop while idle";
		recorder.start();
		recorder.start();
		EXPECT_EQ(recorder.inits.load(), 1) << "start while recording";
		stream.send();
		recorder.stop();
		recorder.stop();
		EXPECT_EQ(recorder.finalizes.load(), 1);
		EXPECT_EQ(recorder.recordedSamples(), 1) << "statistics stay until the next start";
		recorder.start();
		EXPECT_EQ(recorder.inits.load(), 2);
		EXPECT_EQ(recorder.recordedSamples(), 0);
		recorder.stop();
	}

	// With a limit of 2, samples 1 and 2 fill the first recording, 3 and 4 the second, and 5 goes
	// into the third. That makes 2 restarts, 3 inits, 2 finalizes and 1 recorded sample.
	TEST(StreamRecorderTest, ALimitListenerRestartsTheRecorder)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		recorder.setSamplesLimit(2);
		int restarts = 0;
		auto connection = recorder.signalLimitReached.connect([&](StreamRecorder* r) {
			++restarts;
			// Runs while the sample that reached the limit is still being handled, so the recorder
			// must not touch its state after the signal as if the old recording were still
			// current.
			r->start();
		});
		recorder.start();
		for (int i = 0; i < 5; ++i)
			stream.send();
		EXPECT_EQ(restarts, 2);
		EXPECT_TRUE(recorder.isRecording());
		EXPECT_EQ(recorder.recordedSamples(), 1);
		EXPECT_EQ(recorder.inits.load(), 3);
		EXPECT_EQ(recorder.finalizes.load(), 2);
		connection->disconnect();
		recorder.stop();
	}

	// A request made before start() must not capture the first sample. `processed` staying 0 shows
	// that the sample is not even handed to processStreamData().
	TEST(StreamRecorderTest, OnRequestStartClearsAnOldRequest)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		recorder.setCaptureMode(StreamRecorder::CaptureMode::OnRequest);
		recorder.setCaptureNextSample();
		recorder.start();
		stream.send();
		EXPECT_EQ(recorder.recordedSamples(), 0);
		EXPECT_EQ(recorder.processed.load(), 0);
		// Switching modes during a recording is accepted.
		recorder.setCaptureMode(StreamRecorder::CaptureMode::All);
		stream.send();
		EXPECT_EQ(recorder.recordedSamples(), 1);
		recorder.stop();
	}

	// The signal carries the running total, and a sample of zero bytes sends none: 100, 0, 250
	// gives the two totals 100 and 350.
	TEST(StreamRecorderTest, RecordedBytesAreAnnouncedAfterEachSample)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		recorder.bytes = {100, 0, 250};
		std::vector<unsigned long> totals;
		auto connection = recorder.signalRecordedBytesChanged.connect([&](StreamRecorder*, unsigned long total) { totals.push_back(total); });
		recorder.start();
		for (int i = 0; i < 3; ++i)
			stream.send();
		EXPECT_EQ(totals, (std::vector<unsigned long>{100, 350}));
		connection->disconnect();
		recorder.stop();
	}

	TEST(StreamRecorderTest, SettersAreRefusedWhileRecording)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		// `unchanged` compares the getter with the default value, so it holds just as long as the
		// refused setter changed nothing.
		struct Setter
		{
			std::function<void()> set;
			std::function<bool()> unchanged;
			const char* message;
		};
		const std::vector<Setter> setters = {
		    {[&] { recorder.setTimeLimit(5); }, [&] { return recorder.timeLimit() == 0.0; },
		     "StreamRecorder: Cannot change the time limit while recording"},
		    {[&] { recorder.setSystemMemoryLimit(0.5); }, [&] { return recorder.systemMemoryLimit() == 0.0; },
		     "StreamRecorder: Cannot change the system memory limit while recording"},
		    {[&] { recorder.setSamplesLimit(7); }, [&] { return recorder.samplesLimit() == 0; },
		     "StreamRecorder: Cannot change the samples limit while recording"},
		    {[&] { recorder.setRecordedBytesLimit(9); }, [&] { return recorder.recordedBytesLimit() == 0; },
		     "StreamRecorder: Cannot change the bytes limit while recording"},
		    {[&] { recorder.setUseDeviceTimestamp(true); }, [&] { return !recorder.usesDeviceTimestamps(); },
		     "StreamRecorder: Cannot change the timestamp type while recording"},
		    {[&] { recorder.setRecordBothTimestamps(true); }, [&] { return !recorder.recordBothTimestamps(); },
		     "StreamRecorder: Cannot change the timestamp type while recording"},
		};
		recorder.start();
		for (const Setter& setter : setters)
		{
			// A new capture for each row: the two timestamp setters share one message, and a
			// common log would count it twice.
			LogCapture log;
			setter.set();
			EXPECT_TRUE(setter.unchanged()) << setter.message;
			EXPECT_EQ(log.count(Log::Error, "Stream", setter.message), 1) << log.dump();
		}
		recorder.stop();
		// The same setter works after stop(), so it was the running recording that made it fail.
		recorder.setSamplesLimit(7);
		EXPECT_EQ(recorder.samplesLimit(), 7);
	}

	// Timestamps are in milliseconds and come back in seconds: 1500 gives 1.5. The two stamps
	// differ so that reading the wrong one shows, and a null sample gives 0.
	TEST(StreamRecorderTest, ExtractTimestampInSeconds)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		ImageStreamData data(&stream);
		data.setTimestampArrival(1500ULL);
		data.setTimestampDevice(2500);
		EXPECT_EQ(recorder.extractTimestamp(nullptr), 0.0);
		EXPECT_DOUBLE_EQ(recorder.extractTimestamp(&data), 1.5);
		recorder.setUseDeviceTimestamp(true);
		EXPECT_DOUBLE_EQ(recorder.extractTimestamp(&data), 2.5);
	}

	// The last argument is the number of frames in the container once this sample is in it; the
	// list is brought up to that length.
	TEST(StreamRecorderTest, FrameDataComponentsFollowTheContainer)
	{
		SampleStream stream;
		ProbeRecorder recorder(stream);
		ImageStreamData plain(&stream);
		ImageStreamData withVitals(&stream);
		withVitals.setTimestampDevice(7);
		withVitals.setTimestampArrival(9ULL);
		withVitals.components().add(std::make_unique<VitalsDataComponent>());

		ElementwiseDataComponentList list;
		recorder.recordFrameDataComponents(list, plain, 1);
		EXPECT_EQ(list.size(), 0) << "nothing to store: no list at all";
		// Goes from no elements to 3 in one call, so frames 0 and 1 are filled as well.
		recorder.recordFrameDataComponents(list, withVitals, 3);
		ASSERT_EQ(list.size(), 3) << "the frames before get the sample's list too";
		EXPECT_NE(list.element(2).get<VitalsDataComponent>(), nullptr);
		{
			LogCapture log;
			// The list already has 3 elements and is not shortened to 2: it warns and stays as it
			// is.
			recorder.recordFrameDataComponents(list, withVitals, 2);
			EXPECT_EQ(log.count(Log::Warning, "RecorderAlgorithm",
			                    "Cannot add elementwise data components, already too many for current container size."),
			          1);
			EXPECT_EQ(list.size(), 3);
			// A size equal to the list's is accepted silently, so the log still holds the single
			// earlier entry.
			recorder.recordFrameDataComponents(list, withVitals, 3);
			EXPECT_EQ(list.size(), 3);
			EXPECT_TRUE(log.entries().size() == 1) << log.dump();
		}
		recorder.setRecordBothTimestamps(true);
		ElementwiseDataComponentList stamped;
		// With both timestamps recorded, even a sample without components has something to store
		// and gets an element.
		recorder.recordFrameDataComponents(stamped, plain, 1);
		recorder.recordFrameDataComponents(stamped, withVitals, 2);
		ASSERT_EQ(stamped.size(), 2);
		const auto* stamp = stamped.element(1).get<TimestampDataComponent>();
		ASSERT_NE(stamp, nullptr);
		EXPECT_EQ(stamp->device(), 7u);
		EXPECT_EQ(stamp->arrival(), 9u);
		EXPECT_NE(stamped.element(0).get<TimestampDataComponent>(), nullptr);
	}
}
