#pragma once

#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataAnnotationFactory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class AlgorithmController;
	class DataController;

	/// The host's registry of every factory the plug-ins handed over. Process-wide.
	///
	/// Factories are added while plug-ins start and stay until `clear` (host shut-down); lookups
	/// may come from any thread. Algorithm factories are searched in the order they were added.
	class FactoryRegistry
	{
	public:
		static FactoryRegistry& get();

		FactoryRegistry();
		~FactoryRegistry();
		FactoryRegistry(const FactoryRegistry&) = delete;
		FactoryRegistry& operator=(const FactoryRegistry&) = delete;

		/// Takes a factory; null is ignored.
		void registerFactory(std::unique_ptr<AlgorithmFactory> factory);
		void registerFactory(std::unique_ptr<AlgorithmControllerFactory> factory);
		void registerFactory(std::unique_ptr<DataAnnotationFactory> factory);

		std::vector<AlgorithmFactory*> getAlgorithmFactories() const;
		std::vector<AlgorithmControllerFactory*> getAlgorithmControllerFactories() const;
		std::vector<DataAnnotationFactory*> getDataAnnotationFactories() const;

		/// The first descriptor, over all algorithm factories, whose identifier (`byIdentifier` true)
		/// or menu path (false) equals `name`; null when none.
		///
		/// Name rule: with `byIdentifier` a name that is no identifier of any factory is then
		/// looked up as a display name (the last segment of a menu path, which is what
		/// `Algorithm::FactoryInfo::name` holds), again over all factories in order. So a caller
		/// that stores an algorithm's `FactoryInfo::name` ("Threshold") finds the same algorithm
		/// again, as does one that stores its identifier ("Host.Threshold"). An identifier always
		/// wins over a display name; of two algorithms with the same display name the first
		/// registered wins.
		const AlgorithmFactory::Descriptor* algorithmDescriptor(const std::string& name, bool byIdentifier = true) const;
		/// Every descriptor of every algorithm factory, in factory and registration order.
		std::vector<const AlgorithmFactory::Descriptor*> algorithmDescriptors() const;
		/// The descriptors that accept `data`.
		std::vector<const AlgorithmFactory::Descriptor*> compatibleDescriptors(const DataList& data) const;

		/// A new algorithm of the descriptor with that identifier for `data`; null (with a debug
		/// message) for an unknown identifier or data the class declines.
		std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;

		/// The controller the first controller factory that has one builds for the algorithm,
		/// owned by the caller; null when none has one or the algorithm is null.
		AlgorithmController* createAlgorithmController(Algorithm* algorithm) const;

		/// Names of the data controllers of every controller factory that fit `data`.
		std::vector<std::string> compatibleDataControllers(const DataList& data) const;
		/// A new data controller of that name for `data` from the first factory that builds one.
		DataController* createDataController(const std::string& name, const DataList& data) const;

		/// Destroys every factory, last added first (host shut-down).
		void clear();

	private:
		mutable std::mutex m_mutex;
		std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
		std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
	};
}
