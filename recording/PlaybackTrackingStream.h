#pragma once

#include "host/core/SignalReceiver.h"
#include "recording/PlaybackStreamBase.h"
#include "stream/TrackingStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Quellmar
{
	class ImageStream;
	class StreamData;
	class TrackingSequence;
	class TrackingStreamData;

	/// Replays recorded tracking sequences as tracking packets, one instrument per sequence
	/// (instrument i from sequence i, the instruments named after the sequences' `TrackerID`s).
	///
	/// Free-running (no synchronising stream): the playback timer hands over sample i of the
	/// first sequence at its time stamp divided by the speed factor; each packet carries every
	/// sequence's sample of that index. Synchronised: every image frame of the followed stream
	/// makes one packet, with the poses interpolated at the frame's device time (or, with
	/// "ignore time stamps in synchronised mode", the next sample in order, wrapping at the end),
	/// built and emitted on the image's producing thread inside its emission.
	///
	/// A packet carries a copy of the first sequence's components and, in index mode, of its
	/// sample's components, as that sequence held them when the stream was made or last announced
	/// a change of its samples (`TrackingSequence::signalChanged`): copied then on the thread that
	/// changes the sequence, its owner's, so the packets' threads never read the sequence's
	/// component lists, which that thread may change at any moment.
	///
	/// Calibration and the relative-tracking reference can be left out of the replayed poses:
	/// working copies of the sequences are made then, swapped under the stream's sequence mutex,
	/// under which the packets are built as well.
	///
	/// Each sample a packet carries is read whole (`TrackingSequence::sampleAt`, `sampleAtTime`:
	/// pose, quality, flags and time at one moment), and only samples that exist are sent, with
	/// their own device time: the owner may grow, trim or clear a sequence while it plays. A pass
	/// plays the samples the first sequence has as it begins. Free-running, a first sequence
	/// trimmed below the sample due ends the pass there when played once, and goes on from its
	/// first sample when looped; a cleared one sends nothing until it has samples again (each
	/// warned once per start). Followed in index mode the next sample wraps to the first.
	///
	/// Without any sequence the stream makes no packets (and refuses to start free-running). In
	/// index mode a sequence shorter than the first repeats its last sample (warned once). The
	/// sequences are not owned; when one is deleted first, the stream stops making packets,
	/// logs "Playback data was deleted" and stops.
	///
	/// A slot of its packets or of `signalStreamEnded` (on its timer's thread, or the followed
	/// stream's) may stop, close or destroy the stream and wait for it (docs/architecture.md,
	/// "Ending an owner from its own callback").
	class PlaybackTrackingStream
		: public TrackingStream
		, public SignalReceiver
		, public PlaybackStreamBase<PlaybackTrackingStream>
	{
	public:
		/// `syncStream`: the image stream to follow; null for free-running playback.
		PlaybackTrackingStream(std::vector<TrackingSequence*> sequences, ImageStream* syncStream);
		~PlaybackTrackingStream() override;

		Data::Kind kind() const override { return Data::Kind::TrackingStream; }
		bool supportsPausing() const override { return true; }
		/// Back to the first sample, in every state (`PlaybackStreamBase`); free-running, the timer
		/// goes back there, synchronised the next image frame takes it. False only without a
		/// sequence to play (none given, or deleted).
		bool reset() override;
		bool supportsInstrumentRenaming() const override { return false; }

		void setIgnoreCalibration(bool ignore);
		bool ignoreCalibration() const;
		void setIgnoreRelativity(bool ignore);
		bool ignoreRelativity() const;
		void setIgnoreTimestampsInSyncMode(bool ignore);
		bool ignoreTimestampsInSyncMode() const;

		/// The sequence that supplies instrument i: the working copy when calibration or
		/// relativity is ignored, else the source sequence; null when out of range or deleted.
		/// Only for the calling thread's immediate use: the stream may swap the copies.
		TrackingSequence* playbackTrackingSequence(std::size_t i) const;
		/// Replaces the working copies with fresh copies of every sequence.
		void cloneTrackings();
		/// The number of replayed sequences.
		std::size_t numSequences() const;

		/// Builds and emits one packet (see the class description); `indexMode`: the sample at
		/// the current index, then the index advances; else the poses at the device time. False
		/// when the stream was stopped or closed, or when a slot destroyed it: the caller then
		/// returns at once (see `emitNewData`).
		bool sendTrackingData(std::uint64_t timestampDevice, std::uint64_t timestampArrival, bool indexMode);
		/// Slot on the followed stream's frames.
		void onStreamData(const std::shared_ptr<const StreamData>& data);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		WorkResult doWork() override;

	private:
		friend class PlaybackStreamBase<PlaybackTrackingStream>;

		/// The timer's callback: emits sample `index` of the first sequence (timer thread).
		void emitSample(int index);
		/// A sequence announced its deletion.
		void onDataDeleted();
		/// `playbackTrackingSequence` with m_sequenceMutex held.
		TrackingSequence* sequenceLocked(std::size_t i) const;
		/// Applies the two ignore flags to the working copies; needs m_sequenceMutex.
		void updateCopiesLocked();
		/// Sets `flag` (calibration or relativity ignored) under the sequence mutex, making the
		/// working copies on first use, and brings the copies up to date.
		void setIgnoreFlag(bool& flag, bool ignore);
		bool usesCopiesLocked() const { return m_ignoreCalibration || m_ignoreRelativity; }

		/// What became of a packet's read of the sequences.
		enum class Read
		{
			Built,   ///< a packet, every pose of it a sample that exists
			Empty,   ///< the first sequence has no sample (cleared): no packet
			Beyond,  ///< index mode on the own clock: the first sequence was trimmed below the sample due
			Gone     ///< no sequence to play (none given, or deleted)
		};
		/// Builds the packet of the current index (index mode; the index then advances) or of the
		/// device time, each sample read whole; the device time of a sample of index mode is its
		/// own when `timestampDevice` is none. `firstSize`: the first sequence's size as read.
		/// Needs m_sequenceMutex.
		Read buildPacketLocked(std::optional<std::uint64_t> timestampDevice, std::uint64_t timestampArrival, bool indexMode,
			std::unique_ptr<TrackingStreamData>& packet, int& firstSize);
		/// The time stamps of the first sequence (or its copy); needs m_sequenceMutex.
		std::vector<double> firstTimesLocked() const;

		/// What a packet carries besides the poses (see the .cpp).
		struct PlayedComponents;
		/// Takes the components of `first` (the first sequence) on the thread that changes it.
		void takePlayedComponents(const TrackingSequence& first);

		mutable std::mutex m_sequenceMutex;    // sequences, copies, the ignore flags, the played components
		std::vector<TrackingSequence*> m_sequences;
		std::shared_ptr<const PlayedComponents> m_played;
		std::vector<std::unique_ptr<TrackingSequence>> m_copies;
		bool m_ignoreCalibration = false;
		bool m_ignoreRelativity = false;
		std::atomic<bool> m_ignoreTimestampsInSyncMode{false};
		bool m_dataDeleted = false;
		bool m_warnedShort = false;
		/// Each warned once per start (the timer's thread warns, a start clears them).
		std::atomic<bool> m_warnedCleared{false};
		std::atomic<bool> m_warnedTrimmed{false};
	};
}
