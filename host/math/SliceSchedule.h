#pragma once

#include <utility>

namespace Quellmar::ImageMath::internal
{
	/// The slices [first, last) that thread `thread` of `threads` computes: contiguous blocks, the
	/// first (slices mod threads) threads one slice larger (OpenMP's static schedule without chunk).
	inline std::pair<int, int> sliceBlock(int slices, int threads, int thread)
	{
		if (slices <= 0 || threads <= 0 || thread < 0 || thread >= threads)
			return {0, 0};
		int q = slices / threads;
		int r = slices % threads;
		if (thread < r)
		{
			++q;
			r = 0;
		}
		const int first = thread * q + r;
		return {first, first + q};
	}

	/// Images with more slices than this are computed on several threads.
	constexpr int parallelSliceThreshold = 8;
}
