/*
 * Checks output wrappers that collect vectors in a buffer of their own and hand them to the
 * caller's list, converted to its scalar type, only when they are destroyed. The inner blocks
 * therefore matter: each ends the wrapper's life before the target is examined.
 */
#include "host/core/OutputEigenVectorWrapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

using namespace Quellmar;
using namespace Quellmar::Utils;

// A copy would carry a second buffer for the same target, and the one destroyed last would decide
// the result.
static_assert(!std::is_copy_constructible_v<OutputEigenVectorWrapper<double, 3>>);
static_assert(!std::is_copy_assignable_v<OptionalOutputEigenVectorWrapper<float, 4>>);
// The hand-over happens on destruction, so deleting through the base must reach the derived part.
static_assert(std::has_virtual_destructor_v<EigenVectorWrapperImpl::EigenVectorWrapperOutputBase<double, 3>>);

TEST(OutputEigenVectorWrapper, CopiesIntoTargetConvertedWhenDestroyed)
{
	std::vector<Eigen::Vector3f> target;
	{
		OutputEigenVectorWrapper<double, 3> wrapper(target);
		wrapper.push_back({1.0, 2.5, -3.0});
		// Values that single precision cannot hold: 1 + 1e-12 rounds to 1, and the smallest double
		// to 0.
		wrapper.push_back({0.1, 1.0 + 1e-12, std::numeric_limits<double>::denorm_min()});
		EXPECT_TRUE(target.empty());   // nothing before destruction
	}
	ASSERT_EQ(target.size(), 2u);
	EXPECT_EQ(target[0], Eigen::Vector3f(1.0f, 2.5f, -3.0f));
	EXPECT_EQ(target[1][0], static_cast<float>(0.1));
	EXPECT_EQ(target[1][1], 1.0f);
	EXPECT_EQ(target[1][2], 0.0f);
}

TEST(OutputEigenVectorWrapper, ResizesTargetToBuffer)
{
	struct Case
	{
		size_t before;
		size_t produced;
	};
	// Emptied, shrunk, grown and kept at its size; no old 9 may survive.
	for (const Case c : {Case{5, 0}, Case{5, 2}, Case{0, 3}, Case{3, 3}})
	{
		std::vector<Eigen::Vector3f> target(c.before, Eigen::Vector3f::Constant(9));
		{
			OptionalOutputEigenVectorWrapper<double, 3> wrapper(target);
			EXPECT_TRUE(wrapper.wanted());
			for (size_t i = 0; i < c.produced; ++i)
				wrapper.push_back(Eigen::Vector3d::Constant(static_cast<double>(i)));
		}
		ASSERT_EQ(target.size(), c.produced);
		for (size_t i = 0; i < c.produced; ++i)
			EXPECT_EQ(target[i], Eigen::Vector3f::Constant(static_cast<float>(i)));
	}
}

TEST(OutputEigenVectorWrapper, FloatColoursArePlainCopies)
{
	std::vector<Eigen::Vector4f> target;
	{
		OptionalOutputEigenVectorWrapper<float, 4> wrapper(target);
		wrapper.push_back({0.1f, 0.2f, 0.3f, 0.4f});
	}
	ASSERT_EQ(target.size(), 1u);
	EXPECT_EQ(target[0], Eigen::Vector4f(0.1f, 0.2f, 0.3f, 0.4f));
}

TEST(OutputEigenVectorWrapper, DefaultFunctionWritesNothing)
{
	std::vector<Eigen::Vector2f> untouched(2, Eigen::Vector2f(7, 7));
	{
		OptionalOutputEigenVectorWrapper<float, 2> wrapper;
		EXPECT_FALSE(wrapper.wanted());
		// Without a target, adding is still allowed, so producers need not check first.
		wrapper.push_back({1, 2});
	}
	EXPECT_EQ(untouched.size(), 2u);
	{
		OutputEigenVectorWrapper<double, 3> collectOnly;
		collectOnly.push_back({1, 2, 3});
		// What was collected can be read from the buffer while the wrapper lives.
		EXPECT_EQ(collectOnly.buffer().size(), 1u);
	}
}

TEST(OutputEigenVectorWrapper, DestroyedThroughBasePointer)
{
	std::vector<Eigen::Vector3f> target;
	std::unique_ptr<EigenVectorWrapperImpl::EigenVectorWrapperOutputBase<double, 3>> wrapper =
		std::make_unique<OptionalOutputEigenVectorWrapper<double, 3>>(target);
	wrapper->push_back({4, 5, 6});
	wrapper.reset();
	ASSERT_EQ(target.size(), 1u);
	EXPECT_EQ(target[0], Eigen::Vector3f(4, 5, 6));
}
