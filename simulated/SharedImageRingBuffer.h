#pragma once

#include "host/image/Image.h"
#include "host/image/ImageDescriptor.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Quellmar
{
	class SharedImage;

	/// A small, bounded pool of reusable images.
	///
	/// `getBuffer` hands out a pooled image of the requested descriptor that nobody else holds
	/// (the pool's reference is its only one); otherwise it allocates a new image and pools it,
	/// replacing the oldest pooled image once the pool holds `maxSize()` images. Images handed out
	/// stay valid for their holders after the pool has dropped them.
	///
	/// Memory images are made on the calling thread; OpenGL images inside one
	/// `GL::ContextManager::runWithOpenGL` call, so the caller needs no context of its own.
	/// Locations the pool cannot allocate (Empty, OpenCL, Custom) give memory images after an
	/// error; invalid location values give no image at all. The pool never holds an empty entry.
	/// With a maximum size of 0 every request allocates and nothing is pooled.
	///
	/// The pool has no lock: its owner serialises all calls.
	class SharedImageRingBuffer
	{
	public:
		/// An empty pool of maximum size 2.
		SharedImageRingBuffer() = default;
		SharedImageRingBuffer(const SharedImageRingBuffer&) = delete;
		SharedImageRingBuffer& operator=(const SharedImageRingBuffer&) = delete;

		/// An image of `descriptor` and whether it was newly allocated (true) or a free pooled
		/// image handed out again (false). For an invalid location the image is null (flag true)
		/// and the pool is unchanged.
		std::pair<std::shared_ptr<SharedImage>, bool> getBuffer(const ImageDescriptor& descriptor, Image::Location location);

		/// Makes the pool hold at least `count` images of `descriptor` (those held by callers
		/// count too), raising the maximum size to `count` when it is smaller. The images of the
		/// descriptor move to the front, keeping their order; images of other descriptors follow
		/// and give way from the back when there is no room. Returns the number of images it had
		/// to allocate.
		std::size_t ensureAllocated(std::size_t count, const ImageDescriptor& descriptor, Image::Location location);

		/// True when no pooled image of `descriptor` is free, i.e. `getBuffer` would allocate.
		bool mustAllocate(const ImageDescriptor& descriptor) const;

		/// Drops every pooled image of another descriptor (the order of the kept ones may change).
		void clearIncompatible(const ImageDescriptor& descriptor);

		/// Sets the maximum size; drops the newest images when the pool holds more.
		void setMaxSize(std::size_t maxSize);

		/// Drops every pooled image; the maximum size stays.
		void clear();

		std::size_t size() const { return m_images.size(); }
		std::size_t maxSize() const { return m_maxSize; }

		/// The pooled image at `index` (0 is the oldest place), without taking a reference; null
		/// past the end.
		const SharedImage* peek(std::size_t index) const;

	private:
		/// Appends `count` new images of the location to `out` (all OpenGL images in one context
		/// call); false, after an error, for an invalid location.
		static bool allocate(std::size_t count, const ImageDescriptor& descriptor, Image::Location location,
			std::vector<std::shared_ptr<SharedImage>>& out);

		std::size_t m_maxSize = 2;
		/// Front: oldest place; back: newest. Never holds null.
		std::vector<std::shared_ptr<SharedImage>> m_images;
	};
}
