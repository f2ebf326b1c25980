/*
 * Stores raw poses with their times and works out calibrated or interpolated poses only when they
 * are read. Readers and writers lock m_mutex, which is not recursive, so code that already holds
 * it must call the private helpers (calibrated, bracket and the ...Locked methods) and not the
 * public readers. A read at a time goes from bracket, which finds the two neighbouring samples,
 * through interpolation of the raw poses to calibrated. Writers that announce a change release the
 * mutex before emitting, so that a receiver may read the sequence from its slot.
 */
#include "host/tracking/TrackingSequence.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	TrackingSequence::TrackingSequence(const std::string& name)
		: Data(name)
	{
	}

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

	TrackingSequence::~TrackingSequence()
	{
		// Done here while the samples and the mutex still exist; a base destructor would run after
		// they are gone.
		announceDeletion();
	}

	void TrackingSequence::add(const Eigen::Matrix4d& pose, double timestamp)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The 1.0 is neutral filler: with hasQuality false it does not by itself give the
			// sequence a quality, but it does enter the interpolation once another sample has one.
			m_samples.push_back(Sample{pose, timestamp, 1.0, 0, false});
		}
		signalChanged.emitSignal();
	}

	void TrackingSequence::add(const Eigen::Matrix4d& pose, double timestamp, double quality, int flags)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The omitted last member takes its default, so this sample counts as having a
			// quality.
			m_samples.push_back(Sample{pose, timestamp, quality, flags});
		}
		signalChanged.emitSignal();
	}

	std::unique_ptr<TrackingSequence> TrackingSequence::clone() const
	{
		auto copy = std::make_unique<TrackingSequence>(name());
		copy->setModality(modality());
		copy->setMatrix(matrix());
		copy->components() = components();
		copy->elementwiseComponents() = elementwiseComponents();
		// Only this sequence is locked: no other thread can know the copy yet. Receivers connected
		// to signalChanged are not carried over.
		std::lock_guard<std::mutex> lock(m_mutex);
		copy->m_trackerID = m_trackerID;
		copy->m_samples = m_samples;
		copy->m_calibration = m_calibration;
		copy->m_temporalOffset = m_temporalOffset;
		copy->m_reference = m_reference;
		return copy;
	}

	void TrackingSequence::append(const TrackingSequence& other)
	{
		// Appending to itself would lock one mutex twice and insert a vector's own range into it,
		// and neither is allowed.
		if (&other == this)
			return;
		int before = 0;
		{
			// Taking both mutexes in one step keeps two threads that append a to b and b to a from
			// blocking each other for good.
			std::scoped_lock lock(m_mutex, other.m_mutex);
			before = static_cast<int>(m_samples.size());
			m_samples.insert(m_samples.end(), other.m_samples.begin(), other.m_samples.end());
		}
		// the appended samples keep their component lists, at their new indices
		if (!other.elementwiseComponents().empty())
		{
			// The own lists may be fewer than the samples. With 3 samples and 1 list, resizing to
			// 3 puts the first added list at index 3, where the first appended sample is.
			elementwiseComponents().resize(before);
			for (const DataComponentList& list : other.elementwiseComponents())
				elementwiseComponents().add(list);
		}
		signalChanged.emitSignal();
	}

	void TrackingSequence::remove(int first, int count)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			const int size = static_cast<int>(m_samples.size());
			// With 5 samples, first -2 and count 4 give the range 0 to 2, so samples 0 and 1 go;
			// first 4 and count 10 remove sample 4 alone.
			const int begin = std::clamp(first, 0, size);
			// computed in 64 bits: first + count may not fit an int
			const long long last = count > 0 ? static_cast<long long>(first) + count : first;
			// The lower bound is begin, so a count of zero or less gives an empty range, which
			// returns without a signal.
			const int end = static_cast<int>(std::clamp<long long>(last, begin, size));
			if (end == begin)
				return;
			m_samples.erase(m_samples.begin() + begin, m_samples.begin() + end);
			elementwiseComponents().remove(begin, end - begin);
		}
		signalChanged.emitSignal();
	}

	void TrackingSequence::clear()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_samples.clear();
			elementwiseComponents().clear();
		}
		signalChanged.emitSignal();
	}

	bool TrackingSequence::setRawMatrix(int index, const Eigen::Matrix4d& pose)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Leaving from inside the block skips the signal, as nothing has changed.
			if (!valid(index))
				return false;
			m_samples[static_cast<std::size_t>(index)].pose = pose;
		}
		signalChanged.emitSignal();
		return true;
	}

	bool TrackingSequence::setRawQuality(int index, double quality)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!valid(index))
				return false;
			Sample& sample = m_samples[static_cast<std::size_t>(index)];
			sample.quality = quality;
			// One such sample is enough for quality at a time to be interpolated over the whole
			// sequence.
			sample.hasQuality = true;
		}
		signalChanged.emitSignal();
		return true;
	}

	bool TrackingSequence::setTimestamp(int index, double timestamp)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!valid(index))
				return false;
			m_samples[static_cast<std::size_t>(index)].timestamp = timestamp;
		}
		signalChanged.emitSignal();
		return true;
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

	Eigen::Matrix4d TrackingSequence::calibrated(const Eigen::Matrix4d& raw) const
	{
		// The calibration stands on the right and so acts first, in the instrument's own frame;
		// the reference acts last. The reference must be invertible.
		if (m_reference)
			return m_reference->inverse() * raw * m_calibration;
		return raw * m_calibration;
	}

	Eigen::Matrix4d TrackingSequence::matrixAt(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return valid(index) ? calibrated(m_samples[static_cast<std::size_t>(index)].pose) : Eigen::Matrix4d::Identity();
	}

	std::vector<TrackingSequence::CalibratedSample> TrackingSequence::calibratedSamples() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<CalibratedSample> result;
		result.reserve(m_samples.size());
		for (const Sample& sample : m_samples)
			result.push_back(CalibratedSample{calibrated(sample.pose), sample.timestamp, sample.quality});
		return result;
	}

	// Binary search, so the samples must be in ascending time order. For time stamps 0, 10, 20 and
	// time 12.5 it gives i = 1, j = 2 and weight 0.25; a time of exactly 10 gives the same pair
	// with weight 0.
	void TrackingSequence::bracket(double time, int& i, int& j, double& weight) const
	{
		const int n = static_cast<int>(m_samples.size());
		const auto later = std::upper_bound(m_samples.begin(), m_samples.end(), time,
			[](double t, const Sample& sample) { return t < sample.timestamp; });
		j = static_cast<int>(later - m_samples.begin());
		if (j == 0)
		{
			i = 0;
			weight = 0.0;
			return;
		}
		// At or after the last time stamp both indices name the last sample, so that callers never
		// read past the end.
		if (j == n)
		{
			i = j = n - 1;
			weight = 0.0;
			return;
		}
		i = j - 1;
		const double span = m_samples[static_cast<std::size_t>(j)].timestamp - m_samples[static_cast<std::size_t>(i)].timestamp;
		// The test on span keeps equal time stamps from causing a division by zero.
		weight = span > 0.0 ? std::clamp((time - m_samples[static_cast<std::size_t>(i)].timestamp) / span, 0.0, 1.0) : 0.0;
	}

	Eigen::Matrix4d TrackingSequence::matrixAtTime(double time) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// A NaN compares false with every time stamp, so the search would settle on the last
		// sample; it is caught beforehand.
		if (m_samples.empty() || std::isnan(time))
			return Eigen::Matrix4d::Identity();
		return matrixAtTimeLocked(time);
	}

	Eigen::Matrix4d TrackingSequence::matrixAtTimeLocked(double time) const
	{
		int i = 0;
		int j = 0;
		double w = 0.0;
		// With an offset of 0.2 a sample stamped 1.0 counts at 1.2, so a request for 1.2 has to
		// search for 1.0.
		bracket(time - m_temporalOffset, i, j, w);
		const Eigen::Matrix4d& a = m_samples[static_cast<std::size_t>(i)].pose;
		const Eigen::Matrix4d& b = m_samples[static_cast<std::size_t>(j)].pose;
		// An exact hit or a time outside the recording uses the stored pose directly, without a
		// round trip through quaternions.
		if (i == j || w <= 0.0)
			return calibrated(a);
		if (w >= 1.0)
			return calibrated(b);
		const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
		const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// Blending matrix entries would not give a rotation in general, hence slerp; it expects
		// unit quaternions, so both are normalised first.
		pose.topLeftCorner<3, 3>() = qa.normalized().slerp(w, qb.normalized()).toRotationMatrix();
		// Translations 0 and 10 with w = 0.25 give 2.5.
		pose.topRightCorner<3, 1>() = (1.0 - w) * a.topRightCorner<3, 1>() + w * b.topRightCorner<3, 1>();
		// Raw poses are interpolated and the calibration is applied once, to the result.
		return calibrated(pose);
	}

	TrackingSequence::WholeSample TrackingSequence::wholeLocked(int index) const
	{
		const Sample& sample = m_samples[static_cast<std::size_t>(index)];
		// Calls hasQualityLocked because hasQuality would lock the held mutex again. It may scan
		// all samples on each call.
		return WholeSample{index, sample.pose, calibrated(sample.pose), sample.timestamp, sample.quality, sample.flags, hasQualityLocked()};
	}

	std::optional<TrackingSequence::WholeSample> TrackingSequence::sampleAt(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!valid(index))
			return std::nullopt;
		return wholeLocked(index);
	}

	std::optional<TrackingSequence::WholeSample> TrackingSequence::lastSample() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_samples.empty())
			return std::nullopt;
		return wholeLocked(static_cast<int>(m_samples.size()) - 1);
	}

	std::optional<TrackingSequence::SampleAtTime> TrackingSequence::sampleAtTime(double time) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_samples.empty() || std::isnan(time))
			return std::nullopt;
		int i = 0;
		int j = 0;
		double w = 0.0;
		bracket(time - m_temporalOffset, i, j, w);
		// A tie at 0.5 goes to the later sample. Flags are bits and cannot be interpolated.
		const int nearer = w < 0.5 ? i : j;
		// Both helpers subtract the temporal offset themselves, so they get the time as passed in;
		// a shifted one would apply the offset twice.
		return SampleAtTime{matrixAtTimeLocked(time), qualityAtTimeLocked(time, false, false), m_samples[static_cast<std::size_t>(nearer)].flags};
	}

	int TrackingSequence::keepLast(int count)
	{
		int removed = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			const int n = static_cast<int>(m_samples.size());
			// With 10 samples and count 3, 7 go and the old index 7 becomes 0. A negative count
			// acts as 0 and empties the sequence.
			removed = n - std::max(count, 0);
			if (removed <= 0)
				return 0;
			m_samples.erase(m_samples.begin(), m_samples.begin() + removed);
			elementwiseComponents().remove(0, removed);
		}
		signalChanged.emitSignal();
		return removed;
	}

	std::vector<double> TrackingSequence::timestamps() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<double> result;
		result.reserve(m_samples.size());
		for (const Sample& sample : m_samples)
			result.push_back(sample.timestamp);
		return result;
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

	bool TrackingSequence::hasQuality() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return hasQualityLocked();
	}

	bool TrackingSequence::hasQualityLocked() const
	{
		return std::any_of(m_samples.begin(), m_samples.end(), [](const Sample& sample) { return sample.hasQuality; });
	}

	double TrackingSequence::quality(double time, bool nearest, bool ignoreTemporalOffset) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!hasQualityLocked())
			return 1.0;
		return qualityAtTimeLocked(time, nearest, ignoreTemporalOffset);
	}

	double TrackingSequence::qualityAtTimeLocked(double time, bool nearest, bool ignoreTemporalOffset) const
	{
		if (!hasQualityLocked())
			return 1.0;
		if (m_samples.empty())
			return 0.0;
		const auto value = [this](int k) { return m_samples[static_cast<std::size_t>(k)].quality; };
		// Here a NaN time yields the first sample's quality, whereas sampleAtTime returns none
		// before getting this far.
		if (std::isnan(time))
			return value(0);
		int i = 0;
		int j = 0;
		double w = 0.0;
		bracket(ignoreTemporalOffset ? time : time - m_temporalOffset, i, j, w);
		if (nearest)
			return value(w < 0.5 ? i : j);
		// Qualities 0.4 and 0.8 with w = 0.25 give 0.5. Outside the recording i equals j and w is
		// 0, which leaves that sample's own quality.
		return (1.0 - w) * value(i) + w * value(j);
	}

	std::optional<Eigen::Matrix4d> TrackingSequence::relativeTrackingReference() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_reference;
	}

	bool TrackingSequence::hasRelativeTrackingReference() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_reference.has_value();
	}

	void TrackingSequence::setRelativeTrackingReference(const Eigen::Matrix4d& reference)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Stored as given and inverted on each read; raw poses stay untouched, so clearing the
		// reference brings the former results back.
		m_reference = reference;
	}

	void TrackingSequence::clearRelativeTrackingReference()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_reference.reset();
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
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Takes effect on samples already recorded too, since they are kept uncalibrated.
			m_calibration = calibration;
		}
		signalChanged.emitSignal();
	}

	double TrackingSequence::temporalOffset() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_temporalOffset;
	}

	void TrackingSequence::setTemporalOffset(double offset)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Stored time stamps do not change; only lookups by time shift.
			m_temporalOffset = offset;
		}
		signalChanged.emitSignal();
	}

	std::string TrackingSequence::describe() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// An instrument without a name is described by its ID.
		return std::to_string(m_samples.size()) + " samples of " + (m_trackerID.name().empty() ? m_trackerID.ID() : m_trackerID.name());
	}
}
