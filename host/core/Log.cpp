/*
 * Filters messages by a global level and hands the accepted ones to one replaceable sink, or to
 * stderr when none is set. The level is atomic, so rejecting a message takes no lock, while the
 * sink is used and replaced under a mutex.
 */
#include "host/core/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Quellmar
{
	namespace
	{
		std::atomic<int> g_globalLevel{Log::Info};

		struct SinkHolder
		{
			std::mutex mutex;
			Log::Sink sink;
		};

		SinkHolder& sinkHolder()
		{
			static SinkHolder* holder = new SinkHolder;    // never destroyed: logging works during static destruction
			return *holder;
		}
	}

	void Log::setGlobalLevel(Level level) { g_globalLevel.store(level); }

	Log::Level Log::globalLevel() { return static_cast<Level>(g_globalLevel.load()); }

	bool Log::isAccepted(Level level, const char* /*category*/) { return static_cast<int>(level) >= g_globalLevel.load(); }

	void Log::log(Level level, const char* category, const std::string& message, const char* file, int line)
	{
		if (!isAccepted(level, category))
			return;
		Record record{level, category ? category : "", message, file ? file : "", line};
		SinkHolder& holder = sinkHolder();
		// Held while the sink runs, so deliveries come one at a time. A sink must therefore not
		// log an accepted message or call setSink itself: the mutex is not recursive and the
		// thread would block.
		std::lock_guard<std::mutex> lock(holder.mutex);
		if (holder.sink)
			holder.sink(record);
		else
			writeToStderr(record);
	}

	Log::Sink Log::setSink(Sink sink)
	{
		SinkHolder& holder = sinkHolder();
		// Waits for a delivery in progress, so once this returns the old sink is no longer called
		// from here.
		std::lock_guard<std::mutex> lock(holder.mutex);
		Sink previous = std::move(holder.sink);
		holder.sink = std::move(sink);
		return previous;
	}

	void Log::writeToStderr(const Record& record)
	{
		if (record.category.empty())
			std::fprintf(stderr, "[%s] %s\n", levelName(record.level), record.message.c_str());
		else
			std::fprintf(stderr, "[%s] %s: %s\n", levelName(record.level), record.category.c_str(), record.message.c_str());
	}

	const char* Log::levelName(Level level)
	{
		switch (level)
		{
			case Trace: return "TRACE";
			case Debug: return "DEBUG";
			case Info: return "INFO";
			case Warning: return "WARNING";
			case Error: return "ERROR";
			case Fatal: return "FATAL";
		}
		// Reached only by a value cast to Level from outside the enumerators.
		return "?";
	}
}
