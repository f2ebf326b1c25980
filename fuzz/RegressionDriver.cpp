// Runs a fuzz target once over every file of the folders given on the command line (its corpus
// and its kept crash inputs), in name order, without libFuzzer: the corpus regression test of the
// normal builds. A folder that does not exist fails the run; files whose names start with "." or
// "README" are skipped. A crash of the target ends the run with the sanitizer's report; the name
// of the input is printed before it is fed. As under libFuzzer, an input that makes the process
// hold more than 2048 MB, or that runs for more than 60 s, is a failure too (a watchdog aborts):
// a reader that allocates what the input asks for must not take the machine down with it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{
	constexpr long kRssLimitMb = 2048;
	constexpr auto kInputTimeLimit = std::chrono::seconds(60);

	std::atomic<long> g_inputStart{0};   ///< steady-clock seconds when the current input began; 0 between inputs

	long nowSeconds()
	{
		return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
	}

	long residentMb()
	{
		long pages = 0;
		long resident = 0;
		if (std::FILE* f = std::fopen("/proc/self/statm", "r"))
		{
			if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
				resident = 0;
			std::fclose(f);
		}
		return resident * (::sysconf(_SC_PAGESIZE) / 1024) / 1024;
	}

	void watch()
	{
		while (true)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			const long rss = residentMb();
			const long start = g_inputStart.load();
			if (rss > kRssLimitMb)
			{
				std::fprintf(stderr, "Out of memory: the input holds %ld MB (limit %ld MB)\n", rss, kRssLimitMb);
				std::abort();
			}
			if (start != 0 && nowSeconds() - start > kInputTimeLimit.count())
			{
				std::fprintf(stderr, "Time-out: the input runs for more than %ld s\n", static_cast<long>(kInputTimeLimit.count()));
				std::abort();
			}
		}
	}
}

int main(int argc, char** argv)
{
	std::thread(watch).detach();
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	namespace fs = std::filesystem;
	int count = 0;
	for (int i = 1; i < argc; ++i)
	{
		const fs::path folder(argv[i]);
		std::error_code error;
		if (!fs::is_directory(folder, error))
		{
			std::fprintf(stderr, "No such folder: %s\n", argv[i]);
			return 1;
		}
		std::vector<fs::path> files;
		for (const auto& entry : fs::directory_iterator(folder))
		{
			const std::string name = entry.path().filename().string();
			if (entry.is_regular_file() && name.rfind('.', 0) != 0 && name.rfind("README", 0) != 0)
				files.push_back(entry.path());
		}
		std::sort(files.begin(), files.end());
		for (const fs::path& file : files)
		{
			std::ifstream in(file, std::ios::binary);
			if (!in)
			{
				std::fprintf(stderr, "Cannot read %s\n", file.c_str());
				return 1;
			}
			const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
			std::fflush(stdout);
			g_inputStart.store(nowSeconds());
			LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
			g_inputStart.store(0);
			++count;
		}
	}
	std::printf("%d inputs, no crash\n", count);
	return 0;
}
