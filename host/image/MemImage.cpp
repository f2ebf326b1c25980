/*
 * Creates, copies and overwrites pixel buffers in CPU memory. `create` validates the descriptor,
 * obtains storage from `allocate` and passes it to `make`, which picks the dynamic type; `clone`
 * repeats the last two steps and `shallowCopy` only the last. `m_storage` holds ownership while
 * `m_data` is the address used for access, so a view has the second without the first. The
 * in-place operations treat a null `m_data` as an image without pixels and do nothing.
 */
#include "host/image/MemImage.h"

#include "host/core/Log.h"
#include "host/image/TypedImage.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Quellmar
{
	namespace
	{
		const char* const kMemImageCategory = "MemImage";
	}

	MemImage::MemImage(const ImageDescriptor& descriptor, std::shared_ptr<unsigned char> storage, void* data)
		: Image(descriptor)
		, m_storage(std::move(storage))
		, m_data(data)
	{
	}

	MemImage::~MemImage() = default;

	std::shared_ptr<unsigned char> MemImage::allocate(std::size_t bytes)
	{
		if (bytes == 0)
			return {};
		constexpr std::size_t alignment = 64;
		// Tested before adding, since the sum below could otherwise wrap round to a tiny
		// allocation.
		if (bytes > std::numeric_limits<std::size_t>::max() - alignment - kSlack)
			return {};
		// The size is rounded up to a multiple of the alignment, as `aligned_alloc` expects. For
		// 100 bytes: (100 + 64 + 63) / 64 = 3 blocks, so 192 bytes.
		const std::size_t rounded = (bytes + kSlack + alignment - 1) / alignment * alignment;
		void* p = std::aligned_alloc(alignment, rounded);
		if (!p)
			return {};
		std::memset(p, 0, rounded);
		// Memory from `aligned_alloc` must go back through `free`; the default deleter would use
		// `delete`.
		return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(p), [](unsigned char* q) { std::free(q); });
	}

	std::unique_ptr<MemImage> MemImage::make(const ImageDescriptor& d, std::shared_ptr<unsigned char> storage, void* data)
	{
		switch (d.pixelType)
		{
		case PixelTypes::Byte:
			return std::unique_ptr<MemImage>(new TypedImage<std::int8_t>(d, std::move(storage), data));
		case PixelTypes::UByte:
			return std::unique_ptr<MemImage>(new TypedImage<std::uint8_t>(d, std::move(storage), data));
		case PixelTypes::Short:
			return std::unique_ptr<MemImage>(new TypedImage<std::int16_t>(d, std::move(storage), data));
		case PixelTypes::UShort:
			return std::unique_ptr<MemImage>(new TypedImage<std::uint16_t>(d, std::move(storage), data));
		case PixelTypes::Int:
			return std::unique_ptr<MemImage>(new TypedImage<std::int32_t>(d, std::move(storage), data));
		case PixelTypes::UInt:
			return std::unique_ptr<MemImage>(new TypedImage<std::uint32_t>(d, std::move(storage), data));
		case PixelTypes::Float:
			return std::unique_ptr<MemImage>(new TypedImage<float>(d, std::move(storage), data));
		case PixelTypes::Double:
			return std::unique_ptr<MemImage>(new TypedImage<double>(d, std::move(storage), data));
		case PixelTypes::HFloat:
			// The constructor is protected, so `make_unique` could not call it.
			return std::unique_ptr<MemImage>(new MemImage(d, std::move(storage), data));
		default:
			return nullptr;
		}
	}

	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& d, void* buffer, int ownership)
	{
		if (!PixelTypes::isKnown(d.pixelType))
		{
			QLM_LOG_ERROR(kMemImageCategory, "Cannot create a memory image of unknown pixel type " + std::to_string(d.pixelType));
			return nullptr;
		}
		// Zero extents pass and give an image whose data pointer is null; zero channels do not.
		if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 1)
		{
			QLM_LOG_ERROR(kMemImageCategory, "Cannot create a memory image of " + d.toString());
			return nullptr;
		}
		// guard the byte count against overflow of size_t
		const long double bytes = static_cast<long double>(d.width) * d.height * d.slices * d.channels * d.typeSize();
		// The estimate is floating point because it cannot wrap as an integer product would.
		// Capping it at half the range also leaves room for rounding and for the slack.
		if (bytes > static_cast<long double>(std::numeric_limits<std::size_t>::max() / 2))
		{
			QLM_LOG_ERROR(kMemImageCategory, "Cannot create a memory image of " + d.toString() + ": too large");
			return nullptr;
		}
		const std::size_t size = d.byteSize();
		// An empty image drops the caller's pointer, keeping `data()` null whenever there are no
		// pixels. Without a buffer the ownership argument is ignored and memory is allocated, even
		// though `View` is the default.
		if (buffer && ownership == View)
			return make(d, {}, size ? buffer : nullptr);
		if (buffer && ownership != Copy)
		{
			QLM_LOG_ERROR(kMemImageCategory, "Cannot create a memory image with buffer ownership " + std::to_string(ownership));
			return nullptr;
		}
		std::shared_ptr<unsigned char> storage = allocate(size);
		// `allocate` returns empty both for zero bytes and on failure; the size tells the two
		// apart.
		if (size && !storage)
		{
			QLM_LOG_ERROR(kMemImageCategory, "Could not allocate " + std::to_string(size) + " bytes for a memory image of " + d.toString());
			return nullptr;
		}
		if (buffer && size)
			std::memcpy(storage.get(), buffer, size);
		// Fetched before the move: within one call the argument order is unspecified, so `storage`
		// might already be empty when read.
		void* data = storage.get();
		return make(d, std::move(storage), data);
	}

	std::unique_ptr<MemImage> MemImage::clone() const
	{
		const std::size_t size = byteSize();
		std::shared_ptr<unsigned char> storage = allocate(size);
		// The copy owns its memory even when this image is only a view.
		if (size && !storage)
		{
			QLM_LOG_ERROR(kMemImageCategory, "Could not allocate " + std::to_string(size) + " bytes to copy a memory image of " + m_descriptor.toString());
			return nullptr;
		}
		if (size && m_data)
			std::memcpy(storage.get(), m_data, size);
		void* data = storage.get();
		return make(m_descriptor, std::move(storage), data);
	}

	std::unique_ptr<MemImage> MemImage::shallowCopy() const
	{
		// Sharing `m_storage` keeps an owned buffer alive until its last user is gone. The copy of
		// a view still depends on the foreign buffer's owner.
		return make(m_descriptor, m_storage, m_data);
	}

	bool MemImage::assign(const MemImage& other)
	{
		if (&other == this)
			return true;
		if (!m_descriptor.sameLayout(other.m_descriptor))
		{
			QLM_LOG_ERROR(kMemImageCategory, "Cannot take over a memory image of " + other.m_descriptor.toString() + " into one of " + m_descriptor.toString());
			return false;
		}
		// The equal layout makes this image's byte count valid for both. `memmove` is used because
		// shallow copies and views can refer to the same or overlapping memory.
		if (m_data && other.m_data)
			std::memmove(m_data, other.m_data, byteSize());
		m_descriptor = other.m_descriptor;
		return true;
	}

	void MemImage::copyFrom(const void* src)
	{
		// The caller must provide at least `byteSize()` readable bytes; a null source is ignored
		// silently.
		if (m_data && src)
			std::memmove(m_data, src, byteSize());
	}

	void MemImage::copyTo(void* dst) const
	{
		if (m_data && dst)
			std::memmove(dst, m_data, byteSize());
	}

	void MemImage::setZero()
	{
		if (m_data)
			std::memset(m_data, 0, byteSize());
	}
}
