#pragma once

// The pieces of the soak run (bench/soak.cpp) besides the run itself: its options, the figures of
// the process, the log watch, the check of a saved segment against what was emitted, and the
// questions to the OpenIGTLink peer.

#include "host/core/Log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Quellmar
{
	class MemImage;
	namespace Test
	{
		class PeerProcess;
	}
}

namespace SoakRun
{
	namespace fs = std::filesystem;
	using Clock = std::chrono::steady_clock;

	constexpr int kWidth = 640;
	constexpr int kHeight = 480;
	constexpr double kImageFps = 30.0;
	constexpr double kTrackingFps = 1000.0;
	constexpr int kInstruments = 8;
	constexpr int kFramesKeptInMemory = 10;
	constexpr double kMemoryGrowthLimit = 0.05;

	struct Options
	{
		double minutes = 1.0;
		int imageStreams = 1;
		double reportEvery = 10.0;
		double segmentSeconds = 30.0;
		double warmUpSeconds = 120.0;
		std::string dir;
		bool keep = false;
		bool glibcThresholds = false;
		/// Upper bound of glibc's thread heaps; 0 leaves glibc's default.
		int arenaMax = 0;
	};

	// Fixed allocator thresholds (see the top of this file).
	constexpr int kMmapThreshold = 2 << 20;
	constexpr int kTrimThreshold = 4 << 20;

	void printUsage();

	/// Reads the command line; false (with the reason on stderr) for an unknown or invalid option.
	/// `--help` prints the usage and exits.
	bool parseOptions(int argc, char** argv, Options& options);

	/// Resident memory, descriptors, threads and CPU time of this process.
	struct ProcessFigures
	{
		double rssMb = 0.0;
		/// The resident memory the process owns: anonymous and shared memory, without the pages of
		/// mapped files (library code paged in on first use).
		double ownMb = 0.0;
		/// Bytes the allocator has handed out and not taken back (heap and mapped blocks).
		double heapMb = 0.0;
		int fds = 0;
		int threads = 0;
		double cpuSeconds = 0.0;
	};

	ProcessFigures sampleProcess();

	/// A checksum of an image's pixels; 0 without pixels.
	std::uint64_t checksum(const Quellmar::MemImage* image);

	/// Counts the errors logged (every one is reported on stderr at once) and passes warnings on.
	class LogWatch
	{
	public:
		LogWatch()
		{
			Quellmar::Log::setSink([this](const Quellmar::Log::Record& record) {
				if (record.level >= Quellmar::Log::Error)
					m_errors.fetch_add(1);
				else if (record.level == Quellmar::Log::Warning)
					m_warnings.fetch_add(1);
				if (record.level >= Quellmar::Log::Warning)
					Quellmar::Log::writeToStderr(record);
			});
		}
		~LogWatch() { Quellmar::Log::setSink({}); }
		long errors() const { return m_errors.load(); }
		long warnings() const { return m_warnings.load(); }

	private:
		std::atomic<long> m_errors{0};
		std::atomic<long> m_warnings{0};
	};

	/// What one finished segment must hold, taken while the sources were stopped.
	struct SegmentExpectation
	{
		int number = 0;
		fs::path folder;
		std::vector<std::vector<std::uint64_t>> checksums;   // per image stream
		long trackingPackets = 0;
		/// Load the data file back (the last segment); otherwise only the frame files are read.
		bool loadBack = false;
		/// Frame files of the recording, per image stream (from the recording's output).
		std::vector<std::string> frameFiles;
	};

	struct SegmentResult
	{
		bool ok = true;
		std::vector<std::string> problems;
		/// Complete frames in each stream's frame file.
		std::vector<long> framesInFile;
		double loadSeconds = 0.0;
		double frameFileSeconds = 0.0;
		void fail(const std::string& problem)
		{
			ok = false;
			problems.push_back(problem);
		}
	};

	/// The image stream a frame file belongs to: live recording names them "...-R<k>.bin", k from
	/// 1; -1 for another name.
	int laneOfFrameFile(const std::string& path);

	/// Checks a saved segment: every frame file record against the emitted frame; for the last
	/// segment also the data file, loaded back.
	SegmentResult verifySegment(const SegmentExpectation& expected);

	/// The peer's counts: TDATA messages, elements, malformed messages.
	struct PeerCounts
	{
		long messages = -1;
		long elements = -1;
		long bad = -1;
	};

	/// Asks the peer for its counts; -1 in each where it did not answer.
	PeerCounts askPeer(Quellmar::Test::PeerProcess& peer);

	/// Waits for a condition, keeping the application's events flowing.
	bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

	/// `value` with that many decimals.
	std::string fixed(double value, int decimals);
}
