/*
 * Loads and stores the settings under one name, which both calls must share.
 */
#include "host/core/Settings.h"

#include "host/core/GlobalSettings.h"

namespace Quellmar
{
	Settings::Settings() { GlobalSettings::load("HostSettings", *this); }

	Settings::~Settings() = default;

	bool Settings::save() const { return GlobalSettings::store("HostSettings", *this); }
}
