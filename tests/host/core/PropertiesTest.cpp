/*
 * Exercises a named container of typed parameters, attributes and nested sub-blocks through its
 * public calls. It checks the type a value is stored under, the conversions a read accepts, and
 * what setting, removing, copying and merging leave behind. Each test builds its own containers,
 * so none relies on another having run. Reads report success as a bool and deliver through an
 * output argument; outputs are often preloaded with a recognisable value so that a refused read
 * that wrote anyway would show. One helper template covers the store-and-read-back check, another
 * the limits of the integer types.
 */
#include "host/core/Properties.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>

using namespace Quellmar;
using PropertiesDetail::Attribute;
using PropertiesDetail::ValueType;

namespace
{
	// The narrow underlying type matters: it tops out at 255, so a stored 70000 has to be refused
	// when read as this enum.
	enum class Colour : unsigned char
	{
		Red = 0,
		Green = 1,
		Blue = 2
	};

	// Each element differs, for example row 2, column 3 holds 23.5, so swapped rows and columns or
	// a lost fraction would break the comparison.
	Eigen::Matrix4d sampleMatrix()
	{
		Eigen::Matrix4d m;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				m(r, c) = r * 10 + c + 0.5;
		return m;
	}

	template <typename T>
	void expectStoredAs(const T& value, ValueType type)
	{
		Properties p;
		p.setParam("k", value);
		// Guards the dereference below. A failed ASSERT returns from this helper only, so the
		// calling test carries on with its next value.
		ASSERT_NE(p.findParam("k"), nullptr);
		EXPECT_EQ(p.findParam("k")->value.type(), type);
		// For an empty optional this starting value already equals the expected one, so there the
		// type check and the returned bool carry the test.
		T read{};
		ASSERT_TRUE(p.param("k", read));
		EXPECT_TRUE(read == value);
	}
}

TEST(Properties, EveryValueTypeIsStoredWithItsOwnTypeAndReadBack)
{
	expectStoredAs(true, ValueType::Bool);
	expectStoredAs(-7, ValueType::Int);
	expectStoredAs(std::numeric_limits<long long>::min(), ValueType::Int64);
	expectStoredAs(123456789012L, ValueType::Int64);
	// Without the cast the literal would be an int and would be stored as Int.
	expectStoredAs(static_cast<unsigned short>(65535), ValueType::UInt16);
	expectStoredAs(4000000000u, ValueType::UInt32);
	expectStoredAs(std::numeric_limits<unsigned long>::max(), ValueType::UInt64);
	expectStoredAs(std::numeric_limits<unsigned long long>::max(), ValueType::UInt64);
	expectStoredAs(0.1, ValueType::Double);
	expectStoredAs(std::string("text with \"quotes\"\n{braces} äöü"), ValueType::String);
	expectStoredAs(Eigen::Vector2d(1.5, -2), ValueType::Vector2d);
	expectStoredAs(Eigen::Vector3d(1, 2, 3), ValueType::Vector3d);
	expectStoredAs(Eigen::Vector4d(1, 2, 3, 4), ValueType::Vector4d);
	expectStoredAs(Eigen::Vector2i(-1, 2), ValueType::Vector2i);
	expectStoredAs(Eigen::Vector3i(1, 2, 3), ValueType::Vector3i);
	expectStoredAs(Eigen::Vector4i(1, 2, 3, std::numeric_limits<int>::min()), ValueType::Vector4i);
	expectStoredAs(sampleMatrix(), ValueType::Matrix4d);
	expectStoredAs(std::optional<int>(), ValueType::OptionalInt);
	// Zero must stay distinct from empty: the read has to yield an optional holding 0.
	expectStoredAs(std::optional<int>(0), ValueType::OptionalInt);

	Properties p;
	// Done outside the helper, where T would be deduced as a char array and == would not compare
	// the text.
	p.setParam("literal", "abc");
	std::string s;
	ASSERT_TRUE(p.param("literal", s));
	EXPECT_EQ(s, "abc");
	EXPECT_EQ(p.findParam("literal")->value.type(), ValueType::String);
}

TEST(Properties, MissingOrUnusableValuesLeaveTheOutputUntouched)
{
	Properties p;
	p.setParam("big", 70000);
	p.setParam("negative", -1);
	p.setParam("two", 2);
	p.setParam("word", std::string("hello"));
	p.setParam("vec", Eigen::Vector3d(1, 2, 3));
	p.setParam("empty", std::optional<int>());
	p.setParam("nan", std::nan(""));
	p.setParam("huge", 1e300);
	p.setParam("u64", std::numeric_limits<unsigned long long>::max());

	// 70000 lies above 65535 and -1 below 0. A plain cast would have wrapped them to 4464 and
	// 65535.
	unsigned short u16 = 11;
	EXPECT_FALSE(p.param("big", u16));
	EXPECT_FALSE(p.param("negative", u16));
	EXPECT_EQ(u16, 11);
	unsigned long long u64 = 5;
	EXPECT_FALSE(p.param("negative", u64));
	EXPECT_EQ(u64, 5u);
	// 2 does not count as true merely for being non-zero. Starting from true makes a stray write
	// of false visible.
	bool b = true;
	EXPECT_FALSE(p.param("two", b));
	EXPECT_FALSE(p.param("word", b));
	EXPECT_TRUE(b);
	// Seven refused reads share this output, which is compared once after the last: an absent
	// name, a word, a vector, an empty optional, NaN, 1e300 and the largest unsigned 64-bit value.
	int i = 9;
	EXPECT_FALSE(p.param("missing", i));
	EXPECT_FALSE(p.param("word", i));
	EXPECT_FALSE(p.param("vec", i));
	EXPECT_FALSE(p.param("empty", i));
	EXPECT_FALSE(p.param("nan", i));
	EXPECT_FALSE(p.param("huge", i));
	EXPECT_FALSE(p.param("u64", i));
	// A plain cast of the stored maximum would give -1 here.
	long long ll = 3;
	EXPECT_FALSE(p.param("u64", ll));
	EXPECT_EQ(i, 9);
	EXPECT_EQ(ll, 3);
	// A vector of another length is refused rather than cut down to its first two components.
	Eigen::Vector2d v2(7, 7);
	EXPECT_FALSE(p.param("vec", v2));
	EXPECT_EQ(v2, Eigen::Vector2d(7, 7));
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	EXPECT_FALSE(p.param("vec", m));
	EXPECT_EQ(m, Eigen::Matrix4d::Identity());
	Colour c = Colour::Green;
	EXPECT_FALSE(p.param("big", c));   // does not fit the underlying type
	EXPECT_EQ(c, Colour::Green);
}

TEST(Properties, NumbersConvertBetweenTypesWhenTheResultFits)
{
	Properties p;
	p.setParam("int", 42);
	p.setParam("double", 29.6);
	p.setParam("negDouble", -2.5);
	p.setParam("text", std::string(" 17 "));
	p.setParam("textDouble", std::string("2.25"));
	p.setParam("one", 1);
	p.setParam("true", std::string("TRUE"));
	p.setParam("vecText", std::string("1, 2.5 3"));
	p.setParam("vecd", Eigen::Vector3d(1.4, -1.6, 2));
	p.setParam("opt", std::optional<int>(4));

	int i = 0;
	ASSERT_TRUE(p.param("double", i));
	EXPECT_EQ(i, 30);   // rounded to the nearest integer
	// -2.5 lies exactly halfway, so -3 pins down rounding away from zero; truncation or rounding
	// halves to even would give -2.
	ASSERT_TRUE(p.param("negDouble", i));
	EXPECT_EQ(i, -3);
	ASSERT_TRUE(p.param("text", i));
	EXPECT_EQ(i, 17);
	ASSERT_TRUE(p.param("opt", i));
	EXPECT_EQ(i, 4);
	unsigned short u16 = 0;
	ASSERT_TRUE(p.param("int", u16));
	EXPECT_EQ(u16, 42);
	double d = 0;
	ASSERT_TRUE(p.param("int", d));
	EXPECT_EQ(d, 42.0);
	ASSERT_TRUE(p.param("textDouble", d));
	EXPECT_EQ(d, 2.25);
	bool b = false;
	ASSERT_TRUE(p.param("one", b));
	EXPECT_TRUE(b);
	b = false;
	ASSERT_TRUE(p.param("true", b));
	EXPECT_TRUE(b);
	std::string s;
	// The text is the short form, not 29.600000000000001, which 17 significant digits would give.
	ASSERT_TRUE(p.param("double", s));
	EXPECT_EQ(s, "29.6");
	ASSERT_TRUE(p.param("vecd", s));
	EXPECT_EQ(s, "1.4 -1.6 2");
	// The source text mixes a comma and a blank as separators, and both have to be accepted.
	Eigen::Vector3d v;
	ASSERT_TRUE(p.param("vecText", v));
	EXPECT_EQ(v, Eigen::Vector3d(1, 2.5, 3));
	// Rounding applies per component: 1.4 becomes 1 and -1.6 becomes -2.
	Eigen::Vector3i vi;
	ASSERT_TRUE(p.param("vecd", vi));
	EXPECT_EQ(vi, Eigen::Vector3i(1, -2, 2));
	std::optional<int> o;
	ASSERT_TRUE(p.param("int", o));
	EXPECT_EQ(o, std::optional<int>(42));
	Colour c = Colour::Red;
	ASSERT_TRUE(p.param("one", c));
	EXPECT_EQ(c, Colour::Green);

	// An enum is stored as Int whatever its underlying type, here unsigned char.
	p.setParam("colour", Colour::Blue);
	EXPECT_EQ(p.findParam("colour")->value.type(), ValueType::Int);
	ASSERT_TRUE(p.param("colour", i));
	EXPECT_EQ(i, 2);
}

TEST(Properties, SetParamReplacesTheValueAndKeepsTypeHintAndAttributes)
{
	Properties p("block");
	// The third argument is the default, kept apart from the value.
	p.setParam("a", 1, 5);
	p.setParam("b", std::string("x"));
	ASSERT_TRUE(p.setParamType("a", PropertiesDetail::Enumeration));
	// "label" occurs twice: the last text wins but stays at the first position, which gives
	// label=A2, then min=0.
	ASSERT_TRUE(p.setParamAttributes("a", std::vector<Attribute>{{"label", "A"}, {"min", "0"}, {"label", "A2"}}));

	// Set without a default and with the same value type, so the earlier default 5 must survive.
	p.setParam("a", 2);
	int v = 0, def = 0;
	ASSERT_TRUE(p.param("a", v));
	ASSERT_TRUE(p.paramDefault("a", def));
	EXPECT_EQ(v, 2);
	EXPECT_EQ(def, 5);
	EXPECT_EQ(p.paramType("a"), PropertiesDetail::Enumeration);
	EXPECT_EQ(p.paramAttributes("a"), (std::vector<Attribute>{{"label", "A2"}, {"min", "0"}}));

	// another value type drops a default of the old type
	p.setParam("a", 2.5);
	EXPECT_FALSE(p.paramDefault("a", def));
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "b"}));

	// Setting a type or attributes does not create a parameter; an unknown name is refused.
	EXPECT_FALSE(p.setParamType("missing", 8));
	EXPECT_FALSE(p.setParamAttributes("missing", std::vector<Attribute>{}));
	EXPECT_EQ(p.paramType("missing"), PropertiesDetail::None);

	EXPECT_TRUE(p.removeParam("a"));
	EXPECT_FALSE(p.removeParam("a"));
	EXPECT_FALSE(p.hasParam("a"));
	std::string s;
	ASSERT_TRUE(p.param("b", s));   // the index follows the removal
	EXPECT_EQ(s, "x");
}

TEST(Properties, AttributeTextIsSplitIntoAttributes)
{
	struct Case
	{
		std::string text;
		bool ok;
		std::vector<Attribute> attributes;
	};
	// Quotes keep commas inside a value, while an unquoted value ends at the next comma and may
	// contain blanks. Empty text is valid and means no attributes. The refused rows lack a colon,
	// a closing quote, a separator after the quoted value, or a name.
	const Case cases[] = {
		{"values: 'None, X-Ray, Ultrasound', keys: '0, 1, 4'", true, {{"values", "None, X-Ray, Ultrasound"}, {"keys", "0, 1, 4"}}},
		{"min: 1025, max: 65535", true, {{"min", "1025"}, {"max", "65535"}}},
		{"min: 0, max: 2", true, {{"min", "0"}, {"max", "2"}}},
		{"label: Stream timeout [ms]", true, {{"label", "Stream timeout [ms]"}}},
		{"values: ''", true, {{"values", ""}}},
		{"", true, {}},
		{"no colon", false, {}},
		{"values: 'unterminated", false, {}},
		{"values: 'a' trailing, x: 1", false, {}},
		{": 3", false, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		Properties p;
		p.setParam("k", 1);
		// This earlier attribute tells the outcomes apart: accepted text replaces the whole list,
		// even with an empty one, while refused text leaves it as it was.
		p.setParamAttribute("k", "old", "1");
		// Created after the set-up calls, so the entries checked below come from this one parse:
		// none on success, exactly one warning on refusal.
		Quellmar::Test::LogCapture cap;
		EXPECT_EQ(p.setParamAttributes("k", c.text), c.ok);
		if (c.ok)
		{
			EXPECT_EQ(p.paramAttributes("k"), c.attributes);
			EXPECT_TRUE(cap.entries().empty());
		}
		else
		{
			EXPECT_EQ(p.paramAttributes("k"), (std::vector<Attribute>{{"old", "1"}}));
			EXPECT_EQ(cap.atLeast(Log::Warning).size(), 1u) << cap.dump();
		}
	}
}

TEST(Properties, BlockAttributes)
{
	Properties p("Quellmar::StreamSettings");
	p.setAttributes("label", "Stream");
	p.setAttribute("tooltip", "t");
	p.setAttribute("label", "Streams");
	EXPECT_EQ(p.attribute("label"), "Streams");
	EXPECT_EQ(p.attributes(), (std::vector<Attribute>{{"label", "Streams"}, {"tooltip", "t"}}));
	std::string out = "untouched";
	EXPECT_FALSE(p.attribute("missing", out));
	EXPECT_EQ(out, "untouched");
	EXPECT_TRUE(p.removeAttribute("tooltip"));
	EXPECT_FALSE(p.removeAttribute("tooltip"));
	// Passing a list replaces everything, so "label" goes as well and one attribute remains.
	p.setAttributes(std::vector<Attribute>{{"a", "1"}});
	EXPECT_EQ(p.attributes().size(), 1u);
}

TEST(Properties, SubBlocksKeepTheirOrderAndMayShareNames)
{
	Properties p("root");
	// The returned pointers refer to blocks owned by p and have to stay valid while further blocks
	// are added, since a is used after two more insertions.
	Properties* a = p.addSubProperties("Mesh");
	Properties* b = p.addSubProperties("Cloud");
	Properties* c = p.addSubProperties("Mesh");
	a->setParam("i", 0);
	c->setParam("i", 2);

	const auto all = p.subProperties();
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[0], a);
	EXPECT_EQ(all[1], b);
	EXPECT_EQ(all[2], c);
	EXPECT_EQ(all[2]->name(), "Mesh");
	EXPECT_EQ(p.subPropertiesAll("Mesh"), (std::vector<Properties*>{a, c}));
	// With a shared name, the single lookup yields the first block added.
	EXPECT_EQ(p.subProperties("Mesh"), a);
	EXPECT_EQ(p.subProperties("Absent", false), nullptr);
	const Properties& constP = p;
	// On a const container the create flag has no effect: nothing is added and null comes back.
	EXPECT_EQ(constP.subProperties("Absent", true), nullptr);
	EXPECT_EQ(constP.subPropertiesAll("Mesh").size(), 2u);

	Properties* created = p.subProperties("Absent", true);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(created->name(), "Absent");
	EXPECT_EQ(p.subProperties("Absent", true), created);
	EXPECT_EQ(p.subPropertiesCount(), 4);

	EXPECT_EQ(p.addSubProperties(std::unique_ptr<Properties>()), nullptr);
	// The recursive count finds one "i" in each "Mesh" block; the root itself has no parameters.
	EXPECT_EQ(p.paramCount(true), 2);
	EXPECT_EQ(p.paramCount(false), 0);

	// Removes both blocks of that name, so a and c must not be used from here on.
	EXPECT_EQ(p.removeSubProperties("Mesh"), 2);
	EXPECT_TRUE(p.removeSubProperties(b));
	EXPECT_FALSE(p.removeSubProperties(static_cast<const Properties*>(&p)));
	// Ownership passes to the caller, and the block lives on outside p.
	auto taken = p.takeSubProperties(created);
	ASSERT_NE(taken, nullptr);
	EXPECT_EQ(taken->name(), "Absent");
	EXPECT_EQ(p.subPropertiesCount(), 0);
	EXPECT_TRUE(p.isEmpty());
}

TEST(Properties, CopiesAreDeepAndCopyFromReplacesOrMerges)
{
	Properties source("source");
	source.setAttribute("label", "S");
	source.setParam("x", 1, 0);
	source.setParam("y", std::string("why"));
	source.addSubProperties("child")->setParam("z", 3.5);

	Properties copy(source);
	EXPECT_EQ(copy, source);
	// Changing the copy's child must leave the source alone, and the comparison has to descend
	// into sub-blocks to notice the difference.
	copy.subProperties("child")->setParam("z", 4.0);
	EXPECT_NE(copy, source);

	Properties target("target");
	target.setParam("old", true);
	target.addSubProperties("oldChild");
	target.copyFrom(source);
	EXPECT_EQ(target, source);

	Properties keepName("kept");
	keepName.copyFrom(&source, Properties::CopyKeepName);
	EXPECT_EQ(keepName.name(), "kept");
	EXPECT_TRUE(keepName.hasParam("x"));

	Properties merged("merged");
	merged.setParam("old", true);
	merged.setParam("x", 99);
	merged.addSubProperties("oldChild");
	// Merging keeps "old" and "oldChild", overwrites x (99 becomes 1) in its place, and appends y
	// and "child".
	merged.copyFrom(source, Properties::CopyMerge | Properties::CopyKeepName);
	EXPECT_EQ(merged.name(), "merged");
	EXPECT_EQ(merged.paramNames(), (std::vector<std::string>{"old", "x", "y"}));
	int x = 0;
	ASSERT_TRUE(merged.param("x", x));
	EXPECT_EQ(x, 1);
	EXPECT_EQ(merged.subPropertiesCount(), 2);

	Properties filtered;
	// The predicate receives each parameter name and returns true for those to copy.
	filtered.copyFrom(source, Properties::CopyNone, [](const std::string& key) { return key != "y"; });
	EXPECT_EQ(filtered.paramNames(), (std::vector<std::string>{"x"}));

	Properties* nullSource = nullptr;
	// A null source is a no-op: the target is not cleared.
	filtered.copyFrom(nullSource);
	EXPECT_EQ(filtered.paramNames(), (std::vector<std::string>{"x"}));

	// copying into itself, from its own child and into its own child
	Properties self(source);
	self.copyFrom(self);
	EXPECT_EQ(self, source);
	Properties parent(source);
	// The source lives inside the target, so replacing the target's content must not destroy the
	// child before it has been read.
	parent.copyFrom(*parent.subProperties("child"));
	EXPECT_EQ(parent.name(), "child");
	EXPECT_TRUE(parent.hasParam("z"));
	Properties outer(source);
	Properties* inner = outer.subProperties("child");
	// Here the target lives inside the source. The result nests one level deeper: the inner block
	// becomes a full copy of outer, with its own "child" holding z.
	inner->copyFrom(outer);
	EXPECT_EQ(inner->name(), "source");
	ASSERT_NE(inner->subProperties("child"), nullptr);
	EXPECT_TRUE(inner->subProperties("child")->hasParam("z"));

	Properties moved(std::move(copy));
	EXPECT_TRUE(moved.hasParam("x"));
	Properties assigned;
	assigned = source;
	EXPECT_EQ(assigned, source);
	assigned = std::move(moved);
	EXPECT_EQ(assigned.name(), "source");
	// Clearing removes the content but not the name, and a name alone does not make a block
	// non-empty.
	assigned.clear();
	EXPECT_TRUE(assigned.isEmpty());
	EXPECT_EQ(assigned.name(), "source");
}

namespace
{
	/// Reading the integer type T: its limits read back, one beyond either limit is refused and
	/// leaves the output alone.
	template <typename T>
	void expectIntegerRange()
	{
		// Names the instantiation in failure messages, since all types fail on the same lines.
		SCOPED_TRACE(typeid(T).name());
		using Limits = std::numeric_limits<T>;
		Properties p;
		// The limits are stored in the widest integer types, so reading them as a smaller T has to
		// go through a range check.
		p.setParam("max", static_cast<unsigned long long>(Limits::max()));
		p.setParam("min", static_cast<long long>(Limits::min()));
		p.setParam("maxText", std::to_string(Limits::max()));
		// 1 is not a limit of any tested type, so each successful read visibly changes it.
		T out = 1;
		ASSERT_TRUE(p.param("max", out));
		EXPECT_EQ(out, Limits::max());
		ASSERT_TRUE(p.param("min", out));
		EXPECT_EQ(out, Limits::min());
		ASSERT_TRUE(p.param("maxText", out));
		EXPECT_EQ(out, Limits::max());
		// Left out for unsigned 64-bit types, where adding 1 to the maximum would wrap to 0. For
		// signed char the stored value is 128.
		if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(unsigned long long))
		{
			p.setParam("above", static_cast<unsigned long long>(Limits::max()) + 1);
			out = 1;
			EXPECT_FALSE(p.param("above", out));
			EXPECT_EQ(out, 1);
		}
		// Needs a type wider than T: subtracting 1 from the smallest long long would overflow. For
		// signed char both stored values are -129, once as an integer and once as a double.
		if constexpr (std::is_signed_v<T> && sizeof(T) < sizeof(long long))
		{
			p.setParam("below", static_cast<long long>(Limits::min()) - 1);
			p.setParam("belowDouble", static_cast<double>(Limits::min()) - 1.0);
			out = 1;
			EXPECT_FALSE(p.param("below", out));
			EXPECT_FALSE(p.param("belowDouble", out));
			EXPECT_EQ(out, 1);
		}
	}
}

TEST(Properties, EveryIntegerTypeReadsWhatFitsItsRange)
{
	expectIntegerRange<signed char>();
	expectIntegerRange<unsigned char>();
	expectIntegerRange<short>();
	expectIntegerRange<unsigned short>();
	expectIntegerRange<int>();
	expectIntegerRange<unsigned int>();
	// The width of long depends on the platform; the conditions on sizeof choose the fitting
	// checks.
	expectIntegerRange<long>();
	expectIntegerRange<unsigned long>();
	expectIntegerRange<long long>();
	expectIntegerRange<unsigned long long>();
	expectIntegerRange<std::int64_t>();
	expectIntegerRange<std::uint16_t>();
}
