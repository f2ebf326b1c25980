#pragma once

#include "host/core/Version.h"

namespace Quellmar::Framework
{
	/// The version of the running host framework (4.4.6).
	Utils::Version version();
}
