// The pool of released textures: reuse of one layout, its bounds, and what it drops.
#include "host/gl/ContextManager.h"
#include "host/image/GlImage.h"
#include "host/image/GlImagePool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace GlImagePoolTests
{
	class GlImagePoolGl : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
		}
		std::unique_ptr<GL::Context> m_context;
	};

	ImageDescriptor layout(int width, int height, int channels = 1)
	{
		ImageDescriptor d(PixelTypes::UByte, width, height, 1, channels);
		d.setSpacing(1.0, 1.0, 1.0, false);
		return d;
	}
}
using namespace GlImagePoolTests;

// A texture comes back when its last image object goes (shallow copies included), is handed out
// again with the pool's descriptor, and its new content is what is read back, whichever thread
// released it: this one (a fence in its context), one with a context of its own (a fence there),
// or one without (its reads used lent contexts).
TEST_F(GlImagePoolGl, ReusesReleasedTexturesOnceTheirReadersAreDone)
{
	enum class Releaser
	{
		ThisThread,
		ThreadWithContext,
		ThreadWithoutContext
	};
	for (Releaser releaser : {Releaser::ThisThread, Releaser::ThreadWithContext, Releaser::ThreadWithoutContext})
	{
		SCOPED_TRACE(static_cast<int>(releaser));
		const ImageDescriptor d = layout(17, 9);
		const std::shared_ptr<GlImagePool> pool = GlImagePool::create(d, GlImage::Default, 4);
		auto image = std::make_unique<GlImage>(pool->acquire());
		ASSERT_TRUE(image->isValid());
		const unsigned id = image->id();
		image->setSpacing(Eigen::Vector3d(3, 3, 3), true);
		std::unique_ptr<GlImage> alias = image->shallowCopy();
		EXPECT_EQ(pool->counts().made, 1u);

		image.reset();
		EXPECT_EQ(pool->counts().pooled, 0u) << "a shallow copy still holds the texture";
		const std::vector<std::uint8_t> old(d.byteSize(), 7);
		ASSERT_TRUE(alias->upload(old.data()));
		const auto release = [&] {
			std::vector<std::uint8_t> read(d.byteSize());
			EXPECT_TRUE(alias->download(read.data()));
			EXPECT_EQ(read, old);
			alias.reset();
		};
		if (releaser == Releaser::ThisThread)
			release();
		else
			std::thread([&] {
				std::unique_ptr<GL::Context> context;
				if (releaser == Releaser::ThreadWithContext)
					context = GL::ContextManager::get().createContext();
				release();
			}).join();
		EXPECT_EQ(pool->counts().pooled, 1u);

		GlImage again = pool->acquire();
		EXPECT_EQ(again.id(), id);
		EXPECT_EQ(again.descriptor(), d) << "the spacing of the earlier holder stays behind";
		std::vector<std::uint8_t> content(d.byteSize());
		for (std::size_t i = 0; i < content.size(); ++i)
			content[i] = static_cast<std::uint8_t>(i * 31);
		ASSERT_TRUE(again.upload(content.data()));
		std::vector<std::uint8_t> read(d.byteSize());
		ASSERT_TRUE(again.download(read.data()));
		EXPECT_EQ(read, content);
		const GlImagePool::Counts counts = pool->counts();
		EXPECT_EQ(counts.made, 1u);
		EXPECT_EQ(counts.reused, 1u);
		EXPECT_EQ(counts.dropped, 0u);
		EXPECT_EQ(counts.pooled, 0u);
	}
}

// The bound is the smaller of the image count and the bytes; textures beyond it, of another
// layout or options, are deleted and counted; textures released after the pool went are deleted.
TEST_F(GlImagePoolGl, KeepsWithinItsBoundAndDropsWhatDoesNotFit)
{
	const ImageDescriptor d = layout(100, 50, 2);   // 10000 bytes
	EXPECT_EQ(GlImagePool::capacityFor(d, 8, 25000), 2u);
	EXPECT_EQ(GlImagePool::capacityFor(d, 1, 25000), 1u);
	EXPECT_EQ(GlImagePool::capacityFor(d, 8, 9999), 0u);
	EXPECT_EQ(GlImagePool::capacityFor(d, 8), 8u);

	std::shared_ptr<GlImagePool> pool = GlImagePool::create(d, GlImage::Default, 8, 25000);
	ASSERT_EQ(pool->capacity(), 2u);
	{
		std::vector<GlImage> images;
		for (int i = 0; i < 3; ++i)
			images.push_back(pool->acquire());
		EXPECT_EQ(pool->counts().made, 3u);
	}
	GlImagePool::Counts counts = pool->counts();
	EXPECT_EQ(counts.pooled, 2u);
	EXPECT_EQ(counts.dropped, 1u);
	{
		const GlImage first = pool->acquire();
		const GlImage second = pool->acquire();
		const GlImage third = pool->acquire();
		counts = pool->counts();
		EXPECT_EQ(counts.made, 4u);
		EXPECT_EQ(counts.reused, 2u);
	}
	EXPECT_EQ(pool->counts().dropped, 2u);

	struct Foreign
	{
		ImageDescriptor descriptor;
		int options;
	};
	ImageDescriptor spaced = d;
	spaced.setSpacing(2.0, 2.0, 2.0, true);
	for (const Foreign& f : {Foreign{layout(50, 100, 2), GlImage::Default}, Foreign{layout(100, 50, 1), GlImage::Default},
			 Foreign{d, GlImage::Normalized}, Foreign{spaced, GlImage::Default}})
	{
		SCOPED_TRACE(f.descriptor.toString() + " options " + std::to_string(f.options));
		const bool fits = f.descriptor.sameLayout(d) && f.options == GlImage::Default;
		const std::shared_ptr<GlImagePool> empty = GlImagePool::create(d, GlImage::Default, 2);
		EXPECT_EQ(empty->fits(f.descriptor, f.options), fits);
		{
			GlImage foreign(f.descriptor, f.options);
			ASSERT_TRUE(foreign.isValid());
			foreign.setRecycler(empty);
		}
		EXPECT_EQ(empty->counts().pooled, fits ? 1u : 0u);
		EXPECT_EQ(empty->counts().dropped, fits ? 0u : 1u);
		const GlImage next = empty->acquire();
		EXPECT_EQ(next.descriptor(), d);
		EXPECT_EQ(next.options(), GlImage::Default);
		EXPECT_EQ(empty->counts().reused, fits ? 1u : 0u);
	}

	// Released after the pool is gone: the texture is deleted, not handed anywhere.
	std::optional<GlImage> late(pool->acquire());
	const std::weak_ptr<GlImagePool> gone = pool;
	pool.reset();
	EXPECT_TRUE(gone.expired());
	EXPECT_TRUE(late->isValid());
	late.reset();
}
