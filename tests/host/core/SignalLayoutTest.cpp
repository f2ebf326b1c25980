// A class holds the same members at the same size whether it was compiled with NDEBUG or without:
// the check of the unsynchronised signals is compiled out of release builds, its mark is not. A
// plug-in built with the other setting than the host's libraries shares their objects (a stream,
// its data, an algorithm) and must find every member where the host put it.
#include "SignalLayoutFingerprint.h"

#include <gtest/gtest.h>

namespace SignalLayoutTests
{
	TEST(SignalLayout, EveryClassHasTheSameSizeWithAndWithoutNdebug)
	{
		ASSERT_NE(signalUseCheckedInThisUnit(), signalUseCheckedInTheOtherBuild())
			<< "the other unit must be built with the other NDEBUG setting";
		const std::vector<ClassLayout> mine = classLayoutsOfThisUnit();
		const std::vector<ClassLayout> other = classLayoutsOfTheOtherBuild();
		ASSERT_EQ(mine.size(), other.size());
		const char* const myBuild = signalUseCheckedInThisUnit() ? "checked" : "release";
		const char* const otherBuild = signalUseCheckedInThisUnit() ? "release" : "checked";
		for (size_t i = 0; i < mine.size(); ++i)
		{
			EXPECT_EQ(mine[i].size, other[i].size)
				<< mine[i].name << ": " << mine[i].size << " bytes in the " << myBuild << " build, " << other[i].size << " in the " << otherBuild << " build";
			EXPECT_EQ(mine[i].alignment, other[i].alignment) << mine[i].name;
		}
	}
}
