#pragma once

#include "host/core/Log.h"
#include "host/math/ArrayAssign.h"

#include <cstdint>
#include <memory>

namespace Quellmar::ImageMath::internal
{
	/// The CPU branch for element type T: the expression and the target converted to their
	/// memory-image forms, the loops, then both converted trees dropped. Nothing may escape.
	template <class T, class E>
	void assignOnCpu(SharedImageArray& target, const E& expr) noexcept
	{
		auto convertedExpr = expr.template convertToMemImgExpr<T>();
		auto convertedTarget = target.template convertToMemImgExpr<T>();
		assignToMemImage<T>(convertedTarget, convertedExpr);
	}

	/// Evaluates on the GPU; when that declines, over the image's memory copy with the element type
	/// of its pixel type (half floats take the float branch, whose conversion finds no float image
	/// and is refused). An image without memory copy is left unchanged and unmarked; otherwise the
	/// memory copy is marked as the changed copy.
	template <class E>
	void assignToSharedImage(SharedImageArray& target, const E& expr)
	{
		if (target.assignGl(static_cast<const GlExprInterface&>(expr)))
			return;
		if (!target.image)
			return;
		std::shared_ptr<MemImage> memory = target.image->sharedMem();
		if (!memory)
			return;
		switch (memory->pixelType())
		{
		case PixelTypes::Byte:
			assignOnCpu<std::int8_t>(target, expr);
			break;
		case PixelTypes::UByte:
			assignOnCpu<std::uint8_t>(target, expr);
			break;
		case PixelTypes::Short:
			assignOnCpu<std::int16_t>(target, expr);
			break;
		case PixelTypes::UShort:
			assignOnCpu<std::uint16_t>(target, expr);
			break;
		case PixelTypes::Int:
			assignOnCpu<std::int32_t>(target, expr);
			break;
		case PixelTypes::UInt:
			assignOnCpu<std::uint32_t>(target, expr);
			break;
		case PixelTypes::Float:
		case PixelTypes::HFloat:
			assignOnCpu<float>(target, expr);
			break;
		case PixelTypes::Double:
			assignOnCpu<double>(target, expr);
			break;
		default:
			break;
		}
		target.image->setDirtyMem();
		memory.reset();
	}
}
