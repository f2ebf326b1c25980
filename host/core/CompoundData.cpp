/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "host/core/CompoundData.h"

namespace Quellmar
{
	CompoundData::~CompoundData() = default;
}
