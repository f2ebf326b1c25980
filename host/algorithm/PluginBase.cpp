#include "host/algorithm/PluginBase.h"

namespace Quellmar
{
	PluginBase::~PluginBase() = default;
	QuellmarLibPlugin::~QuellmarLibPlugin() = default;
}
