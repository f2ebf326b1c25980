#pragma once

#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/math/GpuEvaluator.h"
#include "simulated/FakeImageStream.h"
#include "simulated/TestFramePattern.h"

#include "support/PixelRead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Quellmar::Test
{
	/// A simulated image stream whose frames the test makes itself.
	class ProbeFakeImageStream : public FakeImageStream
	{
	public:
		using FakeImageStream::FakeImageStream;
		~ProbeFakeImageStream() override { closeForDestruction(); }
		WorkResult work() { return doWork(); }
	};

	/// The pattern for `counter` drawn on the CPU into memory images (image `index` of a frame of
	/// `count` images).
	inline std::vector<double> cpuPattern(const ImageDescriptor& d, unsigned counter, int index = 0, int count = 1)
	{
		std::vector<std::shared_ptr<SharedImage>> images;
		for (int i = 0; i < count; ++i)
			images.push_back(std::make_shared<SharedImage>(d));
		const bool enabled = ImageMath::GpuEvaluator::isEnabled();
		ImageMath::GpuEvaluator::setEnabled(false);
		TestFramePattern::draw(images, d, counter);
		ImageMath::GpuEvaluator::setEnabled(enabled);
		return elements(*images[static_cast<std::size_t>(index)]->mem());
	}

	/// The memory content of a frame image (read back when it lives on the GPU only).
	inline std::vector<double> contentOf(const SharedImage& image)
	{
		const MemImage* memory = image.mem();
		if (!memory)
		{
			ADD_FAILURE() << "the image has no content";
			return {};
		}
		return elements(*memory);
	}

	/// Gives the test's thread an OpenGL context for the whole test.
	class GlTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::ContextManager::get().isAvailable());
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
			ImageMath::GpuEvaluator::setEnabled(true);
		}
		void TearDown() override
		{
			ImageMath::GpuEvaluator::setEnabled(true);
			m_context.reset();
		}

		std::unique_ptr<GL::Context> m_context;
	};
}
