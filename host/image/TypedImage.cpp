/*
 * Puts typed creation, filling and copying on top of the untyped MemImage, which keeps the memory
 * handling while the functions here supply or check the pixel type and cast the results back.
 */
#include "host/image/TypedImage.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar
{
	template <typename T>
	TypedImage<T>::TypedImage(const ImageDescriptor& descriptor, std::shared_ptr<unsigned char> storage, void* data)
		: MemImage(descriptor, std::move(storage), data)
	{
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::create(int width, int height, int slices, int channels, T* buffer, int ownership)
	{
		return create(ImageDescriptor(pixelTypeOf<T>(), width, height, slices, channels), buffer, ownership);
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::create(const ImageDescriptor& descriptor, T* buffer, int ownership)
	{
		// The cast below is unchecked, so the descriptor must match `T` before the base class
		// creates the image.
		if (descriptor.pixelType != pixelTypeOf<T>())
		{
			QLM_LOG_ERROR("MemImage", std::string("Cannot create a ") + PixelTypes::name(pixelTypeOf<T>()) + " image from a descriptor of pixel type " +
				std::to_string(descriptor.pixelType));
			return nullptr;
		}
		std::unique_ptr<MemImage> image = MemImage::create(descriptor, buffer, ownership);
		// A null image passes through the cast and stays null.
		return std::unique_ptr<TypedImage<T>>(static_cast<TypedImage<T>*>(image.release()));
	}

	template <typename T>
	void TypedImage<T>::fill(T value)
	{
		if (m_data)
			std::fill_n(pointer(), m_descriptor.elementCount(), value);
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::clone() const
	{
		// The qualified name is needed; a plain clone() would call this function again.
		std::unique_ptr<MemImage> copy = MemImage::clone();
		return std::unique_ptr<TypedImage<T>>(static_cast<TypedImage<T>*>(copy.release()));
	}

	// The non-inline member bodies are visible only here, and the header declares these
	// instantiations extern. A further element type needs a line here, or its users fail to link.
	template class TypedImage<std::int8_t>;
	template class TypedImage<std::uint8_t>;
	template class TypedImage<std::int16_t>;
	template class TypedImage<std::uint16_t>;
	template class TypedImage<std::int32_t>;
	template class TypedImage<std::uint32_t>;
	template class TypedImage<float>;
	template class TypedImage<double>;
}
