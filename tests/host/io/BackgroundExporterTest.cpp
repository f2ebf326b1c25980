/*
 * Exercises saving in the background: choosing file names, queueing saves, reporting results
 * through a future and a completion, and leaving older files intact when a save fails.
 * recordedSet() supplies image sets with known pixels, timestamps and properties, which are
 * written with BackgroundExporter and read back with QuellmarFile for comparison. The live
 * recording tests add a second file with the raw frames, which the data file refers to instead of
 * holding the pixels. Completions run on the exporter's thread, so several tests use promises to
 * fix the order between that thread and their own.
 */
#include "host/core/Properties.h"
#include "host/core/TimestampDataComponent.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/BackgroundExporter.h"
#include "host/io/BackgroundFrameExporter.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sys/resource.h>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
namespace fs = std::filesystem;

namespace background_exporter_test
{
	// A temporary folder per test, with its path as a plain string. It must outlive the saves that
	// write into it, so the tests declare it first.
	class SaveFolder
	{
	public:
		SaveFolder()
			: m_path(m_dir.path().toStdString())
		{
		}
		const std::string& path() const { return m_path; }
		std::string file(const std::string& name) const { return m_path + "/" + name; }

	private:
		/// Under the temporary folder the environment names (TMPDIR); removed with its contents.
		QTemporaryDir m_dir;
		// Initialised from m_dir, so it has to be declared after it: members are constructed in
		// order of declaration.
		std::string m_path;
	};

	// Byte i is i * 13 + seed * 29 modulo 256, so byte 0 is 0 for seed 0 and 29 for seed 1. Since
	// 29 is odd, seeds below 256 give different images, and mixed-up frames are noticed. The
	// default size is 64 * 48 = 3072 bytes.
	std::shared_ptr<SharedImage> patternImage(int seed, int width = 64, int height = 48)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, width, height));
		auto* p = static_cast<unsigned char*>(image->mem()->data());
		for (std::size_t i = 0; i < image->descriptor().byteSize(); ++i)
			p[i] = static_cast<unsigned char>(i * 13 + static_cast<std::size_t>(seed) * 29);
		return image;
	}

	// The sizes are compared first, so that memcmp() never reads past the smaller buffer.
	bool samePixels(const SharedImage& a, const SharedImage& b)
	{
		return a.descriptor().byteSize() == b.descriptor().byteSize() &&
			std::memcmp(a.mem()->data(), b.mem()->data(), a.descriptor().byteSize()) == 0;
	}

	/// A recorded image set as the recorder hands it out.
	std::unique_ptr<SharedImageSet> recordedSet(int frames)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setName("US");
		set->properties().setParam("topDown", true);
		Properties* meta = set->properties().addSubProperties("StreamMetaData");
		meta->setParam("fps", 30.0);
		for (int i = 0; i < frames; ++i)
		{
			set->add(patternImage(i));
			// Set after add(), since the index refers to a frame already in the set. Frame 2 gets
			// 1.5 + 2 * 0.033 = 1.566.
			set->setTimestamp(1.5 + i * 0.033, i);
			set->components(i).add(std::make_unique<TimestampDataComponent>(1000 + i, 2000 + i));
		}
		return set;
	}

	/// `pattern` with 'd' for any digit; every other character stands for itself.
	bool matchesShape(const std::string& text, const std::string& pattern)
	{
		if (text.size() != pattern.size())
			return false;
		// Equal lengths were established above, so pattern[i] is in range. The cast is needed
		// because isdigit() is undefined for negative char values.
		for (std::size_t i = 0; i < text.size(); ++i)
			if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
				return false;
		return true;
	}

	// Returns bare names, folders included, in no particular order.
	std::vector<std::string> filesIn(const std::string& folder)
	{
		std::vector<std::string> names;
		for (const auto& entry : fs::directory_iterator(folder))
			names.push_back(entry.path().filename().string());
		return names;
	}
}
using namespace background_exporter_test;

TEST(BackgroundExporterNames, PatternLivePairUniquenessAndFolderCreation)
{
	SaveFolder folder;
	BackgroundExporter exporter;
	const std::string savePath = folder.file("new/nested");
	// A live recording gets two names with one stem, the data file and its frame file. Without the
	// last flag there is just the data file.
	const std::vector<std::string> live = exporter.preparePatientFilenames(savePath, "Patient-01", "-left", true);
	ASSERT_EQ(live.size(), 2u);
	EXPECT_TRUE(fs::is_directory(savePath));
	const std::string prefix = savePath + "/Patient-01-left_";
	// rfind() with position 0 can match nowhere but at the start, so this is a test for the
	// prefix.
	ASSERT_EQ(live[0].rfind(prefix, 0), 0u) << live[0];
	EXPECT_TRUE(matchesShape(live[0].substr(prefix.size()), "dddddddd_dddddd.qlm")) << live[0];
	EXPECT_EQ(live[1], live[0].substr(0, live[0].size() - 4) + ".bin");

	// every further stem is new and no file of the folder starts with it
	std::ofstream(live[0].substr(0, live[0].size() - 4) + "_2-R1.bin") << "x";   // a file that a "_2" stem would prefix
	std::vector<std::string> stems{live[0].substr(0, live[0].size() - 4)};
	for (int i = 0; i < 4; ++i)
	{
		const auto names = exporter.preparePatientFilenames(savePath, "Patient-01", "-left", false);
		ASSERT_EQ(names.size(), 1u);
		const std::string stem = names[0].substr(0, names[0].size() - 4);
		for (const std::string& before : stems)
			EXPECT_NE(stem, before);
		// This would also fail if preparePatientFilenames() created the files it names. With
		// nothing on disk to see, the exporter has to remember the stems it has handed out, and
		// the check with a second exporter shows that this memory is shared within the process.
		for (const std::string& file : filesIn(savePath))
			EXPECT_NE((savePath + "/" + file).rfind(stem, 0), 0u) << file;
		stems.push_back(stem);
	}
	// another exporter of the process does not hand the same stems out again
	BackgroundExporter other;
	const auto otherNames = other.preparePatientFilenames(savePath, "Patient-01", "-left", false);
	ASSERT_EQ(otherNames.size(), 1u);
	for (const std::string& before : stems)
		EXPECT_NE(otherNames[0].substr(0, otherNames[0].size() - 4), before);
}

TEST(BackgroundExporterNames, HostileNamesStayInsideTheFolderAndBadFoldersFail)
{
	SaveFolder folder;
	BackgroundExporter exporter;
	// Separators and control characters become one underscore each, and so does a pair of dots.
	// "../../etc/x" followed by the two control characters gives "____etc_x__", and "/..\y" gives
	// "___y", which together make the stem expected below.
	const auto names = exporter.preparePatientFilenames(folder.path(), "../../etc/x\n\x01", "/..\\y", true);
	ASSERT_EQ(names.size(), 2u);
	for (const std::string& name : names)
	{
		EXPECT_EQ(fs::path(name).parent_path().string(), folder.path());
		const std::string file = fs::path(name).filename().string();
		EXPECT_EQ(file.find('/'), std::string::npos);
		EXPECT_EQ(file.find(".."), std::string::npos);
		EXPECT_EQ(file.find('\n'), std::string::npos);
		EXPECT_TRUE(matchesShape(file, "____etc_x_____y_dddddddd_dddddd.qlm") || matchesShape(file, "____etc_x_____y_dddddddd_dddddd.bin"))
			<< file;
	}

	LogCapture log;
	EXPECT_TRUE(exporter.preparePatientFilenames("", "Patient-01", "", true).empty());
	// A folder cannot be created beneath a regular file, so this path fails at creation, while the
	// empty path above fails by itself. Each logs one error.
	std::ofstream(folder.file("plain")) << "a file, not a folder";
	EXPECT_TRUE(exporter.preparePatientFilenames(folder.file("plain/sub"), "Patient-01", "", true).empty());
	int errors = 0;
	for (const auto& entry : log.entries())
		errors += entry.level == Log::Error && entry.category == "BackgroundExporter";
	EXPECT_EQ(errors, 2);
}

TEST(BackgroundExporterSave, ListRoundTripsWithCompletionOnTheExporterThreadBeforeTheFuture)
{
	SaveFolder folder;
	auto set = recordedSet(4);
	auto sequence = std::make_unique<TrackingSequence>("probe recording");
	for (int i = 0; i < 3; ++i)
		sequence->add(Eigen::Matrix4d::Identity() * (1 + i), 0.1 * i, 0.9, i);
	auto tracked = std::make_unique<TrackedSharedImageSet>();
	{
		auto inner = recordedSet(2);
		tracked->swapWithImageSet(*inner);
		tracked->setUseTimestamps(true);
		tracked->addTracking(sequence->clone());
	}
	// The list holds plain pointers. The three objects must stay alive and unchanged until the
	// future is ready.
	const DataList list{set.get(), sequence.get(), tracked.get()};

	BackgroundExporter exporter;
	const std::string file = folder.file("recording.qlm");
	// The completion reads the variable future from another thread, so it must not run on before
	// saveAsync() has returned and the assignment is done. It waits for this promise.
	std::promise<void> futureStored;
	std::shared_future<void> stored = futureStored.get_future().share();
	std::future<void> future;
	// The initial values are the opposite of what is expected, so a completion that never runs
	// fails the checks below.
	std::atomic<bool> completed{false}, onOtherThread{false}, futureReadyInCompletion{true}, savingInCompletion{false};
	const std::thread::id caller = std::this_thread::get_id();
	future = exporter.saveAsync(list, file, [&](const DataList& saved) {
		stored.wait();
		onOtherThread = std::this_thread::get_id() != caller;
		// A zero timeout asks for the state without waiting. The future must not be ready yet,
		// because it promises that the completion has finished as well.
		futureReadyInCompletion = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
		savingInCompletion = exporter.isBeingSaved(set.get());
		completed = saved.size() == 3 && fs::exists(file);
	});
	// Certain to be true at this point: the completion is still held back by the promise, so the
	// save cannot have ended. Setting the promise first would make this a race.
	EXPECT_TRUE(exporter.isBeingSaved(sequence.get()));
	futureStored.set_value();
	ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	EXPECT_NO_THROW(future.get());
	EXPECT_TRUE(completed);
	EXPECT_TRUE(onOtherThread);
	EXPECT_FALSE(futureReadyInCompletion);
	EXPECT_TRUE(savingInCompletion);
	// By the time the future is ready the exporter has already let go of the objects, so a caller
	// may change or delete them after waiting.
	EXPECT_FALSE(exporter.isBeingSaved(set.get()));
	EXPECT_FALSE(exporter.isBeingSaved(tracked.get()));

	OwningDataList loaded;
	ASSERT_TRUE(QuellmarFile::readFile(file, loaded));
	// The loaded objects come back in the order of the saved list, which the casts of entries 0, 1
	// and 2 depend on.
	const DataList view = loaded.dataListView();
	ASSERT_EQ(view.size(), 3u);
	auto* loadedSet = dynamic_cast<SharedImageSet*>(view[0]);
	ASSERT_NE(loadedSet, nullptr);
	ASSERT_EQ(loadedSet->size(), 4);
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_DOUBLE_EQ(loadedSet->timestamp(i), set->timestamp(i));
		EXPECT_TRUE(samePixels(*loadedSet->get(i), *set->get(i)));
		ASSERT_NE(loadedSet->components(i).get<TimestampDataComponent>(), nullptr);
		// device() returns the first constructor argument, which recordedSet() sets to 1000 + i.
		EXPECT_EQ(loadedSet->components(i).get<TimestampDataComponent>()->device(), 1000u + static_cast<unsigned>(i));
	}
	bool topDown = false;
	EXPECT_TRUE(loadedSet->properties().param("topDown", topDown) && topDown);
	ASSERT_NE(loadedSet->properties().subProperties("StreamMetaData"), nullptr);
	auto* loadedSequence = dynamic_cast<TrackingSequence*>(view[1]);
	ASSERT_NE(loadedSequence, nullptr);
	EXPECT_EQ(loadedSequence->size(), 3);
	EXPECT_EQ(loadedSequence->flags(2), 2);
	auto* loadedTracked = dynamic_cast<TrackedSharedImageSet*>(view[2]);
	ASSERT_NE(loadedTracked, nullptr);
	EXPECT_EQ(loadedTracked->size(), 2);
	EXPECT_EQ(loadedTracked->numTracking(), 1);
	EXPECT_TRUE(loadedTracked->useTimestamps());
}

TEST(BackgroundExporterSave, JobsRunInOrderAndFailuresReadyTheFutureWithTheError)
{
	SaveFolder folder;
	auto set = recordedSet(2);
	BackgroundExporter exporter;
	std::mutex mutex;
	std::vector<int> order;
	std::vector<std::future<void>> futures;
	for (int i = 0; i < 3; ++i)
		futures.push_back(exporter.saveAsync({set.get()}, folder.file("r" + std::to_string(i) + ".qlm"), [&, i](const DataList&) {
			std::lock_guard<std::mutex> lock(mutex);
			order.push_back(i);
		}));

	LogCapture log;
	std::atomic<int> failedCompletions{0};
	const std::string missing = folder.file("no-such-folder/r.qlm");
	// The folder in this path does not exist. Saving must fail instead of creating it, unlike
	// preparePatientFilenames(), which does create folders.
	std::future<void> failed = exporter.saveAsync({set.get()}, missing, [&](const DataList&) { ++failedCompletions; });
	ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);   // wait() never throws
	try
	{
		failed.get();
		ADD_FAILURE() << "a failed save must carry its error";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
		EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
	}
	// Each get() returns after the completion of that save has ended, so order can be read below
	// without the mutex.
	for (auto& f : futures)
		EXPECT_NO_THROW(f.get());
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(failedCompletions.load(), 0);
	EXPECT_FALSE(fs::exists(folder.file("no-such-folder")));
	int errors = 0;
	for (const auto& entry : log.entries())
		errors += entry.level == Log::Error;
	EXPECT_EQ(errors, 1);

	// DICOM: refused at once, nothing written, no completion
	log.clear();
	exporter.setFileType(BackgroundExporter::Dicom);
	std::future<void> dicom = exporter.saveAsync({set.get()}, folder.file("d.qlm"), [&](const DataList&) { ++failedCompletions; });
	// A zero timeout shows that the refusal happens inside saveAsync() and is not queued.
	EXPECT_EQ(dicom.wait_for(std::chrono::seconds(0)), std::future_status::ready);
	EXPECT_THROW(dicom.get(), std::runtime_error);
	EXPECT_FALSE(exporter.saveBlocking({set.get()}, folder.file("d.qlm")));
	// One entry from saveAsync() and one from saveBlocking().
	EXPECT_EQ(log.count(Log::Error, "BackgroundExporter", "Saving as DICOM is not available in this host"), 2);
	EXPECT_FALSE(fs::exists(folder.file("d.qlm")));
	EXPECT_EQ(failedCompletions.load(), 0);
}

TEST(BackgroundExporterSave, InterruptedSaveLeavesNoHalfFileAndKeepsTheOlderOne)
{
	SaveFolder folder;
	const std::string file = folder.file("recording.qlm");
	std::ofstream(file) << "older recording";
	// 40 * 3072 = 122880 bytes of pixels, well beyond the 50000 byte limit set below, so the write
	// breaks off partway.
	auto set = recordedSet(40);   // about 120 kB

	struct sigaction ignore{}, previous{};
	// Exceeding the file size limit raises SIGXFSZ, which ends the process by default. When it is
	// ignored, the write fails with the error "File too large" instead, and the exporter can
	// report it.
	ignore.sa_handler = SIG_IGN;
	::sigaction(SIGXFSZ, &ignore, &previous);
	rlimit old{};
	::getrlimit(RLIMIT_FSIZE, &old);
	// Starts from the old limits so that just the soft limit changes. It can then be raised again
	// up to the unchanged hard limit without privileges.
	rlimit limited = old;
	limited.rlim_cur = 50000;
	BackgroundExporter exporter;
	LogCapture log;
	::setrlimit(RLIMIT_FSIZE, &limited);
	// The limit applies to the whole process, including the exporter's thread. It is therefore in
	// force for this one call and restored before the checks write anything else.
	const bool saved = exporter.saveBlocking({set.get()}, file);
	::setrlimit(RLIMIT_FSIZE, &old);
	::sigaction(SIGXFSZ, &previous, nullptr);

	EXPECT_FALSE(saved);
	EXPECT_EQ(log.count(Log::Error, "QuellmarFile", "Cannot write '" + file + "': File too large"), 1);
	std::ifstream in(file);
	std::string content((std::istreambuf_iterator<char>(in)), {});
	// The old content can survive only if the new data goes to another file first and takes the
	// name after a complete write.
	EXPECT_EQ(content, "older recording");
	EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"recording.qlm"}));   // no temporary left

	// a rename that is refused (the target is a folder that is not empty) fails the same way
	const std::string taken = folder.file("taken.qlm");
	fs::create_directory(taken);
	std::ofstream(taken + "/inside") << "kept";
	log.clear();
	std::future<void> refused = exporter.saveAsync({set.get()}, taken);
	ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	EXPECT_THROW(refused.get(), std::runtime_error);
	EXPECT_EQ(log.count(Log::Error, "QuellmarFile", "Cannot write '" + taken + "': Is a directory"), 1);
	EXPECT_TRUE(fs::is_regular_file(taken + "/inside"));
	// The two entries are recording.qlm and the folder taken.qlm, so the refused rename left no
	// temporary file either.
	EXPECT_EQ(filesIn(folder.path()).size(), 2u);
}

TEST(BackgroundExporterSave, LiveRecordedSetLoadsEveryFrameFromItsFrameFile)
{
	SaveFolder folder;
	const std::string frameFile = folder.file("rec-R1.bin");
	auto set = recordedSet(6);
	// Copies are taken now because the frames in the set lose their own pixels further down.
	std::vector<std::shared_ptr<SharedImage>> originals;
	for (int i = 0; i < 6; ++i)
		originals.push_back(set->get(i)->clone());
	{
		BackgroundFrameExporter frames;
		ASSERT_TRUE(frames.initializeFile(set.get(), frameFile, false));
		for (int i = 0; i < 6; ++i)
			frames.addFrame(set->mem(i));
		frames.finalizeFile();
	}
	// frames 1 to 5 gave their memory back: they share frame 0's
	for (int i = 1; i < 6; ++i)
		ASSERT_TRUE(set->get(i)->assign(set->get(0)->sharedMem()));
	// This property is what ties the set to its frame file when it is saved.
	set->properties().setParam("liveRecordingPath", frameFile);

	BackgroundExporter exporter;
	const std::string file = folder.file("rec.qlm");
	ASSERT_TRUE(exporter.saveBlocking({set.get()}, file));
	// The pixels alone would take 6 * 64 * 48 = 18432 bytes.
	EXPECT_LT(fs::file_size(file), 6 * 64 * 48u);   // the pixels stay in the frame file

	const auto loadFrames = [](const std::string& path, LogCapture& log) {
		OwningDataList loaded;
		EXPECT_TRUE(QuellmarFile::readFile(path, loaded));
		(void)log;
		auto* s = loaded.dataListView().size() == 1 ? dynamic_cast<SharedImageSet*>(loaded.dataListView()[0]) : nullptr;
		// The images are cloned because the loaded list owns the set and both end with this
		// lambda. An empty result means that the file did not hold exactly one image set.
		std::vector<std::shared_ptr<SharedImage>> images;
		if (s)
			for (int i = 0; i < s->size(); ++i)
				images.push_back(s->get(i)->clone());
		return images;
	};
	{
		LogCapture log;
		const auto images = loadFrames(file, log);
		ASSERT_EQ(images.size(), 6u);
		for (int i = 0; i < 6; ++i)
			EXPECT_TRUE(samePixels(*images[static_cast<std::size_t>(i)], *originals[static_cast<std::size_t>(i)])) << i;
	}

	// moved together into another folder: the frame file is found beside the data file
	SaveFolder moved;
	// The saved path now points to a file that no longer exists, so the frames can be found only
	// by looking next to the data file.
	fs::rename(file, moved.file("rec.qlm"));
	fs::rename(frameFile, moved.file("rec-R1.bin"));
	{
		LogCapture log;
		EXPECT_EQ(loadFrames(moved.file("rec.qlm"), log).size(), 6u);
	}

	// a short frame file: the error names both files and the missing frames, the rest loads
	fs::resize_file(moved.file("rec-R1.bin"), fs::file_size(moved.file("rec-R1.bin")) - 3300);   // into frame 4
	{
		LogCapture log;
		const auto images = loadFrames(moved.file("rec.qlm"), log);
		// The 3300 bytes cut off exceed the 3072 of one frame by 228, so frame 5 is gone and frame
		// 4 is incomplete. Counting from 0, frames 0 to 3 remain.
		EXPECT_EQ(images.size(), 4u);
		bool named = false;
		for (const auto& entry : log.entries())
			named = named || (entry.level == Log::Error && entry.message.find("'" + moved.file("rec.qlm") + "': frames ") == 0 &&
								 entry.message.find("frames 4-5 of \"US\" are missing from frame file '" + moved.file("rec-R1.bin") + "'") !=
									 std::string::npos);
		EXPECT_TRUE(named);
		for (std::size_t i = 0; i < images.size(); ++i)
			EXPECT_TRUE(samePixels(*images[i], *originals[i])) << i;
	}
}

TEST(BackgroundExporterSave, TrimmedLiveSetStillFindsItsFrames)
{
	SaveFolder folder;
	const std::string frameFile = folder.file("rec-R1.bin");
	auto set = recordedSet(5);
	std::vector<std::shared_ptr<SharedImage>> originals;
	for (int i = 0; i < 5; ++i)
		originals.push_back(set->get(i)->clone());
	{
		// finalizeFile() is not called here. The frame exporter is destroyed at the end of this
		// block, before the set is saved and read back.
		BackgroundFrameExporter frames;
		ASSERT_TRUE(frames.initializeFile(set.get(), frameFile, false));
		for (int i = 0; i < 5; ++i)
			frames.addFrame(set->mem(i));
	}
	set->properties().setParam("liveRecordingPath", frameFile);
	// Positions in the set and in the frame file now differ by two: frame 0 of the set is frame 2
	// of the file. Loading by position alone would return the wrong pixels.
	set->remove(0, 2);   // the oldest frames trimmed from memory
	for (int i = 1; i < 3; ++i)
		ASSERT_TRUE(set->get(i)->assign(set->get(0)->sharedMem()));

	BackgroundExporter exporter;
	ASSERT_TRUE(exporter.saveBlocking({set.get()}, folder.file("rec.qlm")));
	OwningDataList loaded;
	ASSERT_TRUE(QuellmarFile::readFile(folder.file("rec.qlm"), loaded));
	auto* s = dynamic_cast<SharedImageSet*>(loaded.dataListView()[0]);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(s->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		// The remaining frames were made to share one buffer before the save, so a match with
		// originals 2, 3 and 4 shows that each was read from its own place in the frame file.
		EXPECT_TRUE(samePixels(*s->get(i), *originals[static_cast<std::size_t>(i) + 2])) << i;
		EXPECT_DOUBLE_EQ(s->timestamp(i), 1.5 + (i + 2) * 0.033);
	}
}

TEST(BackgroundExporterSave, DestroyedByACompletionTheWaitingSavesStillRunAndTheWorkerEnds)
{
	SaveFolder folder;
	auto set = recordedSet(1);
	// Held by pointer so that a completion can destroy it while other saves are still waiting.
	auto exporter = std::make_unique<BackgroundExporter>();
	std::atomic<int> completions{0};
	std::atomic<bool> destroyed{false};
	// The first completion destroys the exporter only once every save is queued: until then the
	// test's thread still uses it.
	std::promise<void> queued;
	std::shared_future<void> allQueued = queued.get_future().share();
	std::vector<std::future<void>> futures;
	for (int i = 0; i < 4; ++i)
		futures.push_back(exporter->saveAsync({set.get()}, folder.file("r" + std::to_string(i) + ".qlm"), [&, i, allQueued](const DataList&) {
			++completions;
			if (i != 0)
				return;
			allQueued.wait();
			// This runs on the exporter's own thread, so the destructor cannot wait for that
			// thread to end without waiting for itself. The saves still queued must be carried out
			// all the same.
			exporter.reset();
			destroyed = true;
		}));
	// From here on this thread no longer touches the exporter, so the first completion may destroy
	// it.
	queued.set_value();
	for (auto& future : futures)
	{
		// Waiting for the four futures also keeps the local variables, which the completions
		// capture by reference, alive long enough.
		ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
		EXPECT_NO_THROW(future.get());
	}
	EXPECT_TRUE(destroyed.load());
	EXPECT_EQ(completions.load(), 4);
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(fs::exists(folder.file("r" + std::to_string(i) + ".qlm"))) << i;
}
