#pragma once

// What the source files of the shader assembly share: the tests of the walks over a tree and the
// steps one file takes for another. GpuShaderAssembly.cpp assembles the text, GpuCellTable.cpp
// proves the grid's cell test exact in single precision and computes cell tables,
// GpuValueRanges.cpp bounds the values a tree stores, GpuStructureKey.cpp keys a tree's text.

#include "host/math/BinaryOpBase.h"
#include "host/math/CastWrapperGl.h"
#include "host/math/ChannelSwizzleViewBase.h"
#include "host/math/ChannelWiseScalar.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/GpuShaderAssembly.h"
#include "host/math/Scalar.h"
#include "host/math/UnaryWrapperBase.h"

#include <string>
#include <utility>
#include <vector>

namespace Quellmar::ImageMath::GpuShaderAssembly::detail
{
	using internal::GlExprInterface;
	using DoubleScalarGl = internal::ConstantGl<Scalar<double>>;
	using DoubleVec3Gl = internal::ConstantGl<ChannelWiseScalar<double, 3>>;
	using DoubleVec4Gl = internal::ConstantGl<ChannelWiseScalar<double, 4>>;
	using SwizzleBase = internal::ChannelSwizzleViewBase;
	using BinaryOpBase = internal::BinaryOpBase;

	/// Fragment coordinates below this bound (and values of the divisor below it) keep the cell
	/// test exact in single precision; see `isCellTest`.
	constexpr int singleCoordinateLimit = 1 << 20;

	inline const DoubleScalarGl* doubleScalar(const GlExprInterface& face)
	{
		return kindOf(face) == NodeKind::DoubleScalar ? static_cast<const DoubleScalarGl*>(&face) : nullptr;
	}

	/// The node's expression face of type `Base` (a sibling of the GL face) when it is of `kind`.
	template <class Base>
	const Base* nodeOf(const GlExprInterface& face, NodeKind kind)
	{
		return kindOf(face) == kind ? dynamic_cast<const Base*>(&face) : nullptr;
	}

	inline double valueOf(const DoubleScalarGl& face) { return static_cast<const Scalar<double>&>(face).value; }

	template <class Op>
	const internal::BinaryOpBase* binary(const GlExprInterface& face)
	{
		const auto* node = nodeOf<internal::BinaryOpBase>(face, NodeKind::Binary);
		return node && dynamic_cast<const Op*>(&node->op()) ? node : nullptr;
	}

	/// The operand of a cast to `code` (Float also taking Double: both keep an integer below
	/// 2^24 as it is); null when `face` is no such cast.
	inline const GlExprInterface* castOperand(const GlExprInterface& face, internal::CastWrapperGl::CastType code)
	{
		if (kindOf(face) != NodeKind::Cast)
			return nullptr;
		const auto* cast = static_cast<const internal::CastWrapperGl*>(&face);
		const bool matches = code == internal::CastWrapperGl::Float
			? cast->castCode == internal::CastWrapperGl::Float || cast->castCode == internal::CastWrapperGl::Double
			: cast->castCode == code;
		return matches ? &dynamic_cast<const internal::UnaryWrapperBase&>(face).operand() : nullptr;
	}

	/// Pixel coordinates (x, y, slice, 1) of the fragment.
	inline bool isPixelCoordinates(const GlExprInterface& face)
	{
		const auto* state = nodeOf<internal::CoordinatesImpl>(face, NodeKind::Coordinates);
		return state && !state->isProjection() && state->coordinateType() == CoordinateType::Pixel;
	}

	/// The cell test of the grid, (q - float(int(q))) > 0.5 with q the pixel coordinates over an
	/// integer, which gives the same in single as in double precision for a target whose extent is
	/// below `singleCoordinateLimit` (the proof is at the definition). `scalars` receives the
	/// test's constants.
	bool isCellTest(const GlExprInterface& face, int largestExtent, std::vector<const DoubleScalarGl*>& scalars);

	/// The cell-count lookup of a tree (see `cellTable`): the reduction counting the cell
	/// test's bits, and the count's bound.
	struct CellCount
	{
		const GlExprInterface* reduction = nullptr;    ///< the sum over the cast cell test
		const GlExprInterface* test = nullptr;         ///< the cell test itself
		int channels = 0;                              ///< the channels summed (1 to 4)
	};

	/// The cell table of a tree, or false when the tree is not drawn by one; `cellCount` receives
	/// the count the table is looked up by.
	bool makeCellTable(const GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, const TargetFacts& target, CellTable* table,
		CellCount* cellCount);

	/// Whether every value the shader stores into an integer target is finite and below 2^30
	/// in magnitude (after the target's shift and scale unless ignored), so that the short
	/// wrapping function gives what the full one gives.
	bool storesSmallValues(const GlExprInterface& root, const TargetFacts& target, bool ignoreShiftAndScale);

	/// The constants whose uses read another constant's uniform instead: (name, name read), the
	/// later of two constants of the same type and bit-identical values reading the first.
	std::vector<std::pair<const std::string*, const std::string*>> sharedConstants(const GlExprInterface& root);
}
