#pragma once

#include "host/image/MemImage.h"

#include <cstdint>
#include <memory>

namespace Quellmar
{
	/// A memory image whose values are of the element type `T` (one of int8_t, uint8_t,
	/// int16_t, uint16_t, int32_t, uint32_t, float, double).
	template <typename T>
	class TypedImage : public MemImage
	{
	public:
		using ValueType = T;

		/// A new image of `T` values. Without a buffer, memory of its own is allocated and zeroed;
		/// with one, `ownership` says whether to view it (`View`) or copy it (`Copy`).
		/// Null (logged) for negative extents, fewer than one channel or failed allocation.
		static std::unique_ptr<TypedImage<T>> create(int width, int height, int slices = 1, int channels = 1, T* buffer = nullptr, int ownership = View);
		/// As above from a descriptor, whose pixel type must be `T`'s (else null, logged).
		static std::unique_ptr<TypedImage<T>> create(const ImageDescriptor& descriptor, T* buffer = nullptr, int ownership = View);

		/// Address of element 0.
		T* pointer() { return static_cast<T*>(m_data); }
		const T* pointer() const { return static_cast<const T*>(m_data); }

		/// Element (x, y, z, c); no bounds check.
		T& at(int x, int y, int z = 0, int c = 0) { return pointer()[index(x, y, z, c)]; }
		const T& at(int x, int y, int z = 0, int c = 0) const { return pointer()[index(x, y, z, c)]; }
		std::size_t index(int x, int y, int z = 0, int c = 0) const
		{
			const ImageDescriptor& d = m_descriptor;
			return ((static_cast<std::size_t>(z) * d.height + y) * d.width + x) * d.channels + c;
		}

		/// Sets every value.
		void fill(T value);

		/// A deep copy with memory of its own; null (logged) when it cannot be allocated.
		std::unique_ptr<TypedImage<T>> clone() const;

	private:
		friend class MemImage;
		TypedImage(const ImageDescriptor& descriptor, std::shared_ptr<unsigned char> storage, void* data);
	};

	extern template class TypedImage<std::int8_t>;
	extern template class TypedImage<std::uint8_t>;
	extern template class TypedImage<std::int16_t>;
	extern template class TypedImage<std::uint16_t>;
	extern template class TypedImage<std::int32_t>;
	extern template class TypedImage<std::uint32_t>;
	extern template class TypedImage<float>;
	extern template class TypedImage<double>;
}
