// The node types of the test-pattern expressions over 32-bit integer memory images.
#include "host/math/TestPatternExpressions.h"

QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, std::int32_t)
QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, std::uint32_t)
