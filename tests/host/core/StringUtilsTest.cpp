/*
 * Checks the text helpers of `String`, the version reported by `Framework` and the two `Container`
 * algorithms against literal expected results. Each test builds its own inputs and shares no state
 * with the others, so they can run in any order. Number formatting is also tested as a round trip
 * over generated values, where a table could not cover the range.
 */
#include "host/core/Container.h"
#include "host/core/Framework.h"
#include "host/core/StringUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>

using namespace Quellmar;

TEST(String, FromDoubleGivesTheShortestTextThatReadsBack)
{
	// Shortest refers to the digits, not the notation: 1e-5 is expected as 0.00001 although 1e-05
	// has fewer characters, while 1.5e-7 does switch to an exponent.
	const struct
	{
		double value;
		const char* text;
	} cases[] = {
		{30.0, "30"},
		{0.1, "0.1"},
		{-2.5, "-2.5"},
		{29.97, "29.97"},
		{0.0, "0"},
		{1.0 / 3.0, "0.3333333333333333"},
		{123456789012.5, "123456789012.5"},
		{1e-5, "0.00001"},
		{1e21, "1e+21"},
		{1.5e-7, "1.5e-07"},
		{std::numeric_limits<double>::infinity(), "inf"},
		{-std::numeric_limits<double>::infinity(), "-inf"},
		{std::nan(""), "nan"},
	};
	// Comparing texts lets the NaN row be checked, since NaN compares unequal even to itself.
	for (const auto& c : cases)
		EXPECT_EQ(String::fromDouble(c.value), c.text) << c.text;

	std::mt19937_64 random(7);
	std::uniform_real_distribution<double> exponent(-30.0, 30.0);
	for (int i = 0; i < 2000; ++i)
	{
		// Drawing the exponent evenly spreads the magnitudes from 1e-30 to 1e30; even rounds give
		// negative values, odd ones positive. The comparison below is exact, so losing a single
		// bit fails.
		const double value = std::pow(10.0, exponent(random)) * (i % 2 ? 1 : -1);
		EXPECT_EQ(std::stod(String::fromDouble(value)), value) << String::fromDouble(value);
	}
}

TEST(String, SplitKeepsEmptyPartsByDefault)
{
	using V = std::vector<std::string>;
	// An empty text still yields one empty part, and an empty separator leaves the text whole.
	// With both options trimming comes first: the middle part of " a ; ;b " is a space, becomes
	// empty and is then skipped.
	const struct
	{
		const char* text;
		const char* separator;
		int options;
		V parts;
	} cases[] = {
		{"dev:item", ":", 0, {"dev", "item"}},
		{"dev", ":", 0, {"dev"}},
		{"", ":", 0, {""}},
		{"a::b:", ":", 0, {"a", "", "b", ""}},
		{"k1=v1 ; k2=v2", ";", 0, {"k1=v1 ", " k2=v2"}},
		{"a<>b<>c", "<>", 0, {"a", "b", "c"}},
		{"abc", "", 0, {"abc"}},
		{"a::b:", ":", String::SkipEmptyParts, {"a", "b"}},
		{" a ; ;b ", ";", String::TrimParts, {"a", "", "b"}},
		{" a ; ;b ", ";", String::TrimParts | String::SkipEmptyParts, {"a", "b"}},
	};
	for (const auto& c : cases)
		EXPECT_EQ(String::split(c.text, c.separator, c.options), c.parts) << c.text;
}

TEST(String, SmallHelpers)
{
	EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
	EXPECT_EQ(String::join({}, ", "), "");
	EXPECT_EQ(String::trimCopy(" \t a b \r\n"), "a b");
	EXPECT_EQ(String::trimCopy("   "), "");
	// Only ASCII letters change case, so the non-ASCII letter stays as it is.
	EXPECT_EQ(String::toLowerCopy("MiXeD 123 ÄB"), "mixed 123 Äb");
	EXPECT_EQ(String::toUpperCopy("abc"), "ABC");
	EXPECT_TRUE(String::startsWith("TrackerA", "Track"));
	EXPECT_FALSE(String::startsWith("Tra", "Track"));
	EXPECT_TRUE(String::startsWith("x", ""));
	EXPECT_TRUE(String::endsWith("file.qlm", ".qlm"));
	EXPECT_FALSE(String::endsWith("qlm", ".qlm"));
	// Matches are taken from the left without overlapping: the first two letters become "b" and
	// the last "a" remains.
	EXPECT_EQ(String::replaceAllCopy("aaa", "aa", "b"), "ba");
	EXPECT_EQ(String::replaceAllCopy("x_name_y", "_", "::"), "x::name::y");
	EXPECT_EQ(String::replaceAllCopy("abc", "", "z"), "abc");
}

TEST(String, DurationTexts)
{
	EXPECT_EQ(String::fromDurationMs(10000.0), "0:10.000");
	EXPECT_EQ(String::fromDurationMs(61234.4), "1:01.234");
	// 3723004 ms is 3600000 + 2 * 60000 + 3 * 1000 + 4. Minutes are padded to two digits only when
	// hours precede them.
	EXPECT_EQ(String::fromDurationMs(3723004.0), "1:02:03.004");
	EXPECT_EQ(String::fromDurationMs(-1500.0), "-0:01.500");
	EXPECT_EQ(String::fromDurationMs(0.0), "0:00.000");
	EXPECT_EQ(String::fromDurationMs(std::nan("")), "--:--");
}

TEST(Framework, VersionIsTheHostVersion)
{
	// These literals must be changed together with the host's version.
	const Utils::Version v = Framework::version();
	EXPECT_EQ(v.major, 4);
	EXPECT_EQ(v.minor, 4);
	EXPECT_EQ(v.patch, 6);
	EXPECT_EQ(v.toString(), "4.4.6");
	EXPECT_EQ((Utils::Version{1, 2, 3, "rc1", "abc"}.toString()), "1.2.3-rc1 (abc)");
}

TEST(Container, TransformedMapsInIterationOrderWithReservedCapacity)
{
	const std::map<std::string, int> table{{"b", 2}, {"a", 1}, {"c", 3}};
	const auto keys = Container::transformed(table, [](const auto& entry) { return entry.first + "!"; });
	EXPECT_EQ(keys, (std::vector<std::string>{"a!", "b!", "c!"}));
	// Growing step by step could leave spare capacity, so an exact 3 points to a single
	// reservation.
	EXPECT_EQ(keys.capacity(), 3u);
	EXPECT_TRUE(Container::transformed(std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(Container, ExtractIfMovesMatchesOutStably)
{
	std::vector<std::unique_ptr<int>> items;
	for (int i = 1; i <= 5; ++i)
		items.push_back(std::make_unique<int>(i));
	// `std::unique_ptr` cannot be copied, so the elements have to be moved out; both vectors keep
	// their relative order.
	const auto extracted = Container::extractIf(items, [](const std::unique_ptr<int>& p) { return *p % 2 == 0; });
	ASSERT_EQ(extracted.size(), 2u);
	EXPECT_EQ(*extracted[0], 2);
	EXPECT_EQ(*extracted[1], 4);
	ASSERT_EQ(items.size(), 3u);
	EXPECT_EQ(*items[0], 1);
	EXPECT_EQ(*items[1], 3);
	EXPECT_EQ(*items[2], 5);

	const auto none = Container::extractIf(items, [](const std::unique_ptr<int>&) { return false; });
	EXPECT_TRUE(none.empty());
	EXPECT_EQ(items.size(), 3u);
}
