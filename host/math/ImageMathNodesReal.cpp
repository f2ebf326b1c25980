// The node types of the test-pattern expressions over floating-point memory images.
#include "host/math/TestPatternExpressions.h"

QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, float)
QLM_IMAGEMATH_MEMORY_NODES(QLM_IMAGEMATH_DEFINE_NODE, double)
