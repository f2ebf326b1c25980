#pragma once

#include "host/core/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	/// Records every log message while alive (level, category, message) and restores
	/// the previous sink and threshold afterwards. Thread-safe.
	class LogCapture
	{
	public:
		struct Entry
		{
			Log::Level level;
			std::string category;
			std::string message;
		};

		explicit LogCapture(Log::Level threshold = Log::Trace, bool echo = false);
		~LogCapture();
		LogCapture(const LogCapture&) = delete;
		LogCapture& operator=(const LogCapture&) = delete;

		std::vector<Entry> entries() const;
		void clear();

		/// Number of entries with exactly this message (any level/category when not given).
		int count(const std::string& message) const;
		int count(Log::Level level, const std::string& category, const std::string& message) const;
		bool contains(const std::string& message) const { return count(message) > 0; }
		/// True when some message contains the given fragment.
		bool containsFragment(const std::string& fragment) const;
		/// Entries of the given level or above.
		std::vector<Entry> atLeast(Log::Level level) const;
		/// Entries of the given level or above, but for the warnings of a bounded queue whose
		/// consumer falls behind its producer and that drops its oldest entries, as it is built
		/// to (`isBacklogWarning`): a busy machine gives them to a run that is otherwise sound.
		std::vector<Entry> atLeastBesidesBacklog(Log::Level level) const;
		/// Whether the entry is such a warning of a queue that drops for a slow consumer.
		static bool isBacklogWarning(const Entry& entry);
		std::string dump() const;

	private:
		// On the heap: a capture lives on a test's stack, where a later test may place
		// another mutex, and the thread sanitizer would take the two for one (a std::mutex
		// tells it nothing when it goes) and report a lock-order cycle between them.
		const std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
		std::vector<Entry> m_entries;
		Log::Sink m_previousSink;
		Log::Level m_previousLevel;
		bool m_echo;
	};
}
