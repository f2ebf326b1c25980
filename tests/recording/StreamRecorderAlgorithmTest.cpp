/*
 * Checks StreamRecorderAlgorithm from creation and configuration up to the events that end or
 * restart a recording. Frames and the tracking test stream are driven by hand, so each sample that
 * could reach a limit or change the structure is sent by the test itself. Most checks follow the
 * same path: set the options, start, send samples, then look at the recording state, the counted
 * signals, the captured log and the output taken. One test sends from a second thread because it
 * waits for a time limit. Streams are declared before the algorithm that points to them, so they
 * outlive it.
 */
#include "host/algorithm/AlgorithmFactory.h"
#include "host/core/DataList.h"
#include "host/core/DateTime.h"
#include "host/core/ImageInfoDataComponent.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/PolyDataStream.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::StreamRecorderAlgorithmTest
{
	using Test::LogCapture;
	using Test::TestTrackingStream;

	const char* const kCategory = "Stream.StreamRecorderAlgorithm";

	/// An image stream that the test drives by hand.
	class Frames : public Test::PassiveStream<ImageStream>
	{
	public:
		// The default format makes 128 bytes per frame; tests of the byte limit pass a format with
		// a size that is easy to add up.
		explicit Frames(const std::string& name = "Frames", ImageDescriptor format = ImageDescriptor(PixelTypes::UByte, 16, 8))
			: PassiveStream<ImageStream>(name)
			, m_format(format)
		{
		}
		// Takes effect with the next send. Calling it between two frames of a recording is how the
		// tests produce a change of image structure.
		void setFormat(const ImageDescriptor& format) { m_format = format; }
		/// Emits frame n (pixels seeded by n), stamped 1000 + 40 n ms.
		void send(int n)
		{
			auto image = std::make_shared<SharedImage>(m_format);
			auto* bytes = static_cast<unsigned char*>(image->mem()->data());
			// The modulo keeps the value within a byte for larger formats too: the last of 600
			// bytes in frame 0 is 599 % 251 = 97.
			for (std::size_t i = 0; i < m_format.byteSize(); ++i)
				bytes[i] = static_cast<unsigned char>((static_cast<std::size_t>(n) + i) % 251);
			image->setDirtyMem();
			auto data = std::make_shared<ImageStreamData>(this);
			data->setImages({image});
			data->setTimestampArrival(1000 + 40 * static_cast<unsigned long long>(n));
			// Device and arrival time are equal, so the expected timestamps do not depend on which
			// of the two is recorded.
			data->setTimestampDevice(1000 + 40 * static_cast<unsigned long long>(n));
			signalNewData.emitSignal(data);
		}

	private:
		ImageDescriptor m_format;
	};

	// A stream that is neither image nor tracking: the algorithm accepts it as input but makes no
	// recorder for it.
	class Meshes : public Test::PassiveStream<PolyDataStream>
	{
	public:
		Meshes() : PassiveStream<PolyDataStream>("Meshes") {}
	};

	void sendPacket(TestTrackingStream& stream, std::uint64_t n)
	{
		// defaultUpdate changes the store first and returns what was modified; the signal then
		// carries exactly these flags.
		stream.emitSignals(TestTrackingStream::defaultUpdate(stream.store(), n));
	}

	std::unique_ptr<StreamRecorderAlgorithm> makeAlgorithm(const std::vector<Data*>& streams)
	{
		// createCompatible hands the new object out through this raw pointer; the unique_ptr below
		// takes it over. If the streams are refused, the result is null.
		Algorithm* created = nullptr;
		if (!StreamRecorderAlgorithm::createCompatible(DataList(streams), &created))
			return nullptr;
		return std::unique_ptr<StreamRecorderAlgorithm>(static_cast<StreamRecorderAlgorithm*>(created));
	}

	// ---------------------------------------------------------------- creation and queries

	TEST(StreamRecorderAlgorithmTest, RegisteredAsRecordStreamAndCreatedForStreamsOnly)
	{
		StreamAlgorithmFactory factory;
		const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("Stream.StreamRecorder");
		ASSERT_NE(descriptor, nullptr);
		EXPECT_EQ(descriptor->name, "Record Stream");
		EXPECT_EQ(descriptor->attributes, Flags<AlgorithmAttributes>());
		EXPECT_EQ(factory.algorithmDescriptors().front()->id, "Stream.StreamRecorder") << "first in the catalogue's order";

		Frames images;
		TestTrackingStream tracking;
		Meshes meshes;
		// Not a stream: one such item is enough to have the whole list refused, even next to a
		// valid image stream.
		SharedImageSet set;
		EXPECT_FALSE(descriptor->compatible(DataList()));
		EXPECT_FALSE(descriptor->compatible(DataList({&images, &set})));
		EXPECT_TRUE(descriptor->compatible(DataList({&meshes})));

		std::unique_ptr<Algorithm> both = descriptor->create(DataList({&images, &tracking}));
		auto* algorithm = dynamic_cast<StreamRecorderAlgorithm*>(both.get());
		ASSERT_NE(algorithm, nullptr);
		EXPECT_EQ(algorithm->numRecorders(), 2);
		// The starting mode depends on the inputs. With a tracking stream present it is
		// AllTrackings, with images alone, as below, it is Individual.
		EXPECT_EQ(algorithm->dataCombinationMode(), StreamRecorderAlgorithm::AllTrackings);
		EXPECT_EQ(algorithm->imageStream(0), &images);
		EXPECT_EQ(algorithm->trackingStream(0), &tracking);
		EXPECT_EQ(algorithm->recordedStreams(), (std::vector<Stream*>{&images, &tracking}));
		// Asking for a recorder outside the range gives null, whereas asking for a stream outside
		// the range throws, as shown further down.
		EXPECT_EQ(algorithm->recorder(-1), nullptr);
		EXPECT_EQ(algorithm->recorder(2), nullptr);
		EXPECT_EQ(algorithm->imageRecorder(1), nullptr);
		EXPECT_EQ(algorithm->savePath(), "/var/tmp/QuellmarRecordings");

		auto single = makeAlgorithm({&images});
		ASSERT_NE(single, nullptr);
		EXPECT_EQ(single->dataCombinationMode(), StreamRecorderAlgorithm::Individual);
		// Written as try and catch because the message is checked too. The ADD_FAILURE line is
		// reached if nothing is thrown.
		try
		{
			single->trackingStream(0);
			ADD_FAILURE() << "no tracking recorder: a range error";
		}
		catch (const std::out_of_range& e)
		{
			EXPECT_STREQ(e.what(), "Index exceeds range of available tracking streams");
		}
		EXPECT_THROW(single->imageStream(1), std::out_of_range);
		single->compute();
		EXPECT_EQ(single->status(), Algorithm::StatusSuccess);

		// Created before the algorithm, because the unknown stream is already reported while the
		// algorithm is being made.
		LogCapture log;
		auto polyOnly = makeAlgorithm({&meshes});
		ASSERT_NE(polyOnly, nullptr);
		EXPECT_EQ(log.count(Log::Error, kCategory, "Unknown input stream cannot be recorded"), 1);
		EXPECT_EQ(polyOnly->numRecorders(), 0);
		// Creation succeeded without a recorder, so the missing input shows up as a status and an
		// error when compute is called.
		polyOnly->compute();
		EXPECT_EQ(polyOnly->status(), Algorithm::StatusMissingInput);
		EXPECT_EQ(log.count(Log::Error, kCategory, "No input streams found, cannot record anything."), 1);
		EXPECT_EQ(polyOnly->passedTime(), 0.0);
	}

	TEST(StreamRecorderAlgorithmTest, ConfigurationWritesItsKeysInOrder)
	{
		Frames images;
		auto algorithm = makeAlgorithm({&images});
		Properties p;
		algorithm->configuration(&p);
		// The vectors are compared element by element, so the order counts as well as the names. A
		// new key has to be entered here at the position where it is written.
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"numberOfDataToKeepLimit", "useDeviceTracking", "useDeviceImages", "savePath",
			"saveToFile", "saveAsDicom", "compress", "autoSave", "timeLimit", "systemMemLimit", "imageSamplesLimit", "trackingSamplesLimit",
			"recordedBytesLimit", "dataCombinationMode", "trackingQualityThreshold", "stopOnImageSizeChanged", "stopOnDeviceListChanged",
			"recordBothTimestamps", "captureMode", "patientName", "patientNameSuffix", "saveRecordingsAsync", "liveStreamRecording",
			"keepMinimalFramesOnStreamRecording", "limitRestartRecording", "restartRecordingOnImageSizeChanged"}));
		// The start values differ from the expected ones, here -1 against 0 and below 0 against
		// -1, so a read that leaves the variable untouched cannot pass.
		int mode = -1;
		EXPECT_TRUE(p.param("dataCombinationMode", mode));
		EXPECT_EQ(mode, 0);
		std::string path;
		EXPECT_TRUE(p.param("savePath", path));
		EXPECT_EQ(path, "/var/tmp/QuellmarRecordings");
		double threshold = 0.0;
		EXPECT_TRUE(p.param("trackingQualityThreshold", threshold));
		EXPECT_EQ(threshold, 0.2);
		int kept = 0;
		EXPECT_TRUE(p.param("keepMinimalFramesOnStreamRecording", kept));
		EXPECT_EQ(kept, -1);

		// What it writes, it reads back.
		algorithm->setLimits(5.0, 0.0, 3, 4, 5000);
		algorithm->setPatientName("Jane");
		// 7 is no known mode. It still has to survive the round trip unchanged, neither refused
		// nor clamped.
		algorithm->setDataCombinationMode(7);
		Properties changed;
		algorithm->configuration(&changed);
		// A second algorithm with its default settings, so the values checked can come from
		// nowhere but the properties.
		auto other = makeAlgorithm({&images});
		other->configure(&changed);
		EXPECT_EQ(other->timeLimit(), 5.0);
		EXPECT_EQ(other->imageSamplesLimit(), 3);
		EXPECT_EQ(other->trackingSamplesLimit(), 4);
		EXPECT_EQ(other->recordedBytesLimit(), 5000u);
		EXPECT_EQ(other->patientName(), "Jane");
		EXPECT_EQ(static_cast<int>(other->dataCombinationMode()), 7);
	}

	TEST(StreamRecorderAlgorithmTest, DataToKeepFromTheCurrentAndTheLegacyKeys)
	{
		struct Case
		{
			const char* name;
			std::function<void(Properties&)> fill;
			int expected;   // numberOfDataToKeep()
		};
		// The order of precedence is numberOfDataToKeepLimit, numberOfDataToKeep, nSweepsData.
		// With 2 under the second and 5 under the third the result is 2. A negative legacy count
		// of -5 is stored as -1.
		const std::vector<Case> cases = {
			{"no key", [](Properties&) {}, 1},
			{"numberOfDataToKeep 0", [](Properties& p) { p.setParam("numberOfDataToKeep", 0); }, 0},
			{"nSweepsData 5", [](Properties& p) { p.setParam("nSweepsData", 5); }, 5},
			{"numberOfDataToKeep before nSweepsData", [](Properties& p) { p.setParam("numberOfDataToKeep", 2); p.setParam("nSweepsData", 5); }, 2},
			{"the current key wins", [](Properties& p) { p.setParam("numberOfDataToKeepLimit", 3); p.setParam("numberOfDataToKeep", 7); }, 3},
			{"a negative legacy count", [](Properties& p) { p.setParam("numberOfDataToKeep", -5); }, -1},
		};
		Frames images;
		for (const Case& c : cases)
		{
			auto algorithm = makeAlgorithm({&images});
			// Starts from 9, which no case expects. The case without a key must end at 1, so
			// configure resets the value when no key is present and does not leave the old one.
			algorithm->setNumberOfDataToKeep(9);
			Properties p;
			c.fill(p);
			algorithm->configure(&p);
			EXPECT_EQ(algorithm->numberOfDataToKeep(), c.expected) << c.name;
		}

		auto algorithm = makeAlgorithm({&images});
		int changes = 0;
		// The lambda refers to the local counter, which is destroyed before the algorithm. That is
		// why the connection is cut at the end of the test.
		auto connection = algorithm->dataToKeepParameter().signalValueChanged.connect([&] { ++changes; });
		// A new algorithm already has the value 1, so setting it again changes nothing. The two
		// calls below do change it and raise the count to 1 and 2.
		algorithm->setNumberOfDataToKeep(1);
		EXPECT_EQ(changes, 0) << "unchanged value and presence: no signal";
		algorithm->setNumberOfDataToKeep(0);
		EXPECT_EQ(algorithm->numberOfDataToKeep(), 0);
		EXPECT_EQ(changes, 1);
		algorithm->setNumberOfDataToKeep(3);
		EXPECT_EQ(algorithm->numberOfDataToKeep(), 3);
		EXPECT_EQ(changes, 2);
		connection->disconnect();
	}

	TEST(StreamRecorderAlgorithmTest, ConfigureRulesAndBadValues)
	{
		// Both texts end in a blank, which is part of the message looked up in the log.
		const std::string ruleA = "Not keeping all frames in memory during recording requires compression to be off. Compression is disabled. ";
		const std::string ruleB = "Enabled recording limits requires compression to be off. Compression is disabled. ";
		Frames images;
		{
			auto algorithm = makeAlgorithm({&images});
			Properties p;
			p.setParam("saveToFile", true);
			p.setParam("autoSave", false);
			p.setParam("restartRecordingOnImageDescriptorsChanged", false);
			p.setParam("restartRecordingOnImageSizeChanged", true);
			algorithm->configure(&p);
			EXPECT_FALSE(algorithm->saveToFile()) << "\"autoSave\" is read after \"saveToFile\"";
			EXPECT_FALSE(algorithm->automaticImageChangeRestart()) << "the older key wins when present";
		}
		struct RuleCase
		{
			const char* name;
			std::function<void(Properties&)> fill;
			int ruleACount;
			int ruleBCount;
		};
		// Frames kept in memory trigger the first rule from 0 upwards, the default of -1 does not.
		// Any limit above 0 triggers the second. If both apply, the first has already switched
		// compression off, so the second finds nothing to do and logs nothing: 1 and 0.
		const std::vector<RuleCase> rules = {
			{"frames kept", [](Properties& p) { p.setParam("keepMinimalFramesOnStreamRecording", 10); }, 1, 0},
			{"time limit", [](Properties& p) { p.setParam("timeLimit", 5.0); }, 0, 1},
			{"bytes limit", [](Properties& p) { p.setParam("recordedBytesLimit", std::uint64_t(10)); }, 0, 1},
			{"both", [](Properties& p) { p.setParam("timeLimit", 5.0); p.setParam("keepMinimalFramesOnStreamRecording", 0); }, 1, 0},
		};
		for (const RuleCase& c : rules)
		{
			auto algorithm = makeAlgorithm({&images});
			Properties p;
			// Both rules have an effect while compression is on, so each case asks for it first.
			p.setParam("compress", true);
			c.fill(p);
			LogCapture log;
			algorithm->configure(&p);
			EXPECT_EQ(log.count(Log::Warning, kCategory, ruleA), c.ruleACount) << c.name;
			EXPECT_EQ(log.count(Log::Warning, kCategory, ruleB), c.ruleBCount) << c.name;
			EXPECT_FALSE(algorithm->compressSave()) << c.name;
		}
		{
			auto algorithm = makeAlgorithm({&images});
			algorithm->setCompressSave(true);
			LogCapture log;
			algorithm->setLimits(0.0, 0.0, 0, 0, 0);
			EXPECT_TRUE(algorithm->compressSave()) << "no limit, no rule";
			// The setter enforces the rule as configure does: one tracking sample as limit is
			// enough to switch compression off.
			algorithm->setLimits(0.0, 0.0, 0, 1, 0);
			EXPECT_FALSE(algorithm->compressSave());
			// Turning compression on does not check the rules itself. The tracking limit from
			// above is still set, yet its warning is counted once at the end; the next setter is
			// what turns compression off again.
			algorithm->setCompressSave(true);
			algorithm->setSaveStreamingFramesKeptInMemory(0);
			EXPECT_FALSE(algorithm->compressSave());
			EXPECT_EQ(log.count(Log::Warning, kCategory, ruleB), 1);
			EXPECT_EQ(log.count(Log::Warning, kCategory, ruleA), 1);
		}
		{
			// Wrong types leave the member; bad values are refused or clamped with a warning.
			auto algorithm = makeAlgorithm({&images});
			Properties p;
			p.setParam("timeLimit", std::string("soon"));
			p.setParam("stopOnImageSizeChanged", std::string("never"));
			p.setParam("captureMode", 2);
			// A negative count is not refused but stored as 0, which means no limit.
			p.setParam("imageSamplesLimit", -3);
			LogCapture log;
			algorithm->configure(&p);
			EXPECT_EQ(algorithm->timeLimit(), 0.0);
			EXPECT_TRUE(algorithm->isStopOnImageSizeChanged());
			EXPECT_EQ(algorithm->captureMode(), StreamRecorder::CaptureMode::All);
			EXPECT_EQ(algorithm->imageSamplesLimit(), 0);
			EXPECT_EQ(log.count(Log::Warning, kCategory, "Unknown capture mode 2; the capture mode stays unchanged"), 1);
			EXPECT_EQ(log.count(Log::Warning, kCategory, "Negative \"imageSamplesLimit\" means no limit; stored as 0"), 1);

			Properties empty;
			empty.setParam("savePath", std::string());
			algorithm->configure(&empty);
			EXPECT_EQ(algorithm->savePath(), "");
			EXPECT_EQ(log.count(Log::Warning, kCategory,
				"The saving path is empty. This could lead to the inability to save the recorded stream."), 1);
		}
		{
			auto algorithm = makeAlgorithm({&images});
			// Restarting on a changed image depends on the stop that the change causes, so these
			// two settings contradict each other.
			algorithm->setStopOnImageSizeChanged(false);
			algorithm->setAutomaticImageChangeRestart(true);
			LogCapture log;
			algorithm->compute();
			EXPECT_EQ(algorithm->status(), Algorithm::StatusFailed);
			algorithm->start();
			EXPECT_FALSE(algorithm->isRecording());
			// One message comes from compute and one from start, since both check the settings.
			// start then leaves the recording off.
			EXPECT_EQ(log.count(Log::Error, kCategory, "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is true."), 2);
		}
	}

	// ---------------------------------------------------------------- limits and listeners

	TEST(StreamRecorderAlgorithmTest, CommonBytesLimitStopsEveryRecorder)
	{
		// 30 x 20 bytes: 600 per frame.
		const ImageDescriptor format(PixelTypes::UByte, 30, 20);
		Frames a("A", format);
		Frames b("B", format);
		auto algorithm = makeAlgorithm({&a, &b});
		algorithm->setSaveToFile(false);
		// The limit applies to the sum over all recorders. After the first frame of A it is 600 of
		// 1000, so recording goes on; the first frame of B makes it 1200 and stops both.
		algorithm->setLimits(0.0, 0.0, 0, 0, 1000);
		int outputChanged = 0;
		int parametersChanged = 0;
		auto c1 = algorithm->signalOutputChanged.connect([&] { ++outputChanged; });
		auto c2 = algorithm->signalParametersChanged.connect([&] { ++parametersChanged; });
		algorithm->start();
		a.send(0);
		EXPECT_TRUE(algorithm->isRecording());
		EXPECT_EQ(parametersChanged, 1);
		b.send(0);
		EXPECT_FALSE(algorithm->isRecording()) << "1200 bytes together reach the limit of 1000";
		// Two recorders stop, but listeners are told once. The parameter signal came with the
		// start and is not repeated at the stop.
		EXPECT_EQ(outputChanged, 1);
		EXPECT_EQ(parametersChanged, 1);
		a.send(1);
		EXPECT_EQ(algorithm->recordedFrames(), 2) << "nothing recorded after the stop";
		OwningDataList output = algorithm->takeOutput();
		ASSERT_EQ(output.size(), 2u);
		EXPECT_EQ(static_cast<SharedImageSet*>(output.get(0))->size(), 1);
		EXPECT_EQ(static_cast<SharedImageSet*>(output.get(1))->size(), 1);
		// The lambdas refer to counters that are destroyed before the algorithm, so both
		// connections are cut here.
		c1->disconnect();
		c2->disconnect();
	}

	TEST(StreamRecorderAlgorithmTest, TimeLimitOfTheFirstRecorderStopsAllOnce)
	{
		auto a = std::make_unique<Frames>("A");
		auto tracking = std::make_unique<TestTrackingStream>();
		tracking->addInstruments(1);
		auto algorithm = makeAlgorithm({a.get(), tracking.get()});
		algorithm->setSaveToFile(false);
		algorithm->setLimits(2.0, 0.0, 0, 0, 0);
		// Atomic because the signal can fire in the producer thread while the counter belongs to
		// the test thread.
		std::atomic<int> outputChanged{0};
		auto c = algorithm->signalOutputChanged.connect([&] { ++outputChanged; });
		algorithm->start();
		// The time limit goes to the first recorder alone and the second gets 0, so two recorders
		// cannot both reach it and end the recording twice.
		EXPECT_EQ(algorithm->recorder(0)->timeLimit(), 2.0);
		EXPECT_EQ(algorithm->recorder(1)->timeLimit(), 0.0);
		std::atomic<bool> run{true};
		// Samples have to keep coming while the test thread waits, so they are sent from a thread
		// of their own, about one round every 10 ms.
		std::thread producer([&] {
			for (int n = 0; run.load(); ++n)
			{
				a->send(n);
				sendPacket(*tracking, static_cast<std::uint64_t>(n));
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
		});
		// Polls with a timeout of 20 seconds. The check is not fatal on purpose of the join below:
		// leaving the test with a joinable std::thread would end the program.
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return !algorithm->isRecording(); }, std::chrono::seconds(20)));
		run = false;
		// After the join no more samples arrive, so the counter and the output no longer change
		// while they are checked.
		producer.join();
		EXPECT_GE(algorithm->passedTime(), 2.0);
		EXPECT_EQ(outputChanged.load(), 1);
		OwningDataList output = algorithm->takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* set = dynamic_cast<TrackedSharedImageSet*>(output.get(0));
		ASSERT_NE(set, nullptr);
		EXPECT_GT(set->size(), 10);
		EXPECT_EQ(set->numTracking(), 1);
		c->disconnect();
	}

	TEST(StreamRecorderAlgorithmTest, RestartOnLimitKeepsEveryPartButNotAtTheMemoryLimit)
	{
		Frames a("A");
		auto algorithm = makeAlgorithm({&a});
		algorithm->setSaveToFile(false);
		algorithm->setAutomaticLimitRestart(true);
		algorithm->setLimits(0.0, 0.0, 3, 0, 0);
		int outputChanged = 0;
		auto c = algorithm->signalOutputChanged.connect([&] { ++outputChanged; });
		algorithm->start();
		// Frames 0, 1 and 2 fill the first part up to its limit of three; frames 3 and 4 go to the
		// part started after it.
		for (int n = 0; n < 5; ++n)
			a.send(n);
		EXPECT_TRUE(algorithm->isRecording()) << "restarted after three frames";
		EXPECT_EQ(outputChanged, 1);
		EXPECT_FALSE(algorithm->isRestarting());
		algorithm->stop();
		OwningDataList output = algorithm->takeOutput();
		ASSERT_EQ(output.size(), 2u);
		const auto* newer = static_cast<SharedImageSet*>(output.get(0));
		const auto* older = static_cast<SharedImageSet*>(output.get(1));
		EXPECT_EQ(newer->size(), 2) << "the newer part comes first";
		EXPECT_EQ(older->size(), 3);
		EXPECT_DOUBLE_EQ(older->timestamp(0), 1.0);
		// Frame 3 opens the newer part: 1000 + 40 * 3 = 1120 ms, which is 1.12 in seconds.
		EXPECT_DOUBLE_EQ(newer->timestamp(0), 1.12);

		// At the memory limit the recording stops instead.
		algorithm->setLimits(0.0, 0.5, 0, 0, 0);
		// Simulates a memory usage of 0.9 against the limit of 0.5, so one frame is enough to
		// reach it, whatever the real machine is using.
		Platform::setUsageRatioOverride(0.9);
		algorithm->start();
		a.send(10);
		// The override is global, so it is taken back before the checks and cannot affect other
		// tests.
		Platform::setUsageRatioOverride(std::nullopt);
		EXPECT_FALSE(algorithm->isRecording());
		EXPECT_TRUE(algorithm->limitReached());
		// One signal came from the restart; the manual stop and the stop at the memory limit
		// together add one more.
		EXPECT_EQ(outputChanged, 2);
		c->disconnect();
	}

	TEST(StreamRecorderAlgorithmTest, StructureAndInstrumentChangesStopTheRecording)
	{
		Frames a("A");
		TestTrackingStream tracking;
		tracking.addInstruments(2);
		auto algorithm = makeAlgorithm({&a, &tracking});
		algorithm->setSaveToFile(false);
		LogCapture log;
		algorithm->start();
		a.send(0);
		// Frame 0 had 16 x 8 pixels, so the next frame with 32 x 8 no longer fits the recording
		// and ends it.
		a.setFormat(ImageDescriptor(PixelTypes::UByte, 32, 8));
		a.send(1);
		EXPECT_FALSE(algorithm->isRecording());
		EXPECT_EQ(log.count(Log::Info, kCategory, "Stopping stream recording. Input image structure changed"), 1);

		algorithm->start();
		// The recording sees both instruments before one is removed, so the removal counts as a
		// change of the list.
		sendPacket(tracking, 1);
		// remove returns the modification flags, and emitting them is what lets the recorder
		// notice the missing instrument.
		tracking.emitSignals(tracking.store().remove("tool1"));
		EXPECT_FALSE(algorithm->isRecording());
		EXPECT_EQ(log.count(Log::Info, kCategory, "Stopping stream recording. Instrument list changed"), 1);

		// Switched off, the same changes leave the recording running.
		algorithm->setStopOnImageSizeChanged(false);
		algorithm->setStopOnDeviceListChanged(false);
		tracking.addInstruments(2, "other");
		algorithm->start();
		a.send(2);
		// Frame 2 was sent as 32 x 8, so going back to 16 x 8 is a change within this recording
		// too.
		a.setFormat(ImageDescriptor(PixelTypes::UByte, 16, 8));
		a.send(3);
		sendPacket(tracking, 2);
		tracking.emitSignals(tracking.store().remove("other0"));
		EXPECT_TRUE(algorithm->isRecording());
		algorithm->stop();

		// Restart on a structure change: the recording goes on, the part before is kept.
		algorithm->setStopOnImageSizeChanged(true);
		algorithm->setAutomaticImageChangeRestart(true);
		int outputChanged = 0;
		auto c = algorithm->signalOutputChanged.connect([&] { ++outputChanged; });
		algorithm->start();
		a.send(4);
		a.setFormat(ImageDescriptor(PixelTypes::UByte, 8, 8));
		a.send(5);
		EXPECT_TRUE(algorithm->isRecording());
		EXPECT_EQ(outputChanged, 1);
		algorithm->stop();
		OwningDataList output = algorithm->takeOutput();
		ASSERT_FALSE(output.empty());
		// Newer parts come first, so back() is the older one. It holds one image because the
		// change came with the second frame, which went to the new part.
		EXPECT_EQ(output.dataListView().getAll<SharedImageSet>().back()->size(), 1) << "the part before the change holds frame 4";
		c->disconnect();
	}
}
