#include "host/core/ByteBuffer.h"

#include <utility>

namespace Quellmar
{
	ByteBufferView::ByteBufferView(const ByteBuffer& buffer)
		: ByteBufferView(buffer.data(), buffer.size())
	{
	}

	ByteBuffer::ByteBuffer(std::size_t size)
		: m_bytes(size, 0)
	{
	}

	ByteBuffer::ByteBuffer(std::vector<char> bytes)
		: m_bytes(std::move(bytes))
	{
	}

	ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
		: m_bytes(std::exchange(other.m_bytes, {}))
	{
	}

	ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
	{
		if (this != &other)
			m_bytes = std::exchange(other.m_bytes, {});
		return *this;
	}

	ByteBuffer ByteBuffer::copyFrom(const char* data, std::size_t size)
	{
		ByteBuffer result;
		result.append(data, size);
		return result;
	}

	ByteBuffer ByteBuffer::copyFrom(const ByteBufferView& view) { return copyFrom(view.data(), view.size()); }

	ByteBuffer ByteBuffer::fromString(const std::string& text) { return copyFrom(text.data(), text.size()); }

	void ByteBuffer::append(const char* data, std::size_t size)
	{
		if (!data || size == 0)
			return;
		m_bytes.insert(m_bytes.end(), data, data + size);
	}
}
