/*
 * Finds the data controllers that fit a data list and builds one by name, both through the same
 * creator functions. A query passes an empty name and no slot, while creation passes the wanted
 * name and a slot to fill. The check for taken names goes through the registry's factories and
 * compares short names in lower case.
 */
#include "host/algorithm/AlgorithmControllerFactory.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/core/StringUtils.h"

namespace Quellmar
{
	AlgorithmControllerFactory::AlgorithmControllerFactory(const std::string& name, bool listedInMenus)
		: FactoryBase(name, listedInMenus)
	{
	}

	AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

	AlgorithmController* AlgorithmControllerFactory::create(Algorithm* /*algorithm*/) const { return nullptr; }

	std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList& data) const
	{
		std::vector<std::string> names;
		for (const auto& creator : m_dataControllerCreators)
		{
			std::string name = creator(data, std::string(), nullptr);
			if (!name.empty())
				names.push_back(std::move(name));
		}
		return names;
	}

	DataController* AlgorithmControllerFactory::createDataController(const std::string& name, const DataList& data) const
	{
		if (name.empty())
			return nullptr;
		for (const auto& creator : m_dataControllerCreators)
		{
			DataController* controller = nullptr;
			// A fitting creator returns its name even when the request names another one, so only
			// the filled slot shows that this creator built the panel.
			if (!creator(data, name, &controller).empty() && controller)
				return controller;
		}
		return nullptr;
	}

	bool AlgorithmControllerFactory::isDataControllerNameTaken(const std::string& name)
	{
		const std::string wanted = String::toLowerCopy(AlgorithmUtils::parseAlgorithmName(name, nullptr));
		for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
			for (const auto& existing : factory->dataControllerNames())
				if (String::toLowerCopy(AlgorithmUtils::parseAlgorithmName(existing, nullptr)) == wanted)
					return true;
		return false;
	}
}
