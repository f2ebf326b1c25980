/*
 * Gives the soak run its tools: reading the command line, sampling the process through Linux and
 * glibc interfaces, hashing images, asking the peer and waiting with a time limit. The functions
 * keep no state between calls. `askPeer` and `waitUntil` can block, and the final checks combine
 * them by asking the peer as the condition of a wait.
 */
#include "SoakSupport.h"

#include "host/image/MemImage.h"
#include "support/PeerProcess.h"

#include <QCoreApplication>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

// The soak run's options, the figures of its process and its questions to the peer.
namespace SoakRun
{
	using namespace Quellmar;

	namespace
	{
		// Accepts the text only if all of it is a number: "10s" leaves `end` at the "s", and an
		// empty text leaves it at the start.
		bool parseDouble(const char* text, double& out)
		{
			char* end = nullptr;
			out = std::strtod(text, &end);
			return end && *end == '\0' && end != text;
		}
	}

	void printUsage()
	{
		std::printf(
			"Usage: soak [--minutes M] [--image-streams N] [--report-every S] [--segment-seconds S] [--warm-up S] [--dir PATH] [--keep]\n"
			"            [--glibc-thresholds] [--arena-max K]\n"
			"  --minutes M          length of the run (default 1; fractions allowed)\n"
			"  --image-streams N    simulated image streams, 1 to 32 (default 1)\n"
			"  --report-every S     seconds between report lines (default 10)\n"
			"  --segment-seconds S  length of one recording; each is saved, loaded back, checked and deleted (default 30)\n"
			"  --warm-up S          seconds after which memory, descriptors and threads must stay flat (default 120)\n"
			"  --dir PATH           folder for the recordings (default: a new folder under /var/tmp)\n"
			"  --keep               keep the folder and the last segment's files\n"
			"  --glibc-thresholds   leave the allocator's mmap and trim thresholds to glibc's dynamic default\n"
			"  --arena-max K        at most K thread heaps in the allocator, 1 to 64 (default: glibc's, eight per core)\n");
	}

	// Flags and `--dir` are tried first, so a folder named "12" is taken as a path and not as a
	// number. Any other option must be followed by a number. On false, options read before the bad
	// one have already been stored.
	bool parseOptions(int argc, char** argv, Options& options)
	{
		for (int i = 1; i < argc; ++i)
		{
			const std::string arg = argv[i];
			const bool hasValue = i + 1 < argc;
			double value = 0.0;
			if (arg == "--help" || arg == "-h")
			{
				printUsage();
				std::exit(0);
			}
			else if (arg == "--keep")
				options.keep = true;
			else if (arg == "--glibc-thresholds")
				options.glibcThresholds = true;
			else if (arg == "--dir" && hasValue)
				options.dir = argv[++i];
			else if (hasValue && parseDouble(argv[i + 1], value))
			{
				// Moves on to the value, so the loop does not read it as an option and the error
				// text below can print it as `argv[i]`. For whole numbers the range is tested
				// before the cast to int, since casting a value outside int's range is undefined:
				// 2.5 streams fail the comparison with 2.
				++i;
				if (arg == "--minutes" && value > 0.0)
					options.minutes = value;
				else if (arg == "--image-streams" && value >= 1.0 && value <= 32.0 && value == static_cast<int>(value))
					options.imageStreams = static_cast<int>(value);
				else if (arg == "--report-every" && value >= 0.5)
					options.reportEvery = value;
				else if (arg == "--segment-seconds" && value >= 2.0)
					options.segmentSeconds = value;
				else if (arg == "--warm-up" && value >= 0.0)
					options.warmUpSeconds = value;
				else if (arg == "--arena-max" && value >= 1.0 && value <= 64.0 && value == static_cast<int>(value))
					options.arenaMax = static_cast<int>(value);
				else
				{
					std::fprintf(stderr, "soak: invalid value for %s: %s\n", arg.c_str(), argv[i]);
					return false;
				}
			}
			else
			{
				// Also reached by a known option at the end of the line without its value, or with
				// one that is not a number.
				std::fprintf(stderr, "soak: unknown or incomplete option %s\n", arg.c_str());
				return false;
			}
		}
		return true;
	}

	ProcessFigures sampleProcess()
	{
		ProcessFigures figures;
		std::ifstream status("/proc/self/status");
		std::string line;
		while (std::getline(status, line))
		{
			// `rfind` with position 0 tests just the start of the line. The kernel gives these
			// sizes in kB, so 204800 becomes 200 MB; the own memory is the sum of two such lines.
			if (line.rfind("VmRSS:", 0) == 0)
				figures.rssMb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
			else if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0)
				figures.ownMb += std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0;
			else if (line.rfind("Threads:", 0) == 0)
				figures.threads = std::atoi(line.c_str() + 8);
		}
		std::error_code error;
		// Each entry is one open descriptor. The directory being read is itself open and listed,
		// hence the correction after the loop.
		for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
			++figures.fds;
		--figures.fds;   // the iterator's own descriptor
		const struct mallinfo2 heap = mallinfo2();
		// glibc counts blocks from its heaps and those mapped directly in separate fields, so
		// large buffers would be absent without the second one.
		figures.heapMb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		// User and system time of all threads together, so it can grow faster than the clock.
		figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
		return figures;
	}

	std::uint64_t checksum(const MemImage* image)
	{
		// 0 stands for no pixels, so a null image can be passed without a test at the call.
		if (!image || !image->data())
			return 0;
		return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(image->data()), image->byteSize()));
	}

	PeerCounts askPeer(Test::PeerProcess& peer)
	{
		PeerCounts counts;
		if (!peer.writeLine("count"))
			return counts;
		// Other lines may come before the answer, so up to four are read and those without "rx "
		// are skipped. "rx 1000 8000 0" gives 1000 messages, 8000 elements and none malformed.
		// Each read waits up to 5 s, and the first one that times out ends the attempt.
		for (int attempt = 0; attempt < 4; ++attempt)
		{
			const std::optional<std::string> line = peer.readLine(std::chrono::seconds(5));
			if (!line)
				return counts;
			if (line->rfind("rx ", 0) == 0)
			{
				std::istringstream in(line->substr(3));
				in >> counts.messages >> counts.elements >> counts.bad;
				return counts;
			}
		}
		return counts;
	}

	bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
	{
		const auto end = Clock::now() + timeout;
		// The condition is tested before the time limit, so it runs at least once and a late
		// success still counts.
		while (!condition())
		{
			if (Clock::now() >= end)
				return false;
			// Handles pending Qt events while waiting; a condition that depends on queued calls to
			// this thread would otherwise never come true.
			QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	std::string fixed(double value, int decimals)
	{
		char buffer[64];
		// `snprintf` cuts the text to the buffer and ends it with a zero, so a huge value is
		// shortened rather than written past the end. 3.14159 with one decimal gives "3.1".
		std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
		return buffer;
	}
}
