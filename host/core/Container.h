#pragma once

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quellmar::Container
{
	/// A vector holding `f(element)` for every element of `container`, in iteration order.
	/// Capacity for all elements is reserved before the first is added.
	template <typename C, typename F>
	auto transformed(const C& container, F&& f)
	{
		using Element = decltype(*std::begin(container));
		using Result = std::decay_t<std::invoke_result_t<F&, Element>>;
		std::vector<Result> result;
		result.reserve(static_cast<std::size_t>(std::distance(std::begin(container), std::end(container))));
		for (auto&& element : container)
			result.push_back(f(element));
		return result;
	}

	/// Removes the elements for which `pred` holds from `container` (a vector, possibly of
	/// move-only elements) and returns them in their former order; the remaining elements
	/// keep their order too.
	template <typename C, typename Pred>
	C extractIf(C& container, Pred&& pred)
	{
		auto firstRest = std::stable_partition(container.begin(), container.end(), pred);
		C extracted;
		extracted.reserve(static_cast<std::size_t>(std::distance(container.begin(), firstRest)));
		std::move(container.begin(), firstRest, std::back_inserter(extracted));
		container.erase(container.begin(), firstRest);
		return extracted;
	}
}
