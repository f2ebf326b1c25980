/*
 * Drives StreamRecorderAlgorithm from hand-fed streams and checks what a finished recording hands
 * out and what it leaves on disk. A Rig builds the streams, creates the algorithm over them and
 * sends numbered frames between start and stop; the tests then take the output and compare the
 * data sets, or load the written files again. Options are set before Rig::record, because it runs
 * the whole start-to-stop cycle itself. Pixels, timestamps and poses follow from the frame number,
 * which is where the expected values come from. The save tests work in a temporary folder of their
 * own.
 */
#include "host/core/DataList.h"
#include "host/core/DateTime.h"
#include "host/core/ImageInfoDataComponent.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackerID.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Quellmar::StreamRecorderAlgorithmOutputTest
{
	using Test::LogCapture;
	using Test::TestTrackingStream;

	const char* const kCategory = "Stream.StreamRecorderAlgorithm";

	// An image stream without a source: a frame exists when a test calls send, and the signal goes
	// out from within that call, so tests can check the recorder's state right after it.
	class Frames : public Test::PassiveStream<ImageStream>
	{
	public:
		explicit Frames(const std::string& name) : PassiveStream<ImageStream>(name) {}
		/// Emits frame n: 16 x 8 bytes seeded by n, stamped 1000 + 40 n ms.
		void send(int n)
		{
			const ImageDescriptor format(PixelTypes::UByte, 16, 8);
			auto image = std::make_shared<SharedImage>(format);
			auto* bytes = static_cast<unsigned char*>(image->mem()->data());
			// Byte i of frame n is (n + i) % 251. A frame has 128 bytes, so frame 99 runs from 99
			// to 226, and the modulo starts to wrap at n = 124.
			for (std::size_t i = 0; i < format.byteSize(); ++i)
				bytes[i] = static_cast<unsigned char>((static_cast<std::size_t>(n) + i) % 251);
			// The pixels were written through a raw pointer, which the image cannot notice, so it
			// has to be told that its memory changed.
			image->setDirtyMem();
			auto data = std::make_shared<ImageStreamData>(this);
			data->setImages({image});
			// Frame 0 arrives at 1000 ms and frame 2 at 1080 ms. Rig::record stamps the poses by
			// the same formula, so pose n and frame n fall on the same time.
			data->setTimestampArrival(1000 + 40 * static_cast<unsigned long long>(n));
			signalNewData.emitSignal(data);
		}
	};

	// Returns null if createCompatible refuses the streams. Otherwise the object comes out through
	// the raw pointer, and the unique_ptr makes the caller its owner.
	std::unique_ptr<StreamRecorderAlgorithm> makeAlgorithm(const std::vector<Data*>& streams)
	{
		Algorithm* created = nullptr;
		if (!StreamRecorderAlgorithm::createCompatible(DataList(streams), &created))
			return nullptr;
		return std::unique_ptr<StreamRecorderAlgorithm>(static_cast<StreamRecorderAlgorithm*>(created));
	}

	/// Image streams and one tracking stream per instrument count, recorded for three frames.
	struct Rig
	{
		// The algorithm gets raw pointers to the streams. Each stream therefore sits on the heap,
		// where its address stays the same while the vector grows.
		std::vector<std::unique_ptr<Frames>> images;
		std::vector<std::unique_ptr<TestTrackingStream>> trackings;
		std::unique_ptr<StreamRecorderAlgorithm> algorithm;

		// The list passed on holds the image streams first and the tracking streams after them.
		// instruments has one instrument count per tracking stream: {1, 1} makes two streams with
		// the ids t0-0 and t1-0, and {} makes none. The list must be one that createCompatible
		// accepts, since the algorithm is used at once.
		Rig(int imageStreams, const std::vector<int>& instruments)
		{
			std::vector<Data*> streams;
			for (int i = 0; i < imageStreams; ++i)
			{
				images.push_back(std::make_unique<Frames>("Image " + std::to_string(i)));
				streams.push_back(images.back().get());
			}
			for (std::size_t t = 0; t < instruments.size(); ++t)
			{
				trackings.push_back(std::make_unique<TestTrackingStream>("Tracking " + std::to_string(t)));
				trackings.back()->addInstruments(instruments[t], "t" + std::to_string(t) + "-");
				streams.push_back(trackings.back().get());
			}
			algorithm = makeAlgorithm(streams);
			// Saving is off unless a test turns it on again, so the tests on the output's layout
			// write no files.
			algorithm->setSaveToFile(false);
		}
		// The algorithm goes first because it refers to the streams; its end also waits for saves
		// that are still running, which need the recorded data.
		~Rig()
		{
			algorithm.reset();
			images.clear();
			trackings.clear();
		}

		// Sends one frame per image stream and then one update per tracking stream in each round.
		// The count begins at 0 in every call, so a second recording repeats the pixels and
		// timestamps of the first.
		void record(int frames)
		{
			algorithm->start();
			for (int n = 0; n < frames; ++n)
			{
				for (auto& stream : images)
					stream->send(n);
				for (auto& stream : trackings)
				{
					// Collects the changes of all instruments of this stream, so that listeners
					// get one signal per round and not one per instrument.
					Flags<InstrumentModification> changed;
					for (const TrackingInstrument& instrument : stream->instruments())
					{
						Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
						// The x translation equals the frame number, which makes the poses of
						// different samples distinguishable: sample 2 has x = 2.
						pose(0, 3) = n;
						changed |= stream->store().update(instrument.id.ID(), pose, 0.9, 1000 + 40 * static_cast<std::uint64_t>(n), 0);
					}
					stream->emitSignals(changed);
				}
			}
			algorithm->stop();
		}
	};

	/// "T[a,b]" for a tracked set with sequences of tracker ids a and b (an identity sequence
	/// shows as "()"), "I" for a plain image set, "S:a" for a sequence alone.
	std::string layout(const OwningDataList& output)
	{
		std::ostringstream out;
		for (const auto& item : output.items())
		{
			if (!out.str().empty())
				out << ' ';
			// Tracked sets are asked for before plain ones, so that a set which would pass both
			// casts is shown with its sequences.
			if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(item.get()))
			{
				out << "T[";
				for (int i = 0; i < tracked->numTracking(); ++i)
				{
					const TrackingSequence* sequence = tracked->tracking(i);
					out << (i ? "," : "") << (sequence->name().empty() ? std::string("()") : sequence->trackerID().ID());
				}
				out << ']';
			}
			else if (dynamic_cast<SharedImageSet*>(item.get()))
				out << 'I';
			else if (auto* sequence = dynamic_cast<TrackingSequence*>(item.get()))
				out << "S:" << sequence->trackerID().ID();
			else
				out << '?';
		}
		return out.str();
	}

	// Each case gets a new Rig, so no recording or setting carries over from the case before.
	TEST(StreamRecorderAlgorithmOutputTest, CombinationModes)
	{
		struct Case
		{
			const char* name;
			int images;
			std::vector<int> instruments;
			// Kept as a plain int so that a value outside the known modes, here 7, can be passed
			// as well.
			int mode;
			std::string expected;
			int unknownModeErrors;
		};
		// Mode 0 keeps everything apart, 1 puts every sequence into every image set, 2 puts the
		// first sequence into every set and leaves the others alone, and 3 pairs by position. With
		// 2 image streams, 3 instruments and mode 2, both sets carry t0-0, while t0-1 and t0-2
		// follow as separate items. Without tracking, the modes other than 0 give an identity
		// sequence, and mode 7 then logs no error.
		const std::vector<Case> cases = {
			{"individual", 2, {1}, 0, "I I S:t0-0", 0},
			{"all to every set", 2, {2}, 1, "T[t0-0,t0-1] T[t0-0,t0-1]", 0},
			{"first tracking", 2, {3}, 2, "T[t0-0] T[t0-0] S:t0-1 S:t0-2", 0},
			{"one on one, more sets", 3, {1}, 3, "T[t0-0] I I", 0},
			{"one on one, more sequences", 1, {3}, 3, "T[t0-0] S:t0-1 S:t0-2", 0},
			{"no tracking, mode 1", 2, {}, 1, "T[()] T[()]", 0},
			{"no tracking, mode 3", 1, {}, 3, "T[()]", 0},
			{"no tracking, unknown mode", 1, {}, 7, "T[()]", 0},
			{"unknown mode", 1, {2}, 7, "I S:t0-0 S:t0-1", 1},
			{"tracking only, mode 1", 0, {2}, 1, "S:t0-0 S:t0-1", 0},
			{"tracking only, mode 2", 0, {2}, 2, "S:t0-0 S:t0-1", 0},
			{"two tracking streams", 1, {1, 1}, 1, "T[t0-0,t1-0]", 0},
		};
		for (const Case& c : cases)
		{
			Rig rig(c.images, c.instruments);
			rig.algorithm->setDataCombinationMode(c.mode);
			// Created after the set-up, so the counts cover the recording and the taking of the
			// output.
			LogCapture log;
			rig.record(3);
			OwningDataList output = rig.algorithm->takeOutput();
			EXPECT_EQ(layout(output), c.expected) << c.name;
			EXPECT_EQ(log.count(Log::Error, kCategory, "Unknown data combination mode."), c.unknownModeErrors) << c.name;
			EXPECT_EQ(log.count(Log::Error, kCategory, "Recorders output type is incorrect."), 0) << c.name;
		}
	}

	TEST(StreamRecorderAlgorithmOutputTest, TrackedSetsCarryCopiesIdentityPosesAndImageInfo)
	{
		{
			// No mode is set: with image and tracking streams together the algorithm starts out
			// combining all sequences with every set, so each of the two sets has two.
			Rig rig(2, {2});
			rig.record(3);
			// Read before the output is taken. The date check further down accepts this day or the
			// current one, so a run across midnight still passes.
			const std::string dateBefore = DateTime::TimePoint().formatDateDicom();
			OwningDataList output = rig.algorithm->takeOutput();
			ASSERT_EQ(output.size(), 2u);
			auto* first = static_cast<TrackedSharedImageSet*>(output.get(0));
			auto* second = static_cast<TrackedSharedImageSet*>(output.get(1));
			EXPECT_TRUE(first->useTimestamps());
			EXPECT_EQ(first->size(), 3);
			for (int i = 0; i < 2; ++i)
			{
				// Different objects with equal content: the addresses must differ, while the pose
				// of sample 2 must be the same in both sets.
				EXPECT_NE(first->tracking(i), second->tracking(i)) << "the second set holds copies";
				ASSERT_EQ(second->tracking(i)->size(), 3);
				EXPECT_EQ(second->tracking(i)->rawMatrix(2), first->tracking(i)->rawMatrix(2));
			}
			for (auto* set : {first, second})
			{
				const auto* info = set->components().get<ImageInfoDataComponent>();
				ASSERT_NE(info, nullptr);
				EXPECT_EQ(info->modality(), set->modality());
				// A DICOM date is written as YYYYMMDD, which makes eight characters.
				EXPECT_EQ(info->date().size(), 8u);
				EXPECT_TRUE(info->date() == dateBefore || info->date() == DateTime::TimePoint().formatDateDicom());
				EXPECT_FALSE(info->time().empty());
				EXPECT_EQ(info->timezone(), DateTime::TimePoint().timezone());
			}
		}
		{
			Rig rig(1, {});
			rig.algorithm->setDataCombinationMode(1);
			rig.record(4);
			OwningDataList output = rig.algorithm->takeOutput();
			auto* set = dynamic_cast<TrackedSharedImageSet*>(output.get(0));
			ASSERT_NE(set, nullptr);
			ASSERT_EQ(set->numTracking(), 1);
			const TrackingSequence* identity = set->tracking(0);
			EXPECT_EQ(identity->name(), "");
			ASSERT_EQ(identity->size(), 4);
			// The identity sequence has one pose per image, stamped with that image's time, so
			// four frames give four matching pairs.
			for (int j = 0; j < 4; ++j)
			{
				EXPECT_EQ(identity->rawMatrix(j), Eigen::Matrix4d::Identity());
				EXPECT_DOUBLE_EQ(identity->timestamp(j), set->timestamp(j));
			}
		}
		{
			// Mode 0 takes nothing of a recorder that recorded nothing, and adds no image info.
			Rig rig(2, {});
			rig.algorithm->setDataCombinationMode(0);
			rig.algorithm->start();
			// The first stream stays silent, so the one set in the output comes from the second
			// recorder, and recorder 0 still reports 0 samples afterwards.
			rig.images[1]->send(0);
			rig.algorithm->stop();
			OwningDataList output = rig.algorithm->takeOutput();
			ASSERT_EQ(output.size(), 1u);
			EXPECT_EQ(static_cast<SharedImageSet*>(output.get(0))->size(), 1);
			EXPECT_EQ(rig.algorithm->imageRecorder(0)->recordedSamples(), 0);
			EXPECT_EQ(output.get(0)->components().get<ImageInfoDataComponent>(), nullptr);
		}
		{
			Rig rig(1, {});
			EXPECT_TRUE(rig.algorithm->takeOutput().empty()) << "nothing pending";
		}
	}

	// ---------------------------------------------------------------- saving

	std::vector<std::string> filesIn(const std::string& folder, const std::string& extension)
	{
		// Looks at the folder itself, not at its subfolders, and throws if the folder does not
		// exist. The extension is compared with its dot, as in ".qlm".
		std::vector<std::string> files;
		for (const auto& entry : std::filesystem::directory_iterator(folder))
			if (entry.path().extension() == extension)
				files.push_back(entry.path().string());
		// Directory iteration has no fixed order, and the tests pick files by index. Sorting puts
		// "-R1.bin" before "-R2.bin" when the rest of the name is equal.
		std::sort(files.begin(), files.end());
		return files;
	}

	std::string contentOf(const std::string& path)
	{
		// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened
		// gives an empty string.
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	// googletest builds a new fixture for each test, so each one starts with an empty folder,
	// which QTemporaryDir removes again at the end.
	class StreamRecorderAlgorithmSaveTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A fatal failure in SetUp keeps the test body from running, so no test goes on
			// without a folder.
			ASSERT_TRUE(m_dir.isValid());
			folder = m_dir.path().toStdString();
		}
		QTemporaryDir m_dir;
		std::string folder;
	};

	/// The same with the application of the GUI thread.
	class StreamRecorderAlgorithmSaveGui : public StreamRecorderAlgorithmSaveTest
	{
	};

	TEST_F(StreamRecorderAlgorithmSaveTest, SavedRecordingsLoadBack)
	{
		for (const bool async : {true, false})
		{
			// One subfolder per way of saving, so that each pass finds exactly its own file.
			// Neither exists yet; saving has to create it.
			const std::string path = folder + (async ? "/async" : "/blocking");
			Rig rig(1, {2});
			rig.algorithm->setSaveToFile(true);
			rig.algorithm->setSavePath(path);
			// A slash in the name would read as a folder separator. The file name is expected to
			// begin with "Jane_Doe_" instead.
			rig.algorithm->setPatientName("Jane/Doe");
			rig.algorithm->setSaveRecordingsAsync(async);
			LogCapture log;
			rig.record(5);
			// The log is counted directly after this call, so an asynchronous save must be over by
			// the time the output is handed out.
			OwningDataList output = rig.algorithm->takeOutput();
			EXPECT_TRUE(rig.algorithm->lastOutputSavedInFull());
			EXPECT_EQ(log.count(Log::Info, kCategory, "Saving data completed."), async ? 1 : 0);
			EXPECT_EQ(log.count(Log::Info, kCategory, "Saving recordings in blocking fashion."), async ? 0 : 1);
			const std::vector<std::string> files = filesIn(path, ".qlm");
			ASSERT_EQ(files.size(), 1u);
			// rfind with start position 0 can match at the beginning alone, which makes this a
			// prefix test.
			EXPECT_EQ(std::filesystem::path(files[0]).filename().string().rfind("Jane_Doe_", 0), 0u) << files[0];
			OwningDataList loaded;
			ASSERT_TRUE(QuellmarFile::readFile(files[0], loaded));
			auto* set = dynamic_cast<TrackedSharedImageSet*>(loaded.get(0));
			ASSERT_NE(set, nullptr);
			EXPECT_EQ(set->size(), 5);
			EXPECT_EQ(set->numTracking(), 2);
		}
	}

	TEST_F(StreamRecorderAlgorithmSaveTest, DestroyingTheAlgorithmFinishesThePendingSaves)
	{
		// Held by pointer so that the test can destroy the Rig halfway and look at the folder
		// afterwards.
		auto rig = std::make_unique<Rig>(1, std::vector<int>{2});
		rig->algorithm->setSaveToFile(true);
		rig->algorithm->setSavePath(folder);
		rig->record(50);
		rig->algorithm->start();
		rig->images[0]->send(99);
		rig->algorithm->stop();   // two recordings, the first one dropped by the second start once saved
		// Nothing has taken the output, so waiting for both saves is left to the algorithm's
		// destruction. A file cut off halfway would fail to load below.
		rig.reset();
		const std::vector<std::string> files = filesIn(folder, ".qlm");
		ASSERT_EQ(files.size(), 2u);
		for (const std::string& file : files)
		{
			OwningDataList loaded;
			EXPECT_TRUE(QuellmarFile::readFile(file, loaded)) << file;
		}
	}

	TEST_F(StreamRecorderAlgorithmSaveTest, RestartChainAndLaterRecordingsSaveEveryPartUnderNewNames)
	{
		Rig rig(1, {});
		rig.algorithm->setSaveToFile(true);
		rig.algorithm->setSavePath(folder);
		rig.algorithm->setDataCombinationMode(1);
		rig.algorithm->setAutomaticLimitRestart(true);
		// The arguments limit time, system memory, image samples, tracking samples and recorded
		// bytes, and 0 means no limit. With 2 image samples, frames 0 and 1 fill the first part, 2
		// and 3 the second, and frame 4 is left for the last.
		rig.algorithm->setLimits(0.0, 0.0, 2, 0, 0);
		rig.record(5);   // parts of 2, 2 and 1 frames
		OwningDataList output = rig.algorithm->takeOutput();
		EXPECT_EQ(layout(output), "T[()] T[()] T[()]");
		EXPECT_TRUE(rig.algorithm->lastOutputSavedInFull());
		std::vector<std::string> files = filesIn(folder, ".qlm");
		ASSERT_EQ(files.size(), 3u);
		const std::string firstContent = contentOf(files[0]);

		// Without limits the next four frames stay in one part, so one file joins the three.
		rig.algorithm->setLimits(0.0, 0.0, 0, 0, 0);
		rig.record(4);
		rig.algorithm->takeOutput();
		files = filesIn(folder, ".qlm");
		EXPECT_EQ(files.size(), 4u);
		// The comparison goes by index, so it relies on the new file's name sorting behind the
		// first one.
		EXPECT_EQ(contentOf(files[0]), firstContent) << "an earlier recording's file stays as it was";
	}

	TEST_F(StreamRecorderAlgorithmSaveTest, LiveRecordingWritesFrameFilesPerImageRecorderAndTrimsAfterTheSave)
	{
		Rig rig(2, {});
		rig.algorithm->setSaveToFile(true);
		rig.algorithm->setSavePath(folder);
		rig.algorithm->setLiveStreamRecording(true);
		// In blocking mode the save and the trim that follows it run before stop returns, so the
		// shortened set can be checked without waiting.
		rig.algorithm->setSaveRecordingsAsync(false);
		rig.algorithm->setSaveStreamingFramesKeptInMemory(10);
		rig.record(100);
		OwningDataList output = rig.algorithm->takeOutput();
		ASSERT_EQ(output.size(), 2u);
		EXPECT_EQ(static_cast<SharedImageSet*>(output.get(0))->size(), 10) << "trimmed before stop returned";

		const std::vector<std::string> frameFiles = filesIn(folder, ".bin");
		ASSERT_EQ(frameFiles.size(), 2u);
		// The numbers in the names start at 1, so recorder 0 writes to "-R1".
		EXPECT_NE(frameFiles[0].find("-R1.bin"), std::string::npos) << frameFiles[0];
		EXPECT_NE(frameFiles[1].find("-R2.bin"), std::string::npos) << frameFiles[1];
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(frameFiles[0]));
		EXPECT_EQ(reader.frameCount(), 100);
		const std::vector<std::string> files = filesIn(folder, ".qlm");
		ASSERT_EQ(files.size(), 1u);
		OwningDataList loaded;
		ASSERT_TRUE(QuellmarFile::readFile(files[0], loaded));
		// Memory holds 10 frames but the file 100, which shows that the trim came after the save.
		EXPECT_EQ(static_cast<SharedImageSet*>(loaded.get(0))->size(), 100) << "the file holds every frame";
	}

	TEST_F(StreamRecorderAlgorithmSaveGui, AsynchronousTrimRunsOnTheGuiThreadAfterTheSaveAndSkipsADeletedSet)
	{
		// The trim is delivered through the GUI thread's event loop, so the application has to
		// exist before anything is recorded.
		Quellmar::Test::guiApp();
		for (const bool deleteFirst : {false, true})
		{
			Rig rig(1, {});
			rig.algorithm->setSaveToFile(true);
			rig.algorithm->setSavePath(folder + (deleteFirst ? "/deleted" : "/kept"));
			rig.algorithm->setLiveStreamRecording(true);
			rig.algorithm->setSaveStreamingFramesKeptInMemory(10);
			LogCapture log;
			rig.record(100);
			OwningDataList output = rig.algorithm->takeOutput();
			ASSERT_EQ(log.count(Log::Info, kCategory, "Saving data completed."), 1);
			auto* set = static_cast<SharedImageSet*>(output.get(0));
			EXPECT_EQ(set->size(), 100) << "the trim waits for the GUI thread";
			if (deleteFirst)
			{
				// Deletes the set while its trim is still queued; handling the events then must
				// not touch it. The pointer is dangling from here on, so the pass ends without
				// another look at it.
				output.clear();
				QCoreApplication::processEvents();
				continue;
			}
			EXPECT_TRUE(Quellmar::Test::waitFor([&] { return set->size() == 10; }));
		}
	}

	TEST_F(StreamRecorderAlgorithmSaveTest, FailedSavesKeepTheRecordingAndEmptyNamesSaveNothing)
	{
		Rig rig(1, {});
		rig.algorithm->setSaveToFile(true);
		rig.algorithm->setSavePath(folder);
		rig.algorithm->setSaveAsDicom(true);   // this host writes no DICOM
		LogCapture log;
		rig.record(3);
		rig.algorithm->setSaveAsDicom(false);
		rig.algorithm->setSaveToFile(false);
		rig.record(2);   // a start that is no restart: a failed recording is not dropped
		OwningDataList output = rig.algorithm->takeOutput();
		EXPECT_EQ(log.count(Log::Error, kCategory, "Saving data failed: Saving as DICOM is not available in this host"), 1);
		EXPECT_FALSE(rig.algorithm->lastOutputSavedInFull());
		ASSERT_EQ(output.size(), 2u);
		// The newer recording comes first: 2 frames from the second run, then the 3 whose save
		// failed.
		EXPECT_EQ(static_cast<SharedImageSet*>(output.get(0))->size(), 2);
		EXPECT_EQ(static_cast<SharedImageSet*>(output.get(1))->size(), 3);
		EXPECT_TRUE(filesIn(folder, ".qlm").empty());

		// A save path that cannot be a folder gives no names: nothing saved, the recording kept.
		const std::string file = folder + "/plain-file";
		// The temporary stream closes at the end of the statement, so the file exists before its
		// path is used as a parent folder.
		std::ofstream(file) << "x";
		rig.algorithm->setSaveToFile(true);
		rig.algorithm->setSavePath(file + "/below");
		rig.record(2);
		output = rig.algorithm->takeOutput();
		EXPECT_EQ(output.size(), 1u);
		EXPECT_FALSE(rig.algorithm->lastOutputSavedInFull());

		// An empty name in the list saves nothing and logs nothing.
		log.clear();
		OwningDataList single;
		single.add(std::make_unique<SharedImageSet>());
		// Waiting matters here: the log is checked below, and a save still running could write to
		// it later.
		rig.algorithm->saveRecordedDataAsync(single.dataListView(), {""}).wait();
		rig.algorithm->saveRecordedDataBlocking(single.dataListView(), {""});
		EXPECT_TRUE(log.entries().empty());
	}

	TEST_F(StreamRecorderAlgorithmSaveTest, LiveRecordingWithoutTwoNamesOrWithDicomWritesNoFrameFiles)
	{
		Rig rig(1, {});
		rig.algorithm->setSaveToFile(true);
		rig.algorithm->setLiveStreamRecording(true);
		const std::string file = folder + "/plain-file";
		std::ofstream(file) << "x";
		rig.algorithm->setSavePath(file + "/below");
		LogCapture log;
		rig.record(3);
		EXPECT_EQ(log.count(Log::Error, kCategory, "Live recording needs two file names; recording without frame files"), 1);
		EXPECT_FALSE(rig.algorithm->imageRecorder(0)->isLiveRecording());
		EXPECT_EQ(rig.algorithm->takeOutput().size(), 1u);

		// DICOM: no live set-up, and the stop does not reuse the names of the set-up before.
		rig.algorithm->setSavePath(folder);
		rig.record(2);
		rig.algorithm->takeOutput();
		ASSERT_EQ(filesIn(folder, ".qlm").size(), 1u);
		const std::string before = contentOf(filesIn(folder, ".qlm")[0]);
		rig.algorithm->setSaveAsDicom(true);
		// Three frames against the two saved before: if the stop used the earlier names again, the
		// file's content would change. The file counts stay at one each for the same reason.
		rig.record(3);
		rig.algorithm->takeOutput();
		ASSERT_EQ(filesIn(folder, ".qlm").size(), 1u);
		EXPECT_EQ(contentOf(filesIn(folder, ".qlm")[0]), before);
		EXPECT_EQ(filesIn(folder, ".bin").size(), 1u);
	}
}
