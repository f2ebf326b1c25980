/*
 * Holds the category name and menu flag a factory gets at construction.
 */
#include "host/algorithm/FactoryBase.h"

namespace Quellmar
{
	FactoryBase::FactoryBase(const std::string& name, bool listedInMenus)
		: m_name(name)
		, m_listedInMenus(listedInMenus)
	{
	}

	FactoryBase::~FactoryBase() = default;
}
