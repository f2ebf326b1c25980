#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Quellmar
{
	/// Process-wide logging of the host.
	///
	/// Callers test `isAccepted` first and compose a message only when it passes,
	/// then call `log` (usually with an empty file name and line -1).
	/// The sink is swappable and every call is thread-safe.
	class Log
	{
	public:
		enum Level
		{
			Trace = 0,
			Debug = 1,
			Info = 2,
			Warning = 3,
			Error = 4,
			Fatal = 5
		};

		/// One delivered message.
		struct Record
		{
			Level level;
			std::string category;
			std::string message;
			std::string file;
			int line;
		};

		using Sink = std::function<void(const Record&)>;

		/// Messages below the global threshold are rejected (default: Info).
		static void setGlobalLevel(Level level);
		static Level globalLevel();

		/// True when a message of this level and category would be delivered.
		static bool isAccepted(Level level, const char* category);

		/// Delivers one message to the current sink if it is accepted.
		static void log(Level level, const char* category, const std::string& message, const char* file = "", int line = -1);

		/// Replaces the sink and returns the previous one; an empty sink restores the default (stderr).
		static Sink setSink(Sink sink);

		/// Default sink: one line per message on stderr.
		static void writeToStderr(const Record& record);

		static const char* levelName(Level level);
	};
}

/// Convenience macros: compose the message only when it will be delivered.
#define QLM_LOG(level, category, msg)                                                      \
	do                                                                                     \
	{                                                                                      \
		if (::Quellmar::Log::isAccepted((level), (category)))                              \
			::Quellmar::Log::log((level), (category), std::string(msg), "", -1);          \
	} while (0)
#define QLM_LOG_DEBUG(category, msg) QLM_LOG(::Quellmar::Log::Debug, category, msg)
#define QLM_LOG_INFO(category, msg) QLM_LOG(::Quellmar::Log::Info, category, msg)
#define QLM_LOG_WARN(category, msg) QLM_LOG(::Quellmar::Log::Warning, category, msg)
#define QLM_LOG_ERROR(category, msg) QLM_LOG(::Quellmar::Log::Error, category, msg)
