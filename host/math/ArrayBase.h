#pragma once

#include "host/math/ExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// Expression-face base of image leaves; adds nothing.
	class ArrayBase : public ExprInterface
	{
	public:
		~ArrayBase() override;
	};
}
