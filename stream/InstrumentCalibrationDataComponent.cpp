/*
 * Keeps a mutex-guarded table from instrument ID to calibration and moves it to and from property
 * blocks. Readers get copies, and the methods that involve a second component, a property block or
 * signal slots do that work outside this component's lock. `setCalibration` is the only path that
 * emits the signal; `configure` and assignment change the table without announcing it.
 */
#include "stream/InstrumentCalibrationDataComponent.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <vector>

namespace Quellmar
{
	InstrumentCalibrationDataComponent::InstrumentCalibrationDataComponent() = default;

	// The source's table comes through its locking getter, so copying is possible while another
	// thread writes to the source. The new object's own mutex needs no lock yet.
	InstrumentCalibrationDataComponent::InstrumentCalibrationDataComponent(const InstrumentCalibrationDataComponent& other)
		: DataComponent<InstrumentCalibrationDataComponent>(other)
		, m_calibrations(other.calibrations())
	{
	}

	InstrumentCalibrationDataComponent& InstrumentCalibrationDataComponent::operator=(const InstrumentCalibrationDataComponent& other)
	{
		DataComponent<InstrumentCalibrationDataComponent>::operator=(other);
		// Happens before the self-assignment test, so assigning a component to itself also drops
		// its slots.
		signalCalibrationChanged.disconnectAll();
		if (&other != this)
		{
			// The source is copied under its own lock before this one is taken. The two locks are
			// never held together, so `a = b` and `b = a` on two threads cannot deadlock.
			std::map<std::string, Calibration> table = other.calibrations();
			std::lock_guard<std::mutex> lock(m_mutex);
			m_calibrations.swap(table);
		}
		return *this;
	}

	InstrumentCalibrationDataComponent::~InstrumentCalibrationDataComponent()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_calibrations.clear();
		}
		signalCalibrationChanged.disconnectAll();
	}

	std::string InstrumentCalibrationDataComponent::id() const
	{
		return "InstrumentCalibrationDataComponent";
	}

	void InstrumentCalibrationDataComponent::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Blocks are parsed into a local list first, so the lock is held only for the final merge
		// and readers never see a half-loaded set.
		std::vector<std::pair<std::string, Calibration>> read;
		for (const Properties* block : properties->subProperties())
		{
			if (!block)
			{
				QLM_LOG_ERROR("InstrumentCalibrationDataComponent", "Could not load Calibration suproperties");
				continue;
			}
			Calibration calibration;
			std::string instrumentId;
			Eigen::Matrix4d spatial;
			// A fixed-size Eigen matrix starts uninitialised, so it is copied only after a
			// successful read; otherwise the identity default stays.
			if (block->param("spatial", spatial))
				calibration.spatial = spatial;
			double temporal = 0.0;
			if (block->param("temporal", temporal))
				calibration.temporal = temporal;
			std::string text;
			// A block without this key is stored under the empty ID.
			if (block->param("instrument", text))
				instrumentId = text;
			read.emplace_back(std::move(instrumentId), calibration);
		}

		std::lock_guard<std::mutex> lock(m_mutex);
		// Entries are applied in block order: if two blocks name the same instrument, the later
		// one wins.
		for (auto& entry : read)
			m_calibrations[entry.first] = entry.second;
	}

	void InstrumentCalibrationDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		const std::map<std::string, Calibration> table = calibrations();
		unsigned int counter = 0;
		for (const auto& entry : table)
		{
			// The counter advances even when creation fails, so a failed second block leaves
			// "Calibration0" followed by "Calibration2".
			Properties* block = properties->addSubProperties("Calibration" + std::to_string(counter++));
			if (!block)
			{
				QLM_LOG_ERROR("InstrumentCalibrationDataComponent", "Could not create Calibration suproperties");
				continue;
			}
			block->setParam("spatial", entry.second.spatial);
			block->setParam("temporal", entry.second.temporal);
			block->setParam("instrument", entry.first);
		}
	}

	std::optional<InstrumentCalibrationDataComponent::Calibration> InstrumentCalibrationDataComponent::calibration(const std::string& instrumentId) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = m_calibrations.find(instrumentId);
		if (it == m_calibrations.end())
			return std::nullopt;
		return it->second;
	}

	std::map<std::string, InstrumentCalibrationDataComponent::Calibration> InstrumentCalibrationDataComponent::calibrations() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_calibrations;
	}

	void InstrumentCalibrationDataComponent::setCalibration(const std::string& instrumentId, const Calibration& calibration)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Calibration& entry = m_calibrations[instrumentId];
			entry.spatial = calibration.spatial;
			entry.temporal = calibration.temporal;
		}
		// Emitted after the lock's scope ends: `std::mutex` is not recursive, so a slot calling
		// `calibration()` would otherwise block on its own thread.
		signalCalibrationChanged.emitSignal(instrumentId, calibration);
	}

	void InstrumentCalibrationDataComponent::setCalibration(const std::string& instrumentId, const Eigen::Matrix4d& spatial, double temporal)
	{
		Calibration calibration;
		calibration.spatial = spatial;
		calibration.temporal = temporal;
		setCalibration(instrumentId, calibration);
	}

	bool InstrumentCalibrationDataComponent::operator==(const InstrumentCalibrationDataComponent& other) const
	{
		if (&other == this)
			return true;
		std::vector<std::string> otherIds;
		{
			std::lock_guard<std::mutex> lock(other.m_mutex);
			otherIds.reserve(other.m_calibrations.size());
			for (const auto& entry : other.m_calibrations)
				otherIds.push_back(entry.first);
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		// Equal sizes keep the index into `otherIds` in range below.
		if (otherIds.size() != m_calibrations.size())
			return false;
		size_t i = 0;
		// Both maps iterate in sorted ID order, so comparing by position suffices: {"a", "b"} and
		// {"a", "c"} differ at index 1.
		for (const auto& entry : m_calibrations)
			if (entry.first != otherIds[i++])
				return false;
		return true;
	}
}
