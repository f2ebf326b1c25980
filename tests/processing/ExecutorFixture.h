#pragma once

// The executor tests' fixture: the registry as the host has it plus the test algorithms.

#include "ExecutorTestSupport.h"

#include "host/algorithm/FactoryRegistry.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "stream/Stream.h"
#include "support/HostRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace ExecutorTest
{
	const char* const kCategory = "StreamAlgorithmExecutor";

	/// The registry as the host has it (host factories first) plus the test algorithms.
	class ExecutorFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::resetRegistryWithHostFactories();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new TestAlgorithmFactory()));
			CopyHooks::get().reset();
		}
		void TearDown() override
		{
			CopyHooks::get().open();
			FactoryRegistry::get().clear();
		}

		/// Waits until the executor's queue is empty; false after 10 s.
		static bool settle(StreamAlgorithmExecutor& executor)
		{
			auto done = std::async(std::launch::async, [&] { executor.waitUntilCompleted(); });
			return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
		}

		/// Output frames can be checked only once the stream was handed out and is still there.
		static std::unique_ptr<Stream> take(StreamAlgorithmExecutor& executor)
		{
			OwningDataList list = executor.takeOutput();
			EXPECT_EQ(list.size(), 1u);
			std::vector<std::unique_ptr<Stream>> items = list.extractAll<Stream>();
			if (items.empty())
				return nullptr;
			return std::move(items.front());
		}
	};
}
