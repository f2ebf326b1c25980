/*
 * Writes frame files with BackgroundFrameExporter, reads them back with FrameFileReader, and
 * checks pixels, indices and log messages. The helpers form the common path: makeFrames builds
 * patterned images, writeFrames sends them through an exporter and collects the indices from
 * signalFrameSaved, and sameFrame compares what the reader returns with the source. Slots run on
 * another thread than addFrame, so the results they collect sit behind a mutex or an atomic. Later
 * tests provoke damaged files, a full device, a file-size limit, a stalled pipe and slots that use
 * the exporter themselves.
 */
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/BackgroundFrameExporter.h"
#include "host/io/FrameFileFormat.h"
#include "host/io/FrameFileReader.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;
namespace fs = std::filesystem;

namespace frame_file_test
{
	/// A fresh folder for the test's files, removed afterwards.
	class FrameFolder
	{
	public:
		// Reads the path from m_dir, which works because m_dir is declared before m_path and is
		// therefore constructed first. Keep that order.
		FrameFolder()
			: m_path(m_dir.path().toStdString())
		{
		}
		std::string file(const std::string& name) const { return m_path + "/" + name; }

	private:
		/// Under the temporary folder the environment names (TMPDIR); removed with its contents.
		QTemporaryDir m_dir;
		std::string m_path;
	};

	/// Frames with a pattern that differs per frame and per byte.
	std::vector<std::unique_ptr<MemImage>> makeFrames(const ImageDescriptor& d, int count)
	{
		std::vector<std::unique_ptr<MemImage>> frames;
		for (int f = 0; f < count; ++f)
		{
			auto frame = MemImage::create(d);
			auto* bytes = static_cast<unsigned char*>(frame->data());
			// The value stays the same for 16 bytes, which gives compression something to gain.
			// Byte 4100 of frame 1 is (256 % 7) * 30 + 1 + 11 = 132. Larger sums wrap at 256: 180
			// + 74 + 55 = 309 is stored as 53.
			for (std::size_t i = 0; i < d.byteSize(); ++i)
				bytes[i] = static_cast<unsigned char>(((i / 16) % 7) * 30 + (i / 4096) + static_cast<std::size_t>(f) * 11);   // runs, as in pictures
			frames.push_back(std::move(frame));
		}
		return frames;
	}

	/// Writes the frames and waits until every one was reported; returns the reported indices.
	std::vector<int> writeFrames(const std::string& path, const std::vector<std::unique_ptr<MemImage>>& frames, bool compress)
	{
		// Mutex and vector are declared outside the exporter's block because its slot refers to
		// both until the exporter is gone.
		std::mutex mutex;
		std::vector<int> reported;
		{
			BackgroundFrameExporter exporter;
			exporter.signalFrameSaved.connect([&](int index) {
				std::lock_guard<std::mutex> lock(mutex);
				reported.push_back(index);
			});
			SharedImageSet set;
			EXPECT_TRUE(exporter.initializeFile(&set, path, compress));
			EXPECT_TRUE(exporter.isInitialized());
			for (const auto& frame : frames)
				exporter.addFrame(frame.get());
			exporter.finalizeFile();
			EXPECT_FALSE(exporter.isInitialized());
			// finalizeFile may return while reports are still on their way, so the count is polled
			// under the lock before the exporter goes out of scope.
			EXPECT_TRUE(waitFor([&] {
				std::lock_guard<std::mutex> lock(mutex);
				return reported.size() == frames.size();
			}));
		}
		return reported;
	}

	// Returns the whole content; a file that cannot be opened gives an empty string.
	std::string fileBytes(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	// Truncates first, so a shorter content leaves no tail of the longer file that was there
	// before.
	void putFileBytes(const std::string& path, const std::string& bytes)
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	// A frame the reader refuses comes back null and counts as different. The descriptors are
	// compared before the bytes, so memcmp runs only over images of the same description.
	bool sameFrame(const FrameFileReader& reader, int index, const MemImage& original)
	{
		const std::unique_ptr<MemImage> read = reader.readFrame(index);
		return read && read->descriptor() == original.descriptor() &&
			std::memcmp(read->data(), original.data(), original.descriptor().byteSize()) == 0;
	}
}
using namespace frame_file_test;

TEST(FrameFile, FramesOfTwoFormatsReadBackByteIdenticalWithIndicesInOrder)
{
	FrameFolder folder;
	ImageDescriptor gray(PixelTypes::UByte, 640, 480);
	gray.setSpacing(0.2, 0.3, 1.0, true);
	const ImageDescriptor rgb(PixelTypes::UByte, 320, 240, 1, 3);
	// All four passes write to the same path, so each one also replaces the finished file of the
	// pass before it.
	for (const ImageDescriptor& d : {gray, rgb})
		for (const bool compress : {false, true})
		{
			SCOPED_TRACE(d.toString() + (compress ? " compressed" : " plain"));
			const auto frames = makeFrames(d, 6);
			const std::string path = folder.file("frames.bin");
			const std::vector<int> reported = writeFrames(path, frames, compress);
			EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4, 5}));

			FrameFileReader reader;
			ASSERT_TRUE(reader.open(path));
			EXPECT_TRUE(reader.isComplete());
			ASSERT_EQ(reader.frameCount(), 6);
			for (int i = 0; i < 6; ++i)
				EXPECT_TRUE(sameFrame(reader, i, *frames[static_cast<std::size_t>(i)])) << i;
			// Counts the six records alone, for gray 6 * 307200 pixel bytes plus six record
			// headers. A plain file must be larger, because the file header, the table of offsets
			// and the end mark come on top; a compressed one must stay below it in spite of them.
			const auto plainSize = static_cast<std::uintmax_t>(6 * (d.byteSize() + FrameFileFormat::kRecordHeaderSize));
			if (compress)
			{
				EXPECT_LT(fs::file_size(path), plainSize);
			}
			else
			{
				EXPECT_GT(fs::file_size(path), plainSize);
			}
		}
}

TEST(FrameFile, CutFileYieldsEveryCompleteFrameWithAWarning)
{
	FrameFolder folder;
	const ImageDescriptor d(PixelTypes::UByte, 64, 48);
	const auto frames = makeFrames(d, 4);
	const std::string path = folder.file("frames.bin");
	writeFrames(path, frames, false);
	const std::string whole = fileBytes(path);
	// Without compression the records are all equally long, 3072 pixel bytes plus the header here,
	// so each cut can be computed instead of searched for.
	const std::size_t record = FrameFileFormat::kRecordHeaderSize + d.byteSize();
	const std::size_t tableAt = FrameFileFormat::kFileHeaderSize + 4 * record;

	struct Cut
	{
		std::size_t size;
		int frames;
		const char* warning;   // empty: no warning expected
	};
	// The sizes run from the whole file down to the bare file header. A cut exactly between
	// records looks like a file that was never finished and opens without a warning. One byte
	// less, tableAt - 1, takes the last pixel byte of frame 3, so frames 0 to 2 remain.
	const Cut cuts[] = {
		{whole.size(), 4, ""},
		{whole.size() - 3, 4, " ends inside its table of frames; 4 complete frames read"},   // in the end mark
		{tableAt + 10, 4, " ends inside its table of frames; 4 complete frames read"},        // in the table of offsets
		{tableAt, 4, ""},                                                                    // a file never finished
		{tableAt - 1, 3, " ends inside frame 3; 3 complete frames read"},                   // in the pixels
		{FrameFileFormat::kFileHeaderSize + record + 20, 1, " ends inside frame 1; 1 complete frames read"},   // in a header
		{FrameFileFormat::kFileHeaderSize, 0, ""},
	};
	for (const Cut& cut : cuts)
	{
		SCOPED_TRACE(cut.size);
		// Each cut is taken from the copy in memory, so the cases do not depend on the shortened
		// file of the case before.
		putFileBytes(path, whole.substr(0, cut.size));
		// Created before open, because the warnings checked below are logged while the file is
		// being opened.
		LogCapture log;
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(path));
		EXPECT_EQ(reader.frameCount(), cut.frames);
		// Only the uncut file counts as complete; keeping all four frames is not enough when the
		// table or the end mark is damaged or absent.
		EXPECT_EQ(reader.isComplete(), cut.size == whole.size());
		if (*cut.warning)
		{
			EXPECT_EQ(log.count(Log::Warning, "FrameFileReader", path + cut.warning), 1);
		}
		else
		{
			EXPECT_EQ(log.count(Log::Warning, "FrameFileReader", path + " ends inside frame 0; 0 complete frames read"), 0);
		}
		// What lies before the cut must still read back byte for byte, not merely be counted.
		for (int i = 0; i < cut.frames; ++i)
			EXPECT_TRUE(sameFrame(reader, i, *frames[static_cast<std::size_t>(i)]));
	}
}

TEST(FrameFile, BadInputIsRefusedWithoutCrashing)
{
	FrameFolder folder;
	const ImageDescriptor d(PixelTypes::UByte, 16, 8);
	const auto frames = makeFrames(d, 3);
	const std::string path = folder.file("frames.bin");
	writeFrames(path, frames, true);
	const std::string whole = fileBytes(path);

	// offset of record 1: walk the first record
	const std::size_t record0 = FrameFileFormat::kFileHeaderSize;
	// Compressed records differ in length, so the start of record 1 has to come from the stored
	// byte count of record 0, eight bytes at offset 84 of its header.
	const std::uint64_t stored0 = FrameFileFormat::getU64(reinterpret_cast<const unsigned char*>(whole.data()) + record0 + 84);
	const std::size_t record1 = record0 + FrameFileFormat::kRecordHeaderSize + stored0;

	// One way to damage a finished file and what the reader should make of it: whether it opens at
	// all, how many frames it offers, and which text it logs.
	struct Case
	{
		const char* name;
		std::function<void(std::string&)> damage;
		bool opens;
		int frames;
		const char* message;   // part of the expected log message
	};
	// Takes an unsigned value so that a negative extent can be written as its bit pattern,
	// 0xFFFFFFFF for -1.
	const auto putI32 = [](std::string& bytes, std::size_t at, std::uint32_t v) {
		FrameFileFormat::putU32(reinterpret_cast<unsigned char*>(&bytes[at]), v);
	};
	const auto putU64 = [](std::string& bytes, std::size_t at, std::uint64_t v) {
		FrameFileFormat::putU64(reinterpret_cast<unsigned char*>(&bytes[at]), v);
	};
	// Damage to the file's own header, or an empty file, makes open fail. Damage to record 1
	// leaves a file that opens with frame 0 alone, even where the table of offsets behind it is
	// untouched, so open has to check the record headers themselves. The extent of 2^20 by 2^20
	// one-byte pixels would need 2^40 bytes, far above the 1 GiB limit. The record cut short
	// claims 100 stored bytes and has 50.
	const Case cases[] = {
		{"wrong magic", [](std::string& b) { b[0] = 'X'; }, false, 0, " is not a frame file"},
		{"other version", [&](std::string& b) { putI32(b, 8, 2); }, false, 0, "frame file version 2 is not supported"},
		{"empty", [](std::string& b) { b.clear(); }, false, 0, " is not a frame file"},
		{"extent 0", [&](std::string& b) { putI32(b, record1 + 16, 0); }, true, 1, "frame 1 refused: impossible extent"},
		{"negative extent", [&](std::string& b) { putI32(b, record1 + 20, 0xFFFFFFFFu); }, true, 1, "frame 1 refused: impossible extent"},
		{"above 1 GiB", [&](std::string& b) { putI32(b, record1 + 16, 1 << 20); putI32(b, record1 + 20, 1 << 20); }, true, 1,
			"frame 1 refused: frame larger than 1 GiB"},
		{"unknown pixel type", [&](std::string& b) { putI32(b, record1 + 12, 7); }, true, 1, "frame 1 refused: unknown pixel type"},
		{"stored size past the end", [&](std::string& b) { putU64(b, record1 + 84, 100); b.resize(record1 + 92 + 50); }, true, 1,
			" ends inside frame 1; 1 complete frames read"},
		{"impossible stored size", [&](std::string& b) { putU64(b, record1 + 84, std::uint64_t(1) << 62); }, true, 1,
			"frame 1 refused: impossible compressed byte count"},
		{"wrong index", [&](std::string& b) { putU64(b, record1 + 4, 7); }, true, 1, "frame 1 carries the index 7"},
		{"unknown record", [&](std::string& b) { b[record1] = 'Z'; }, true, 1, "unknown record after 1 frames"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string bytes = whole;
		c.damage(bytes);
		putFileBytes(path, bytes);
		LogCapture log;
		FrameFileReader reader;
		EXPECT_EQ(reader.open(path), c.opens);
		EXPECT_EQ(reader.frameCount(), c.frames);
		bool found = false;
		// Looks through entries of every level, because the table names the text of the message
		// but not its severity.
		for (const auto& entry : log.entries())
			found = found || entry.message.find(c.message) != std::string::npos;
		EXPECT_TRUE(found);
		// Frame 0 lies before the damage and must stay readable.
		if (c.frames > 0)
		{
			EXPECT_TRUE(sameFrame(reader, 0, *frames[0]));
		}

		// the same bytes from memory give the same result
		FrameFileReader memory;
		EXPECT_EQ(memory.openMemory(bytes.data(), bytes.size()), c.opens);
		EXPECT_EQ(memory.frameCount(), c.frames);
	}

	// a record that does not inflate fails alone
	std::string bytes = whole;
	// XOR with a nonzero value changes the byte whatever it was. Only compressed data is touched,
	// not the record header, so open still counts three frames and the error shows when frame 1 is
	// read.
	bytes[record1 + FrameFileFormat::kRecordHeaderSize + 2] ^= 0x5A;
	bytes[record1 + FrameFileFormat::kRecordHeaderSize + 3] ^= 0x33;
	putFileBytes(path, bytes);
	LogCapture log;
	FrameFileReader reader;
	ASSERT_TRUE(reader.open(path));
	ASSERT_EQ(reader.frameCount(), 3);
	EXPECT_EQ(reader.readFrame(1), nullptr);
	bool reported = false;
	for (const auto& entry : log.entries())
		reported = reported || (entry.level == Log::Error && entry.message.find("frame 1 does not inflate") != std::string::npos);
	EXPECT_TRUE(reported);
	EXPECT_TRUE(sameFrame(reader, 0, *frames[0]));
	EXPECT_TRUE(sameFrame(reader, 2, *frames[2]));
	// Indices just outside 0 to 2 on either side give null.
	EXPECT_EQ(reader.readFrame(3), nullptr);
	EXPECT_EQ(reader.readFrame(-1), nullptr);
}

TEST(FrameFile, FullDeviceFailsAtOnceWithTheSystemsReason)
{
	LogCapture log;
	BackgroundFrameExporter exporter;
	// On Linux /dev/full can be opened but each write to it fails with ENOSPC. The failure can
	// only surface in this call if initializeFile already writes to the file and does not leave
	// that to the first frame.
	EXPECT_FALSE(exporter.initializeFile(nullptr, "/dev/full", false));
	EXPECT_FALSE(exporter.isInitialized());
	EXPECT_EQ(log.count(Log::Error, "BackgroundFrameExporter", "Cannot write frame file /dev/full: No space left on device"), 1);
	const auto frames = makeFrames(ImageDescriptor(PixelTypes::UByte, 8, 8), 1);
	exporter.addFrame(frames[0].get());   // refused, no hang
	exporter.finalizeFile();
	EXPECT_EQ(exporter.framesAdded(), 0);

	// The same exporter is tried again after its failure. Here the file cannot even be created,
	// and the message says "create" instead of "write".
	EXPECT_FALSE(exporter.initializeFile(nullptr, "/nonexistent-folder/frames.bin", false));
	EXPECT_EQ(log.count(Log::Error, "BackgroundFrameExporter",
				  "Cannot create frame file /nonexistent-folder/frames.bin: No such file or directory"),
		1);
}

TEST(FrameFile, WriteErrorKeepsCompleteFramesAndReportsNoLaterFrame)
{
	FrameFolder folder;
	const ImageDescriptor d(PixelTypes::UByte, 100, 100);
	const auto frames = makeFrames(d, 5);
	const std::string path = folder.file("frames.bin");
	const std::size_t record = FrameFileFormat::kRecordHeaderSize + d.byteSize();

	// the file may not grow past two and a half frames: the third write fails with EFBIG
	struct sigaction ignore{}, previous{};
	// Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
	// ignored, the write returns EFBIG and the exporter can handle it.
	ignore.sa_handler = SIG_IGN;
	::sigaction(SIGXFSZ, &ignore, &previous);
	rlimit old{};
	::getrlimit(RLIMIT_FSIZE, &old);
	rlimit limited = old;
	// Frames 0 and 1 take two whole records of 10000 pixel bytes plus header; half a record is
	// left for frame 2. Only the soft limit is lowered, so it can be raised again afterwards.
	limited.rlim_cur = FrameFileFormat::kFileHeaderSize + 2 * record + record / 2;

	LogCapture log;
	std::mutex mutex;
	std::vector<int> reported;
	BackgroundFrameExporter exporter;
	exporter.signalFrameSaved.connect([&](int index) {
		std::lock_guard<std::mutex> lock(mutex);
		reported.push_back(index);
	});
	::setrlimit(RLIMIT_FSIZE, &limited);
	ASSERT_TRUE(exporter.initializeFile(nullptr, path, false));
	// The last two frames come after the write error: refused, and counted in the summary.
	for (std::size_t i = 0; i < 3; ++i)
		exporter.addFrame(frames[i].get());
	// The write fails in the background. Without this wait the last two frames could be queued
	// before the error instead of being refused after it.
	EXPECT_TRUE(waitFor([&] { return exporter.hasFailed(); }));
	for (std::size_t i = 3; i < frames.size(); ++i)
		exporter.addFrame(frames[i].get());
	// Finishes the file while the limit still applies, so the failing write cannot succeed late.
	exporter.finalizeFile();
	::setrlimit(RLIMIT_FSIZE, &old);
	::sigaction(SIGXFSZ, &previous, nullptr);

	EXPECT_TRUE(exporter.hasFailed());
	EXPECT_EQ(exporter.framesWritten(), 2);
	EXPECT_EQ(log.count(Log::Error, "BackgroundFrameExporter", "Frame file " + path + ": frame 2 could not be written: File too large"), 1);
	EXPECT_EQ(log.count(Log::Error, "BackgroundFrameExporter", "2 of 5 frames written to " + path), 1);
	// Waits for at least two reports; the exact comparison at the end would then show one too
	// many.
	EXPECT_TRUE(waitFor([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return reported.size() >= 2;
	}));
	EXPECT_EQ(fs::file_size(path), FrameFileFormat::kFileHeaderSize + 2 * record);   // the partial record was cut

	FrameFileReader reader;
	ASSERT_TRUE(reader.open(path));
	EXPECT_EQ(reader.frameCount(), 2);
	EXPECT_TRUE(sameFrame(reader, 1, *frames[1]));

	// nothing later is reported
	std::lock_guard<std::mutex> lock(mutex);
	EXPECT_EQ(reported, (std::vector<int>{0, 1}));
}

TEST(FrameFile, FullBacklogMakesAddFrameWaitAndLosesNothing)
{
	FrameFolder folder;
	const std::string pipePath = folder.file("pipe");
	ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);
	// Opening a pipe for reading without O_NONBLOCK would block until a writer appears, and the
	// writer is only opened further down on this same thread. With the read end open first, the
	// exporter's own open finds a reader.
	const int readEnd = ::open(pipePath.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(readEnd, 0);

	const ImageDescriptor d(PixelTypes::UByte, 640, 480);
	const auto frames = makeFrames(d, 6);
	BackgroundFrameExporter exporter;
	// One frame is 307200 bytes and the limit 460800; two frames would need 614400.
	exporter.setMaxBacklogBytes(d.byteSize() + d.byteSize() / 2);   // room for one frame only
	LogCapture log;
	ASSERT_TRUE(exporter.initializeFile(nullptr, pipePath, false));

	// the pipe is read only after a while: until then the writer is stuck and addFrame must wait
	std::atomic<bool> readerStarted{false};
	// Filled by the reader thread alone and looked at only after join, so it needs no lock.
	std::string received;
	std::thread reader([&] {
		// A pipe holds 64 KiB by default on Linux, less than a single frame, so the exporter is
		// stuck inside frame 0 during this pause.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		readerStarted = true;
		::fcntl(readEnd, F_SETFL, 0);   // blocking from now on
		char buffer[65536];
		for (;;)
		{
			// Once the descriptor blocks, 0 means that the write end was closed. If it were still
			// non-blocking, an empty pipe would return -1 and end the loop too early.
			const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
			if (n <= 0)
				break;
			received.append(buffer, static_cast<std::size_t>(n));
		}
	});
	int maxPending = 0;
	for (const auto& frame : frames)
	{
		exporter.addFrame(frame.get());
		maxPending = std::max(maxPending, exporter.framesAdded() - exporter.framesWritten());
	}
	// Has to come before join: the reader thread leaves its loop only when the exporter closes the
	// write end.
	exporter.finalizeFile();
	reader.join();
	::close(readEnd);

	EXPECT_LE(maxPending, 2);   // the one being written and the one queued
	// The pause lasts 300 ms; the lower bound leaves room for the time before addFrame first has
	// to wait.
	EXPECT_GE(exporter.waitedMs(), 100.0);
	EXPECT_EQ(exporter.framesWritten(), 6);
	EXPECT_EQ(log.count(Log::Info, "BackgroundFrameExporter", "6 of 6 frames written to " + pipePath), 1);
	bool waitLogged = false;
	for (const auto& entry : log.entries())
		waitLogged = waitLogged || entry.message.find("ms in total for room in the backlog of " + pipePath) != std::string::npos;
	EXPECT_TRUE(waitLogged);

	FrameFileReader parsed;
	// A pipe cannot seek, so a complete file at this end also shows that the exporter writes
	// strictly from front to back.
	ASSERT_TRUE(parsed.openMemory(received.data(), received.size()));
	EXPECT_TRUE(parsed.isComplete());
	ASSERT_EQ(parsed.frameCount(), 6);
	for (int i = 0; i < 6; ++i)
		EXPECT_TRUE(sameFrame(parsed, i, *frames[static_cast<std::size_t>(i)]));
}

TEST(FrameFile, DestroyingAnExporterFinishesTheFileAndReportsEveryFrame)
{
	FrameFolder folder;
	const std::string path = folder.file("frames.bin");
	const auto frames = makeFrames(ImageDescriptor(PixelTypes::UByte, 32, 32), 10);
	std::atomic<int> reported{0};
	{
		// finalizeFile is left out on purpose of the test: leaving this block must finish the file
		// through the destructor.
		BackgroundFrameExporter exporter;
		exporter.signalFrameSaved.connect([&](int) { ++reported; });
		ASSERT_TRUE(exporter.initializeFile(nullptr, path, true));
		for (const auto& frame : frames)
			exporter.addFrame(frame.get());
	}
	// Read without waiting, so the destructor must have delivered all ten reports before it
	// returned.
	EXPECT_EQ(reported.load(), 10);
	FrameFileReader reader;
	ASSERT_TRUE(reader.open(path));
	EXPECT_TRUE(reader.isComplete());
	EXPECT_EQ(reader.frameCount(), 10);
}

TEST(FrameFile, FinalizeDoesNotWaitForSlotsThatWaitForTheFinalizingThread)
{
	// a slot that takes a lock the finalizing thread holds (as a recorder's does) must not deadlock finalizeFile
	FrameFolder folder;
	const auto frames = makeFrames(ImageDescriptor(PixelTypes::UByte, 32, 32), 20);
	std::mutex recorderMutex;
	std::atomic<int> reported{0};
	auto exporter = std::make_unique<BackgroundFrameExporter>();
	exporter->signalFrameSaved.connect([&](int) {
		std::lock_guard<std::mutex> lock(recorderMutex);
		++reported;
	});
	ASSERT_TRUE(exporter->initializeFile(nullptr, folder.file("frames.bin"), false));
	{
		// Held across adding and finishing, so the first slot call blocks until the block ends.
		// finalizeFile has to return nevertheless; if it waited for the slots, both threads would
		// wait for each other.
		std::lock_guard<std::mutex> lock(recorderMutex);
		for (const auto& frame : frames)
			exporter->addFrame(frame.get());
		exporter->finalizeFile();
	}
	// Must follow the release of recorderMutex, because the destructor waits for the outstanding
	// slots and these need that lock. Afterwards all 20 reports are in.
	exporter.reset();
	EXPECT_EQ(reported.load(), 20);
}

TEST(FrameFile, ASlotThatFinishesTheFileAndStartsTheNextHandsOverToANewNotifier)
{
	FrameFolder folder;
	const std::string first = folder.file("first.bin"), second = folder.file("second.bin");
	const auto frames = makeFrames(ImageDescriptor(PixelTypes::UByte, 32, 32), 4);
	BackgroundFrameExporter exporter;
	std::mutex mutex;
	std::vector<int> reportedFirst, reportedSecond;
	std::atomic<bool> secondStarted{false};
	// The first file gets all its frames before the slot finishes it.
	TestLatch allAdded;
	exporter.signalFrameSaved.connect([&](int index) {
		// Tells the two files apart, since both report through this slot and both count their
		// frames from 0.
		if (secondStarted)
		{
			std::lock_guard<std::mutex> lock(mutex);
			reportedSecond.push_back(index);
			return;
		}
		{
			std::lock_guard<std::mutex> lock(mutex);
			reportedFirst.push_back(index);
		}
		// Holds the report of frame 0 back until all four frames are added; otherwise the first
		// file could be finished with fewer.
		if (!allAdded.wait())
			return;
		// Runs on the thread that delivers the reports, so finalizeFile must not wait here for
		// that thread to end.
		exporter.finalizeFile();
		// Set before the second file is started, so that its first report cannot be taken for one
		// of the first file.
		secondStarted = true;
		if (!exporter.initializeFile(nullptr, second, false))
			return;
		for (const auto& frame : frames)
			exporter.addFrame(frame.get());
	});
	ASSERT_TRUE(exporter.initializeFile(nullptr, first, false));
	for (const auto& frame : frames)
		exporter.addFrame(frame.get());
	allAdded.open();
	// The slot may still be adding frames to the second file, so this thread leaves the exporter
	// alone until all four are reported.
	ASSERT_TRUE(waitFor([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return reportedSecond.size() == frames.size();
	}));
	exporter.finalizeFile();
	// The first file's notifier ended with that slot; the second one reports every frame in order.
	EXPECT_EQ(reportedFirst, (std::vector<int>{0}));
	EXPECT_EQ(reportedSecond, (std::vector<int>{0, 1, 2, 3}));
	// The first file reported frame 0 only, yet both must contain four frames: ending the reports
	// early must not lose data.
	for (const std::string& path : {first, second})
	{
		FrameFileReader reader;
		ASSERT_TRUE(reader.open(path)) << path;
		EXPECT_TRUE(reader.isComplete()) << path;
		EXPECT_EQ(reader.frameCount(), 4) << path;
	}
}
