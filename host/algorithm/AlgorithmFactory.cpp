/*
 * Holds algorithm descriptors and answers lookups, compatibility queries and instantiation from
 * them. Front factories are asked before this factory's own descriptors, recursively, so one of
 * them can override an id. The list queries gather the descriptors in that same order and then
 * filter them, keeping ids that occur twice. The pointers they return refer to descriptors stored
 * in the factories, so they must not outlive them.
 */
#include "host/algorithm/AlgorithmFactory.h"

#include "host/core/StringUtils.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		// A test that throws a standard exception counts as a misfit, so one failing descriptor
		// doesn't end the whole query.
		bool acceptsData(const AlgorithmFactory::Descriptor& d, const DataList& data)
		{
			if (!d.compatible)
				return false;
			try
			{
				return d.compatible(data);
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("AlgorithmFactory", "Compatibility test of " + d.id + " failed: " + e.what());
				return false;
			}
		}

		std::string extensionOf(const std::string& path)
		{
			const auto slash = path.find_last_of('/');
			const auto dot = path.find_last_of('.');
			// The last dot must follow the last slash and have text after it: "/data.v2/scan" and
			// "scan." give nothing, "/a/Scan.TAR.GZ" gives "gz".
			if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
				return {};
			return String::toLowerCopy(path.substr(dot + 1));
		}
	}

	AlgorithmFactory::AlgorithmFactory(const std::string& name, bool listedInMenus)
		: FactoryBase(name, listedInMenus)
	{
	}

	AlgorithmFactory::AlgorithmFactory()
		: AlgorithmFactory(std::string(), true)
	{
	}

	AlgorithmFactory::~AlgorithmFactory() = default;

	bool AlgorithmFactory::registerDescriptor(const Descriptor& descriptor)
	{
		if (descriptor.id.empty() || !descriptor.create || !descriptor.compatible)
			return false;
		// Only this factory's own ids are compared. The same id may exist in a front factory,
		// which then wins in lookups.
		for (const auto& existing : m_descriptors)
			if (existing.id == descriptor.id)
				return false;
		m_descriptors.push_back(descriptor);
		return true;
	}

	std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id, true);
		if (!d || !d->create)
			return nullptr;
		return d->create(data);
	}

	std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id, true);
		if (!d || !d->io || !d->create)
			return nullptr;
		std::unique_ptr<Algorithm> algorithm = d->create(data);
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
		{
			// Both pointers refer to the same object, so release() must give up ownership or it
			// would be deleted twice. When the cast fails, the first pointer still owns the
			// algorithm and destroys it on return.
			algorithm.release();
			return std::unique_ptr<IoAlgorithm>(io);
		}
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> result;
		for (const Descriptor* d : algorithmDescriptors())
			if (acceptsData(*d, data))
				result.push_back(d);
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> result;
		for (const Descriptor* d : ioAlgorithmDescriptors())
			if (acceptsData(*d, data))
				result.push_back(d);
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const std::string& path) const
	{
		std::vector<const Descriptor*> result;
		const std::string extension = extensionOf(path);
		if (extension.empty())
			return result;
		for (const Descriptor* d : compatibleIoDescriptors(DataList()))
		{
			// The extensions are asked of an instance, so each candidate is created for an empty
			// list and destroyed at the end of its pass. Supported extensions match in any case
			// but must be given without the dot.
			std::unique_ptr<Algorithm> algorithm = d->create(DataList());
			auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
			if (!io)
				continue;
			const auto extensions = io->supportedFileExtensions();
			if (std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) { return String::toLowerCopy(e) == extension; }))
				result.push_back(d);
		}
		return result;
	}

	const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& name, bool byIdentifier) const
	{
		for (const auto& front : m_frontFactories)
			if (const Descriptor* d = front->algorithmDescriptor(name, byIdentifier))
				return d;
		for (const auto& d : m_descriptors)
			if ((byIdentifier ? d.id : d.name) == name)
				return &d;
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::algorithmDescriptors() const
	{
		std::vector<const Descriptor*> result;
		for (const auto& front : m_frontFactories)
		{
			const auto more = front->algorithmDescriptors();
			result.insert(result.end(), more.begin(), more.end());
		}
		for (const auto& d : m_descriptors)
			result.push_back(&d);
		return result;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::ioAlgorithmDescriptors() const
	{
		std::vector<const Descriptor*> result;
		for (const Descriptor* d : algorithmDescriptors())
			if (d->io)
				result.push_back(d);
		return result;
	}

	void AlgorithmFactory::addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory)
	{
		// Inserting at the beginning gives the factory added last the first say.
		if (factory && factory.get() != this)
			m_frontFactories.insert(m_frontFactories.begin(), std::move(factory));
	}
}
