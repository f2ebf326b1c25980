#include "support/TestPaths.h"

// The two paths are compiled into this file only: test files that named them directly would
// differ from one checkout to the next, and no compiler cache could share them between clones.
namespace Quellmar::Test
{
	std::string buildDir() { return QUELLMAR_BUILD_DIR; }
	std::string sourceDir() { return QUELLMAR_SOURCE_DIR; }
}
