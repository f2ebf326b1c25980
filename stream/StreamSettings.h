#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <string>

namespace Quellmar
{
	/// The plug-in-wide settings: the inactivity timeout of streams and the defaults of the
	/// tracking-stream display in the 3D view. Stored in the host's global settings under
	/// "Quellmar::StreamSettings" and shown as the page "Stream" of the settings dialog.
	///
	/// It sits with the stream core so that every folder of the plug-in reads it from above: the
	/// stream control panel and the tracking display options take their values from it, and the
	/// plug-in entry adds its page to the settings dialog.
	///
	/// A short-lived value: construct it (the stored values are loaded), read what is needed and
	/// destroy it. The destructor stores all four values back, changed or not, so the stored block
	/// always holds every key (with its default beside it).
	///
	/// The three display enumerations travel as their integer values:
	/// - tracking history: 0 None, 1 Limited, 2 Unlimited;
	/// - pose indicator: 0 None, 1 Camera Cone, 2 Coordinate System;
	/// - matrix convention: 0 Raw Matrix, 1 Calibration Only, 2 Registration Only,
	///   3 Calibration and Registration.
	class StreamSettings : public Configurable
	{
	public:
		StreamSettings();
		~StreamSettings() override;
		StreamSettings(const StreamSettings&) = delete;
		StreamSettings& operator=(const StreamSettings&) = delete;

		/// Writes the four settings with their attributes and gives the block the label "Stream".
		/// A null block does nothing.
		void configuration(Properties* block) const override;

		/// The name the settings are stored and shown under.
		static std::string settingsName();

		/// Milliseconds after which a stream is considered inactive (default 2000).
		Parameter<int> m_streamInactivityTimeout;
		/// Tracking history in the 3D view (default 1, Limited).
		Parameter<int> m_trackingStreamHistory;
		/// Pose indicator in the 3D view (default 2, Coordinate System).
		Parameter<int> m_trackingStreamIndicator;
		/// Matrix convention in the 3D view (default 3, Calibration and Registration).
		Parameter<int> m_trackingStreamMatrixConvention;

	private:
		/// Puts a loaded enumeration value outside 0..`last` back to its default (logged).
		void checkRange(Parameter<int>& parameter, int last);
	};
}
