#pragma once

namespace Quellmar::Test
{
	/// Empties the host's factory registry and registers the host's own algorithm and controller
	/// factories in it, as the host does before it loads plug-ins. Fixtures then register the
	/// plug-in's factories behind them.
	void resetRegistryWithHostFactories();
}
