/*
 * Rebuilds the shared factory registry from empty, so factories registered earlier are gone.
 */
#include "support/HostRegistry.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/HostControllerFactory.h"

namespace Quellmar::Test
{
	void resetRegistryWithHostFactories()
	{
		FactoryRegistry::get().clear();
		registerHostFactories(FactoryRegistry::get());
	}
}
