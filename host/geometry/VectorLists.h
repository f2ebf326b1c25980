#pragma once

#include "host/core/AlignedBox.h"

#include <Eigen/Core>

#include <cstddef>
#include <vector>

/// The list operations the point sets (`Mesh`, `PointCloud`) share: each keeps its positions and
/// attributes as lists of Eigen vectors indexed by int.
namespace Quellmar::Geometry::VectorLists
{
	/// The box around every position of the list; empty for an empty list.
	inline AlignedBox bounds(const std::vector<Eigen::Vector3d>& positions)
	{
		AlignedBox box;
		for (const auto& p : positions)
			box.extend(p);
		return box;
	}

	/// Same length and every entry equal (exact comparison: NaN equals nothing).
	template <typename V>
	bool same(const std::vector<V>& a, const std::vector<V>& b)
	{
		if (a.size() != b.size())
			return false;
		for (std::size_t i = 0; i < a.size(); ++i)
			if (a[i] != b[i])
				return false;
		return true;
	}

	/// Entry `index`, or `otherwise` for an index out of range.
	template <typename V>
	V entryOr(const std::vector<V>& list, int index, const V& otherwise)
	{
		if (index < 0 || static_cast<std::size_t>(index) >= list.size())
			return otherwise;
		return list[static_cast<std::size_t>(index)];
	}

	/// Sets entry `index`; false (nothing changed) for an index out of range.
	template <typename V>
	bool setEntry(std::vector<V>& list, int index, const V& value)
	{
		if (index < 0 || static_cast<std::size_t>(index) >= list.size())
			return false;
		list[static_cast<std::size_t>(index)] = value;
		return true;
	}
}
