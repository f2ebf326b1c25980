/*
 * Holds the out-of-line destructor of the channel reductions' expression base.
 */
#include "host/math/ChannelReductionBase.h"

namespace Quellmar::ImageMath::internal
{
	ChannelReductionBase::~ChannelReductionBase() = default;
}
