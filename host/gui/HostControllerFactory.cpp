/*
 * Builds the panels for image operation algorithms and registers the host's two factories
 * together.
 */
#include "host/gui/HostControllerFactory.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/HostAlgorithmFactory.h"
#include "host/algorithm/ImageOperationAlgorithm.h"
#include "host/gui/DefaultAlgorithmController.h"

namespace Quellmar
{
	HostControllerFactory::HostControllerFactory()
		: AlgorithmControllerFactory("Host", true)
	{
	}

	HostControllerFactory::~HostControllerFactory() = default;

	AlgorithmController* HostControllerFactory::create(Algorithm* algorithm) const
	{
		// Null or another kind of algorithm fails the cast and yields null, which tells the caller
		// that this factory has no panel for it.
		if (auto* operation = dynamic_cast<ImageOperationAlgorithm*>(algorithm))
		{
			auto* controller = new WholePanel<DefaultAlgorithmController>(operation, QString(), false, true);
			controller->hideComputeButton(operation->isSequentialMode());
			return controller;
		}
		return nullptr;
	}

	void registerHostFactories(FactoryRegistry& registry)
	{
		// The algorithm factory stands for both: once it is found, neither is added, so the two
		// must always be registered as a pair.
		for (const AlgorithmFactory* factory : registry.getAlgorithmFactories())
			if (dynamic_cast<const HostAlgorithmFactory*>(factory))
				return;
		registry.registerFactory(std::unique_ptr<AlgorithmFactory>(new HostAlgorithmFactory()));
		registry.registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new HostControllerFactory()));
	}
}
