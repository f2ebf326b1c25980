/*
 * Checks a set of enumeration bits, first over a plain enumeration and then over a scoped one. The
 * set is built from enumerators, raw masks or other sets and read back through bits(), test() and
 * testAny(), so a wrong conversion shows up as a wrong number.
 */
#include "host/core/Flags.h"

#include <gtest/gtest.h>

using namespace Quellmar;

namespace
{
	enum Modification
	{
		DataChanged = 1,
		MainChanged = 2,
		ListChanged = 4
	};

	enum class Scoped
	{
		A = 1,
		B = 8
	};
	// A scoped enumeration has no built-in `|`, so Scoped::A | Scoped::B compiles only with these
	// operators declared.
	QLM_DECLARE_FLAG_OPERATORS(Scoped)
}

TEST(Flags, CombineTestAndClear)
{
	Flags<Modification> flags;
	EXPECT_TRUE(flags.none());
	EXPECT_FALSE(static_cast<bool>(flags));
	EXPECT_EQ(flags.bits(), 0);

	flags |= DataChanged;
	flags = flags | ListChanged;
	EXPECT_EQ(flags.bits(), 5);
	EXPECT_TRUE(flags.test(DataChanged));
	EXPECT_FALSE(flags.test(MainChanged));
	EXPECT_TRUE(flags.test(ListChanged));
	EXPECT_TRUE(flags.testAny(Flags<Modification>(MainChanged | ListChanged)));
	EXPECT_FALSE(flags.testAny(MainChanged));

	flags.set(DataChanged, false);
	EXPECT_EQ(flags, Flags<Modification>(ListChanged));
	EXPECT_EQ(ListChanged, flags);
	flags.reset(ListChanged);
	EXPECT_TRUE(flags.none());
}

TEST(Flags, RawMasksKeepUnknownBits)
{
	// Callers pass raw masks such as 0xffff; the set keeps every bit.
	const Flags<Modification> all = 0xffff;
	EXPECT_EQ(all.bits(), 0xffff);
	EXPECT_TRUE(all.test(DataChanged) && all.test(MainChanged) && all.test(ListChanged));
	EXPECT_EQ((all & Flags<Modification>(MainChanged)).bits(), 2);
	// The inversion also sets bits beyond the three enumerators, so the mask 7 cuts the result
	// down to them: 7 without 2 is 5.
	EXPECT_EQ((~Flags<Modification>(MainChanged)).bits() & 7, 5);
	// A plain enum's `|` gives an int that converts.
	const Flags<Modification> two = DataChanged | MainChanged;
	EXPECT_EQ(two.bits(), 3);
}

TEST(Flags, ScopedEnumerationsCombineThroughTheDeclaredOperator)
{
	const Flags<Scoped> flags = Scoped::A | Scoped::B;
	EXPECT_EQ(flags.bits(), 9);
	EXPECT_TRUE(flags.test(Scoped::B));
	EXPECT_EQ((Scoped::A | Flags<Scoped>(Scoped::B)), flags);
}
