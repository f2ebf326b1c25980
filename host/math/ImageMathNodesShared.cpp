// The node types of the test-pattern expressions over shared images, and the constants.
#include "host/math/TestPatternExpressions.h"

QLM_IMAGEMATH_CONSTANT_NODES(QLM_IMAGEMATH_DEFINE_NODE)
QLM_IMAGEMATH_SHARED_NODES(QLM_IMAGEMATH_DEFINE_NODE)
