/*
 * Keeps the plug-ins' factories in three lists, one per kind, and answers lookups by asking the
 * factories in the order they were added. One mutex guards the lists, but only while they are
 * changed or copied: a lookup first takes a snapshot of raw pointers and then calls the factories
 * with the mutex free. The registry keeps ownership, so those pointers, and the descriptors
 * reached through them, must not be used once clear has run. Creating an algorithm goes through
 * the descriptor search, while controllers come from the first factory that returns one.
 */
#include "host/algorithm/FactoryRegistry.h"

#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmUtils.h"
#include "host/algorithm/DataAnnotationFactory.h"
#include "host/core/Log.h"

namespace Quellmar
{
	FactoryRegistry& FactoryRegistry::get()
	{
		// Built on the first call, which C++ makes safe when several threads arrive together. Its
		// destructor runs clear at process exit if factories are still registered then.
		static FactoryRegistry registry;
		return registry;
	}

	FactoryRegistry::FactoryRegistry() = default;

	FactoryRegistry::~FactoryRegistry() { clear(); }

	void FactoryRegistry::registerFactory(std::unique_ptr<AlgorithmFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_algorithmFactories.push_back(std::move(factory));
	}

	void FactoryRegistry::registerFactory(std::unique_ptr<AlgorithmControllerFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_controllerFactories.push_back(std::move(factory));
	}

	void FactoryRegistry::registerFactory(std::unique_ptr<DataAnnotationFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_annotationFactories.push_back(std::move(factory));
	}

	std::vector<AlgorithmFactory*> FactoryRegistry::getAlgorithmFactories() const
	{
		// The lock covers only the copying of the pointers. A caller can therefore run factory
		// code that comes back to the registry without blocking on the non-recursive mutex.
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<AlgorithmFactory*> result;
		for (const auto& f : m_algorithmFactories)
			result.push_back(f.get());
		return result;
	}

	std::vector<AlgorithmControllerFactory*> FactoryRegistry::getAlgorithmControllerFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<AlgorithmControllerFactory*> result;
		for (const auto& f : m_controllerFactories)
			result.push_back(f.get());
		return result;
	}

	std::vector<DataAnnotationFactory*> FactoryRegistry::getDataAnnotationFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<DataAnnotationFactory*> result;
		for (const auto& f : m_annotationFactories)
			result.push_back(f.get());
		return result;
	}

	const AlgorithmFactory::Descriptor* FactoryRegistry::algorithmDescriptor(const std::string& name, bool byIdentifier) const
	{
		// Both passes below work on this one snapshot, so a factory registered meanwhile is seen
		// by neither.
		const std::vector<AlgorithmFactory*> factories = getAlgorithmFactories();
		for (const AlgorithmFactory* f : factories)
			if (const auto* d = f->algorithmDescriptor(name, byIdentifier))
				return d;
		// A menu path lookup ends here. An empty name also stops, so it cannot match an entry
		// whose display name is empty.
		if (!byIdentifier || name.empty())
			return nullptr;
		// Algorithms record their display name (`Algorithm::FactoryInfo::name`), and callers that
		// stored it hand it back as a name: it resolves once no identifier matched.
		for (const AlgorithmFactory* f : factories)
			for (const AlgorithmFactory::Descriptor* d : f->algorithmDescriptors())
				if (d && AlgorithmUtils::displayName(d->name) == name)
					return d;
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> FactoryRegistry::algorithmDescriptors() const
	{
		std::vector<const AlgorithmFactory::Descriptor*> result;
		for (const AlgorithmFactory* f : getAlgorithmFactories())
		{
			const auto more = f->algorithmDescriptors();
			result.insert(result.end(), more.begin(), more.end());
		}
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> FactoryRegistry::compatibleDescriptors(const DataList& data) const
	{
		std::vector<const AlgorithmFactory::Descriptor*> result;
		for (const AlgorithmFactory* f : getAlgorithmFactories())
		{
			const auto more = f->compatibleDescriptors(data);
			result.insert(result.end(), more.begin(), more.end());
		}
		return result;
	}

	std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& id, const DataList& data) const
	{
		// Passing true also allows the display name fallback, so "Threshold" creates the same
		// algorithm as "Host.Threshold" unless some factory has "Threshold" as an identifier.
		const auto* d = algorithmDescriptor(id, true);
		if (!d || !d->create)
		{
			QLM_LOG_DEBUG("FactoryRegistry", "No algorithm registered as " + id);
			return nullptr;
		}
		return d->create(data);
	}

	AlgorithmController* FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const
	{
		if (!algorithm)
			return nullptr;
		// A null from one factory only means that the next is asked, so when several could serve
		// the algorithm, registration order decides.
		for (const AlgorithmControllerFactory* f : getAlgorithmControllerFactories())
			if (AlgorithmController* controller = f->create(algorithm))
				return controller;
		return nullptr;
	}

	std::vector<std::string> FactoryRegistry::compatibleDataControllers(const DataList& data) const
	{
		std::vector<std::string> result;
		for (const AlgorithmControllerFactory* f : getAlgorithmControllerFactories())
		{
			const auto more = f->compatibleDataControllers(data);
			result.insert(result.end(), more.begin(), more.end());
		}
		return result;
	}

	DataController* FactoryRegistry::createDataController(const std::string& name, const DataList& data) const
	{
		for (const AlgorithmControllerFactory* f : getAlgorithmControllerFactories())
			if (DataController* controller = f->createDataController(name, data))
				return controller;
		return nullptr;
	}

	void FactoryRegistry::clear()
	{
		// The lists are swapped into locals under the lock and emptied after it is released.
		// Factory destructors can then call the registry without deadlock, and they find it
		// already empty.
		std::vector<std::unique_ptr<AlgorithmFactory>> algorithms;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> controllers;
		std::vector<std::unique_ptr<DataAnnotationFactory>> annotations;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			algorithms.swap(m_algorithmFactories);
			controllers.swap(m_controllerFactories);
			annotations.swap(m_annotationFactories);
		}
		// Popping from the back fixes the order, which the vector's own destructor would not
		// promise. Within a kind the last added goes first; across kinds, annotations go before
		// controllers and controllers before algorithms, whatever order they were registered in.
		while (!annotations.empty())
			annotations.pop_back();
		while (!controllers.empty())
			controllers.pop_back();
		while (!algorithms.empty())
			algorithms.pop_back();
	}
}
