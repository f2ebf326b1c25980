/*
 * Recycles large blocks between byte buffers through one mutex-guarded list, and implements the
 * buffer's copies, moves and appends on a vector whose allocator draws on that list. A release
 * puts its block at the back and evicts from the front; an allocation searches from the back, so
 * the newest block of a class is reused first. Both recompute the class from the requested size,
 * so a block must be released with the size it was allocated with.
 */
#include "host/core/ByteBuffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QLM_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define QLM_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define QLM_POISON(block, size) ((void)(block), (void)(size))
#define QLM_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace Quellmar
{
	namespace Detail
	{
		namespace
		{
			struct KeptBlock
			{
				void* block;
				std::size_t size;
			};

			struct BlockCacheState
			{
				std::mutex mutex;
				std::vector<KeptBlock> blocks; ///< most recently released last
				std::size_t bytes = 0;
			};

			/// Never destroyed: byte buffers may be released during static destruction.
			BlockCacheState& cacheState()
			{
				static BlockCacheState* state = [] {
					auto* s = new BlockCacheState;
					// Room for the full count up front, so that the push in the noexcept `release`
					// never has to allocate.
					s->blocks.reserve(LargeBlockCache::kMaxKeptBlocks);
					return s;
				}();
				return *state;
			}
		}

		std::size_t LargeBlockCache::blockSize(std::size_t size)
		{
			// Quarter octaves: at most a quarter of the block is unused.
			std::size_t octave = kMinBlock;
			while (octave <= size / 2)
				octave *= 2;
			// For 100000 bytes the octave stays 65536 and the step is 16384, so the result is 7
			// steps, 114688 bytes.
			const std::size_t step = octave / 4;
			return (size + step - 1) / step * step;
		}

		void* LargeBlockCache::allocate(std::size_t size)
		{
			const std::size_t wanted = blockSize(size);
			{
				BlockCacheState& state = cacheState();
				std::lock_guard<std::mutex> lock(state.mutex);
				for (auto it = state.blocks.rbegin(); it != state.blocks.rend(); ++it)
				{
					if (it->size != wanted)
						continue;
					void* block = it->block;
					state.bytes -= wanted;
					// `base()` of a reverse iterator points one past its element; advancing first
					// makes it name the block found.
					state.blocks.erase(std::next(it).base());
					QLM_UNPOISON(block, wanted);
					return block;
				}
			}
			return ::operator new(wanted);
		}

		void LargeBlockCache::release(void* block, std::size_t size) noexcept
		{
			if (!block)
				return;
			const std::size_t kept = blockSize(size);
			// A block over the byte limit alone would empty the whole cache and still not fit.
			if (kept > kMaxKeptBytes)
			{
				::operator delete(block);
				return;
			}
			// The oldest blocks make room: the cache follows the sizes in use now.
			void* evicted[kMaxKeptBlocks];
			std::size_t evictedCount = 0;
			{
				BlockCacheState& state = cacheState();
				std::lock_guard<std::mutex> lock(state.mutex);
				std::size_t drop = 0;
				std::size_t bytes = state.bytes;
				// Only counts what must go; `bytes` follows in step, so with every block dropped
				// it is 0 and `kept` fits.
				while (drop < state.blocks.size() && (state.blocks.size() - drop >= kMaxKeptBlocks || bytes + kept > kMaxKeptBytes))
					bytes -= state.blocks[drop++].size;
				for (; evictedCount < drop; ++evictedCount)
				{
					// Poisoned while kept, so that a late access is reported; the mark is lifted
					// before the heap gets the block back.
					QLM_UNPOISON(state.blocks[evictedCount].block, state.blocks[evictedCount].size);
					evicted[evictedCount] = state.blocks[evictedCount].block;
				}
				state.blocks.erase(state.blocks.begin(), state.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
				QLM_POISON(block, kept);
				state.blocks.push_back({block, kept});
				state.bytes = bytes + kept;
			}
			// Freed after the lock is gone, so other threads don't wait for the heap.
			for (std::size_t i = 0; i < evictedCount; ++i)
				::operator delete(evicted[i]);
		}

		std::size_t LargeBlockCache::keptBytes()
		{
			BlockCacheState& state = cacheState();
			std::lock_guard<std::mutex> lock(state.mutex);
			return state.bytes;
		}
	}

	ByteBufferView::ByteBufferView(const ByteBuffer& buffer)
		: ByteBufferView(buffer.data(), buffer.size())
	{
	}

	ByteBuffer::ByteBuffer(std::size_t size)
		: m_bytes(size, 0)
	{
	}

	ByteBuffer::ByteBuffer(const std::vector<char>& bytes)
		: m_bytes(bytes.begin(), bytes.end())
	{
	}

	// The bytes are copied as one block: the vector's own copy goes element by element
	// through the allocator.
	ByteBuffer::ByteBuffer(const ByteBuffer& other)
	{
		m_bytes.resize(other.size());
		if (!m_bytes.empty())
			std::memcpy(m_bytes.data(), other.data(), m_bytes.size());
	}

	ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
	{
		if (this != &other)
		{
			// Emptied first so that growing does not carry over old bytes about to be overwritten;
			// the capacity is kept for reuse.
			m_bytes.clear();
			m_bytes.resize(other.size());
			if (!m_bytes.empty())
				std::memcpy(m_bytes.data(), other.data(), m_bytes.size());
		}
		return *this;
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
		// The range must not lie in this buffer itself: `insert` does not allow that.
		m_bytes.insert(m_bytes.end(), data, data + size);
	}
}
