#pragma once

#include "host/core/ByteBufferView.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	namespace Detail
	{
		/// Storage of byte buffers: small blocks come from the heap as usual; large blocks
		/// (from `kMinBlock`) are rounded up to a quarter-octave size class and, when
		/// released, kept in a bounded process-wide cache for the next buffer of the same
		/// class. A burst of large messages (video frames queued on a connection, received
		/// images) thus reuses memory that is already mapped instead of handing it back to
		/// the system and faulting it in again for the next burst.
		struct LargeBlockCache
		{
			static constexpr std::size_t kMinBlock = std::size_t(64) << 10;
			/// Most bytes and blocks the cache keeps; beyond, released blocks go back to the heap.
			static constexpr std::size_t kMaxKeptBytes = std::size_t(32) << 20;
			static constexpr std::size_t kMaxKeptBlocks = 64;

			/// The size class of a request of `size` bytes (at least `kMinBlock`).
			static std::size_t blockSize(std::size_t size);
			static void* allocate(std::size_t size);
			static void release(void* block, std::size_t size) noexcept;
			/// Bytes kept in the cache now.
			static std::size_t keptBytes();
		};

		template<typename T>
		struct ByteBufferAllocator
		{
			using value_type = T;
			ByteBufferAllocator() = default;
			template<typename U>
			ByteBufferAllocator(const ByteBufferAllocator<U>&) noexcept
			{
			}
			T* allocate(std::size_t n)
			{
				if (n * sizeof(T) >= LargeBlockCache::kMinBlock)
					return static_cast<T*>(LargeBlockCache::allocate(n * sizeof(T)));
				return std::allocator<T>().allocate(n);
			}
			/// Default construction leaves the bytes as they are: every member of `ByteBuffer`
			/// that grows the storage either fills the new bytes or overwrites them.
			template<typename U>
			void construct(U* p) noexcept
			{
				::new (static_cast<void*>(p)) U;
			}
			template<typename U, typename... Args>
			void construct(U* p, Args&&... args)
			{
				::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
			}
			void deallocate(T* p, std::size_t n) noexcept
			{
				if (n * sizeof(T) >= LargeBlockCache::kMinBlock)
					LargeBlockCache::release(p, n * sizeof(T));
				else
					std::allocator<T>().deallocate(p, n);
			}
			template<typename U>
			bool operator==(const ByteBufferAllocator<U>&) const noexcept
			{
				return true;
			}
			template<typename U>
			bool operator!=(const ByteBufferAllocator<U>&) const noexcept
			{
				return false;
			}
		};
	}

	/// An owned, contiguous block of bytes (binary message payloads, serialized data).
	///
	/// Copying copies the bytes; moving leaves the source empty.
	class ByteBuffer
	{
	public:
		using Storage = std::vector<char, Detail::ByteBufferAllocator<char>>;

		ByteBuffer() = default;
		/// A block of `size` bytes, all zero, writable through `data()`.
		explicit ByteBuffer(std::size_t size);
		explicit ByteBuffer(const std::vector<char>& bytes);
		ByteBuffer(const ByteBuffer& other);
		ByteBuffer& operator=(const ByteBuffer& other);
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
		/// Changes the size; new bytes are left unset, for a caller that writes them before
		/// it reads them (a receive buffer).
		void resizeForOverwrite(std::size_t size) { m_bytes.resize(size); }
		void clear() { m_bytes.clear(); }
		/// Appends a copy of the given bytes.
		void append(const char* data, std::size_t size);

		ByteBufferView view() const { return ByteBufferView(data(), size()); }
		std::string toString() const { return std::string(m_bytes.begin(), m_bytes.end()); }
		const Storage& bytes() const { return m_bytes; }

		bool operator==(const ByteBuffer& other) const { return m_bytes == other.m_bytes; }
		bool operator!=(const ByteBuffer& other) const { return m_bytes != other.m_bytes; }

	private:
		Storage m_bytes;
	};
}
