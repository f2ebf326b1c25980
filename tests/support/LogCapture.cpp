/*
 * Replaces the global log sink with one that appends each record to a list, and answers queries
 * over that list. The constructor saves the old level and sink and the destructor puts them back,
 * so nested captures have to end in the reverse order of their start. The sink and the queries
 * share one mutex, since records may come from other threads.
 */
#include "LogCapture.h"

#include <sstream>

namespace Quellmar::Test
{
	LogCapture::LogCapture(Log::Level threshold, bool echo)
		: m_previousLevel(Log::globalLevel())
		, m_echo(echo)
	{
		Log::setGlobalLevel(threshold);
		m_previousSink = Log::setSink([this](const Log::Record& r) {
			{
				// The lock ends before the echo, so a slow stderr does not hold up other threads'
				// records.
				std::lock_guard<std::mutex> lock(*m_mutex);
				m_entries.push_back({r.level, r.category, r.message});
			}
			if (m_echo)
				Log::writeToStderr(r);
		});
	}

	LogCapture::~LogCapture()
	{
		// The sink captured `this`, so it has to go before the members it writes to are destroyed.
		Log::setSink(std::move(m_previousSink));
		Log::setGlobalLevel(m_previousLevel);
	}

	std::vector<LogCapture::Entry> LogCapture::entries() const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		return m_entries;
	}

	void LogCapture::clear()
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		m_entries.clear();
	}

	int LogCapture::count(const std::string& message) const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		int n = 0;
		for (const auto& e : m_entries)
			n += e.message == message ? 1 : 0;
		return n;
	}

	int LogCapture::count(Log::Level level, const std::string& category, const std::string& message) const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		int n = 0;
		for (const auto& e : m_entries)
			n += (e.level == level && e.category == category && e.message == message) ? 1 : 0;
		return n;
	}

	bool LogCapture::containsFragment(const std::string& fragment) const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		for (const auto& e : m_entries)
			if (e.message.find(fragment) != std::string::npos)
				return true;
		return false;
	}

	std::vector<LogCapture::Entry> LogCapture::atLeast(Log::Level level) const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		std::vector<Entry> result;
		for (const auto& e : m_entries)
			if (e.level >= level)
				result.push_back(e);
		return result;
	}

	bool LogCapture::isBacklogWarning(const Entry& entry)
	{
		struct Backlog
		{
			const char* category;
			const char* start;
		};
		static const Backlog kBacklogs[] = {
			{"StreamAlgorithmExecutor", "Processing falls behind the input stream; the oldest waiting frames are dropped"},
			{"TrackingStreamDisplayHandler", "The views do not keep up with the tracking stream"},
		};
		if (entry.level != Log::Warning)
			return false;
		// `rfind(start, 0)` can match at position 0 only, which makes it a prefix test: the text
		// after the listed start may vary.
		for (const Backlog& backlog : kBacklogs)
			if (entry.category == backlog.category && entry.message.rfind(backlog.start, 0) == 0)
				return true;
		return false;
	}

	std::vector<LogCapture::Entry> LogCapture::atLeastBesidesBacklog(Log::Level level) const
	{
		std::vector<Entry> result;
		// Takes no lock here, as `atLeast` does and the mutex is not recursive. What it returns is
		// a copy, so moving entries out leaves the capture intact.
		for (auto& e : atLeast(level))
			if (!isBacklogWarning(e))
				result.push_back(std::move(e));
		return result;
	}

	std::string LogCapture::dump() const
	{
		std::lock_guard<std::mutex> lock(*m_mutex);
		std::ostringstream out;
		for (const auto& e : m_entries)
			out << Log::levelName(e.level) << " [" << e.category << "] " << e.message << "\n";
		return out.str();
	}
}
