#include "host/gui/HostControllerFactory.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/HostAlgorithmFactory.h"
#include "host/algorithm/ThresholdAlgorithm.h"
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
		auto* threshold = dynamic_cast<ThresholdAlgorithm*>(algorithm);
		if (!threshold)
			return nullptr;
		auto* controller = new DefaultAlgorithmController(threshold, QString(), false, true);
		controller->hideComputeButton(threshold->isSequentialMode());
		return controller;
	}

	void registerHostFactories(FactoryRegistry& registry)
	{
		for (const AlgorithmFactory* factory : registry.getAlgorithmFactories())
			if (dynamic_cast<const HostAlgorithmFactory*>(factory))
				return;
		registry.registerFactory(std::unique_ptr<AlgorithmFactory>(new HostAlgorithmFactory()));
		registry.registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new HostControllerFactory()));
	}
}
