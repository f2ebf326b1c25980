/*
 * Holds the display settings of one tracking stream and moves them to and from property blocks.
 * Construction sets labels and value lists, then takes three defaults from the global settings.
 * Reading checks the three plain values first and drops unusable ones from a copy of the block, so
 * the base class reads only what passed; the drawing options travel in their own sub-block in both
 * directions.
 */
#include "display/TrackingStreamDisplayOptions.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "stream/StreamSettings.h"

#include <limits>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamDisplayOptionsCategory = "TrackingStreamDisplayOptions";
		const char* const kSequenceBlock = "GlTrackingSequenceDisplayOptions";

		/// False (logged) when the block holds `key` with a value that is not an integer from
		/// `minimum` to `maximum`.
		bool usableInteger(const Properties& block, const std::string& key, long long minimum, long long maximum, const std::string& what)
		{
			// An absent key is no error: the parameter simply keeps its value.
			if (!block.hasParam(key))
				return true;
			// Read as a wide integer so that a number too large for int is seen and refused rather
			// than narrowed: 3000000000 is above the int maximum of 2147483647.
			long long value = 0;
			if (!block.param(key, value) || value < minimum || value > maximum)
			{
				QLM_LOG_ERROR(kTrackingStreamDisplayOptionsCategory, "Refusing the value of '" + key + "': it is not " + what + ".");
				return false;
			}
			return true;
		}
	}

	TrackingStreamDisplayOptions::TrackingStreamDisplayOptions()
	{
		// The history length gets its label and limits here but no global default; it starts at
		// 100 from its declaration.
		setAttributes();
		// The global settings give the defaults, each from a freshly loaded settings object.
		trackingHistory.setValue(static_cast<TrackingHistory>(StreamSettings().m_trackingStreamHistory.value()));
		matrixConvention.setValue(static_cast<MatrixConvention>(StreamSettings().m_trackingStreamMatrixConvention.value()));
		sequenceDisplayOptions.indicatorType.setValue(static_cast<GlTrackingSequence::IndicatorType>(StreamSettings().m_trackingStreamIndicator.value()));
	}

	TrackingStreamDisplayOptions::TrackingStreamDisplayOptions(const TrackingStreamDisplayOptions& other) = default;

	TrackingStreamDisplayOptions& TrackingStreamDisplayOptions::operator=(const TrackingStreamDisplayOptions& other)
	{
		// Assigning to itself would otherwise announce changes that did not happen.
		if (this == &other)
			return *this;
		Configurable::operator=(other);
		trackingHistory = other.trackingHistory;
		historyLength = other.historyLength;
		matrixConvention = other.matrixConvention;
		sequenceDisplayOptions = other.sequenceDisplayOptions;
		return *this;
	}

	TrackingStreamDisplayOptions::~TrackingStreamDisplayOptions() = default;

	std::string TrackingStreamDisplayOptions::id() const { return "TrackingStreamDisplayOptions"; }

	void TrackingStreamDisplayOptions::setAttributes()
	{
		trackingHistory.setLabel("Tracking History");
		trackingHistory.setParamType(PropertiesDetail::Enumeration);
		// The names stand in the order of the enumeration's values, 0 to 2. A new value has to be
		// added in the same place in both, and in the ranges that configure and ParameterEnumRange
		// check.
		trackingHistory.setAttribute("values", "None, Limited, Infinite");
		historyLength.setLabel("Number of displayed trackings");
		historyLength.setAttribute("min", "1");
		historyLength.setAttribute("max", "9999");
		matrixConvention.setLabel("Matrix convention");
		matrixConvention.setParamType(PropertiesDetail::Enumeration);
		matrixConvention.setAttribute("values", "Raw matrix, Calibration Only, Registration Only, Calibration and Registration");
	}

	void TrackingStreamDisplayOptions::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Entries are removed below, and the caller's block is const, so the work is done on a
		// copy.
		Properties block(*properties);
		// The drawing options are read from the original block at the end; the base class gets
		// only the plain values.
		block.removeSubProperties(kSequenceBlock);
		// Removing a refused key makes it count as absent. With a trackingHistory of 2 and a
		// historyLength of 0, the history becomes infinite and the length stays as it was.
		if (!usableInteger(block, "trackingHistory", 0, 2, "a tracking history (0 to 2)"))
			block.removeParam("trackingHistory");
		// The upper bound is that of int, the parameter's type.
		if (!usableInteger(block, "historyLength", 1, std::numeric_limits<int>::max(), "a history length of at least 1"))
			block.removeParam("historyLength");
		if (!usableInteger(block, "matrixConvention", 0, 3, "a matrix convention (0 to 3)"))
			block.removeParam("matrixConvention");
		Configurable::configure(&block);
		// Without the sub-block the drawing options stay unchanged.
		if (const Properties* sequence = properties->subProperties(kSequenceBlock))
			sequenceDisplayOptions.configure(sequence);
	}

	void TrackingStreamDisplayOptions::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		// The second argument creates the sub-block when it is missing, so there is a block to
		// write into.
		sequenceDisplayOptions.configuration(properties->subProperties(kSequenceBlock, true));
	}

	bool TrackingStreamDisplayOptions::operator==(const TrackingStreamDisplayOptions& other) const
	{
		// Only values are compared; labels and other attributes play no part.
		return trackingHistory.value() == other.trackingHistory.value() && historyLength.value() == other.historyLength.value() &&
			matrixConvention.value() == other.matrixConvention.value() && sequenceDisplayOptions == other.sequenceDisplayOptions;
	}
}
