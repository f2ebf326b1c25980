#pragma once

#include "host/core/Log.h"
#include "host/math/ArrayAssign.h"
#include "host/math/GpuEvaluator.h"
#include "host/math/PixelBox.h"

#include <cstdint>
#include <memory>

namespace Quellmar::ImageMath::internal
{
	/// The CPU loops within a box of the target (CpuEvaluation.h); false when refused (logged).
	template <class T, class E>
	bool assignToMemImageWithin(MemImageArray<T>& target, const E& expr, PixelBox box) noexcept;

	/// The CPU branch for element type T: the expression and the target converted to their
	/// memory-image forms, the loops, then both converted trees dropped. Nothing may escape.
	template <class T, class E>
	bool assignOnCpu(SharedImageArray& target, const E& expr, const PixelBox* box) noexcept
	{
		auto convertedExpr = expr.template convertToMemImgExpr<T>();
		auto convertedTarget = target.template convertToMemImgExpr<T>();
		if (box)
			return assignToMemImageWithin<T>(convertedTarget, convertedExpr, *box);
		return assignToMemImage<T>(convertedTarget, convertedExpr);
	}

	/// Evaluates over the image's memory copy with the element type of its pixel type (half floats
	/// take the float branch, whose conversion finds no float image and is refused); within `box`
	/// when one is given. An image held only on the GPU gets a memory copy first, so the expression
	/// is never silently dropped; an empty image is left unchanged. The memory copy is marked as
	/// the changed copy only when a loop wrote it.
	template <class E>
	void assignOnCpuToSharedImage(SharedImageArray& target, const E& expr, const PixelBox* box)
	{
		if (!target.image)
			return;
		std::shared_ptr<MemImage> memory = target.image->sharedMem();
		if (!memory && target.image->mem())
			memory = target.image->sharedMem();
		if (!memory)
			return;
		bool written = false;
		switch (memory->pixelType())
		{
		case PixelTypes::Byte:
			written = assignOnCpu<std::int8_t>(target, expr, box);
			break;
		case PixelTypes::UByte:
			written = assignOnCpu<std::uint8_t>(target, expr, box);
			break;
		case PixelTypes::Short:
			written = assignOnCpu<std::int16_t>(target, expr, box);
			break;
		case PixelTypes::UShort:
			written = assignOnCpu<std::uint16_t>(target, expr, box);
			break;
		case PixelTypes::Int:
			written = assignOnCpu<std::int32_t>(target, expr, box);
			break;
		case PixelTypes::UInt:
			written = assignOnCpu<std::uint32_t>(target, expr, box);
			break;
		case PixelTypes::Float:
		case PixelTypes::HFloat:
			written = assignOnCpu<float>(target, expr, box);
			break;
		case PixelTypes::Double:
			written = assignOnCpu<double>(target, expr, box);
			break;
		default:
			break;
		}
		if (written)
			target.image->setDirtyMem();
		memory.reset();
	}

	/// Evaluates on the GPU; when that declines, on the CPU (`assignOnCpuToSharedImage`).
	template <class E>
	void assignToSharedImage(SharedImageArray& target, const E& expr)
	{
		if (target.assignGl(static_cast<const GlExprInterface&>(expr)))
			return;
		assignOnCpuToSharedImage(target, expr, nullptr);
	}

	/// As `assignToSharedImage`, writing only the elements within `box`.
	template <class E>
	void assignToSharedImageWithin(SharedImageArray& target, const E& expr, const PixelBox& box)
	{
		if (target.image && target.strategy != DeviceStrategy::Cpu
			&& GpuEvaluator::evaluate(*target.image, target.ignoreShiftAndScale, static_cast<const GlExprInterface&>(expr), box))
			return;
		assignOnCpuToSharedImage(target, expr, &box);
	}
}
