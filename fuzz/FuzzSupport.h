#pragma once

#include "host/core/Log.h"

#include <atomic>
#include <cstdlib>

namespace Quellmar::Fuzz
{
	/// Errors logged since the last `takeErrorCount`. Messages are still composed (that code runs
	/// too) but go nowhere: thousands of refused inputs a second would flood stderr.
	inline std::atomic<int>& errorCount()
	{
		static std::atomic<int> count{0};
		return count;
	}

	/// With QUELLMAR_FUZZ_LOG set in the environment (to replay one input and read what the
	/// library said) messages are also written to stderr.
	inline void silenceLog()
	{
		const bool show = std::getenv("QUELLMAR_FUZZ_LOG") != nullptr;
		Log::setSink([show](const Log::Record& record) {
			if (record.level >= Log::Error)
				++errorCount();
			if (show)
				Log::writeToStderr(record);
		});
	}

	inline int takeErrorCount() { return errorCount().exchange(0); }
}
