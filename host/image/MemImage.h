#pragma once

#include "host/image/Image.h"

#include <cstddef>
#include <memory>

namespace Quellmar
{
	/// An image in CPU memory: tightly packed, channel-interleaved values
	/// (element (x, y, z, c) at ((z * height + y) * width + x) * channels + c).
	///
	/// Memory images are made through `create`: for the eight element types with a C++
	/// counterpart the result is a `TypedImage<T>` (so a dynamic cast to it works); half-float
	/// images are plain memory images of raw 16-bit values. A memory image either owns its
	/// buffer (possibly shared with shallow copies) or views a foreign buffer it never frees.
	class MemImage : public Image
	{
	public:
		/// Zeroed bytes every buffer a memory image allocates holds beyond its last element, so
		/// vector code (FFmpeg's converters among it) may read or write it in whole blocks.
		/// A view of a foreign buffer has only what its owner gave it.
		static constexpr std::size_t kSlack = 64;

		/// How `create` treats a buffer it is given.
		enum Ownership : int
		{
			View = 0,   ///< use the buffer in place; the caller keeps it alive and frees it
			Copy = 1    ///< copy the buffer's bytes into memory of the image's own
		};

		~MemImage() override;

		/// A new memory image of the descriptor. Without a buffer, memory of its own is allocated
		/// and zeroed. Null (with a logged error) for an unknown pixel type, negative extents, fewer
		/// than one channel or memory that cannot be allocated.
		static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor, void* buffer = nullptr, int ownership = View);

		Location location() const override { return Memory; }

		/// Address of element 0 (null for an image without pixels).
		void* data() { return m_data; }
		const void* data() const { return m_data; }
		/// True when the image owns (or shares ownership of) its buffer; false for a view.
		bool ownsMemory() const { return static_cast<bool>(m_storage); }

		/// A deep copy with memory of its own and the same dynamic type; null (logged) when the
		/// memory cannot be allocated.
		std::unique_ptr<MemImage> clone() const;
		/// A new image object over the same pixels (the buffer's ownership is shared, a view stays
		/// a view); changes to the pixels show in both.
		std::unique_ptr<MemImage> shallowCopy() const;

		/// Takes over the other image's pixel values and descriptor in place; refused (false)
		/// unless both have the same pixel type, extent and channel count.
		bool assign(const MemImage& other);
		/// Copies `byteSize()` bytes from `src` into the image.
		void copyFrom(const void* src);
		/// Copies the image's bytes to `dst` (`byteSize()` bytes).
		void copyTo(void* dst) const;
		/// Sets every byte to 0.
		void setZero();

	protected:
		MemImage(const ImageDescriptor& descriptor, std::shared_ptr<unsigned char> storage, void* data);

		/// Allocates zeroed, 64-byte aligned memory of `bytes` and `kSlack` more; empty when it
		/// cannot be had.
		static std::shared_ptr<unsigned char> allocate(std::size_t bytes);
		/// The right dynamic type for the descriptor's pixel type over the given memory.
		static std::unique_ptr<MemImage> make(const ImageDescriptor& descriptor, std::shared_ptr<unsigned char> storage, void* data);

		std::shared_ptr<unsigned char> m_storage;   ///< owner of the buffer, empty for a view
		void* m_data = nullptr;
	};
}
