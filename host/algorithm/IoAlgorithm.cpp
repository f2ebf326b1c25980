/*
 * Stores the direction and location kinds of an input or output algorithm and applies its stored
 * global settings on request.
 */
#include "host/algorithm/IoAlgorithm.h"

#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"

namespace Quellmar
{
	IoAlgorithm::IoAlgorithm(IoMode mode, int locationFlags)
		: m_ioMode(mode)
		, m_locationFlags(locationFlags)
	{
	}

	IoAlgorithm::~IoAlgorithm() = default;

	std::string IoAlgorithm::globalSettingsName(const std::string& factoryId) { return "IoAlgorithm/" + factoryId; }

	void IoAlgorithm::configureFromGlobalSettings()
	{
		const std::string& id = factoryInfo().id;
		if (id.empty())
			return;
		// The block is only borrowed by configure and freed afterwards. The call is virtual, so a
		// subclass's own checks apply to stored settings too.
		if (std::unique_ptr<Properties> block = GlobalSettings::loadProperties(globalSettingsName(id)))
			configure(block.get());
	}
}
