/*
 * Keeps a bounded pool of shared images so that image memory can be reused. The reference count
 * tells whether an image is free: a count of 1 means that only the pool holds it, and a caller
 * gives an image back simply by dropping its pointer. `getBuffer` reuses a free image with an
 * equal descriptor or makes one, while `ensureAllocated` fills the pool in advance. Images dropped
 * from the pool live on for as long as a caller holds them.
 */
#include "simulated/SharedImageRingBuffer.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/image/GlImage.h"
#include "host/image/SharedImage.h"

#include <algorithm>

namespace Quellmar
{
	std::pair<std::shared_ptr<SharedImage>, bool> SharedImageRingBuffer::getBuffer(const ImageDescriptor& descriptor, Image::Location location)
	{
		// The flag in the result is false only for a reused image, whose old content is still in
		// it. `location` matters only when a new image is made.
		for (const auto& image : m_images)
			if (image.use_count() == 1 && image->descriptor() == descriptor)
				return {image, false};

		std::vector<std::shared_ptr<SharedImage>> created;
		if (!allocate(1, descriptor, location, created) || created.empty())
			return {nullptr, true};
		std::shared_ptr<SharedImage> image = created.front();

		// Without any place the image is handed out unpooled.
		if (m_maxSize == 0)
			return {image, true};
		if (m_images.size() < m_maxSize)
			m_images.push_back(image);
		else
		{
			// Full: the oldest place goes, the new image takes the newest.
			std::rotate(m_images.begin(), m_images.begin() + 1, m_images.end());
			// With three places, A B C is rotated to B C A, and the new image D then replaces A,
			// giving B C D.
			m_images.back() = image;
		}
		return {m_images.back(), true};
	}

	std::size_t SharedImageRingBuffer::ensureAllocated(std::size_t count, const ImageDescriptor& descriptor, Image::Location location)
	{
		if (m_maxSize < count)
			m_maxSize = count;

		// Moves the images with this descriptor to the front, in use or not, so that the resize
		// below cuts only others.
		const auto firstOther = std::stable_partition(m_images.begin(), m_images.end(),
			[&descriptor](const std::shared_ptr<SharedImage>& image) { return image->descriptor() == descriptor; });
		const std::size_t equal = static_cast<std::size_t>(firstOther - m_images.begin());
		if (equal >= count)
			return 0;

		const std::size_t missing = count - equal;
		const std::size_t others = m_images.size() - equal;
		// Example: 4 places, 1 matching image, 3 others and a count of 3 give missing = 2 and
		// newSize = min(4, 6) = 4. The pool is cut to 2 images and the 2 new ones are appended.
		const std::size_t newSize = std::min(m_maxSize, count + others);

		std::vector<std::shared_ptr<SharedImage>> created;
		if (!allocate(missing, descriptor, location, created) || created.size() != missing)
			return missing; // nothing to put into the places: the pool keeps what it holds

		// newSize >= count, so the images of the descriptor at the front all stay.
		m_images.resize(newSize - missing);
		for (auto& image : created)
			m_images.push_back(std::move(image));
		return missing;
	}

	bool SharedImageRingBuffer::mustAllocate(const ImageDescriptor& descriptor) const
	{
		// The same test as in `getBuffer`, so false means that the next request can be met from
		// the pool.
		for (const auto& image : m_images)
			if (image.use_count() < 2 && image->descriptor() == descriptor)
				return false;
		return true;
	}

	void SharedImageRingBuffer::clearIncompatible(const ImageDescriptor& descriptor)
	{
		// Swaps mismatches from the front with matches from the back until the two ends meet, then
		// cuts off the tail. The remaining images may change their order.
		auto equal = [&descriptor](const std::shared_ptr<SharedImage>& image) { return image->descriptor() == descriptor; };
		std::size_t front = 0;
		std::size_t back = m_images.size();
		while (true)
		{
			while (front < back && equal(m_images[front]))
				++front;
			while (front < back && !equal(m_images[back - 1]))
				--back;
			if (front >= back)
				break;
			std::swap(m_images[front], m_images[back - 1]);
			++front;
			--back;
		}
		m_images.resize(front);
	}

	void SharedImageRingBuffer::setMaxSize(std::size_t maxSize)
	{
		m_maxSize = maxSize;
		// Cuts from the back, whether or not the images there are in use.
		if (m_images.size() > m_maxSize)
			m_images.resize(m_maxSize);
	}

	void SharedImageRingBuffer::clear() { m_images.clear(); }

	const SharedImage* SharedImageRingBuffer::peek(std::size_t index) const
	{
		return index < m_images.size() ? m_images[index].get() : nullptr;
	}

	bool SharedImageRingBuffer::allocate(std::size_t count, const ImageDescriptor& descriptor, Image::Location location,
		std::vector<std::shared_ptr<SharedImage>>& out)
	{
		switch (static_cast<int>(location))
		{
		case Image::OpenGL:
		{
			std::vector<std::shared_ptr<SharedImage>> made;
			made.reserve(count);
			// GL images can only be created with a context current, so the whole batch is made in
			// one call.
			GL::ContextManager::get().runWithOpenGL(
				[&]() {
					for (std::size_t i = 0; i < count; ++i)
						made.push_back(std::make_shared<SharedImage>(GlImage(descriptor, 0, nullptr)));
				},
				false);
			for (auto& image : made)
				out.push_back(std::move(image));
			return true;
		}
		case Image::Empty:
			QLM_LOG_ERROR("", "Allocating empty image not supported by SharedImageRingBuffer, returning MemImage");
			break;
		case Image::Memory:
			break;
		case Image::OpenCL:
			QLM_LOG_ERROR("", "Allocating OpenCL image not supported by SharedImageRingBuffer, returning MemImage");
			break;
		case Image::Custom:
			QLM_LOG_ERROR("", "Allocating Custom image not supported by SharedImageRingBuffer, returning MemImage");
			break;
		default:
			QLM_LOG_ERROR("", "Invalid memory location");
			return false;
		}
		// Reached by the memory case and by the unsupported locations, which log an error but
		// still succeed with memory images.
		for (std::size_t i = 0; i < count; ++i)
			out.push_back(std::make_shared<SharedImage>(descriptor));
		return true;
	}
}
