#pragma once

#include "host/core/Log.h"
#include "host/math/ArrayAssign.h"
#include "host/math/ElementStore.h"
#include "host/math/Operators.h"
#include "host/math/SliceSchedule.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

/// The CPU evaluation of memory-image expressions: every element of the target computed from the
/// expression on its own, converted and stored. Include it only in the few sources that instantiate
/// the loops.
///
/// Before the loops run, each node of the expression is turned into an evaluator that keeps what
/// the loops read (values, pointers, descriptor fields) and checks that the loops stay within the
/// data: image leaves have an image of the target's layout, coordinate terms a valid descriptor,
/// per-channel constants and swizzles enough entries for every channel that can be asked of them.
/// An expression that fails a check is refused with a logged error and nothing is written.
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

	// Constant leaves ---------------------------------------------------------------------------

	template <class V>
	struct Evaluator<Scalar<V>>
	{
		double value;

		Evaluator(const Scalar<V>& node, Setup&, int)
			: value(static_cast<double>(node.value))
		{
		}
		double operator()(const Position&) const { return value; }
	};

	template <class V, int N>
	struct Evaluator<ChannelWiseScalar<V, N>>
	{
		std::vector<double> values;

		Evaluator(const ChannelWiseScalar<V, N>& node, Setup& setup, int channels)
			: values(static_cast<std::size_t>(node.values.size()))
		{
			for (std::size_t i = 0; i < values.size(); ++i)
				values[i] = static_cast<double>(node.values[static_cast<Eigen::Index>(i)]);
			if (static_cast<std::size_t>(channels) > values.size())
				setup.fail("a per-channel constant of " + std::to_string(values.size()) + " values is asked for " + std::to_string(channels) + " channels");
		}
		double operator()(const Position& p) const { return values[static_cast<std::size_t>(p.k)]; }
	};

	// Coordinate terms --------------------------------------------------------------------------

	template <class ImageT>
	struct Evaluator<Coordinates<ImageT>>
	{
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

		double imageCoordinate(const Position& p, int axis) const
		{
			const double pixel = axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
			return ((pixel - 0.5 * extent[axis]) + 0.5) * spacing[axis];
		}

		double operator()(const Position& p) const
		{
			if (projection)
				return static_cast<double>(p.x) * projectionRow[0] + static_cast<double>(p.y) * projectionRow[1] + static_cast<double>(p.z) * projectionRow[2] + projectionRow[3];
			if (p.k >= 3)
				return 1.0;
			switch (type)
			{
			case CoordinateType::Pixel:
				return p.k == 0 ? p.x : (p.k == 1 ? p.y : p.z);
			case CoordinateType::Texture:
			{
				const double pixel = p.k == 0 ? p.x : (p.k == 1 ? p.y : p.z);
				return pixel * textureScale[p.k] + 0.5 * textureScale[p.k];
			}
			case CoordinateType::Image:
				return imageCoordinate(p, p.k);
			case CoordinateType::World:
			default:
			{
				const double i0 = imageCoordinate(p, 0);
				const double i1 = imageCoordinate(p, 1);
				const double i2 = imageCoordinate(p, 2);
				return imageToWorld(p.k, 0) * i0 + imageToWorld(p.k, 1) * i1 + imageToWorld(p.k, 2) * i2 + imageToWorld(p.k, 3);
			}
			}
		}
	};

	// Image leaves ------------------------------------------------------------------------------

	template <class T>
	struct Evaluator<MemImageArray<T>>
	{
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

		double operator()(const Position& p) const
		{
			const double v = ElementStore::toDouble(data[p.index]);
			return ignoreShiftAndScale ? v : v / scale - shift;
		}
	};

	// Composite nodes ---------------------------------------------------------------------------

	template <class Op, class L, class R>
	struct Evaluator<BinaryOpTpl<Op, L, R>>
	{
		Evaluator<L> lhs;
		Evaluator<R> rhs;

		Evaluator(const BinaryOpTpl<Op, L, R>& node, Setup& setup, int channels)
			: lhs(node.lhsExpr, setup, channels)
			, rhs(node.rhsExpr, setup, channels)
		{
		}
		double operator()(const Position& p) const { return Op::apply(static_cast<double>(lhs(p)), static_cast<double>(rhs(p))); }
	};

	template <class Op, class E>
	struct Evaluator<UnaryOpTpl<Op, E>>
	{
		Evaluator<E> operand;

		Evaluator(const UnaryOpTpl<Op, E>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		double operator()(const Position& p) const { return Op::apply(static_cast<double>(operand(p))); }
	};

	template <class E, class U>
	struct Evaluator<CastWrapperTpl<E, U>>
	{
		Evaluator<E> operand;

		Evaluator(const CastWrapperTpl<E, U>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		U operator()(const Position& p) const
		{
			const auto v = operand(p);
			if constexpr (std::is_same_v<U, float>)
				return ElementStore::toFloat(static_cast<double>(v));
			else if constexpr (std::is_same_v<U, double>)
				return static_cast<double>(v);
			else
			{
				static_assert(std::is_integral_v<U> && sizeof(U) <= 4, "unsupported cast target");
				// Truncation toward zero, then the target type's low bits.
				const std::int32_t truncated = ElementStore::truncateToInt32(static_cast<double>(v));
				if constexpr (std::is_same_v<U, std::int32_t>)
					return truncated;
				else
					return static_cast<U>(static_cast<std::make_unsigned_t<U>>(static_cast<std::uint32_t>(truncated)));
			}
		}
	};

	template <class E>
	struct Evaluator<DeviceStrategyWrapperTpl<E>>
	{
		Evaluator<E> operand;

		Evaluator(const DeviceStrategyWrapperTpl<E>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		auto operator()(const Position& p) const { return operand(p); }
	};

	template <class Op, class E>
	struct Evaluator<ChannelReductionTpl<Op, E>>
	{
		int count;
		Evaluator<E> operand;

		// The operand's channel count bounds the reduction; one channel or fewer reads channel 0 only.
		Evaluator(const ChannelReductionTpl<Op, E>& node, Setup& setup, int)
			: count(std::max(1, node.operandExpr.imgDesc().channels))
			, operand(node.operandExpr, setup, std::max(1, node.operandExpr.imgDesc().channels))
		{
		}

		auto operator()(const Position& p) const
		{
			using Value = decltype(operand(p));
			Position q = p;
			q.k = 0;
			Value sum = operand(q);
			for (int c = 1; c < count; ++c)
			{
				q.k = c;
				sum = static_cast<Value>(Op::apply(static_cast<double>(sum), static_cast<double>(operand(q))));
			}
			return sum;
		}
	};

	template <class E>
	struct Evaluator<ChannelSwizzleViewTpl<E>>
	{
		std::vector<int> indices;
		Evaluator<E> operand;

		Evaluator(const ChannelSwizzleViewTpl<E>& node, Setup& setup, int channels)
			: indices(checkedIndices(node.channelIndices, setup, channels))
			, operand(node.operandExpr, setup, operandChannels(indices, channels))
		{
		}

		auto operator()(const Position& p) const
		{
			Position q = p;
			q.k = indices[static_cast<std::size_t>(p.k)];
			return operand(q);
		}

	private:
		static std::vector<int> checkedIndices(const std::vector<unsigned long>& list, Setup& setup, int channels)
		{
			if (static_cast<std::size_t>(channels) > list.size())
				setup.fail("a channel swizzle of " + std::to_string(list.size()) + " indices is asked for " + std::to_string(channels) + " channels");
			std::vector<int> result(list.size());
			for (std::size_t i = 0; i < list.size(); ++i)
			{
				if (list[i] > static_cast<unsigned long>(std::numeric_limits<int>::max()))
				{
					setup.fail("a channel swizzle has the invalid index " + std::to_string(list[i]));
					result[i] = 0;
				}
				else
					result[i] = static_cast<int>(list[i]);
			}
			return result;
		}

		// Channels of the operand that can be asked: up to the largest index used.
		static int operandChannels(const std::vector<int>& list, int channels)
		{
			int largest = -1;
			const std::size_t used = std::min(list.size(), static_cast<std::size_t>(std::max(channels, 0)));
			for (std::size_t i = 0; i < used; ++i)
				largest = std::max(largest, list[i]);
			return largest + 1;
		}
	};

	template <class C, class A, class B>
	struct Evaluator<SelectTpl<C, A, B>>
	{
		Evaluator<C> condition;
		Evaluator<A> whereTrue;
		Evaluator<B> elsewhere;

		Evaluator(const SelectTpl<C, A, B>& node, Setup& setup, int channels)
			: condition(node.conditionExpr, setup, channels)
			, whereTrue(node.lhsExpr, setup, channels)
			, elsewhere(node.rhsExpr, setup, channels)
		{
		}

		// Only the chosen operand is evaluated.
		double operator()(const Position& p) const
		{
			if (static_cast<double>(condition(p)) != 0.0)
				return static_cast<double>(whereTrue(p));
			return static_cast<double>(elsewhere(p));
		}
	};
}

namespace Quellmar::ImageMath::internal
{
	/// Writes every element of the target's image with the expression's value at that element.
	/// Refused with a logged error (nothing written) when the target has no image, an invalid
	/// extent or channel count, or the expression fails its checks; a zero extent writes nothing.
	/// Images with more than 8 slices are spread over the OpenMP threads in slice blocks.
	template <class T, class E>
	bool assignToMemImage(MemImageArray<T>& target, const E& expr) noexcept
	{
		if (!target.image)
		{
			QLM_LOG_ERROR("ImageMath", std::string("Cannot evaluate an image-math expression on the CPU: the target has no memory image of element type ")
				+ PixelTypes::name(pixelTypeOf<T>()));
			return false;
		}
		const ImageDescriptor descriptor = target.image->descriptor();
		const int width = descriptor.width;
		const int height = descriptor.height;
		const int slices = descriptor.slices;
		const int channels = descriptor.channels;
		if (descriptor.pixelType != pixelTypeOf<T>() || width < 0 || height < 0 || slices < 0 || channels < 0
			|| static_cast<std::int64_t>(width) * height > std::numeric_limits<int>::max()
			|| (channels > 0 && static_cast<std::int64_t>(width) * height * channels > std::numeric_limits<std::int64_t>::max() / std::max(slices, 1)))
		{
			QLM_LOG_ERROR("ImageMath", "Cannot evaluate an image-math expression on the CPU: invalid target image (" + descriptor.toString() + ")");
			return false;
		}
		if (width == 0 || height == 0 || slices == 0 || channels == 0)
			return true;

		cpu::Setup setup{descriptor, std::string()};
		const cpu::Evaluator<E> evaluator(expr, setup, channels);
		if (setup.failed())
		{
			QLM_LOG_ERROR("ImageMath", "Cannot evaluate an image-math expression on the CPU: " + setup.error);
			return false;
		}

		T* const data = target.image->pointer();
		const std::int64_t sliceStride = static_cast<std::int64_t>(width * height) * channels;
		const double shift = descriptor.shift;
		const double scale = descriptor.scale;
		const bool ignoreShiftAndScale = target.ignoreShiftAndScale;

#pragma omp parallel if (slices > parallelSliceThreshold)
		{
			const std::pair<int, int> block = sliceBlock(slices, omp_get_num_threads(), omp_get_thread_num());
			for (int z = block.first; z < block.second; ++z)
			{
				T* const slice = data + static_cast<std::int64_t>(z) * sliceStride;
				std::int64_t n = 0;
				cpu::Position p{0, 0, z, 0, 0};
				for (int y = 0; y < height; ++y)
				{
					p.y = y;
					for (int x = 0; x < width; ++x)
					{
						p.x = x;
						for (int c = 0; c < channels; ++c, ++n)
						{
							p.k = c;
							p.index = static_cast<std::int64_t>(z) * sliceStride + n;
							slice[n] = ElementStore::store<T>(static_cast<double>(evaluator(p)), shift, scale, ignoreShiftAndScale);
						}
					}
				}
			}
		}
		return true;
	}
}
