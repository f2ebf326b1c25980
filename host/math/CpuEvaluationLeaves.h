#pragma once

#include "host/core/Log.h"
#include "host/math/ArrayAssign.h"
#include "host/math/ElementStore.h"
#include "host/math/Operators.h"
#include "host/math/PixelBox.h"
#include "host/math/SliceSchedule.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/// The building blocks of the CPU evaluation (CpuEvaluation.h): positions, blocks, the set-up
/// checks, the evaluator traits and the evaluators of the leaves of an expression (constants,
/// coordinate terms, image leaves). Include CpuEvaluation.h, not this file.
namespace Quellmar::ImageMath::internal::cpu
{
	/// Where a node is evaluated: column, row, slice, the channel asked of the node, and the index
	/// of the element being written.
	struct Position
	{
		int x;
		int y;
		int z;
		int k;
		std::int64_t index;
	};

	/// The most pixels of a block.
	constexpr int blockLength = 256;

	/// A block being evaluated: `count` pixels of row `y` of slice `z` from column `x`, channel `k`
	/// asked of the node; the element written for pixel i has the index `index + i * stride`.
	struct Block
	{
		int x;
		int count;
		int y;
		int z;
		int k;
		std::int64_t index;
		int stride;
	};

	/// Validation state shared by the evaluators of one expression.
	struct Setup
	{
		ImageDescriptor target;
		std::string error;

		bool failed() const { return !error.empty(); }
		void fail(const std::string& message)
		{
			if (error.empty())
				error = message;
		}
	};

	template <class Node>
	struct Evaluator;

	template <class Node>
	Evaluator<Node> makeEvaluator(const Node& node, Setup& setup, int channels)
	{
		return Evaluator<Node>(node, setup, channels);
	}

	template <class Ev, class = void>
	struct HasBlock : std::false_type
	{
	};
	template <class Ev>
	struct HasBlock<Ev, std::void_t<decltype(std::declval<const Ev&>().block(std::declval<const Block&>(), std::declval<double*>()))>> : std::true_type
	{
	};

	/// The element type of an evaluator's values.
	template <class Ev, class = void>
	struct ValueOf
	{
		using type = std::decay_t<decltype(std::declval<const Ev&>()(std::declval<const Position&>()))>;
	};
	template <class Ev>
	struct ValueOf<Ev, std::void_t<typename Ev::Value>>
	{
		using type = typename Ev::Value;
	};

	/// True for an evaluator whose values are all finite and of at most the largest float's
	/// magnitude (comparisons, integer casts), so that they convert to float without a check.
	template <class Ev, class = void>
	struct InFloatRange : std::false_type
	{
	};
	template <class Ev>
	struct InFloatRange<Ev, std::enable_if_t<Ev::inFloatRange>> : std::true_type
	{
	};

	/// True for an evaluator whose values are all 0 or 1 (comparisons, casts of such values), which
	/// every element type holds exactly: a cast of them leaves them as they are.
	template <class Ev, class = void>
	struct BooleanValues : std::false_type
	{
	};
	template <class Ev>
	struct BooleanValues<Ev, std::enable_if_t<Ev::booleanValues>> : std::true_type
	{
	};

	/// Fills `out` with the evaluator's values over the block. True when the value is the same
	/// for every pixel of the block: then only `out[0]` is written.
	template <class Ev>
	inline bool evaluateBlock(const Ev& evaluator, const Block& b, double* out)
	{
		if constexpr (HasBlock<Ev>::value)
			return evaluator.block(b, out);
		else
		{
			Position p{b.x, b.y, b.z, b.k, b.index};
			for (int i = 0; i < b.count; ++i)
			{
				p.x = b.x + i;
				p.index = b.index + static_cast<std::int64_t>(i) * b.stride;
				out[i] = static_cast<double>(evaluator(p));
			}
			return false;
		}
	}

	/// The element rule applied to a node's values by the nodes above it that take them one by
	/// one with constant other operands (`v * 100`, `0.3 * v`, `v > 0.5`); the node applies it in
	/// its own last pass, so a chain of such nodes costs no pass of its own. None: `NoTail`.
	struct NoTail
	{
		double operator()(double value) const { return value; }
	};

	template <class Ev, class = void>
	struct HasBlockThen : std::false_type
	{
	};
	template <class Ev>
	struct HasBlockThen<Ev, std::void_t<decltype(std::declval<const Ev&>().blockThen(std::declval<const Block&>(), std::declval<double*>(), NoTail()))>>
		: std::true_type
	{
	};

	/// As `evaluateBlock`, with `tail` applied to every value written.
	template <class Ev, class Tail>
	inline bool evaluateBlockThen(const Ev& evaluator, const Block& b, double* out, const Tail& tail)
	{
		if constexpr (HasBlockThen<Ev>::value)
			return evaluator.blockThen(b, out, tail);
		else
		{
			const bool common = evaluateBlock(evaluator, b, out);
			if constexpr (!std::is_same_v<Tail, NoTail>)
			{
				const int count = common ? 1 : b.count;
				for (int i = 0; i < count; ++i)
					out[i] = tail(out[i]);
			}
			return common;
		}
	}

	/// True for an evaluator whose value is the same at every pixel of every block of a channel
	/// (constants): its `block` writes `out[0]` only and returns true.
	template <class Ev, class = void>
	struct AlwaysCommon : std::false_type
	{
	};
	template <class Ev>
	struct AlwaysCommon<Ev, std::enable_if_t<Ev::alwaysCommon>> : std::true_type
	{
	};

	/// Evaluates into `out` and spreads a value common to the block over all of it.
	template <class Ev>
	inline void evaluateBlockSpread(const Ev& evaluator, const Block& b, double* out)
	{
		if (evaluateBlock(evaluator, b, out))
			std::fill(out + 1, out + b.count, out[0]);
	}

	/// True when every value lies strictly between `low` and `high` (NaN does not).
	inline bool allWithin(const double* values, int count, double low, double high)
	{
		double outside = 0.0;
		for (int i = 0; i < count; ++i)
			outside = (values[i] > low && values[i] < high) ? outside : 1.0;
		return outside == 0.0;
	}

	/// Replaces each value by the nearest float (as `ElementStore::toFloat`). Within the float range
	/// that is the plain conversion, a loop the compiler vectorises.
	inline void toFloats(double* values, int count)
	{
		constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
		if (allWithin(values, count, -largest, largest))
			for (int i = 0; i < count; ++i)
				values[i] = static_cast<double>(static_cast<float>(values[i]));
		else
			for (int i = 0; i < count; ++i)
				values[i] = static_cast<double>(ElementStore::toFloat(values[i]));
	}

	template <class Ev, class = void>
	struct HasSameAs : std::false_type
	{
	};
	template <class Ev>
	struct HasSameAs<Ev, std::void_t<decltype(std::declval<const Ev&>().sameAs(std::declval<const Ev&>()))>> : std::true_type
	{
	};

	/// True when two evaluators of one node type are known to give the same values everywhere
	/// (leaves of equal state, composites of such); false when not known.
	template <class Ev>
	inline bool sameValues(const Ev& a, const Ev& b)
	{
		if constexpr (HasSameAs<Ev>::value)
			return a.sameAs(b);
		else
			return false;
	}

	// Constant leaves ---------------------------------------------------------------------------

	template <class V>
	struct Evaluator<Scalar<V>>
	{
		using Value = double;
		static constexpr bool alwaysCommon = true;
		double value;

		Evaluator(const Scalar<V>& node, Setup&, int)
			: value(static_cast<double>(node.value))
		{
		}
		bool sameAs(const Evaluator& other) const { return value == other.value; }
		bool block(const Block&, double* out) const
		{
			out[0] = value;
			return true;
		}
	};

	template <class V, int N>
	struct Evaluator<ChannelWiseScalar<V, N>>
	{
		using Value = double;
		static constexpr bool alwaysCommon = true;
		std::vector<double> values;

		Evaluator(const ChannelWiseScalar<V, N>& node, Setup& setup, int channels)
			: values(static_cast<std::size_t>(node.values.size()))
		{
			for (std::size_t i = 0; i < values.size(); ++i)
				values[i] = static_cast<double>(node.values[static_cast<Eigen::Index>(i)]);
			if (static_cast<std::size_t>(channels) > values.size())
				setup.fail("a per-channel constant of " + std::to_string(values.size()) + " values is asked for " + std::to_string(channels) + " channels");
		}
		bool block(const Block& b, double* out) const
		{
			out[0] = values[static_cast<std::size_t>(b.k)];
			return true;
		}
	};

	// Coordinate terms --------------------------------------------------------------------------

	template <class ImageT>
	struct Evaluator<Coordinates<ImageT>>
	{
		using Value = double;
		CoordinateType type = CoordinateType::Pixel;
		bool projection = false;
		Eigen::Vector4d projectionRow = Eigen::Vector4d::Zero();
		Eigen::Vector3d extent = Eigen::Vector3d::Ones();
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
		Eigen::Vector3d textureScale = Eigen::Vector3d::Zero();
		Eigen::Matrix4d imageToWorld = Eigen::Matrix4d::Identity();

		Evaluator(const Coordinates<ImageT>& node, Setup& setup, int)
			: type(node.coordinateType())
			, projection(node.isProjection())
			, textureScale(node.textureScale())
		{
			if (node.descriptors().empty())
			{
				setup.fail("a coordinate term has no image descriptor");
				return;
			}
			const ImageDescriptor& descriptor = node.descriptors().front();
			if (descriptor.width <= 0 || descriptor.height <= 0 || descriptor.slices <= 0)
				setup.fail("a coordinate term has an invalid extent (" + descriptor.toString() + ")");
			extent = descriptor.extent();
			spacing = descriptor.spacing;
			if (!node.imageToWorldMatrices().empty())
				imageToWorld = node.imageToWorldMatrices().front();
			if (projection)
			{
				if (node.projectionRows().empty())
					setup.fail("a projecting coordinate term has no projection row");
				else
					projectionRow = node.projectionRows().front();
			}
		}

		double imageCoordinate(double pixel, int axis) const { return ((pixel - 0.5 * extent[axis]) + 0.5) * spacing[axis]; }

		bool sameAs(const Evaluator& other) const
		{
			return type == other.type && projection == other.projection && projectionRow == other.projectionRow && extent == other.extent
				&& spacing == other.spacing && textureScale == other.textureScale && imageToWorld == other.imageToWorld;
		}

		// Along a row only the column changes: every value that does not depend on it is common
		// to the block.
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			const double y = b.y;
			const double z = b.z;
			if (projection)
			{
				const double r0 = projectionRow[0], r1 = projectionRow[1], r2 = projectionRow[2], r3 = projectionRow[3];
				for (int i = 0; i < b.count; ++i)
					out[i] = tail(static_cast<double>(b.x + i) * r0 + y * r1 + z * r2 + r3);
				return false;
			}
			if (b.k >= 3)
			{
				out[0] = tail(1.0);
				return true;
			}
			const int k = b.k;
			switch (type)
			{
			case CoordinateType::Pixel:
				if (k != 0)
				{
					out[0] = tail(k == 1 ? y : z);
					return true;
				}
				for (int i = 0; i < b.count; ++i)
					out[i] = tail(static_cast<double>(b.x + i));
				return false;
			case CoordinateType::Texture:
			{
				const double scale = textureScale[k];
				if (k != 0)
				{
					out[0] = tail((k == 1 ? y : z) * scale + 0.5 * scale);
					return true;
				}
				const double half = 0.5 * scale;
				for (int i = 0; i < b.count; ++i)
					out[i] = tail(static_cast<double>(b.x + i) * scale + half);
				return false;
			}
			case CoordinateType::Image:
				if (k != 0)
				{
					out[0] = tail(imageCoordinate(k == 1 ? y : z, k));
					return true;
				}
				for (int i = 0; i < b.count; ++i)
					out[i] = tail(imageCoordinate(static_cast<double>(b.x + i), 0));
				return false;
			case CoordinateType::World:
			default:
			{
				const double i1 = imageCoordinate(y, 1);
				const double i2 = imageCoordinate(z, 2);
				const double m0 = imageToWorld(k, 0), m1 = imageToWorld(k, 1), m2 = imageToWorld(k, 2), m3 = imageToWorld(k, 3);
				const double e0 = 0.5 * extent[0], s0 = spacing[0];
				for (int i = 0; i < b.count; ++i)
				{
					const double i0 = ((static_cast<double>(b.x + i) - e0) + 0.5) * s0;
					out[i] = tail(m0 * i0 + m1 * i1 + m2 * i2 + m3);
				}
				return false;
			}
			}
		}
	};

	// Image leaves ------------------------------------------------------------------------------

	template <class T>
	struct Evaluator<MemImageArray<T>>
	{
		using Value = double;
		const T* data = nullptr;
		double shift = 0.0;
		double scale = 1.0;
		bool ignoreShiftAndScale = false;

		Evaluator(const MemImageArray<T>& node, Setup& setup, int)
			: ignoreShiftAndScale(node.ignoreShiftAndScale)
		{
			if (!node.image)
			{
				setup.fail("an image leaf has no memory image of element type " + std::string(PixelTypes::name(pixelTypeOf<T>())));
				return;
			}
			const ImageDescriptor& descriptor = node.image->descriptor();
			const ImageDescriptor& target = setup.target;
			if (descriptor.pixelType != pixelTypeOf<T>() || descriptor.width != target.width || descriptor.height != target.height
				|| descriptor.slices != target.slices || descriptor.channels != target.channels)
			{
				setup.fail("an image leaf (" + descriptor.toString() + ") does not match the target (" + target.toString() + ")");
				return;
			}
			data = node.image->pointer();
			shift = descriptor.shift;
			scale = descriptor.scale;
		}

		// The leaf is read at the index of the element being written, whatever channel is asked.
		bool block(const Block& b, double* out) const
		{
			const T* source = data + b.index;
			const std::int64_t stride = b.stride;
			if (stride == 1)
			{
				if (ignoreShiftAndScale)
					for (int i = 0; i < b.count; ++i)
						out[i] = ElementStore::toDouble(source[i]);
				else
					for (int i = 0; i < b.count; ++i)
						out[i] = ElementStore::toDouble(source[i]) / scale - shift;
				return false;
			}
			if (ignoreShiftAndScale)
				for (int i = 0; i < b.count; ++i)
					out[i] = ElementStore::toDouble(source[i * stride]);
			else
				for (int i = 0; i < b.count; ++i)
					out[i] = ElementStore::toDouble(source[i * stride]) / scale - shift;
			return false;
		}
	};
}
