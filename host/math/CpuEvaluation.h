#pragma once

#include "host/math/CpuEvaluationLeaves.h"

/// The CPU evaluation of memory-image expressions: the target is computed block by block, a block
/// being up to `blockLength` consecutive pixels of one row in one channel. Every node fills a
/// block of values at once from the blocks of its operands, so the choices of a node (coordinate
/// kind, channel, swizzled channel, the shift and scale rule) are made once per block and the inner
/// loops are plain loops over contiguous arrays. Values travel as doubles holding exactly the
/// value each node's element type would hold (a float cast, an int cast, a float sum), so the
/// stored elements are those of the element-by-element definition. Include it only in the few
/// sources that instantiate the loops.
///
/// Before the loops run, each node of the expression is turned into an evaluator that keeps what
/// the loops read (values, pointers, descriptor fields) and checks that the loops stay within the
/// data: image leaves have an image of the target's layout, coordinate terms a valid descriptor,
/// per-channel constants and swizzles enough entries for every channel that can be asked of them.
/// An expression that fails a check is refused with a logged error and nothing is written.
///
/// Passes are saved where the values allow: an operation with a constant operand (`v * 100`,
/// `v > 0.5`) and the nodes above it that are such operations too are applied by the node below,
/// in its own last pass (`blockThen` with a tail); channels of a reduction that are common to the
/// block are reduced in the pass of the next channel; casts of comparison results (0 or 1) are left
/// out. Every element still goes through the same operations in the same order.
///
/// An evaluator fills a block with `bool block(const Block&, double* out) const` (true: one value
/// common to the block, in `out[0]`), optionally `blockThen(block, out, tail)`, and names the
/// element type of its values `Value`; one that only has `operator()(const Position&)` is asked
/// element by element.
namespace Quellmar::ImageMath::internal::cpu
{
	// Composite nodes ---------------------------------------------------------------------------

	/// Combines the blocks of two operands (either common to the block or not) by `Op`, then
	/// `tail`, into `out`; true when the result is common.
	template <class Op, class Tail>
	inline bool combineBlocks(const Block& b, double* out, bool leftCommon, const double* right, bool rightCommon, const Tail& tail)
	{
		if (leftCommon && rightCommon)
		{
			out[0] = tail(Op::apply(out[0], right[0]));
			return true;
		}
		if (leftCommon)
		{
			const double l = out[0];
			for (int i = 0; i < b.count; ++i)
				out[i] = tail(Op::apply(l, right[i]));
		}
		else if (rightCommon)
		{
			const double r = right[0];
			for (int i = 0; i < b.count; ++i)
				out[i] = tail(Op::apply(out[i], r));
		}
		else
			for (int i = 0; i < b.count; ++i)
				out[i] = tail(Op::apply(out[i], right[i]));
		return false;
	}

	template <class Op, class L, class R>
	struct Evaluator<BinaryOpTpl<Op, L, R>>
	{
		using Value = double;
		static constexpr bool inFloatRange = ImgOps::isComparison<Op>;
		static constexpr bool booleanValues = ImgOps::isComparison<Op>;
		static constexpr bool alwaysCommon = AlwaysCommon<Evaluator<L>>::value && AlwaysCommon<Evaluator<R>>::value;
		Evaluator<L> lhs;
		Evaluator<R> rhs;

		Evaluator(const BinaryOpTpl<Op, L, R>& node, Setup& setup, int channels)
			: lhs(node.lhsExpr, setup, channels)
			, rhs(node.rhsExpr, setup, channels)
		{
		}
		bool sameAs(const Evaluator& other) const { return sameValues(lhs, other.lhs) && sameValues(rhs, other.rhs); }
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		// With a constant operand the operation joins the other operand's last pass.
		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			if constexpr (AlwaysCommon<Evaluator<R>>::value && !AlwaysCommon<Evaluator<L>>::value)
			{
				double right[1];
				evaluateBlock(rhs, b, right);
				const double r = right[0];
				return evaluateBlockThen(lhs, b, out, [r, &tail](double v) { return tail(Op::apply(v, r)); });
			}
			else if constexpr (AlwaysCommon<Evaluator<L>>::value && !AlwaysCommon<Evaluator<R>>::value)
			{
				double left[1];
				evaluateBlock(lhs, b, left);
				const double l = left[0];
				return evaluateBlockThen(rhs, b, out, [l, &tail](double v) { return tail(Op::apply(l, v)); });
			}
			else
			{
				double right[blockLength];
				const bool leftCommon = evaluateBlock(lhs, b, out);
				const bool rightCommon = evaluateBlock(rhs, b, right);
				return combineBlocks<Op>(b, out, leftCommon, right, rightCommon, tail);
			}
		}
	};

	/// `v op F(I(v))` (the fraction idiom `q - float(int(q))`): when both copies of v give the
	/// same values, v is computed once per block.
	template <class Op, class L, class I, class F>
	struct Evaluator<BinaryOpTpl<Op, L, CastWrapperTpl<CastWrapperTpl<L, I>, F>>>
	{
		using Value = double;
		static constexpr bool inFloatRange = ImgOps::isComparison<Op>;
		static constexpr bool booleanValues = ImgOps::isComparison<Op>;
		using Inner = Evaluator<CastWrapperTpl<L, I>>;
		using Outer = Evaluator<CastWrapperTpl<CastWrapperTpl<L, I>, F>>;
		Evaluator<L> lhs;
		Outer rhs;
		bool shared;

		Evaluator(const BinaryOpTpl<Op, L, CastWrapperTpl<CastWrapperTpl<L, I>, F>>& node, Setup& setup, int channels)
			: lhs(node.lhsExpr, setup, channels)
			, rhs(node.rhsExpr, setup, channels)
			, shared(sameValues(lhs, rhs.operand.operand))
		{
		}
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			double right[blockLength];
			const bool leftCommon = evaluateBlock(lhs, b, out);
			bool rightCommon;
			if (shared)
			{
				const int count = leftCommon ? 1 : b.count;
				// Both casts by their plain conversions: one pass computes the node's values.
				if constexpr (Outer::alwaysInRange)
					if (Inner::inRange(out, count))
					{
						for (int i = 0; i < count; ++i)
							out[i] = tail(Op::apply(out[i], Outer::convertInRange(Inner::convertInRange(out[i]))));
						return leftCommon;
					}
				rightCommon = leftCommon;
				std::copy(out, out + count, right);
				Inner::convert(right, count);
				Outer::convert(right, count);
			}
			else
				rightCommon = evaluateBlock(rhs, b, right);
			return combineBlocks<Op>(b, out, leftCommon, right, rightCommon, tail);
		}
	};

	template <class Op, class E>
	struct Evaluator<UnaryOpTpl<Op, E>>
	{
		using Value = double;
		static constexpr bool alwaysCommon = AlwaysCommon<Evaluator<E>>::value;
		Evaluator<E> operand;

		Evaluator(const UnaryOpTpl<Op, E>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			return evaluateBlockThen(operand, b, out, [&tail](double v) { return tail(Op::apply(v)); });
		}
	};

	template <class E, class U>
	struct Evaluator<CastWrapperTpl<E, U>>
	{
		using Value = U;
		static constexpr bool inFloatRange = std::is_integral_v<U> || (std::is_same_v<U, float> && InFloatRange<Evaluator<E>>::value);
		static constexpr bool booleanValues = BooleanValues<Evaluator<E>>::value;
		static constexpr bool alwaysCommon = AlwaysCommon<Evaluator<E>>::value;
		Evaluator<E> operand;

		Evaluator(const CastWrapperTpl<E, U>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			if constexpr (BooleanValues<Evaluator<E>>::value || std::is_same_v<U, double>)
				return evaluateBlockThen(operand, b, out, tail);
			else
			{
				const bool common = evaluateBlock(operand, b, out);
				const int count = common ? 1 : b.count;
				if (inRange(out, count))
					for (int i = 0; i < count; ++i)
						out[i] = tail(convertInRange(out[i]));
				else
				{
					convert(out, count);
					if constexpr (!std::is_same_v<Tail, NoTail>)
						for (int i = 0; i < count; ++i)
							out[i] = tail(out[i]);
				}
				return common;
			}
		}

		/// True when `convertInRange` gives the cast's value of every operand value, whatever it is.
		static constexpr bool alwaysInRange = BooleanValues<Evaluator<E>>::value || std::is_same_v<U, double>
			|| (std::is_same_v<U, float> && InFloatRange<Evaluator<E>>::value);

		/// True when `convertInRange` gives the cast's value of each of the values.
		static bool inRange(const double* values, int count)
		{
			if constexpr (alwaysInRange)
				return true;
			else if constexpr (std::is_same_v<U, float>)
			{
				constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
				return allWithin(values, count, -largest, largest);
			}
			else
			{
				static_assert(std::is_integral_v<U> && sizeof(U) <= 4, "unsupported cast target");
				return allWithin(values, count, -2147483649.0, 2147483648.0);
			}
		}

		/// The cast's value of an operand value for which `inRange` holds: the plain conversion
		/// (for integers truncation toward zero, then the target type's low bits).
		static double convertInRange(double value)
		{
			if constexpr (BooleanValues<Evaluator<E>>::value || std::is_same_v<U, double>)
				return value;
			else if constexpr (std::is_same_v<U, float>)
				return static_cast<double>(static_cast<float>(value));
			else
				return static_cast<double>(narrow(static_cast<std::int32_t>(value)));
		}

		/// Replaces each of the operand's values by the cast's value.
		static void convert(double* out, int count)
		{
			if constexpr (BooleanValues<Evaluator<E>>::value || std::is_same_v<U, double>)
				return;
			else if (inRange(out, count))
				for (int i = 0; i < count; ++i)
					out[i] = convertInRange(out[i]);
			else if constexpr (std::is_same_v<U, float>)
				for (int i = 0; i < count; ++i)
					out[i] = static_cast<double>(ElementStore::toFloat(out[i]));
			else
				for (int i = 0; i < count; ++i)
					out[i] = static_cast<double>(narrow(ElementStore::truncateToInt32(out[i])));
		}

	private:
		static U narrow(std::int32_t truncated)
		{
			if constexpr (std::is_same_v<U, std::int32_t>)
				return truncated;
			else
				return static_cast<U>(static_cast<std::make_unsigned_t<U>>(static_cast<std::uint32_t>(truncated)));
		}
	};

	template <class E>
	struct Evaluator<DeviceStrategyWrapperTpl<E>>
	{
		using Value = typename ValueOf<Evaluator<E>>::type;
		static constexpr bool inFloatRange = InFloatRange<Evaluator<E>>::value;
		static constexpr bool booleanValues = BooleanValues<Evaluator<E>>::value;
		static constexpr bool alwaysCommon = AlwaysCommon<Evaluator<E>>::value;
		Evaluator<E> operand;

		Evaluator(const DeviceStrategyWrapperTpl<E>& node, Setup& setup, int channels)
			: operand(node.operandExpr, setup, channels)
		{
		}
		bool block(const Block& b, double* out) const { return evaluateBlock(operand, b, out); }
		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			return evaluateBlockThen(operand, b, out, tail);
		}
	};

	template <class Op, class E>
	struct Evaluator<ChannelReductionTpl<Op, E>>
	{
		using Value = typename ValueOf<Evaluator<E>>::type;
		int count;
		Evaluator<E> operand;

		// The operand's channel count bounds the reduction; one channel or fewer reads channel 0 only.
		Evaluator(const ChannelReductionTpl<Op, E>& node, Setup& setup, int)
			: count(std::max(1, node.operandExpr.imgDesc().channels))
			, operand(node.operandExpr, setup, std::max(1, node.operandExpr.imgDesc().channels))
		{
		}

		// Every partial result is held in the operand's element type.
		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }

		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			Block q = b;
			q.k = 0;
			if (count < 2)
				return evaluateBlockThen(operand, q, out, tail);
			bool common = evaluateBlock(operand, q, out);
			double next[blockLength];
			for (int c = 1; c < count; ++c)
			{
				q.k = c;
				const bool nextCommon = evaluateBlock(operand, q, next);
				if (common && nextCommon)
					out[0] = reduce(out[0], next[0]);
				else if (common)
				{
					const double l = out[0];
					pass(b.count, c + 1 == count, out, tail, [l, &next](int i) { return reduce(l, next[i]); });
				}
				else if (nextCommon)
				{
					// A channel common to the block (a coordinate other than the column, a
					// constant) is added in the same pass as the channel after it.
					const double r = next[0];
					if (c + 1 < count)
					{
						q.k = ++c;
						const bool last = c + 1 == count;
						if (evaluateBlock(operand, q, next))
						{
							const double r2 = next[0];
							pass(b.count, last, out, tail, [r, r2, out](int i) { return reduce(reduce(out[i], r), r2); });
						}
						else
							pass(b.count, last, out, tail, [r, out, &next](int i) { return reduce(reduce(out[i], r), next[i]); });
					}
					else
						pass(b.count, true, out, tail, [r, out](int i) { return reduce(out[i], r); });
				}
				else
					pass(b.count, c + 1 == count, out, tail, [out, &next](int i) { return reduce(out[i], next[i]); });
				common = common && nextCommon;
			}
			// A block-wide result got no tail yet; any other had it in the last pass.
			if (common)
				out[0] = tail(out[0]);
			return common;
		}

	private:
		static double reduce(double sum, double value) { return static_cast<double>(static_cast<Value>(Op::apply(sum, value))); }

		// out[i] = value(i) over the block, the tail applied too in the last pass.
		template <class Tail, class F>
		static void pass(int n, bool last, double* out, const Tail& tail, const F& value)
		{
			if (last)
				for (int i = 0; i < n; ++i)
					out[i] = tail(value(i));
			else
				for (int i = 0; i < n; ++i)
					out[i] = value(i);
		}
	};

	template <class E>
	struct Evaluator<ChannelSwizzleViewTpl<E>>
	{
		using Value = typename ValueOf<Evaluator<E>>::type;
		static constexpr bool inFloatRange = InFloatRange<Evaluator<E>>::value;
		static constexpr bool booleanValues = BooleanValues<Evaluator<E>>::value;
		static constexpr bool alwaysCommon = AlwaysCommon<Evaluator<E>>::value;
		std::vector<int> indices;
		Evaluator<E> operand;

		Evaluator(const ChannelSwizzleViewTpl<E>& node, Setup& setup, int channels)
			: indices(checkedIndices(node.channelIndices, setup, channels))
			, operand(node.operandExpr, setup, operandChannels(indices, channels))
		{
		}

		bool block(const Block& b, double* out) const { return blockThen(b, out, NoTail()); }
		template <class Tail>
		bool blockThen(const Block& b, double* out, const Tail& tail) const
		{
			Block q = b;
			q.k = indices[static_cast<std::size_t>(b.k)];
			return evaluateBlockThen(operand, q, out, tail);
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
		using Value = double;
		Evaluator<C> condition;
		Evaluator<A> whereTrue;
		Evaluator<B> elsewhere;

		Evaluator(const SelectTpl<C, A, B>& node, Setup& setup, int channels)
			: condition(node.conditionExpr, setup, channels)
			, whereTrue(node.lhsExpr, setup, channels)
			, elsewhere(node.rhsExpr, setup, channels)
		{
		}

		// An operand chosen nowhere in the block is not evaluated (NaN counts as nonzero).
		bool block(const Block& b, double* out) const
		{
			double chosen[blockLength];
			if (evaluateBlock(condition, b, chosen))
				return chosen[0] != 0.0 ? evaluateBlock(whereTrue, b, out) : evaluateBlock(elsewhere, b, out);
			double anyTrue = 0.0;
			double anyFalse = 0.0;
			for (int i = 0; i < b.count; ++i)
			{
				anyTrue = chosen[i] != 0.0 ? 1.0 : anyTrue;
				anyFalse = chosen[i] != 0.0 ? anyFalse : 1.0;
			}
			if (anyTrue == 0.0)
				return evaluateBlock(elsewhere, b, out);
			if (anyFalse == 0.0)
				return evaluateBlock(whereTrue, b, out);
			double other[blockLength];
			evaluateBlockSpread(whereTrue, b, out);
			evaluateBlockSpread(elsewhere, b, other);
			for (int i = 0; i < b.count; ++i)
				out[i] = chosen[i] != 0.0 ? out[i] : other[i];
			return false;
		}
	};

	/// Stores a block of values (shift and scale applied unless ignored) into every `stride`-th
	/// element from `out`, by the rules of `ElementStore::store`.
	template <class T>
	inline void storeBlock(const double* values, int count, T* out, int stride, double shift, double scale, bool ignoreShiftAndScale)
	{
		// Integers are stored the same from -0.0 and 0.0, so a shift of 0 and a scale of 1 leave
		// their values as they are.
		double transformed[blockLength];
		const double* v = values;
		if (!ignoreShiftAndScale && !(std::is_integral_v<T> && shift == 0.0 && scale == 1.0))
		{
			for (int i = 0; i < count; ++i)
				transformed[i] = (values[i] + shift) * scale;
			v = transformed;
		}
		const std::int64_t step = stride;
		if constexpr (std::is_integral_v<T>)
		{
			// Within the 32-bit range less one (NaN is not) rounding half away from zero is a
			// truncation and a step that stays in that range; the low 32 bits are those of the
			// 64-bit rounding.
			if (allWithin(v, count, -2147483647.0, 2147483647.0))
			{
				const auto round = [](double value) {
					const double truncated = static_cast<double>(static_cast<std::int32_t>(value));
					const double fraction = value - truncated;
					return static_cast<std::int32_t>(truncated + ((fraction >= 0.5 ? 1.0 : 0.0) - (fraction <= -0.5 ? 1.0 : 0.0)));
				};
				const auto narrow = [](std::int32_t r) {
					if constexpr (std::is_signed_v<T>)
						return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint32_t>(r)));
					else
						return static_cast<T>(static_cast<std::uint32_t>(r));
				};
				if (step == 1)
				{
					// Contiguous elements: rounded and stored in one pass.
					for (int i = 0; i < count; ++i)
						out[i] = narrow(round(v[i]));
					return;
				}
				std::int32_t rounded[blockLength];
				for (int i = 0; i < count; ++i)
					rounded[i] = round(v[i]);
				for (int i = 0; i < count; ++i)
					out[i * step] = narrow(rounded[i]);
				return;
			}
		}
		else if constexpr (std::is_same_v<T, float>)
		{
			if (v != transformed)
			{
				std::copy(values, values + count, transformed);
				v = transformed;
			}
			toFloats(transformed, count);
			for (int i = 0; i < count; ++i)
				out[i * step] = static_cast<float>(v[i]);
			return;
		}
		for (int i = 0; i < count; ++i)
			out[i * step] = ElementStore::toElement<T>(v[i]);
	}
}

namespace Quellmar::ImageMath::internal
{
	/// Writes the elements of the target's image within `box` (clamped to the image) with the
	/// expression's value at each; the elements outside keep their values. Refused with a logged
	/// error (nothing written) when the target has no image, an invalid extent or channel count,
	/// or the expression fails its checks; a zero extent writes nothing. Images with more than 8
	/// slices are spread over the OpenMP threads in slice blocks.
	template <class T, class E>
	bool assignToMemImageWithin(MemImageArray<T>& target, const E& expr, PixelBox box) noexcept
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
		box.x0 = std::max(box.x0, 0);
		box.y0 = std::max(box.y0, 0);
		box.z0 = std::max(box.z0, 0);
		box.x1 = std::min(box.x1, width);
		box.y1 = std::min(box.y1, height);
		box.z1 = std::min(box.z1, slices);
		if (box.x0 >= box.x1 || box.y0 >= box.y1 || box.z0 >= box.z1)
			return true;

		T* const data = target.image->pointer();
		const std::int64_t sliceStride = static_cast<std::int64_t>(width * height) * channels;
		const double shift = descriptor.shift;
		const double scale = descriptor.scale;
		const bool ignoreShiftAndScale = target.ignoreShiftAndScale;
		const int boxSlices = box.z1 - box.z0;

#pragma omp parallel if (boxSlices > parallelSliceThreshold)
		{
			const std::pair<int, int> range = sliceBlock(boxSlices, omp_get_num_threads(), omp_get_thread_num());
			double values[cpu::blockLength];
			for (int z = box.z0 + range.first; z < box.z0 + range.second; ++z)
			{
				const std::int64_t sliceStart = static_cast<std::int64_t>(z) * sliceStride;
				for (int y = box.y0; y < box.y1; ++y)
					for (int x = box.x0; x < box.x1; x += cpu::blockLength)
					{
						const int count = std::min(cpu::blockLength, box.x1 - x);
						const std::int64_t first = sliceStart + (static_cast<std::int64_t>(y) * width + x) * channels;
						for (int c = 0; c < channels; ++c)
						{
							const cpu::Block block{x, count, y, z, c, first + c, channels};
							cpu::evaluateBlockSpread(evaluator, block, values);
							cpu::storeBlock<T>(values, count, data + first + c, channels, shift, scale, ignoreShiftAndScale);
						}
					}
			}
		}
		return true;
	}

	/// Writes every element of the target's image with the expression's value at that element
	/// (see `assignToMemImageWithin`).
	template <class T, class E>
	bool assignToMemImage(MemImageArray<T>& target, const E& expr) noexcept
	{
		return assignToMemImageWithin(target, expr, PixelBox::all());
	}
}
