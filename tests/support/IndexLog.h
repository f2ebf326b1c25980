#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace Quellmar::Test
{
	/// The indices of records in the order they came, written from any thread (a producer's slot),
	/// each with whether it came after `mark()` was called.
	class IndexLog
	{
	public:
		void add(int index)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_indices.push_back(index);
			m_afterMark.push_back(m_mark.load());
		}
		std::vector<int> indices() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_indices;
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_indices.size();
		}
		/// Records from now on count as coming after the mark.
		void mark() { m_mark = true; }
		/// For each record, whether it came after the mark.
		std::vector<bool> marks() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_afterMark;
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<int> m_indices;
		std::vector<bool> m_afterMark;
		std::atomic<bool> m_mark{false};
	};
}
