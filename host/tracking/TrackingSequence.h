#pragma once

#include "host/core/Data.h"
#include "host/core/SignalImpl.h"
#include "host/image/ElementwiseDataComponentData.h"
#include "host/image/Selectable.h"
#include "host/tracking/TrackerID.h"

#include <Eigen/Core>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quellmar
{
	/// The recorded poses of one tracked instrument: a list of samples (raw pose, time stamp,
	/// quality, flags) with the instrument's identity, a calibration (a matrix applied to every
	/// raw pose) and a temporal offset.
	///
	/// The samples, the identity, the calibration and the offset are guarded by a mutex: one
	/// thread may fill the sequence while others read it. Out-of-range indices give neutral
	/// values (identity, 0).
	///
	/// Each sample may carry a component list (`elementwiseComponents`, element i for sample i).
	/// The list is filled by its users (a recorder appends a sample's list after the sample, or
	/// none at all), so `add` does not grow it; removing samples removes their lists, so the
	/// lists that exist stay with their samples. The component lists are not guarded by the
	/// sequence's mutex: their users serialise access.
	///
	/// Every change of the samples, the calibration or the temporal offset is announced on
	/// `signalChanged`, on the changing thread after the mutex is released. Writers that make
	/// many changes at once may block the signal (`SignalBlocker`) and emit it once at the end.
	class TrackingSequence : public Data, public ElementwiseDataComponentData, public Selectable
	{
	public:
		using Data::components;
		using ElementwiseDataComponentData::components;

		explicit TrackingSequence(const std::string& name = std::string());
		~TrackingSequence() override;
		TrackingSequence(const TrackingSequence&) = delete;
		TrackingSequence& operator=(const TrackingSequence&) = delete;

		Kind kind() const override { return Kind::TrackingSequence; }

		TrackerID trackerID() const;
		void setTrackerID(const TrackerID& id);

		/// One recorded sample.
		struct Sample
		{
			Eigen::Matrix4d pose;
			double timestamp;
			double quality;
			int flags;
			bool hasQuality = true;    ///< false for a sample added without quality
		};

		/// An independent deep copy: name, modality, matrix, components, identity, samples,
		/// calibration, temporal offset and per-sample component lists.
		std::unique_ptr<TrackingSequence> clone() const;

		/// Appends a sample without a quality value (its time stamp in seconds; quality 1).
		void add(const Eigen::Matrix4d& pose, double timestamp);
		/// Appends a sample with a quality value.
		void add(const Eigen::Matrix4d& pose, double timestamp, double quality, int flags = 0);
		/// Appends copies of every sample of `other`, in order (nothing when `other` is this sequence).
		void append(const TrackingSequence& other);
		/// Removes `count` samples from `first` on; the range is clamped to the samples present.
		void remove(int first, int count = 1);
		/// Replaces the raw pose of a sample; false (nothing changes) when out of range.
		bool setRawMatrix(int index, const Eigen::Matrix4d& pose);
		/// Replaces the quality of a sample (which then counts as having a quality); false when out of range.
		bool setRawQuality(int index, double quality);
		/// Replaces the time stamp (seconds) of a sample; false when out of range.
		bool setTimestamp(int index, double timestamp);
		/// Removes every sample.
		void clear();
		/// Number of samples.
		int size() const override;

		/// The pose as recorded; identity when out of range.
		Eigen::Matrix4d rawMatrix(int index) const;
		/// The recorded pose with the calibration applied (raw * calibration), relative to the
		/// relative-tracking reference when one is set (reference⁻¹ * raw * calibration);
		/// identity when out of range.
		Eigen::Matrix4d matrixAt(int index) const;
		/// The calibrated pose (as `matrixAt`) at a time in seconds: between two samples the
		/// translation is interpolated linearly and the rotation by slerp; before the first or
		/// after the last sample that sample's pose. The samples count at their time stamp plus
		/// the temporal offset. Identity without samples or for a time that is not a number.
		Eigen::Matrix4d matrixAtTime(double time) const;
		/// One sample with its pose as `matrixAt` gives it.
		struct CalibratedSample
		{
			Eigen::Matrix4d matrix;
			double timestamp;
			double quality;
		};
		/// Every sample as `matrixAt`, `timestamp` and `quality` give it, read in one go (a
		/// consistent picture while another thread writes).
		std::vector<CalibratedSample> calibratedSamples() const;
		/// One sample read whole, under one holding of the mutex: for a reader beside a thread
		/// that adds, trims or clears the samples meanwhile, whose separate reads of the pose, the
		/// quality and the time could each find a different sequence.
		struct WholeSample
		{
			int index;                  ///< the sample's index at the moment of the read
			Eigen::Matrix4d raw;        ///< the pose as recorded (`rawMatrix`)
			Eigen::Matrix4d matrix;     ///< the calibrated pose (`matrixAt`)
			double timestamp;           ///< seconds, without the temporal offset (`timestamp`)
			double quality;             ///< as stored (`quality(int)`)
			int flags;
			bool hasQuality;            ///< whether some sample of the sequence has a quality value (`hasQuality`)
		};
		/// Sample `index` whole; none when the sequence has no such sample (removed, cleared, not
		/// yet added).
		std::optional<WholeSample> sampleAt(int index) const;
		/// The last sample whole; none without samples.
		std::optional<WholeSample> lastSample() const;
		/// The poses and the quality at a time, read whole (as `matrixAtTime` and
		/// `quality(time, false, false)` give them), with the flags of the nearer sample; none
		/// without samples or for a time that is not a number.
		struct SampleAtTime
		{
			Eigen::Matrix4d matrix;
			double quality;
			int flags;
		};
		std::optional<SampleAtTime> sampleAtTime(double time) const;
		/// Removes the oldest samples so that at most `count` remain, in one go; how many went.
		int keepLast(int count);
		/// Every sample's time stamp (seconds), read in one go.
		std::vector<double> timestamps() const;
		/// Time stamp of a sample (seconds); 0 when out of range.
		double timestamp(int index) const;
		/// Quality of a sample as stored (1 for a sample added without quality); 0 when out of range.
		double quality(int index) const;
		/// Quality at a time in seconds (samples at their time stamp plus the temporal offset,
		/// unless `ignoreTemporalOffset`): interpolated linearly between two samples, or the
		/// nearest sample's with `nearest`; 1 when the sequence has no quality values, 0 without samples.
		double quality(double time, bool nearest, bool ignoreTemporalOffset) const;
		/// Whether some sample was added with a quality value. (The native file keeps the
		/// values, not this distinction: a sequence read from a file has quality values.)
		bool hasQuality() const;
		int flags(int index) const;

		Eigen::Matrix4d calibration() const;
		void setCalibration(const Eigen::Matrix4d& calibration);
		double temporalOffset() const;
		void setTemporalOffset(double offset);

		/// The relative-tracking reference: a pose that the poses are given relative to; none at first.
		std::optional<Eigen::Matrix4d> relativeTrackingReference() const;
		bool hasRelativeTrackingReference() const;
		void setRelativeTrackingReference(const Eigen::Matrix4d& reference);
		void clearRelativeTrackingReference();

		std::string describe() const override;

		/// The samples, the calibration or the temporal offset changed (see the class description).
		SignalImpl<true> signalChanged;

	private:
		bool valid(int index) const { return index >= 0 && index < static_cast<int>(m_samples.size()); }
		/// raw * calibration, relative to the reference. Needs m_mutex.
		Eigen::Matrix4d calibrated(const Eigen::Matrix4d& raw) const;
		/// The samples around `time`: indices i <= j and the weight of j. Needs m_mutex and samples.
		void bracket(double time, int& i, int& j, double& weight) const;
		/// `matrixAtTime` of a sequence with samples and a time that is a number. Needs m_mutex.
		Eigen::Matrix4d matrixAtTimeLocked(double time) const;
		/// `quality(time, nearest, ignoreTemporalOffset)` of a sequence with samples. Needs m_mutex.
		double qualityAtTimeLocked(double time, bool nearest, bool ignoreTemporalOffset) const;
		bool hasQualityLocked() const;
		/// Sample `index` whole (`sampleAt`). Needs m_mutex and a valid index.
		WholeSample wholeLocked(int index) const;

		mutable std::mutex m_mutex;
		TrackerID m_trackerID;
		std::vector<Sample> m_samples;
		Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
		double m_temporalOffset = 0.0;
		std::optional<Eigen::Matrix4d> m_reference;
	};
}
