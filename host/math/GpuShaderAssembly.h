#pragma once

// Assembling the fragment shader of an image-math expression tree for the GPU evaluator.

#include "host/math/GlExprInterface.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace Quellmar::ImageMath::GpuShaderAssembly
{
	/// The node kinds the assembly and the evaluator tell apart.
	enum class NodeKind
	{
		DoubleScalar,      ///< ConstantGl<Scalar<double>>
		DoubleVector3,     ///< ConstantGl<ChannelWiseScalar<double, 3>>
		DoubleVector4,     ///< ConstantGl<ChannelWiseScalar<double, 4>>
		SharedImageLeaf,   ///< ArrayGl<SharedImageArray>
		Coordinates,       ///< CoordinatesGl
		Binary,            ///< BinaryOpGl
		Unary,             ///< UnaryOpGl
		Cast,              ///< CastWrapperGl
		Select,            ///< SelectGl
		Reduction,         ///< ChannelReductionGl
		Swizzle,           ///< ChannelSwizzleViewGl
		DeviceStrategy,    ///< DeviceStrategyWrapperGl
		Other
	};

	/// The kind of a node, found once per node type (by its dynamic type) and then remembered, so
	/// that the walks over a tree in every pass test each node once, not once per kind.
	NodeKind kindOf(const internal::GlExprInterface& face);

	/// GLSL declaration of the output and the conversion of a value to it, for a target pixel type.
	struct Output
	{
		const char* type;
		std::string store;   ///< expression of `qlmValue` giving the output
	};

	/// The output declaration and store expression for a target pixel type; false when the type
	/// has no output.
	bool outputFor(int pixelType, Output& out);

	/// What the shader may rely on about its target.
	struct TargetFacts
	{
		int largestExtent = 0;    ///< the largest of width, height and slices; 0 when not known
		double shift = 0.0;
		double scale = 1.0;
		int channels = 0;         ///< the target's channels; 0 when not known
	};

	/// The values an integer target stores for each count of set bits of a grid's cell test.
	///
	/// A tree whose value depends on the fragment only through the number n of set channels of
	/// one cell test (the sum of the test cast to floating point: the grid), built above that
	/// count from double constants by addition, subtraction, multiplication, division and
	/// swizzles, has one value per n (n from 0 to 4). For an integer target the shader then
	/// stores `bits[n]` (the output components: uvec4, or ivec4 for signed types, as bits) and
	/// computes only the cell test, in single precision where it is proven exact (see the
	/// assembly). Each entry is computed on the CPU by the operations the double-precision
	/// shader's text performs, in its order, each rounded once as IEEE double operations are
	/// (the shader's value is `precise`), then shifted and scaled unless ignored and rounded and
	/// wrapped by the shader's own rules: the table holds what the shader would have stored.
	struct CellTable
	{
		static constexpr int size = 5;
		std::array<std::array<std::uint32_t, 4>, size> bits{};
	};

	/// Whether the double-precision shader of `root` for a target of that pixel type draws
	/// through a cell table (only when the target's extent is known); with `table`, its values
	/// for the tree's constants and the target's shift and scale. A target of one channel gets a
	/// table of single components (`qlmTable[n]` is `bits[n][0]`), others one of four; the
	/// constants the cell test reads are read from single-precision copies of their uniforms,
	/// `qlmSingle_<name>` (their values are exact there).
	bool cellTable(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, const TargetFacts& target,
		CellTable* table = nullptr);

	/// Names the tree and assembles its fragment shader, computing in double precision when
	/// `doubles` (the declared uniforms then have double types); false when the target type has
	/// no output. `uniformNames` receives the names of the tree's uniforms. Knowing the target,
	/// the double-precision shader computes in single precision the subtrees proven to give the
	/// same values there for every fragment (the grid's cell test), and stores values proven
	/// small into integer targets by a shorter function. The uses of constants whose values are
	/// bit-identical to an earlier constant's read that one's uniform (the declarations stay).
	bool assemble(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, bool doubles, std::string& source,
		std::set<std::string>* uniformNames = nullptr, const TargetFacts& target = TargetFacts());

	/// A short key of everything `assemble` makes the shader's text of, for a tree whose naming
	/// pass has run (`internal::tagAndAssignNamesHelper`): the node kinds and operators in tree
	/// order, the names the pass gave (they say which leaves share a uniform), swizzles, channel
	/// counts, casts, the image leaves' sampler types and mappings, the coordinates' kinds, the
	/// constants of equal values (their uses share one uniform), the subtrees proven exact in single
	/// precision, the rounding chosen, and the target's pixel type and mapping. Two trees with
	/// equal keys get the same text, whatever values their constants, shifts and scales hold (those
	/// are uniforms). False when the tree holds a node of a kind the key does not know (the caller
	/// then keys by the text itself).
	bool structureKey(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, bool doubles, const TargetFacts& target,
		std::string& key);
}
