#pragma once

#include "host/core/Configurable.h"

#include <variant>
#include <vector>

namespace Quellmar
{
	/// Which elements (images, frames, samples) of a data object are selected, and which one
	/// has the focus.
	///
	/// The selection is nothing, a regular range (every (skip + 1)-th index from `first` up to
	/// `last`) or an explicit list of indices. The focus is an index of its own (0 at first),
	/// independent of the selected ones.
	class Selection : public Configurable
	{
	public:
		struct None
		{
			bool operator==(const None&) const { return true; }
		};
		struct Regular
		{
			int first = 0;
			int last = -1;
			int skip = 0;
			bool operator==(const Regular& o) const { return first == o.first && last == o.last && skip == o.skip; }
		};
		struct Irregular
		{
			std::vector<int> indices;   ///< ascending, unique, not negative
			bool operator==(const Irregular& o) const { return indices == o.indices; }
		};
		using Variant = std::variant<None, Regular, Irregular>;

		/// Nothing selected, focus 0.
		Selection();
		~Selection() override;
		Selection(const Selection& other);
		Selection& operator=(const Selection& other);

		/// Every (skip + 1)-th index from `first` to `last`; a negative first or skip counts as 0,
		/// a range without indices selects nothing.
		static Selection fromFirstLastSkip(int first, int last, int skip = 0);
		/// The given indices (sorted, duplicates and negative ones dropped).
		static Selection fromIndices(std::vector<int> indices);

		/// Selects the indices 0 to count - 1 (nothing for a count of 0 or less).
		void setAll(int count);
		void setNone();
		void setRange(int first, int last, int skip = 0);
		void setIndices(std::vector<int> indices);

		const Variant& value() const { return m_value; }
		bool isNone() const { return size() == 0; }
		bool isRegular() const { return std::holds_alternative<Regular>(m_value); }

		/// Number of selected indices.
		int size() const;
		bool isSelected(int index) const;
		/// The smallest selected index; -1 when nothing is selected.
		int firstSelected() const;
		/// The largest selected index; -1 when nothing is selected.
		int lastSelected() const;
		/// One past the end of the selected range: `last + 1` of a regular range (so a selection
		/// made with `fromFirstLastSkip(f, l, s)` gives back l as `range() - 1`), the largest index
		/// + 1 of a list; 0 without selection.
		int range() const;
		/// The step minus one of a regular range; 0 otherwise.
		int skip() const;
		/// Every selected index, ascending.
		std::vector<int> indices() const;

		int focus() const { return m_focus; }
		void setFocus(int index) { m_focus = index; }

		/// Keys "focus" (int); "first", "last", "skip" (ints) for a range or "indices" (text of
		/// blank-separated numbers) for a list. A block with neither keeps the selection, a
		/// missing "focus" keeps the focus. A null block does nothing.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		bool operator==(const Selection& other) const { return m_value == other.m_value && m_focus == other.m_focus; }
		bool operator!=(const Selection& other) const { return !(*this == other); }

	private:
		Variant m_value;
		int m_focus = 0;
	};
}
