/*
 * Files timed samples in a map from kind to a list of series and answers queries by walking that
 * map. A kind gets its entry when something is first added for it; the readers look it up without
 * creating one, so asking about an absent kind leaves the component and its equality with others
 * unchanged. Samples keep the order in which they were added and are not sorted here, so callers
 * must add them in ascending time for the ranges to run from oldest to newest.
 */
#include "host/core/VitalsDataComponent.h"

#include "host/core/Properties.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		const char* kindKey(VitalsDataComponent::Kind kind)
		{
			switch (kind)
			{
			case VitalsDataComponent::Kind::Ecg:
				return "ecg";
			case VitalsDataComponent::Kind::PulseOximetry:
				return "pulseOximetry";
			case VitalsDataComponent::Kind::Respiration:
				return "respiration";
			case VitalsDataComponent::Kind::BloodPressure:
				return "bloodPressure";
			}
			return "other";
		}
	}

	VitalsDataComponent::~VitalsDataComponent() = default;

	std::string VitalsDataComponent::id() const { return "VitalsDataComponent"; }

	void VitalsDataComponent::addTimeSeries(TimeSeries samples, Kind kind) { m_series[kind].push_back(std::move(samples)); }

	void VitalsDataComponent::add(TimePoint time, double value, Kind kind, int index)
	{
		if (index < 0)
			return;
		std::vector<TimeSeries>& series = m_series[kind];
		// Index 2 on a kind without series creates series 0, 1 and 2, the first two empty.
		if (series.size() <= static_cast<std::size_t>(index))
			series.resize(static_cast<std::size_t>(index) + 1);
		series[static_cast<std::size_t>(index)].emplace_back(time, value);
	}

	const std::vector<VitalsDataComponent::TimeSeries>& VitalsDataComponent::timeSeries(Kind kind) const
	{
		// Shared by all instances, so the returned reference stays valid when the kind is absent.
		static const std::vector<TimeSeries> none;
		const auto it = m_series.find(kind);
		return it == m_series.end() ? none : it->second;
	}

	int VitalsDataComponent::numTimeSeries(Kind kind) const { return static_cast<int>(timeSeries(kind).size()); }

	std::vector<std::pair<VitalsDataComponent::TimePoint, VitalsDataComponent::TimePoint>> VitalsDataComponent::timestampRanges(Kind kind) const
	{
		std::vector<std::pair<TimePoint, TimePoint>> ranges;
		for (const TimeSeries& series : timeSeries(kind))
			ranges.emplace_back(series.empty() ? std::make_pair(TimePoint(), TimePoint()) : std::make_pair(series.front().first, series.back().first));
		return ranges;
	}

	std::size_t VitalsDataComponent::sampleCount() const
	{
		std::size_t count = 0;
		for (const auto& [kind, list] : m_series)
			for (const TimeSeries& series : list)
				count += series.size();
		return count;
	}

	void VitalsDataComponent::trim(TimePoint oldest)
	{
		// Tests every sample instead of stopping at the first recent one, so unordered series are
		// trimmed correctly too; a sample exactly at `oldest` stays.
		for (auto& [kind, list] : m_series)
			for (TimeSeries& series : list)
				series.erase(std::remove_if(series.begin(), series.end(), [oldest](const Sample& s) { return s.first < oldest; }), series.end());
	}

	void VitalsDataComponent::clear() { m_series.clear(); }

	bool VitalsDataComponent::operator==(const VitalsDataComponent& other) const { return m_series == other.m_series; }

	void VitalsDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// A kind without a map entry writes no keys at all, not zeros.
		for (const auto& [kind, list] : m_series)
		{
			std::size_t samples = 0;
			for (const TimeSeries& series : list)
				samples += series.size();
			properties->setParam(std::string(kindKey(kind)) + "Series", static_cast<int>(list.size()));
			properties->setParam(std::string(kindKey(kind)) + "Samples", static_cast<int>(samples));
		}
	}
}
