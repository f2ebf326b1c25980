/*
 * Checks Selection, a set of chosen indices with a focus, and Selectable, which holds one and
 * announces changes. Selections are built from a range with a skip or from a list, then read back
 * as indices, range and membership. Configuration is written to Properties and read into a fresh
 * object. The Selectable tests count signals to show that only real changes are announced, and
 * read the selection from a second thread while the focus changes.
 */
#include "host/core/Properties.h"
#include "host/image/Selectable.h"
#include "host/image/Selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Quellmar;

TEST(Selection, RegularRanges)
{
	struct Row
	{
		int first, last, skip;
		std::vector<int> indices;
		int range;
	};
	// The step is skip + 1, so 2 to 10 with skip 2 selects 2, 5 and 8. The range is still 11, one
	// past the given end and not past the last hit. A negative first index or skip is raised to 0,
	// and an end before the start selects nothing.
	const Row rows[] = {
		{0, 4, 0, {0, 1, 2, 3, 4}, 5},
		{2, 10, 2, {2, 5, 8}, 11},
		{3, 3, 5, {3}, 4},
		{5, 4, 0, {}, 0},
		{-3, 2, -1, {0, 1, 2}, 3},
	};
	for (const Row& r : rows)
	{
		const Selection s = Selection::fromFirstLastSkip(r.first, r.last, r.skip);
		EXPECT_EQ(s.indices(), r.indices) << r.first << ".." << r.last << "/" << r.skip;
		EXPECT_EQ(s.size(), static_cast<int>(r.indices.size()));
		EXPECT_EQ(s.range(), r.range);
		EXPECT_EQ(s.firstSelected(), r.indices.empty() ? -1 : r.indices.front());
		EXPECT_EQ(s.lastSelected(), r.indices.empty() ? -1 : r.indices.back());
		// Probes one index below zero and some above the largest range of 11, where nothing may be
		// selected.
		for (int i = -1; i < 13; ++i)
			EXPECT_EQ(s.isSelected(i), std::find(r.indices.begin(), r.indices.end(), i) != r.indices.end()) << i;
	}
	// the range end given comes back as range() - 1, and the skip as skip()
	const Selection s = Selection::fromFirstLastSkip(4, 20, 3);
	EXPECT_EQ(s.firstSelected(), 4);
	EXPECT_EQ(s.range() - 1, 20);
	EXPECT_EQ(s.skip(), 3);
	EXPECT_EQ(s.lastSelected(), 20);
}

TEST(Selection, SetAllIndicesAndNone)
{
	Selection s;
	EXPECT_TRUE(s.isNone());
	EXPECT_EQ(s.focus(), 0);
	s.setAll(3);
	EXPECT_EQ(s.indices(), (std::vector<int>{0, 1, 2}));
	s.setAll(0);
	EXPECT_TRUE(s.isNone());
	// Indices are sorted, with the duplicate 7 and the negative -2 dropped. The range is then 7 +
	// 1 = 8.
	s.setIndices({7, -2, 3, 7, 1});
	EXPECT_EQ(s.indices(), (std::vector<int>{1, 3, 7}));
	EXPECT_EQ(s.range(), 8);
	EXPECT_EQ(s.skip(), 0);
	EXPECT_TRUE(s.isSelected(3));
	EXPECT_FALSE(s.isSelected(2));
	s.setFocus(2);
	EXPECT_EQ(s.focus(), 2);
	s.setNone();
	EXPECT_EQ(s.size(), 0);
	// The focus is independent of the selected indices: 2 was not among them, and clearing them
	// leaves it unchanged.
	EXPECT_EQ(s.focus(), 2);
}

TEST(Selection, ConfigurationRoundTrip)
{
	for (const Selection& original :
		 {Selection::fromFirstLastSkip(2, 9, 1), Selection::fromIndices({4, 8, 15}), Selection()})
	{
		Selection s = original;
		s.setFocus(5);
		Properties block;
		s.configuration(&block);
		Selection read;
		read.configure(&block);
		EXPECT_EQ(read, s);
	}
	Properties garbage;
	garbage.setParam("indices", std::string("1 2 x"));
	Selection kept = Selection::fromFirstLastSkip(0, 3);
	kept.configure(&garbage);
	// One unreadable entry rejects the whole list, so the old selection stays and not even 1 and 2
	// are taken.
	EXPECT_EQ(kept.indices(), (std::vector<int>{0, 1, 2, 3}));
	kept.configure(nullptr);
}

namespace
{
	class Elements : public Selectable
	{
	public:
		int size() const override { return 4; }
	};
}

TEST(Selectable, ChangesAreAnnouncedOnce)
{
	Elements e;
	int changes = 0;
	auto connection = e.signalSelectionChanged.connect([&] { ++changes; });
	EXPECT_EQ(e.focus(), 0);
	e.setFocus(0);
	EXPECT_EQ(changes, 0);
	e.setFocus(3);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(e.focus(), 3);
	Selection s;
	s.setAll(e.size());
	s.setFocus(1);
	// Selected indices and focus both change here, yet listeners hear of it once.
	e.setSelection(s);
	EXPECT_EQ(changes, 2);
	e.setSelection(s);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(e.selection(), s);
	EXPECT_EQ(e.focus(), 1);
	{
		e.signalSelectionChanged.setBlocked(true);
		e.setFocus(2);
		e.signalSelectionChanged.setBlocked(false);
	}
	// A change made while blocked takes effect but is not announced later.
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(e.focus(), 2);
}

TEST(Selectable, FocusFromAnotherThread)
{
	Elements e;
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		while (!stop)
			(void)e.selection().size();
	});
	for (int i = 0; i < 1000; ++i)
		e.setFocus(i % 4);
	// The reader loops until this flag is set, so it must come before join(). The last value
	// written is 999 % 4 = 3.
	stop = true;
	reader.join();
	EXPECT_EQ(e.focus(), 3);
}
