#include "host/tracking/TrackingSequence.h"

#include <algorithm>

namespace Quellmar
{
	TrackingSequence::TrackingSequence(const std::string& name)
		: Data(name)
	{
	}

	TrackingSequence::~TrackingSequence() = default;

	TrackerID TrackingSequence::trackerID() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_trackerID;
	}

	void TrackingSequence::setTrackerID(const TrackerID& id)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_trackerID = id;
	}

	void TrackingSequence::add(const Eigen::Matrix4d& pose, double timestamp, double quality, int flags)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_samples.push_back(Sample{pose, timestamp, quality, flags});
	}

	std::unique_ptr<TrackingSequence> TrackingSequence::clone() const
	{
		auto copy = std::make_unique<TrackingSequence>(name());
		copy->setModality(modality());
		copy->setMatrix(matrix());
		copy->components() = components();
		copy->elementwiseComponents() = elementwiseComponents();
		std::lock_guard<std::mutex> lock(m_mutex);
		copy->m_trackerID = m_trackerID;
		copy->m_samples = m_samples;
		copy->m_calibration = m_calibration;
		copy->m_temporalOffset = m_temporalOffset;
		return copy;
	}

	void TrackingSequence::append(const TrackingSequence& other)
	{
		if (&other == this)
			return;
		int before = 0;
		{
			std::scoped_lock lock(m_mutex, other.m_mutex);
			before = static_cast<int>(m_samples.size());
			m_samples.insert(m_samples.end(), other.m_samples.begin(), other.m_samples.end());
		}
		// the appended samples keep their component lists, at their new indices
		if (!other.elementwiseComponents().empty())
		{
			elementwiseComponents().resize(before);
			for (const DataComponentList& list : other.elementwiseComponents())
				elementwiseComponents().add(list);
		}
	}

	void TrackingSequence::remove(int first, int count)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const int size = static_cast<int>(m_samples.size());
		const int begin = std::clamp(first, 0, size);
		const int end = std::clamp(count > 0 ? first + count : first, begin, size);
		m_samples.erase(m_samples.begin() + begin, m_samples.begin() + end);
		elementwiseComponents().remove(begin, end - begin);
	}

	void TrackingSequence::clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_samples.clear();
		elementwiseComponents().clear();
	}

	int TrackingSequence::size() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<int>(m_samples.size());
	}

	Eigen::Matrix4d TrackingSequence::rawMatrix(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? m_samples[static_cast<std::size_t>(index)].pose : Eigen::Matrix4d::Identity();
	}

	Eigen::Matrix4d TrackingSequence::matrixAt(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? Eigen::Matrix4d(m_samples[static_cast<std::size_t>(index)].pose * m_calibration) : Eigen::Matrix4d::Identity();
	}

	double TrackingSequence::timestamp(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? m_samples[static_cast<std::size_t>(index)].timestamp : 0.0;
	}

	double TrackingSequence::quality(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? m_samples[static_cast<std::size_t>(index)].quality : 0.0;
	}

	int TrackingSequence::flags(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? m_samples[static_cast<std::size_t>(index)].flags : 0;
	}

	Eigen::Matrix4d TrackingSequence::calibration() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_calibration;
	}

	void TrackingSequence::setCalibration(const Eigen::Matrix4d& calibration)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_calibration = calibration;
	}

	double TrackingSequence::temporalOffset() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_temporalOffset;
	}

	void TrackingSequence::setTemporalOffset(double offset)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_temporalOffset = offset;
	}

	std::string TrackingSequence::describe() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::to_string(m_samples.size()) + " samples of " + (m_trackerID.name().empty() ? m_trackerID.ID() : m_trackerID.name());
	}
}
