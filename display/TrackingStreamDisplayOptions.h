#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"
#include "host/gui/GlTrackingSequence.h"

#include <string>

namespace Quellmar
{
	class Properties;

	/// How a tracking stream is drawn in the 3D views: how many poses each instrument keeps
	/// (`trackingHistory`, `historyLength`), which matrices are applied to them
	/// (`matrixConvention`) and the drawing options shared by every drawn instrument of the
	/// stream (`sequenceDisplayOptions`, which the renderers point at). Kept in the stream's
	/// component list; read by the tracking display handler, edited by
	/// `TrackingStreamDisplayOptionsWidget`.
	///
	/// A new component takes its history, convention and indicator type from the plug-in's
	/// global settings. Stored as the three values, then the sub-block
	/// "GlTrackingSequenceDisplayOptions" with the drawing options.
	///
	/// `configure` refuses, each with a logged error naming the key, a history length below 1,
	/// enumeration values out of range and values of the wrong type; the other keys are read.
	/// Used on the GUI thread.
	class TrackingStreamDisplayOptions : public DataComponent<TrackingStreamDisplayOptions>
	{
	public:
		enum class TrackingHistory
		{
			None = 0,       ///< each instrument shows its newest pose only
			Limited = 1,    ///< each instrument keeps its newest `historyLength` poses
			Infinite = 2    ///< every pose received while shown is kept
		};

		enum class MatrixConvention
		{
			RawMatrix = 0,                   ///< poses as received
			CalibrationOnly = 1,             ///< per-instrument calibration applied
			RegistrationOnly = 2,            ///< the stream's registration applied
			CalibrationAndRegistration = 3   ///< both
		};

		TrackingStreamDisplayOptions();
		/// Copies every value and attribute, the drawing options included.
		TrackingStreamDisplayOptions(const TrackingStreamDisplayOptions& other);
		/// Assigns every parameter, the drawing options' included (each announces the assignment).
		TrackingStreamDisplayOptions& operator=(const TrackingStreamDisplayOptions& other);
		~TrackingStreamDisplayOptions() override;

		/// "TrackingStreamDisplayOptions"
		std::string id() const override;

		/// Reads the three values (absent keys keep theirs), then the drawing options from the
		/// sub-block "GlTrackingSequenceDisplayOptions" when there is one. A null block does nothing.
		void configure(const Properties* properties) override;
		/// Writes the three values and the sub-block "GlTrackingSequenceDisplayOptions" (created
		/// when missing). A null block does nothing.
		void configuration(Properties* properties) const override;

		/// Equal when the three values and the drawing options are equal.
		bool operator==(const TrackingStreamDisplayOptions& other) const;
		bool operator!=(const TrackingStreamDisplayOptions& other) const { return !(*this == other); }

		Parameter<TrackingHistory> trackingHistory{"trackingHistory", TrackingHistory::Limited, this};
		Parameter<int> historyLength{"historyLength", 100, this};
		Parameter<MatrixConvention> matrixConvention{"matrixConvention", MatrixConvention::CalibrationAndRegistration, this};
		/// The drawing options of every drawn instrument of the stream.
		GlTrackingSequence::DisplayOptions sequenceDisplayOptions;

	private:
		void setAttributes();
	};

	template <>
	struct ParameterEnumRange<TrackingStreamDisplayOptions::TrackingHistory> : ParameterEnumRangeOf<0, 2>
	{
	};
	template <>
	struct ParameterEnumRange<TrackingStreamDisplayOptions::MatrixConvention> : ParameterEnumRangeOf<0, 3>
	{
	};
}
