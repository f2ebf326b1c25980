#pragma once

#include <string>

namespace Quellmar::Test
{
	/// The build tree the tests belong to (the plug-in under lib/, the demo host under bin/).
	std::string buildDir();
	/// The checkout the build was configured from.
	std::string sourceDir();
}
