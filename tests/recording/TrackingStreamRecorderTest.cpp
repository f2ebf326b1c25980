/*
 * Drives a TrackingStreamRecorder through a TestTrackingStream and checks the recorded sequences,
 * the counters and the log. Instrument updates go into the stream's store, and the modification
 * flags it returns are then emitted as signals, from which a running recorder takes its samples.
 * Settings go in before start(), because the recorder refuses changes to several of them while
 * recording. Sequences are taken out once the recording has ended, by stop() or by the sample
 * limit. Log messages are matched by their full text, so rewording one in the recorder fails tests
 * here.
 */
#include "host/core/SignalConnection.h"
#include "host/image/DisplayOptions2d.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::TrackingRecorderTest
{
	using Test::LogCapture;
	using Test::TestTrackingStream;

	/// Gives each instrument the quality `quality` (or the one in `special`) and publishes a packet.
	void sendPacket(TestTrackingStream& stream, double quality, const std::map<std::string, double>& special = {},
	                std::uint64_t timestamp = 1000)
	{
		// The flags of all instruments are gathered and emitted once after the loop, so one call
		// makes one packet however many instruments there are: four calls with ten instruments
		// count as 4 recorded samples, not 40.
		Flags<InstrumentModification> changed;
		for (const TrackingInstrument& instrument : stream.instruments())
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			// The time stamp doubles as the x translation, so a recorded matrix tells which packet
			// it came from: 1020 at (0, 3) belongs to the packet sent with timestamp 1020.
			pose(0, 3) = static_cast<double>(timestamp);
			// An instrument missing from `special` gets the common quality; an ID in `special`
			// that the stream does not have has no effect.
			auto it = special.find(instrument.id.ID());
			const double q = it != special.end() ? it->second : quality;
			changed |= stream.store().update(instrument.id.ID(), pose, q, timestamp, 5);
		}
		stream.emitSignals(changed);
	}

	std::vector<std::unique_ptr<TrackingSequence>> sequencesOf(OwningDataList output)
	{
		// The sequences leave the list as unique_ptrs, so they stay valid after the list, a
		// by-value parameter, is destroyed.
		return output.extractAll<TrackingSequence>();
	}

	TEST(TrackingStreamRecorderTest, TenInstrumentsGiveEightSequences)
	{
		TestTrackingStream stream;
		stream.addInstruments(10);
		TrackingStreamRecorder recorder(stream);
		// The default limit is below the ten instruments added, so tool8 and tool9 must get no
		// sequence.
		EXPECT_EQ(recorder.maxInstruments(), 8);
		recorder.start();
		for (std::uint64_t n = 0; n < 4; ++n)
			sendPacket(stream, 0.9, {}, 1000 + n * 10);
		EXPECT_EQ(recorder.recordedSamples(), 4);
		// An instrument adds 148 bytes per packet: 8 * 148 = 1184 for one packet, 4736 after four.
		EXPECT_EQ(recorder.recordedBytes(), 4u * 1184u);
		recorder.stop();
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 8u);
		for (std::size_t i = 0; i < sequences.size(); ++i)
		{
			const TrackingSequence& sequence = *sequences[i];
			EXPECT_EQ(sequence.name(), "Tracking test stream recording");
			// The output keeps the order of the instruments, which lets the other tests address
			// sequences by index.
			EXPECT_EQ(sequence.trackerID().ID(), "tool" + std::to_string(i));
			ASSERT_EQ(sequence.size(), 4);
			// The packets carry device stamps from 1000 to 1030, which would read as 1.0 to 1.03
			// seconds, so the lower bound of 1.0e9 shows that the arrival clock was used instead.
			for (int n = 0; n < 4; ++n)
			{
				// Arrival time stamps, in seconds.
				EXPECT_GT(sequence.timestamp(n), 1.0e9);
				if (n > 0)
				{
					// Equal stamps are allowed, since two packets sent back to back may fall on
					// the same clock reading.
					EXPECT_GE(sequence.timestamp(n), sequence.timestamp(n - 1));
				}
				EXPECT_DOUBLE_EQ(sequence.quality(n), 0.9);
				EXPECT_EQ(sequence.flags(n), 5);
				EXPECT_DOUBLE_EQ(sequence.rawMatrix(n)(0, 3), 1000.0 + 10 * n);
			}
		}
		EXPECT_TRUE(recorder.takeOutput().empty()) << "a second call hands over nothing";
	}

	TEST(TrackingStreamRecorderTest, DeviceTimeStampsInSeconds)
	{
		TestTrackingStream stream;
		stream.addInstruments(1);
		TrackingStreamRecorder recorder(stream);
		recorder.setUseDeviceTimestamp(true);
		recorder.start();
		sendPacket(stream, 1.0, {}, 2500);
		recorder.stop();
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 1u);
		// Device stamps count milliseconds: 2500 becomes 2.5 seconds.
		EXPECT_DOUBLE_EQ(sequences[0]->timestamp(0), 2.5);
	}

	// One row of the quality test. The counts refer to the two packets that the test sends, so
	// changing the number of packets means changing `leftOut` and the expected warnings too.
	struct QualityCase
	{
		// Becomes the suffix of the test's name, so it must be unique and made of characters
		// GoogleTest accepts there.
		const char* name;
		double threshold;
		double quality;
		bool recorded;
		// Compared only when `recorded` is true; the 0.0 in the other rows is a filler.
		double storedQuality;
		bool nanWarning;
		// Samples of tool1 dropped over the whole recording, so 2 when both packets fall below the
		// threshold.
		int leftOut;
	};

	// Empty on purpose: it only ties the parameter type to the suite name used by TEST_P and the
	// instantiation.
	class TrackingQualityTest : public ::testing::TestWithParam<QualityCase>
	{
	};

	TEST_P(TrackingQualityTest, LowQualityIsLeftOutAndCounted)
	{
		const QualityCase& c = GetParam();
		TestTrackingStream stream;
		stream.addInstruments(2);
		TrackingStreamRecorder recorder(stream);
		recorder.setQualityThreshold(c.threshold);
		// Capturing begins before start() and lasts to the end of the test, because the summary of
		// removed samples is checked after stop().
		LogCapture log;
		recorder.start();
		// tool0 always records; tool1 carries the quality under test.
		sendPacket(stream, 1.0, {{"tool1", c.quality}});
		sendPacket(stream, 1.0, {{"tool1", c.quality}});
		recorder.stop();
		// With tool1 recorded this is 2 * 148 * 2 = 592 bytes, without it 296: a sample left out
		// adds nothing to the byte count.
		EXPECT_EQ(recorder.recordedBytes(), 2u * 148u * (c.recorded ? 2u : 1u));
		// The NaN warning comes once per packet, hence 2, whether or not the sample is then kept.
		EXPECT_EQ(log.count(Log::Warning, "Stream", "Encountered tracking stream device quality NaN"), c.nanWarning ? 2 : 0);
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), c.recorded ? 2u : 1u) << "a sequence without samples is not handed over";
		if (c.recorded)
		{
			// Index 1 is tool1, and it exists only if tool1 kept at least one sample.
			EXPECT_DOUBLE_EQ(sequences[1]->quality(0), c.storedQuality);
		}
		const std::string removed = std::to_string(c.leftOut) + " tracking data were removed because of low quality.";
		// The removals are summed up in a single message with the total, not one message per
		// sample; nothing is logged when the total is 0.
		EXPECT_EQ(log.count(Log::Warning, "Stream", removed), c.leftOut > 0 ? 1 : 0) << log.dump();
	}

	const double kNaN = std::numeric_limits<double>::quiet_NaN();

	// The threshold is inclusive: 0.2 passes at 0.2 and 0.19 does not. NaN is treated as quality
	// 0, so it passes a threshold of 0.0 and is stored as 0.0, but is left out at 0.2. A bare
	// `quality < threshold` would let NaN through, as comparisons with NaN are false; the
	// NaNWithThreshold row guards against that.
	INSTANTIATE_TEST_SUITE_P(Cases, TrackingQualityTest,
	                         ::testing::Values(QualityCase{"BelowThreshold", 0.2, 0.19, false, 0.0, false, 2},
	                                           QualityCase{"AtThreshold", 0.2, 0.2, true, 0.2, false, 0},
	                                           QualityCase{"NaNWithoutThreshold", 0.0, kNaN, true, 0.0, true, 0},
	                                           QualityCase{"NaNWithThreshold", 0.2, kNaN, false, 0.0, true, 2},
	                                           QualityCase{"ZeroWithNegativeThreshold", -1.0, 0.0, true, 0.0, false, 0}),
	                         [](const ::testing::TestParamInfo<QualityCase>& info) { return std::string(info.param.name); });

	TEST(TrackingStreamRecorderTest, RecordingDeviceByIndex)
	{
		TestTrackingStream stream;
		stream.addInstruments(10);
		TrackingStreamRecorder recorder(stream);
		EXPECT_EQ(recorder.recordingInstrument(), "tool0") << "the main instrument at construction";
		{
			LogCapture log;
			// tool8 exists in the stream, but valid indices end at maxInstruments() - 1 = 7, so 8
			// is refused just like -1 and the earlier choice stays.
			recorder.setRecordingDevice(8);
			EXPECT_EQ(log.count(Log::Error, "Stream", "TrackingStreamRecorder: Illegal recording device: 8"), 1);
			recorder.setRecordingDevice(-1);
			EXPECT_EQ(log.count(Log::Error, "Stream", "TrackingStreamRecorder: Illegal recording device: -1"), 1);
		}
		EXPECT_EQ(recorder.recordingInstrument(), "tool0");
		recorder.setRecordingDevice(7);
		EXPECT_EQ(recorder.recordingDevice(), 7);
		EXPECT_EQ(recorder.recordingInstrument(), "tool7");

		// Only the recording instrument is recorded when not all are.
		recorder.setRecordAllDevices(false);
		EXPECT_FALSE(recorder.recordAllInstruments());
		recorder.start();
		sendPacket(stream, 1.0);
		EXPECT_EQ(recorder.recordedBytes(), 148u);
		const TrackingSequence* viewed = nullptr;
		{
			// An empty ID asks for the sequence of the recording instrument. The returned lock is
			// kept while `viewed` is read, and the scope releases it before the next call.
			auto lock = recorder.currentRecordingSequence(&viewed, "");
			ASSERT_NE(viewed, nullptr);
			EXPECT_EQ(viewed->trackerID().ID(), "tool7");
		}
		{
			// The index is that of the instrument, not a position among the recorded sequences: 7
			// finds tool7 although it is the only one recorded.
			auto lock = recorder.currentRecordingStream(&viewed, 7);
			ASSERT_NE(viewed, nullptr);
			EXPECT_EQ(viewed->size(), 1);
		}
		// An index past the last one gives null. The lock comes back in this case too, and is
		// released at once because nothing is read under it.
		recorder.currentRecordingStream(&viewed, 8).unlock();
		EXPECT_EQ(viewed, nullptr);
		recorder.stop();
		recorder.currentRecordingSequence(&viewed, "tool7").unlock();
		EXPECT_EQ(viewed, nullptr) << "null when not recording";
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 1u);
		EXPECT_EQ(sequences[0]->trackerID().ID(), "tool7");
	}

	TEST(TrackingStreamRecorderTest, SettersAreRefusedWhileRecording)
	{
		TestTrackingStream stream;
		stream.addInstruments(3);
		TrackingStreamRecorder recorder(stream);
		// Pairs a setter call with a check that the old value survived and the error expected. The
		// lambdas hold `recorder` by reference, so the table must not outlive it.
		struct Setter
		{
			std::function<void()> set;
			std::function<bool()> unchanged;
			const char* message;
		};
		// The checks compare with the defaults, since nothing is configured before start(): tool0,
		// all instruments, 8 devices, threshold 0.2, device 0. Changing a default breaks the
		// matching row.
		const std::vector<Setter> setters = {
		    {[&] { recorder.setRecordingInstrument("tool2"); }, [&] { return recorder.recordingInstrument() == "tool0"; },
		     "TrackingStreamRecorder: Cannot change recording instrument during recording."},
		    {[&] { recorder.setRecordAllInstruments(false); }, [&] { return recorder.recordAllInstruments(); },
		     "TrackingStreamRecorder: Cannot change recorded instruments during recording."},
		    {[&] { recorder.setMaxDevices(2); }, [&] { return recorder.maxDevices() == 8; },
		     "TrackingStreamRecorder: Cannot change number of recorded instruments during recording."},
		    {[&] { recorder.setQualityThreshold(0.5); }, [&] { return recorder.qualityThreshold() == 0.2; },
		     "TrackingStreamRecorder: Cannot change the quality threshold while recording"},
		    {[&] { recorder.setRecordingDevice(1); }, [&] { return recorder.recordingDevice() == 0; },
		     "TrackingStreamRecorder: Cannot change recording device during recording."},
		};
		recorder.start();
		for (const Setter& setter : setters)
		{
			// A fresh capture per setter keeps the errors of earlier rows out of the count.
			LogCapture log;
			setter.set();
			EXPECT_TRUE(setter.unchanged()) << setter.message;
			EXPECT_EQ(log.count(Log::Error, "Stream", setter.message), 1) << log.dump();
		}
		{
			LogCapture log;
			recorder.setRecordingInstrument("tool0");
			recorder.setRecordAllInstruments(true);
			EXPECT_TRUE(log.entries().empty()) << "the current value is no change";
		}
		recorder.stop();
	}

	TEST(TrackingStreamRecorderTest, RemovedInstrumentsAreAnnouncedOncePerChange)
	{
		TestTrackingStream stream;
		stream.addInstruments(4);
		TrackingStreamRecorder recorder(stream);
		int announcements = 0;
		auto connection = recorder.signalInstrumentListChanged.connect([&](TrackingStreamRecorder* r) {
			EXPECT_EQ(r, &recorder);
			++announcements;
		});
		// The removal happens before start(), when there is no sequence that could lose its
		// instrument.
		stream.emitSignals(stream.store().remove("tool3"));
		EXPECT_EQ(announcements, 0) << "a recorder without sequences ignores the list";
		recorder.start();
		LogCapture log;
		stream.emitSignals(stream.store().create(TrackerID("late", "M", "Late"), true));
		EXPECT_EQ(announcements, 0) << "an added instrument is no removal";
		// Both removals are merged into one emission, which must give one announcement but a
		// separate warning for each instrument.
		Flags<InstrumentModification> changed = stream.store().remove("tool1");
		changed |= stream.store().remove("tool2");
		stream.emitSignals(changed);
		EXPECT_EQ(announcements, 1);
		for (const char* id : {"tool1", "tool2"})
			EXPECT_EQ(log.count(Log::Warning, "TrackingStreamRecorder",
			                    std::string("Instrument with ID ") + id + " was removed from stream while recording."),
			          1);
		recorder.stop();
	}

	TEST(TrackingStreamRecorderTest, AnInstrumentThatJoinsLaterIsNotRecorded)
	{
		TestTrackingStream stream;
		stream.addInstruments(2);
		TrackingStreamRecorder recorder(stream);
		recorder.setRecordAllInstruments(false);
		// The ID is set before the stream knows it. Because the stream already has tool0 and tool1
		// at start(), the recording is bound to the instruments present then, and "late" gets no
		// sequence even though the packet below contains it.
		recorder.setRecordingInstrument("late");
		recorder.start();
		stream.emitSignals(stream.store().create(TrackerID("late", "M", "Late"), true));
		sendPacket(stream, 1.0);
		EXPECT_EQ(recorder.recordedSamples(), 0);
		recorder.stop();
		EXPECT_TRUE(recorder.takeOutput().empty());
	}

	TEST(TrackingStreamRecorderTest, CalibrationAndMatrixAtStop)
	{
		TestTrackingStream stream;
		stream.addInstruments(2);
		Eigen::Matrix4d streamMatrix = Eigen::Matrix4d::Identity();
		streamMatrix(1, 3) = 42.0;
		stream.setMatrix(streamMatrix);
		Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
		spatial(2, 3) = -3.5;
		// Only tool1 is calibrated, so tool0 serves as the counter-check: identity calibration and
		// no calibration component of its own.
		stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("tool1", spatial, 0.125);
		TrackingStreamRecorder recorder(stream);
		recorder.start();
		sendPacket(stream, 1.0);
		recorder.stop();
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 2u);
		// The stream's matrix belongs to the whole stream and reaches both sequences, unlike the
		// calibration, which is looked up by instrument ID.
		for (const auto& sequence : sequences)
			EXPECT_TRUE(sequence->matrix().isApprox(streamMatrix));
		EXPECT_TRUE(sequences[0]->calibration().isIdentity());
		EXPECT_EQ(sequences[0]->components().get<InstrumentCalibrationDataComponent>(), nullptr);
		EXPECT_TRUE(sequences[1]->calibration().isApprox(spatial));
		EXPECT_DOUBLE_EQ(sequences[1]->temporalOffset(), 0.125);
		// The calibration is also attached to the sequence as a component under the same ID,
		// besides being applied through calibration() and temporalOffset().
		const auto* own = sequences[1]->components().get<InstrumentCalibrationDataComponent>();
		ASSERT_NE(own, nullptr);
		ASSERT_TRUE(own->calibration("tool1").has_value());
		EXPECT_DOUBLE_EQ(own->calibration("tool1")->temporal, 0.125);
	}

	// A recording that its sample limit ends on the producer while a view adds its options to the
	// stream's list on the GUI thread (the test's thread). Nothing orders the two, so
	// ThreadSanitizer reports the stop's read of the calibrations unless the list's changes
	// exclude it.
	TEST(TrackingStreamRecorderTest, ALimitReachedOnTheProducerWhileAViewAddsItsOptionsKeepsTheCalibration)
	{
		TestTrackingStream stream;
		stream.addInstruments(1);
		Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
		spatial(0, 3) = 4.0;
		stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("tool0", spatial, 0.25);
		TrackingStreamRecorder recorder(stream);
		// The second packet reaches the limit, so the recording ends inside the producer's
		// sendPacket(); the test never calls stop().
		recorder.setSamplesLimit(2);
		recorder.start();
		std::thread producer([&] {
			sendPacket(stream, 1.0, {}, 1000);
			sendPacket(stream, 1.0, {}, 1010);
		});
		stream.components().getOrCreate<DisplayOptions2d>().opacity = 0.5;   // the view, meanwhile
		// The join must come before the checks: it makes the producer's writes visible here and
		// ensures that both packets were sent.
		producer.join();
		EXPECT_FALSE(recorder.isRecording());
		EXPECT_TRUE(recorder.hasReachedLimit());
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 1u);
		EXPECT_TRUE(sequences[0]->calibration().isApprox(spatial));
		EXPECT_DOUBLE_EQ(sequences[0]->temporalOffset(), 0.25);
	}

	TEST(TrackingStreamRecorderTest, UnusablePacketsRecordNothing)
	{
		TestTrackingStream stream;
		TestTrackingStream other("Other stream");
		// Both streams get two instruments under the same default IDs, so the foreign packet can
		// be told apart only by its stream.
		other.addInstruments(2);
		stream.addInstruments(2);

		TrackingStreamRecorder recorder(stream);
		recorder.setCaptureMode(StreamRecorder::CaptureMode::OnRequest);
		recorder.start();
		// Arms one capture. The two unusable packets must not use it up; the first good packet
		// does, and the second good one is then ignored.
		recorder.setCaptureNextSample();
		// A packet of another stream, and one without instruments, emitted on this stream.
		stream.signalNewData.emitSignal(std::shared_ptr<const StreamData>(other.createTrackingStreamData()));
		stream.signalNewData.emitSignal(std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>{}));
		EXPECT_EQ(recorder.recordedSamples(), 0);
		sendPacket(stream, 1.0);
		EXPECT_EQ(recorder.recordedSamples(), 1) << "the request stayed armed";
		sendPacket(stream, 1.0);
		EXPECT_EQ(recorder.recordedSamples(), 1);
		recorder.stop();
	}

	// A stream that has received nothing yet has no instruments: a recording started then takes
	// the instruments as they appear, up to maxInstruments, each by its ID.
	TEST(TrackingStreamRecorderTest, AStreamWithoutInstrumentsAtTheStartRecordsThoseThatAppear)
	{
		// Expected sequences for one configuration. A count of 5 means present in all packets;
		// extra0 joins after three of the five and reaches 2.
		struct Row
		{
			int maxInstruments;
			bool recordAll;
			std::vector<std::string> expected;   // "ID:samples", in ID order
		};
		// tool0 and tool1 appear before the first packet, extra0 after three packets.
		const std::vector<Row> rows = {
			{8, true, {"extra0:2", "tool0:5", "tool1:5"}},
			{2, true, {"tool0:5", "tool1:5"}},
			{1, true, {"tool0:5"}},
			{8, false, {"tool1:5"}},   // only the recording instrument
			{0, true, {}},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE("maxInstruments " + std::to_string(row.maxInstruments) + (row.recordAll ? ", all" : ", tool1 only"));
			TestTrackingStream stream;
			TrackingStreamRecorder recorder(stream);
			recorder.setMaxInstruments(row.maxInstruments);
			recorder.setRecordAllInstruments(row.recordAll);
			// Has a visible effect only in the row that does not record all: with a limit of 1 and
			// all recorded, tool0 gets the place although tool1 is the recording instrument.
			recorder.setRecordingInstrument("tool1");
			recorder.start();
			stream.addInstruments(2);
			for (std::uint64_t n = 0; n < 3; ++n)
				sendPacket(stream, 0.9, {}, 1000 + n);
			stream.addInstruments(1, "extra");
			for (std::uint64_t n = 3; n < 5; ++n)
				sendPacket(stream, 0.9, {}, 1000 + n);
			// Counts packets that recorded something, not samples per sequence, so it is 5 even
			// where extra0 has only 2, and 0 when no instrument may be recorded.
			EXPECT_EQ(recorder.recordedSamples(), row.expected.empty() ? 0 : 5);
			recorder.stop();
			std::vector<std::string> got;
			for (const auto& sequence : sequencesOf(recorder.takeOutput()))
			{
				got.push_back(sequence->trackerID().ID() + ":" + std::to_string(sequence->size()));
				EXPECT_EQ(sequence->name(), "Tracking test stream recording");
				// The last packet has n = 4 and so 1000 + 4 at (0, 3); each sequence, including
				// the late one, must end with it.
				EXPECT_DOUBLE_EQ(sequence->rawMatrix(sequence->size() - 1)(0, 3), 1004.0);
			}
			EXPECT_EQ(got, row.expected);
		}

		// Started with instruments, a recording keeps to them: one that appears later gets no sequence.
		TestTrackingStream stream;
		stream.addInstruments(1);
		TrackingStreamRecorder recorder(stream);
		recorder.start();
		sendPacket(stream, 0.9);
		stream.addInstruments(1, "extra");
		sendPacket(stream, 0.9);
		recorder.stop();
		auto sequences = sequencesOf(recorder.takeOutput());
		ASSERT_EQ(sequences.size(), 1u);
		EXPECT_EQ(sequences[0]->trackerID().ID(), "tool0");
		EXPECT_EQ(sequences[0]->size(), 2);
	}
}
