#pragma once

#include <cstddef>
#include <string>

namespace Quellmar
{
	class ByteBuffer;

	/// A non-owning view of a block of bytes. The bytes must outlive the view.
	class ByteBufferView
	{
	public:
		ByteBufferView() = default;
		ByteBufferView(const char* data, std::size_t size)
			: m_data(size > 0 ? data : nullptr)
			, m_size(data ? size : 0)
		{
		}
		/// A view of the whole buffer.
		ByteBufferView(const ByteBuffer& buffer);

		const char* data() const { return m_data; }
		std::size_t size() const { return m_size; }
		bool empty() const { return m_size == 0; }

		const char* begin() const { return m_data; }
		const char* end() const { return m_data + m_size; }

		/// The view of `count` bytes from `offset`, clamped to this view.
		ByteBufferView subView(std::size_t offset, std::size_t count) const
		{
			if (offset >= m_size)
				return {};
			const std::size_t rest = m_size - offset;
			return ByteBufferView(m_data + offset, count < rest ? count : rest);
		}

		std::string toString() const { return m_size ? std::string(m_data, m_size) : std::string(); }

	private:
		const char* m_data = nullptr;
		std::size_t m_size = 0;
	};
}
