#pragma once

// The image-math expression engine: node kinds, building operations and the test-pattern trees.
// Assignments (evaluation) are declared here and instantiated in the engine's own sources.
#include "host/math/Operators.h"
#include "host/math/TestPatternExpressions.h"
