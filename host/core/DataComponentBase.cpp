/*
 * Defines the component base's virtual destructor out of line.
 */
#include "host/core/DataComponentBase.h"

namespace Quellmar
{
	DataComponentBase::~DataComponentBase() = default;
}
