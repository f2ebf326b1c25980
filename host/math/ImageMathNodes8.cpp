// The node types of the test-pattern expressions over 8-bit memory images.
#include "host/math/TestPatternExpressions.h"

QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, std::int8_t)
QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, std::uint8_t)
