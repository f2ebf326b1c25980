// The memory figure the bound tests read (tests/support/ProcessMemory.h) while threads end. A
// producer thread allocates blocks that another thread frees, as an encoder thread's packets are
// freed by the connection's thread, and ends; at last the thread that freed them ends too. The
// figure read meanwhile must be what is held then, never an ending thread's whole balance on top
// (which the sanitizers' own sum shows now and then, for a thread that ends while it is read).
#include "support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	constexpr std::size_t kBlock = std::size_t(1) << 20;
	constexpr std::size_t kInFlight = 8;          // blocks handed over and not yet freed, at most
	constexpr int kBlocksPerProducer = 100;       // 100 MB allocated by each producer in turn
	constexpr int kProducers = 100;
}

TEST(ProcessMemory, AThreadEndingWhileTheFigureIsReadIsNotCountedTwice)
{
	std::mutex mutex;
	std::deque<void*> handedOver;
	std::atomic<bool> done{false};
	std::thread freer([&] {
		while (!done.load())
		{
			void* block = nullptr;
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (!handedOver.empty())
				{
					block = handedOver.front();
					handedOver.pop_front();
				}
			}
			if (block)
				std::free(block);
			else
				std::this_thread::yield();
		}
	});
	const std::size_t before = Quellmar::Test::memoryInUse();
	std::atomic<std::size_t> highest{before};
	// Several readers, so that some read is under way whenever a producer ends.
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; ++r)
		readers.emplace_back([&] {
			while (!done.load())
			{
				const std::size_t now = Quellmar::Test::memoryInUse();
				std::size_t seen = highest.load();
				while (now > seen && !highest.compare_exchange_weak(seen, now))
				{
				}
			}
		});
	for (int p = 0; p < kProducers; ++p)
	{
		std::thread producer([&] {
			for (int i = 0; i < kBlocksPerProducer; ++i)
			{
				for (;;)
				{
					{
						std::lock_guard<std::mutex> lock(mutex);
						if (handedOver.size() < kInFlight)
							break;
					}
					std::this_thread::yield();
				}
				void* block = std::malloc(kBlock);
				ASSERT_NE(block, nullptr);
				static_cast<char*>(block)[0] = 1;
				std::lock_guard<std::mutex> lock(mutex);
				handedOver.push_back(block);
			}
		});
		producer.join();
	}
	for (;;)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (handedOver.empty())
				break;
		}
		std::this_thread::yield();
	}
	done = true;
	freer.join();
	for (std::thread& reader : readers)
		reader.join();
	// At most kInFlight blocks (and the one being made) were held at any time; a producer's whole
	// balance would show 100 MB.
	const std::size_t held = highest.load() > before ? highest.load() - before : 0;
	EXPECT_LT(held, 40 * kBlock) << "the figure showed " << (held >> 20) << " MB held while at most " << kInFlight + 1 << " MB were";
}
