/*
 * Passes a plug-in's factories on to the shared FactoryRegistry, skipping null ones. The pointers
 * arrive by reference and std::move alone transfers nothing, so ownership changes only if
 * registerFactory takes the factory.
 */
#include "host/algorithm/PluginBase.h"

#include "host/algorithm/FactoryRegistry.h"

namespace Quellmar
{
	PluginBase::~PluginBase() = default;

	QuellmarLibPlugin::~QuellmarLibPlugin() = default;

	void QuellmarLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory>& algorithmFactory,
		std::unique_ptr<AlgorithmControllerFactory>& controllerFactory, std::unique_ptr<DataAnnotationFactory>& annotationFactory)
	{
		FactoryRegistry& registry = FactoryRegistry::get();
		if (algorithmFactory)
			registry.registerFactory(std::move(algorithmFactory));
		if (controllerFactory)
			registry.registerFactory(std::move(controllerFactory));
		if (annotationFactory)
			registry.registerFactory(std::move(annotationFactory));
	}
}
