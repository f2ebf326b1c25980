/*
 * Keeps the given data list, drops signal connections on destruction and derives its title from
 * the registered name.
 */
#include "host/gui/DataController.h"

#include "host/algorithm/AlgorithmUtils.h"

namespace Quellmar
{
	DataController::DataController(const DataList& data)
		: m_data(data)
	{
	}

	DataController::~DataController() { disconnectAll(); }

	std::string DataController::title() const { return AlgorithmUtils::parseAlgorithmName(m_name, nullptr); }
}
