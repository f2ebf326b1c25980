#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Quellmar
{
	class Properties;

	/// The calibrations of the instruments of a tracking stream (or tracking sequence): per
	/// instrument ID a spatial 4x4 matrix and a temporal offset.
	///
	/// Stored as one sub-block per instrument, "Calibration0", "Calibration1", ... in ID
	/// order, each with the keys "spatial", "temporal" and "instrument".
	///
	/// Written on the GUI thread and read from processing threads: the table is guarded by a
	/// mutex and readers get copies. Slots of `signalCalibrationChanged` run on the writer's
	/// thread, with no lock held.
	class InstrumentCalibrationDataComponent : public DataComponent<InstrumentCalibrationDataComponent>
	{
	public:
		/// The calibration of one instrument.
		struct Calibration
		{
			Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
			double temporal = 0.0;
		};

		InstrumentCalibrationDataComponent();
		/// Copies the table; the copy's signal has no connections.
		InstrumentCalibrationDataComponent(const InstrumentCalibrationDataComponent& other);
		/// Takes the other's table and disconnects every slot of this component's signal; emits nothing.
		InstrumentCalibrationDataComponent& operator=(const InstrumentCalibrationDataComponent& other);
		~InstrumentCalibrationDataComponent() override;

		/// A calibration was set through `setCalibration` (instrument ID, calibration).
		SignalImpl<false, const std::string&, const Calibration&> signalCalibrationChanged;

		/// "InstrumentCalibrationDataComponent".
		std::string id() const override;

		/// Reads every sub-block of the source (whatever its name) into the table: adds and
		/// overwrites entries, never removes one. A null source does nothing.
		void configure(const Properties* properties) override;
		/// Writes one sub-block per entry. A null target does nothing.
		void configuration(Properties* properties) const override;

		/// A copy of the calibration of that instrument, if any; never inserts.
		std::optional<Calibration> calibration(const std::string& instrumentId) const;
		/// A copy of the whole table.
		std::map<std::string, Calibration> calibrations() const;

		/// Sets the calibration of an instrument and announces it (also when it is unchanged).
		void setCalibration(const std::string& instrumentId, const Calibration& calibration);
		void setCalibration(const std::string& instrumentId, const Eigen::Matrix4d& spatial, double temporal);

		/// True when both hold calibrations for the same instrument IDs (the values are not compared).
		bool operator==(const InstrumentCalibrationDataComponent& other) const;
		bool operator!=(const InstrumentCalibrationDataComponent& other) const { return !(*this == other); }

	private:
		mutable std::mutex m_mutex;
		std::map<std::string, Calibration> m_calibrations;
	};
}
