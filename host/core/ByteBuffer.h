#pragma once

#include "host/core/ByteBufferView.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Quellmar
{
	/// An owned, contiguous block of bytes (binary message payloads, serialized data).
	///
	/// Copying copies the bytes; moving leaves the source empty.
	class ByteBuffer
	{
	public:
		ByteBuffer() = default;
		/// A block of `size` bytes, all zero, writable through `data()`.
		explicit ByteBuffer(std::size_t size);
		explicit ByteBuffer(std::vector<char> bytes);
		ByteBuffer(const ByteBuffer&) = default;
		ByteBuffer& operator=(const ByteBuffer&) = default;
		ByteBuffer(ByteBuffer&& other) noexcept;
		ByteBuffer& operator=(ByteBuffer&& other) noexcept;
		~ByteBuffer() = default;

		/// A new buffer holding a copy of the given bytes (empty for a null pointer or size 0).
		static ByteBuffer copyFrom(const char* data, std::size_t size);
		static ByteBuffer copyFrom(const ByteBufferView& view);
		static ByteBuffer fromString(const std::string& text);

		char* data() { return m_bytes.data(); }
		const char* data() const { return m_bytes.data(); }
		std::size_t size() const { return m_bytes.size(); }
		bool empty() const { return m_bytes.empty(); }

		/// Changes the size; new bytes are zero.
		void resize(std::size_t size) { m_bytes.resize(size, 0); }
		void clear() { m_bytes.clear(); }
		/// Appends a copy of the given bytes.
		void append(const char* data, std::size_t size);

		ByteBufferView view() const { return ByteBufferView(data(), size()); }
		std::string toString() const { return std::string(m_bytes.begin(), m_bytes.end()); }
		const std::vector<char>& bytes() const { return m_bytes; }

		bool operator==(const ByteBuffer& other) const { return m_bytes == other.m_bytes; }
		bool operator!=(const ByteBuffer& other) const { return m_bytes != other.m_bytes; }

	private:
		std::vector<char> m_bytes;
	};
}
