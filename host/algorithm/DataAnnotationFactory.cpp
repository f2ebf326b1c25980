/*
 * Supplies the neutral answers of the base factory, so that a derived factory overrides only the
 * queries it can answer; creating and listing annotations have no default and must be implemented.
 */
#include "host/algorithm/DataAnnotationFactory.h"

#include "host/core/Data.h"

namespace Quellmar
{
	DataAnnotationFactory::DataAnnotationFactory(const std::string& name, bool listedInMenus)
		: FactoryBase(name, listedInMenus)
	{
	}

	DataAnnotationFactory::~DataAnnotationFactory() = default;

	std::string DataAnnotationFactory::dataDescription(const Data& /*data*/) const { return {}; }

	std::string DataAnnotationFactory::dataIconPath(const Data& /*data*/) const { return {}; }

	std::vector<DataAnnotationFactory::DataAttribute> DataAnnotationFactory::dataAttributes(const Data& /*data*/) const { return {}; }

	// Returning this pointer type needs the complete `Data`, hence the include above.
	std::unique_ptr<Data> DataAnnotationFactory::cloneData(const Data* /*data*/) const { return nullptr; }
}
