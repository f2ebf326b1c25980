#pragma once

#include "host/core/DataComponent.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// Vital signs that travel with a data object or a frame: time series of samples
	/// (a time point on the system clock with nanosecond resolution, a value), grouped by kind.
	/// A kind may hold several series (several leads, several sensors), addressed by index.
	class VitalsDataComponent : public DataComponent<VitalsDataComponent>
	{
	public:
		enum class Kind : int
		{
			Ecg = 0,
			PulseOximetry = 1,
			Respiration = 2,
			BloodPressure = 3
		};

		using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
		using Sample = std::pair<TimePoint, double>;
		using TimeSeries = std::vector<Sample>;

		VitalsDataComponent() = default;
		VitalsDataComponent(const VitalsDataComponent&) = default;
		VitalsDataComponent& operator=(const VitalsDataComponent&) = default;
		~VitalsDataComponent() override;

		/// "VitalsDataComponent".
		std::string id() const override;

		/// Appends `samples` as a new series of `kind` (an empty series included).
		void addTimeSeries(TimeSeries samples, Kind kind = Kind::Ecg);
		/// Appends one sample to the series `index` of `kind`; missing series up to it are created empty.
		/// A negative index is ignored.
		void add(TimePoint time, double value, Kind kind, int index = 0);

		/// The series of `kind` in order (empty when there is none).
		const std::vector<TimeSeries>& timeSeries(Kind kind) const;
		/// Number of series of `kind`.
		int numTimeSeries(Kind kind) const;
		/// Per series of `kind`, the times of its first and last sample (the series' order is
		/// ascending time, so the end is the newest); a series without samples gives two epoch times.
		std::vector<std::pair<TimePoint, TimePoint>> timestampRanges(Kind kind) const;
		/// Total number of samples of every series of every kind.
		std::size_t sampleCount() const;

		/// Removes every sample older than `oldest` from every series (series stay, maybe empty).
		void trim(TimePoint oldest);
		/// Removes every series.
		void clear();

		bool operator==(const VitalsDataComponent& other) const;
		bool operator!=(const VitalsDataComponent& other) const { return !(*this == other); }

		/// Writes the number of series and samples per kind ("ecgSeries", "ecgSamples", ...); the
		/// samples themselves are live data and are not stored.
		void configuration(Properties* properties) const override;

	private:
		std::map<Kind, std::vector<TimeSeries>> m_series;
	};
}
