#pragma once

#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "recording/StreamRecorder.h"
#include "stream/TrackingStream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar
{
	class TrackingSequence;
	class TrackingStreamData;

	/// Records the packets of a tracking stream into one tracking sequence per instrument.
	///
	/// `start` gives each of the stream's first `maxInstruments` instruments a sequence (named
	/// after the stream + " recording"). A stream without instruments at the start (one that has
	/// not received anything yet) gets its sequences as its instruments appear in the packets, up
	/// to `maxInstruments`, each matched by its ID. Each packet appends pose, time stamp, quality
	/// and flags of the recorded instruments (all, or the recording instrument only), leaving out
	/// samples below the quality threshold; `stop` gives the sequences the stream's matrix and the
	/// instruments' calibrations. `takeOutput` hands over the sequences holding samples.
	///
	/// The recorder's mutex serialises recording, settings, `init`, `finalize`, `takeOutput`,
	/// the instrument-list check and the viewers' locked access.
	class TrackingStreamRecorder : public StreamRecorder, public SignalReceiver
	{
	public:
		/// Recorded bytes of one instrument sample: 16 doubles of the pose, the time stamp, the
		/// quality and a 4-byte flags value.
		static constexpr std::uint64_t kBytesPerSample = 148;

		explicit TrackingStreamRecorder(TrackingStream& stream);
		~TrackingStreamRecorder() override;

		OwningDataList takeOutput() override;
		TrackingStream* stream() const override;

		/// A recorded instrument is no longer in the stream's instrument list (emitted without
		/// the recorder's mutex, on the thread that changed the instruments).
		SignalImpl<true, TrackingStreamRecorder*> signalInstrumentListChanged;

		/// Settings, refused (logged) while recording.
		void setRecordingInstrument(const std::string& id);
		void setRecordAllInstruments(bool all);
		void setMaxInstruments(int count);
		void setQualityThreshold(double threshold);
		/// Selects instrument `index` of the stream's current list as the recording instrument.
		void setRecordingDevice(int index);

		std::string recordingInstrument() const;
		bool recordAllInstruments() const;
		int maxInstruments() const;
		double qualityThreshold() const;
		/// Index of the recording instrument among the first min(instruments, maxInstruments)
		/// instruments of the stream, or -1.
		int recordingDevice() const;

		/// Older names of the same settings.
		void setRecordAllDevices(bool all) { setRecordAllInstruments(all); }
		bool recordAllDevices() const { return recordAllInstruments(); }
		void setMaxDevices(int count) { setMaxInstruments(count); }
		int maxDevices() const { return maxInstruments(); }

		/// Locked access for viewers: while recording, the sequence at `index` in ID order, else null.
		std::unique_lock<std::mutex> currentRecordingStream(const TrackingSequence** out, int index) const;
		/// Locked access for viewers: while recording, the sequence of instrument `id` (empty: the
		/// recording instrument), else null.
		std::unique_lock<std::mutex> currentRecordingSequence(const TrackingSequence** out, const std::string& id) const;

		/// The slot of the stream's `signalInstrumentsChanged`.
		void onInstrumentsUpdated();

	protected:
		void init() override;
		void finalize() override;
		std::uint64_t processStreamData(const StreamData& data) override;

	private:
		/// Records one instrument of a packet; the bytes recorded. Needs m_mutex.
		std::uint64_t recordInstrument(const std::string& id, const TrackingStreamData& packet, double timestamp);
		/// Makes a sequence for `instrument` under its ID. Needs m_mutex.
		void addSequence(const TrackingInstrument& instrument);

		mutable std::mutex m_mutex;
		std::map<std::string, std::unique_ptr<TrackingSequence>> m_sequences;
		std::string m_recordingInstrument;
		int m_maxInstruments = 8;
		bool m_recordAllInstruments = true;
		double m_qualityThreshold = 0.2;
		std::int64_t m_lowQualityCount = 0;
		bool m_closed = true;   ///< between `finalize` and `init`
		/// The stream had no instruments at the start: instruments get their sequences as they
		/// first appear in a packet.
		bool m_addAppearingInstruments = false;
		/// The name of the sequences of this recording (the stream's name + " recording").
		std::string m_sequenceName;
	};
}
