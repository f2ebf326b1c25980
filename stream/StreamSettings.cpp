/*
 * Ties the lifetime of a settings object to the global store: construction loads the values,
 * destruction writes them back under the same name. The constructor runs in three steps: it
 * describes the parameters, loads stored values over the defaults, then checks the enumerations. A
 * value reset by that check is therefore also replaced in the store when the object goes.
 */
#include "stream/StreamSettings.h"

#include "host/core/GlobalSettings.h"
#include "host/core/Log.h"

namespace Quellmar
{
	StreamSettings::StreamSettings()
		: m_streamInactivityTimeout("streamInactivityTimeout", 2000, this)
		, m_trackingStreamHistory("trackingStreamHistory", 1, this)
		, m_trackingStreamIndicator("trackingStreamIndicator", 2, this)
		, m_trackingStreamMatrixConvention("trackingStreamVisualizationMatrixConvetion", 3, this)
	{
		m_streamInactivityTimeout.setAttribute("label", "Stream inactivity timeout [ms]");
		m_streamInactivityTimeout.setAttribute("tooltip", "Timeout after which a stream is considered inactive");
		m_streamInactivityTimeout.setAttribute("min", "1");

		m_trackingStreamHistory.setLabel("Tracking Stream History in 3D View");
		m_trackingStreamHistory.setParamType(PropertiesDetail::Enumeration);
		// The position in this list is the stored integer, so reordering the names would change
		// the meaning of values already stored.
		m_trackingStreamHistory.setAttribute("values", "None, Limited, Unlimited");

		m_trackingStreamIndicator.setLabel("Tracking Stream Pose Indicator in 3D View");
		m_trackingStreamIndicator.setParamType(PropertiesDetail::Enumeration);
		m_trackingStreamIndicator.setAttribute("values", "None, Camera Cone, Coordinate System");

		m_trackingStreamMatrixConvention.setLabel("Tracking Stream Matrix Convention in 3D View");
		m_trackingStreamMatrixConvention.setParamType(PropertiesDetail::Enumeration);
		m_trackingStreamMatrixConvention.setAttribute("values", "Raw Matrix, Calibration Only, Registration Only, Calibration and Registration");

		GlobalSettings::load(settingsName(), *this);
		// Only after the load, which may bring in any integer. The limit is the index of the last
		// name: three names give 2, four give 3, and it must grow with the list.
		checkRange(m_trackingStreamHistory, 2);
		checkRange(m_trackingStreamIndicator, 2);
		checkRange(m_trackingStreamMatrixConvention, 3);
	}

	StreamSettings::~StreamSettings()
	{
		// Always, also when nothing changed: a fresh store thus receives the whole block with
		// its defaults.
		GlobalSettings::store(settingsName(), *this);
	}

	void StreamSettings::configuration(Properties* block) const
	{
		if (!block)
			return;
		Configurable::configuration(block);
		block->setAttributes("label", "Stream");
	}

	// Static, so that the name can be had without constructing an object, which would load and
	// store the settings.
	std::string StreamSettings::settingsName()
	{
		return GlobalSettings::settingsName<StreamSettings>();
	}

	// Both ends are inclusive: with `last` 2, a stored history of 2 stays, while 3 or -1 becomes
	// the default 1.
	void StreamSettings::checkRange(Parameter<int>& parameter, int last)
	{
		const int value = parameter.value();
		if (value >= 0 && value <= last)
			return;
		QLM_LOG_WARN("StreamSettings", "Stored value " + std::to_string(value) + " of '" + parameter.name() +
			"' is out of range, using the default " + std::to_string(*parameter.defaultValue()));
		parameter.setValue(*parameter.defaultValue());
	}
}
