/*
 * Gathers settings pages into one static schema, keeping the first page registered under a name.
 */
#include "host/algorithm/SettingsDialog.h"

#include "host/core/Log.h"

namespace Quellmar
{
	Properties SettingsDialog::m_customSettingsSchema("CustomSettings");

	void SettingsDialog::addCustomSettings(Properties* block)
	{
		// Ownership passes here, before any check, so a refused block is deleted rather than
		// leaked.
		addCustomSettings(std::unique_ptr<Properties>(block));
	}

	void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> block)
	{
		if (!block)
			return;
		if (m_customSettingsSchema.subProperties(block->name(), false))
		{
			QLM_LOG_WARN("SettingsDialog", "Settings page already registered: " + block->name());
			return;
		}
		m_customSettingsSchema.addSubProperties(std::move(block));
	}
}
