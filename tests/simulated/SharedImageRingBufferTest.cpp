// The bounded image pool: reuse of free images, rotation when full, allocation ahead of time,
// dropping of other descriptors, the maximum size and the location table.
#include "host/gl/ContextManager.h"
#include "host/image/GlImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "simulated/SharedImageRingBuffer.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	const ImageDescriptor kA(PixelTypes::UByte, 8, 6);
	const ImageDescriptor kB(PixelTypes::Float, 4, 4);
	const ImageDescriptor kC(PixelTypes::UShort, 3, 2, 2);

	using Held = std::vector<std::shared_ptr<SharedImage>>;
	using Raw = std::vector<const SharedImage*>;

	/// The pool's contents, front to back, as positions in `known` (-1 for an image not listed).
	std::vector<int> order(const SharedImageRingBuffer& pool, const Raw& known)
	{
		std::vector<int> out;
		for (std::size_t i = 0; i < pool.size(); ++i)
		{
			int found = -1;
			for (std::size_t k = 0; k < known.size(); ++k)
				if (known[k] == pool.peek(i))
					found = static_cast<int>(k);
			out.push_back(found);
		}
		return out;
	}

	/// The descriptors of the pool's contents as letters (A, B, C, ? for others).
	std::string letters(const SharedImageRingBuffer& pool)
	{
		std::string out;
		for (std::size_t i = 0; i < pool.size(); ++i)
		{
			const ImageDescriptor d = pool.peek(i)->descriptor();
			out += d == kA ? 'A' : d == kB ? 'B' : d == kC ? 'C' : '?';
		}
		return out;
	}

	const ImageDescriptor& byLetter(char c) { return c == 'A' ? kA : c == 'B' ? kB : kC; }

	/// Fills a pool (maximum raised as needed) with memory images of the given letters, in order,
	/// and returns them. The images marked '1' in `held` are kept in `keep`; the others are free.
	Raw fill(SharedImageRingBuffer& pool, const std::string& content, Held* keep = nullptr, const std::string& held = std::string())
	{
		if (pool.maxSize() < content.size())
			pool.setMaxSize(content.size());
		Held all;
		Raw made;
		for (std::size_t i = 0; i < content.size(); ++i)
		{
			auto [image, allocated] = pool.getBuffer(byLetter(content[i]), Image::Memory);
			EXPECT_TRUE(allocated);
			all.push_back(image);
			made.push_back(image.get());
			if (keep && i < held.size() && held[i] == '1')
				keep->push_back(image);
		}
		return made;
	}
}

TEST(SharedImageRingBuffer, NewPoolIsEmptyWithMaximumTwo)
{
	SharedImageRingBuffer pool;
	EXPECT_EQ(pool.size(), 0u);
	EXPECT_EQ(pool.maxSize(), 2u);
	EXPECT_TRUE(pool.mustAllocate(kA));
	EXPECT_EQ(pool.peek(0), nullptr);
}

// Requests of the same descriptor while the caller keeps (or drops) what it got.
TEST(SharedImageRingBuffer, GetBufferReusesFreeImagesAndRotatesWhenFull)
{
	SharedImageRingBuffer pool;
	auto [first, firstNew] = pool.getBuffer(kA, Image::Memory);
	auto [second, secondNew] = pool.getBuffer(kA, Image::Memory);
	ASSERT_TRUE(first && second);
	EXPECT_TRUE(firstNew);
	EXPECT_TRUE(secondNew);
	EXPECT_NE(first, second);
	EXPECT_EQ(first->descriptor(), kA);
	EXPECT_EQ(first->location(), Image::Memory);
	EXPECT_EQ(pool.size(), 2u);

	// Both held: a third request allocates, pushes the oldest out and keeps it valid for its holder.
	EXPECT_TRUE(pool.mustAllocate(kA));
	auto [third, thirdNew] = pool.getBuffer(kA, Image::Memory);
	EXPECT_TRUE(thirdNew);
	EXPECT_EQ(order(pool, {first.get(), second.get(), third.get()}), (std::vector<int>{1, 2}));
	EXPECT_EQ(first.use_count(), 1);
	EXPECT_EQ(first->descriptor(), kA);

	// The second image is released: it is handed out again, the order stays.
	SharedImage* secondRaw = second.get();
	second.reset();
	EXPECT_FALSE(pool.mustAllocate(kA));
	auto [again, againNew] = pool.getBuffer(kA, Image::Memory);
	EXPECT_FALSE(againNew);
	EXPECT_EQ(again.get(), secondRaw);
	EXPECT_EQ(pool.peek(0), secondRaw);
	EXPECT_EQ(pool.peek(1), third.get());
	// Still held: the next request allocates again.
	EXPECT_TRUE(pool.mustAllocate(kA));
	EXPECT_TRUE(pool.getBuffer(kA, Image::Memory).second);
}

TEST(SharedImageRingBuffer, OtherDescriptorAllocatesAndLeavesOnlyByRotation)
{
	SharedImageRingBuffer pool;
	const Raw made = fill(pool, "AA"); // both free again
	EXPECT_FALSE(pool.mustAllocate(kA));
	EXPECT_TRUE(pool.mustAllocate(kB));
	auto [b, bNew] = pool.getBuffer(kB, Image::Memory);
	EXPECT_TRUE(bNew);
	EXPECT_EQ(b->descriptor(), kB);
	EXPECT_EQ(letters(pool), "AB");
	EXPECT_EQ(order(pool, {made[0], made[1], b.get()}), (std::vector<int>{1, 2}));
}

// mustAllocate agrees with what getBuffer then does, for pools in several states.
TEST(SharedImageRingBuffer, MustAllocateAnswersWhetherGetBufferAllocates)
{
	struct Case
	{
		const char* content;   // pooled descriptors, front to back
		const char* held;      // '1' where a caller still holds the image
		char request;
	};
	const Case cases[] = {
		{"", "", 'A'},
		{"A", "0", 'A'},
		{"A", "1", 'A'},
		{"AB", "00", 'B'},
		{"AB", "01", 'B'},
		{"BA", "10", 'A'},
		{"BAA", "110", 'A'},
		{"BAA", "111", 'A'},
		{"CC", "00", 'A'},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.content) + "/" + c.held + " -> " + c.request);
		SharedImageRingBuffer pool;
		Held keep;
		fill(pool, c.content, &keep, c.held);
		const bool predicted = pool.mustAllocate(byLetter(c.request));
		EXPECT_EQ(pool.getBuffer(byLetter(c.request), Image::Memory).second, predicted);
	}
}

// ensureAllocated: the pool before (descriptors, held marks, maximum), the request, and the pool after.
TEST(SharedImageRingBuffer, EnsureAllocatedTable)
{
	struct Case
	{
		const char* content;
		const char* held;
		std::size_t maxBefore;
		std::size_t count;
		std::size_t allocated;
		std::size_t maxAfter;
		const char* after;        // descriptors afterwards
		std::vector<int> kept;    // which of the earlier images sit in the first places (by earlier index)
	};
	const Case cases[] = {
		// enough images of the descriptor (held ones count): only the reordering happens
		{"BAA", "011", 3, 2, 0, 3, "AAB", {1, 2, 0}},
		{"BA", "01", 4, 1, 0, 4, "AB", {1, 0}},
		// the count never lowers the maximum
		{"A", "0", 5, 0, 0, 5, "A", {0}},
		// room below the maximum: other images stay behind the equal ones, new ones at the back
		{"BA", "00", 4, 2, 1, 4, "ABA", {1, 0}},
		{"", "", 2, 2, 2, 2, "AA", {}},
		// no room: the other images nearest the front stay
		{"BCA", "000", 3, 2, 1, 3, "ABA", {2, 0}},
		{"BCAB", "0000", 4, 3, 2, 4, "ABAA", {2, 0}},
		// count at or above the maximum: only images of the descriptor remain
		{"BC", "00", 2, 2, 2, 2, "AA", {}},
		{"BAC", "000", 3, 3, 2, 3, "AAA", {1}},
		{"BC", "00", 2, 4, 4, 4, "AAAA", {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.content) + " max " + std::to_string(c.maxBefore) + " count " + std::to_string(c.count));
		SharedImageRingBuffer pool;
		pool.setMaxSize(c.maxBefore);
		Held keep;
		const Raw made = fill(pool, c.content, &keep, c.held);
		EXPECT_EQ(pool.ensureAllocated(c.count, kA, Image::Memory), c.allocated);
		EXPECT_EQ(pool.maxSize(), c.maxAfter);
		EXPECT_EQ(letters(pool), c.after);
		const std::vector<int> now = order(pool, made);
		ASSERT_GE(now.size(), c.kept.size());
		EXPECT_EQ(std::vector<int>(now.begin(), now.begin() + static_cast<long>(c.kept.size())), c.kept);
		for (std::size_t i = c.kept.size(); i < now.size(); ++i)
			EXPECT_EQ(now[i], -1) << "place " << i << " should hold a new image";
		EXPECT_LE(pool.size(), pool.maxSize());
	}
}

TEST(SharedImageRingBuffer, ClearIncompatibleKeepsEqualImagesFillingGapsFromTheBack)
{
	struct Case
	{
		const char* content;
		std::vector<int> after; // earlier indices, front to back
	};
	const Case cases[] = {
		{"", {}},
		{"AAA", {0, 1, 2}},
		{"BBB", {}},
		{"BAA", {2, 1}},
		{"ABAB", {0, 2}},
		{"BABA", {3, 1}},
		{"BCAA", {3, 2}},
		{"AABC", {0, 1}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.content);
		SharedImageRingBuffer pool;
		const Raw made = fill(pool, c.content);
		const std::size_t maxBefore = pool.maxSize();
		pool.clearIncompatible(kA);
		EXPECT_EQ(order(pool, made), c.after);
		EXPECT_EQ(pool.maxSize(), maxBefore);
	}
}

TEST(SharedImageRingBuffer, SetMaxSizeDropsTheNewestAndClearKeepsHeldImagesValid)
{
	SharedImageRingBuffer pool;
	const Raw made = fill(pool, "ABCA");
	pool.setMaxSize(2);
	EXPECT_EQ(pool.maxSize(), 2u);
	EXPECT_EQ(order(pool, made), (std::vector<int>{0, 1}));
	pool.setMaxSize(6);
	EXPECT_EQ(pool.size(), 2u); // raising allocates nothing

	std::shared_ptr<SharedImage> held = pool.getBuffer(kA, Image::Memory).first;
	EXPECT_EQ(held.get(), made[0]);
	pool.clear();
	EXPECT_EQ(pool.size(), 0u);
	EXPECT_EQ(pool.maxSize(), 6u);
	EXPECT_EQ(held.use_count(), 1);
	EXPECT_EQ(held->descriptor(), kA);
	ASSERT_NE(held->mem(), nullptr);
}

TEST(SharedImageRingBuffer, MaximumZeroHandsOutUnpooledImages)
{
	SharedImageRingBuffer pool;
	pool.setMaxSize(0);
	for (int i = 0; i < 3; ++i)
	{
		auto [image, allocated] = pool.getBuffer(kA, Image::Memory);
		ASSERT_TRUE(image);
		EXPECT_TRUE(allocated);
		EXPECT_EQ(image.use_count(), 1);
		EXPECT_EQ(image->descriptor(), kA);
		EXPECT_EQ(pool.size(), 0u);
	}
	EXPECT_TRUE(pool.mustAllocate(kA));
	// ensureAllocated raises the maximum and then pools.
	EXPECT_EQ(pool.ensureAllocated(1, kA, Image::Memory), 1u);
	EXPECT_EQ(pool.maxSize(), 1u);
	EXPECT_EQ(pool.size(), 1u);
}

// The location table: unsupported locations give memory images after their error, invalid ones
// nothing; an empty result never takes a place in the pool.
TEST(SharedImageRingBuffer, LocationTable)
{
	struct Case
	{
		int location;
		const char* error; // nullptr: none
		bool image;
	};
	const Case cases[] = {
		{Image::Memory, nullptr, true},
		{Image::Empty, "Allocating empty image not supported by SharedImageRingBuffer, returning MemImage", true},
		{Image::OpenCL, "Allocating OpenCL image not supported by SharedImageRingBuffer, returning MemImage", true},
		{Image::Custom, "Allocating Custom image not supported by SharedImageRingBuffer, returning MemImage", true},
		{4, "Invalid memory location", false},
		{5, "Invalid memory location", false},
		{7, "Invalid memory location", false},
		{-1, "Invalid memory location", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.location);
		const auto location = static_cast<Image::Location>(c.location);
		Quellmar::Test::LogCapture cap;
		SharedImageRingBuffer pool;
		fill(pool, "B");

		auto [image, allocated] = pool.getBuffer(kA, location);
		EXPECT_TRUE(allocated);
		EXPECT_EQ(bool(image), c.image);
		if (image)
		{
			EXPECT_EQ(image->descriptor(), kA);
			EXPECT_EQ(image->location(), Image::Memory);
			EXPECT_EQ(letters(pool), "BA");
		}
		else
			EXPECT_EQ(letters(pool), "B");
		const int errors = c.error ? cap.count(Log::Error, "", c.error) : 0;
		EXPECT_EQ(errors, c.error ? 1 : 0) << cap.dump();
		if (!c.error)
		{
			EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();
		}

		// ensureAllocated logs once per call however many images it makes; an invalid location
		// still answers the number missing and leaves no empty place behind.
		cap.clear();
		pool.clear();
		fill(pool, "B");
		EXPECT_EQ(pool.ensureAllocated(3, kC, location), 3u);
		if (c.image)
			EXPECT_EQ(letters(pool), "CCC");
		else
			EXPECT_EQ(letters(pool), "B");
		if (c.error)
		{
			EXPECT_EQ(cap.count(Log::Error, "", c.error), 1) << cap.dump();
		}
		// Nothing logged when nothing is allocated.
		cap.clear();
		if (c.image)
		{
			EXPECT_EQ(pool.ensureAllocated(2, kC, location), 0u);
			EXPECT_TRUE(cap.entries().empty()) << cap.dump();
		}
	}
}

TEST(SharedImageRingBufferGl, OpenGlImagesAreMadeInOneContextCall)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	SharedImageRingBuffer pool;
	GL::ContextManager& gl = GL::ContextManager::get();
	const int before = gl.runWithOpenGLCount();
	auto [image, allocated] = pool.getBuffer(kA, Image::OpenGL);
	ASSERT_TRUE(image);
	EXPECT_TRUE(allocated);
	EXPECT_EQ(gl.runWithOpenGLCount(), before + 1);
	EXPECT_TRUE(image->hasGl());
	EXPECT_FALSE(image->hasMem());
	EXPECT_EQ(image->descriptor(), kA);
	ASSERT_NE(image->gl(), nullptr);
	EXPECT_TRUE(image->gl()->isValid());

	// Reuse needs no context call.
	image.reset();
	EXPECT_FALSE(pool.getBuffer(kA, Image::OpenGL).second);
	EXPECT_EQ(gl.runWithOpenGLCount(), before + 1);

	// Four new images, one call.
	EXPECT_EQ(pool.ensureAllocated(4, kB, Image::OpenGL), 4u);
	EXPECT_EQ(gl.runWithOpenGLCount(), before + 2);
	EXPECT_EQ(letters(pool), "BBBB");
	for (std::size_t i = 0; i < pool.size(); ++i)
		EXPECT_TRUE(pool.peek(i)->hasGl());
}
