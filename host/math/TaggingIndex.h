#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <typeindex>
#include <unordered_map>

namespace Quellmar::ImageMath::internal
{
	/// Key of one datum during a naming pass: its address and, optionally, a type identity.
	struct TaggingIndex
	{
		const void* address = nullptr;
		std::optional<std::type_index> type;

		TaggingIndex() = default;
		explicit TaggingIndex(const void* addr, std::optional<std::type_index> t = std::nullopt)
			: address(addr)
			, type(t)
		{
		}

		bool operator==(const TaggingIndex& other) const { return address == other.address && type == other.type; }
		bool operator!=(const TaggingIndex& other) const { return !(*this == other); }

		/// The address itself without a type; otherwise the address combined with the type's hash.
		std::size_t hash() const
		{
			const std::uint64_t seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
			if (!type)
				return static_cast<std::size_t>(seed);
			// 64-bit hash_combine (MurmurHash2 mixing step), the address being the seed.
			const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
			const int r = 47;
			std::uint64_t k = static_cast<std::uint64_t>(type->hash_code());
			std::uint64_t h = seed;
			k *= m;
			k ^= k >> r;
			k *= m;
			h ^= k;
			h *= m;
			h += 0xe6546b64;
			return static_cast<std::size_t>(h);
		}
	};
}

template <>
struct std::hash<Quellmar::ImageMath::internal::TaggingIndex>
{
	std::size_t operator()(const Quellmar::ImageMath::internal::TaggingIndex& index) const noexcept { return index.hash(); }
};

namespace Quellmar::ImageMath::internal
{
	/// Tagged datum -> address of the `name` string of the leaf that claimed it first.
	using TagMap = std::unordered_map<TaggingIndex, const void*>;
	/// Leaf family -> next free number.
	using CounterMap = std::unordered_map<std::type_index, int>;
}
