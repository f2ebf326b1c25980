#pragma once

#include "host/core/Properties.h"

#include <memory>

namespace Quellmar
{
	/// The host's settings dialog, as far as plug-ins see it: a static schema of custom settings
	/// pages. Each page is a named `Properties` block (its "label" block attribute gives the page
	/// title); the dialog shows one page per block.
	class SettingsDialog
	{
	public:
		/// The custom settings pages added so far, one sub-block per page. Used on the GUI thread.
		static Properties m_customSettingsSchema;

		/// Adds a settings page; the schema takes the block. A null block is ignored.
		/// A page whose name is already in the schema is refused with a warning (the first stays).
		static void addCustomSettings(Properties* block);
		static void addCustomSettings(std::unique_ptr<Properties> block);
	};
}
