/*
 * Stores a selection as one of three alternatives and answers queries by testing which one is
 * held. The setters normalise their input first, so a stored range has first >= 0 and last >=
 * first, and a stored list is sorted, unique and not empty. The queries rely on these rules
 * without checking them again. Reading from properties goes through the same setters.
 */
#include "host/image/Selection.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace Quellmar
{
	Selection::Selection() = default;
	Selection::~Selection() = default;
	Selection::Selection(const Selection& other) = default;
	Selection& Selection::operator=(const Selection& other) = default;

	Selection Selection::fromFirstLastSkip(int first, int last, int skip)
	{
		Selection s;
		s.setRange(first, last, skip);
		return s;
	}

	Selection Selection::fromIndices(std::vector<int> indices)
	{
		Selection s;
		s.setIndices(std::move(indices));
		return s;
	}

	void Selection::setAll(int count)
	{
		setRange(0, count - 1, 0);
	}

	void Selection::setNone()
	{
		m_value = None{};
	}

	void Selection::setRange(int first, int last, int skip)
	{
		// Clamping comes before the emptiness test, so setRange(-3, 5, 1) selects 0, 2, 4. The
		// upper limit on skip keeps the skip + 1 in the queries from overflowing.
		first = std::max(first, 0);
		skip = std::clamp(skip, 0, std::numeric_limits<int>::max() - 1);
		if (last < first)
			m_value = None{};
		else
			m_value = Regular{first, last, skip};
	}

	void Selection::setIndices(std::vector<int> indices)
	{
		// Sorting has to precede std::unique, which removes only adjacent duplicates: {5, -1, 2,
		// 5} becomes {2, 5}.
		indices.erase(std::remove_if(indices.begin(), indices.end(), [](int i) { return i < 0; }), indices.end());
		std::sort(indices.begin(), indices.end());
		indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
		if (indices.empty())
			m_value = None{};
		else
			m_value = Irregular{std::move(indices)};
	}

	int Selection::size() const
	{
		// The division counts the whole steps that fit: 0 to 10 with skip 2 gives 10 / 3 + 1 = 4,
		// for 0, 3, 6 and 9.
		if (const auto* r = std::get_if<Regular>(&m_value))
			return (r->last - r->first) / (r->skip + 1) + 1;
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return static_cast<int>(l->indices.size());
		return 0;
	}

	bool Selection::isSelected(int index) const
	{
		// The bounds are tested first, so the remainder is taken of a non-negative difference.
		if (const auto* r = std::get_if<Regular>(&m_value))
			return index >= r->first && index <= r->last && (index - r->first) % (r->skip + 1) == 0;
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return std::binary_search(l->indices.begin(), l->indices.end(), index);
		return false;
	}

	int Selection::firstSelected() const
	{
		if (const auto* r = std::get_if<Regular>(&m_value))
			return r->first;
		// front() needs a non-empty list, which setIndices ensures by storing None instead of an
		// empty one.
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return l->indices.front();
		return -1;
	}

	int Selection::lastSelected() const
	{
		// `last` itself need not be selected: 0 to 10 with skip 2 ends at 0 + 3 * 3 = 9.
		if (const auto* r = std::get_if<Regular>(&m_value))
			return r->first + (size() - 1) * (r->skip + 1);
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return l->indices.back();
		return -1;
	}

	int Selection::range() const
	{
		// Uses the bound as it was given, so 0 to 10 with skip 2 yields 11 although the largest
		// selected index is 9.
		if (const auto* r = std::get_if<Regular>(&m_value))
			return r->last + 1;
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return l->indices.back() + 1;
		return 0;
	}

	int Selection::skip() const
	{
		if (const auto* r = std::get_if<Regular>(&m_value))
			return r->skip;
		return 0;
	}

	std::vector<int> Selection::indices() const
	{
		if (const auto* l = std::get_if<Irregular>(&m_value))
			return l->indices;
		std::vector<int> result;
		if (const auto* r = std::get_if<Regular>(&m_value))
		{
			result.reserve(static_cast<std::size_t>(size()));
			// The counter is wider than int because the step past `last` may exceed the int range.
			for (long long i = r->first; i <= r->last; i += r->skip + 1)
				result.push_back(static_cast<int>(i));
		}
		return result;
	}

	void Selection::configure(const Properties* p)
	{
		if (!p)
			return;
		Configurable::configure(p);
		p->param("focus", m_focus);
		std::string text;
		// A list takes precedence: when "indices" is present, the range keys are not read.
		if (p->param("indices", text))
		{
			std::istringstream in(text);
			std::vector<int> list;
			long long v = 0;
			while (in >> v)
				if (v >= 0 && v <= std::numeric_limits<int>::max())
					list.push_back(static_cast<int>(v));
			// Extraction stops at the end of the text or at something that is no number. For "1 2
			// x" it stops at x before the end, so the whole list is rejected and the selection
			// stays as it was.
			if (!in.eof())
				QLM_LOG_WARN("Selection", "Ignoring a selection list that is not a list of numbers: \"" + text + "\"");
			else
				setIndices(std::move(list));
			return;
		}
		int first = 0;
		if (p->param("first", first))
		{
			// Starting from `first` makes a block without "last" select that single index.
			int last = first;
			int step = 0;
			p->param("last", last);
			p->param("skip", step);
			setRange(first, last, step);
		}
	}

	void Selection::configuration(Properties* p) const
	{
		if (!p)
			return;
		Configurable::configuration(p);
		p->setParam("focus", m_focus);
		if (const auto* r = std::get_if<Regular>(&m_value))
		{
			p->setParam("first", r->first);
			p->setParam("last", r->last);
			p->setParam("skip", r->skip);
		}
		else if (const auto* l = std::get_if<Irregular>(&m_value))
		{
			std::string text;
			for (int i : l->indices)
				text += (text.empty() ? "" : " ") + std::to_string(i);
			p->setParam("indices", text);
		}
	}
}
