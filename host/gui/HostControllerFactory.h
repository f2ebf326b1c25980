#pragma once

#include "host/algorithm/AlgorithmControllerFactory.h"

namespace Quellmar
{
	class FactoryRegistry;

	/// The panels of the host's own algorithms, category "Host": every `ImageOperationAlgorithm`
	/// (the threshold among them) gets a `DefaultAlgorithmController` (its parameters as a form). An
	/// algorithm run frame by frame is driven by whoever feeds it frames, so its panel then has no
	/// "Compute" button.
	class HostControllerFactory : public AlgorithmControllerFactory
	{
	public:
		HostControllerFactory();
		~HostControllerFactory() override;

		AlgorithmController* create(Algorithm* algorithm) const override;
	};

	/// Hands the host's own algorithm and controller factories to the registry. The host does this
	/// before it loads plug-ins (the demo host at start-up, the tests in their fixtures), so the
	/// host's factories come first in the registry's search order. Registering twice adds nothing.
	void registerHostFactories(FactoryRegistry& registry);
}
