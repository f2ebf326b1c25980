#include "recording/PlaybackTrackingStream.h"

#include "host/core/Log.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"

#include <Eigen/Core>

#include <algorithm>
#include <optional>
#include <chrono>
#include <thread>

namespace Quellmar
{
	namespace
	{
		constexpr const char* kPlaybackTrackingStreamCategory = "Stream.PlaybackStreamBase";

		/// Seconds to whole milliseconds, rounded half up; 0 for values that do not fit.
		std::uint64_t roundedMs(double seconds)
		{
			const double ms = seconds * 1000.0 + 0.5;
			if (!(ms >= 0.0) || ms >= 1.8e19)
				return 0;
			return static_cast<std::uint64_t>(ms);
		}

		std::uint64_t nowMs()
		{
			return static_cast<std::uint64_t>(
				std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
		}
	}

	/// The first sequence's own components and those of its samples, copied on the thread that
	/// changes the sequence and never changed afterwards, so the packets' threads clone from them
	/// while the owner changes the sequence's lists.
	struct PlaybackTrackingStream::PlayedComponents
	{
		DataComponentList own;
		std::vector<DataComponentList> perSample;
		/// The samples the sequence had then: its lists are those of its samples while it still has
		/// as many (a change is being taken up otherwise).
		int samples = 0;

		explicit PlayedComponents(const TrackingSequence& sequence)
			: own(sequence.Data::components())
			, perSample(sequence.elementwiseComponents().begin(), sequence.elementwiseComponents().end())
			, samples(sequence.size())
		{
		}
	};

	void PlaybackTrackingStream::takePlayedComponents(const TrackingSequence& first)
	{
		auto played = std::make_shared<const PlayedComponents>(first);
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		if (!m_dataDeleted && !m_sequences.empty() && m_sequences.front() == &first)
			m_played.swap(played);
		// the previous copy goes when `played` leaves, after the lock
	}

	PlaybackTrackingStream::PlaybackTrackingStream(std::vector<TrackingSequence*> sequences, ImageStream* syncStream)
		: TrackingStream("Simulated Tracking")
		, SignalReceiver()
		, PlaybackStreamBase<PlaybackTrackingStream>(syncStream)
		, m_sequences(std::move(sequences))
	{
		if (syncStream)
			syncStream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(data); });

		Flags<InstrumentModification> flags;
		for (TrackingSequence* sequence : m_sequences)
		{
			if (!sequence)
				continue;
			const TrackerID id = sequence->trackerID();
			flags |= instrumentStore().create(TrackerID(id.ID(), id.modelNumber(), id.name()), true);
			sequence->signalDeleted.connect(this, [this](const Data*) { onDataDeleted(); });
		}
		if (flags.test(InstrumentModification::MainInstrumentChanged) && !m_sequences.empty() && m_sequences.front())
			flags |= instrumentStore().setMainById(m_sequences.front()->trackerID().ID());
		if (TrackingSequence* first = m_sequences.empty() ? nullptr : m_sequences.front())
		{
			// Taken again on the thread that changes the first sequence's samples, as it announces them.
			m_played = std::make_shared<const PlayedComponents>(*first);
			first->signalChanged.connect(this, [this, first] { takePlayedComponents(*first); });
		}
		emitSignals(flags);
		m_timer->setCallback([this](int index) { emitSample(index); });
	}

	PlaybackTrackingStream::~PlaybackTrackingStream()
	{
		disconnectAll();
		closeForDestruction();
		m_timer->stop();
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		m_copies.clear();
	}

	void PlaybackTrackingStream::onDataDeleted()
	{
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			if (m_dataDeleted)
				return;
			m_dataDeleted = true;
			m_sequences.clear();
			m_copies.clear();
			m_played.reset();
		}
		QLM_LOG_ERROR(kPlaybackTrackingStreamCategory, "Playback data was deleted");
		// Not waited for (the deleting thread may be one the stop waits for), and its answer does not
		// matter: refused (paused, or beside another transition), nothing plays all the same, since
		// every record finds the data gone, and a start is refused from now on.
		if (isStateOneOf({Starting, Running, Pausing, Paused, Resuming}))
			stopAsync();
	}

	std::size_t PlaybackTrackingStream::numSequences() const
	{
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		return m_sequences.size();
	}

	TrackingSequence* PlaybackTrackingStream::sequenceLocked(std::size_t i) const
	{
		if (i >= m_sequences.size())
			return nullptr;
		if (usesCopiesLocked() && i < m_copies.size())
			return m_copies[i].get();
		return m_sequences[i];
	}

	TrackingSequence* PlaybackTrackingStream::playbackTrackingSequence(std::size_t i) const
	{
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		return sequenceLocked(i);
	}

	void PlaybackTrackingStream::cloneTrackings()
	{
		std::vector<std::unique_ptr<TrackingSequence>> copies;
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		for (TrackingSequence* sequence : m_sequences)
			copies.push_back(sequence ? sequence->clone() : std::make_unique<TrackingSequence>());
		m_copies.swap(copies);
		// the old copies go when `copies` leaves this scope, after the lock: no packet reads them any more
	}

	void PlaybackTrackingStream::updateCopiesLocked()
	{
		for (std::size_t i = 0; i < m_copies.size() && i < m_sequences.size(); ++i)
		{
			TrackingSequence* copy = m_copies[i].get();
			const TrackingSequence* source = m_sequences[i];
			if (!copy || !source)
				continue;
			copy->setCalibration(m_ignoreCalibration ? Eigen::Matrix4d::Identity() : source->calibration());
			const auto reference = source->relativeTrackingReference();
			if (m_ignoreRelativity || !reference)
				copy->clearRelativeTrackingReference();
			else
				copy->setRelativeTrackingReference(*reference);
		}
	}

	void PlaybackTrackingStream::setIgnoreFlag(bool& flag, bool ignore)
	{
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			if (flag == ignore)
				return;
			if (!ignore || !m_copies.empty())
			{
				flag = ignore;
				updateCopiesLocked();
				return;
			}
		}
		// first use: copies made outside the lock, then swapped in with the flag
		std::vector<std::unique_ptr<TrackingSequence>> copies;
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			for (TrackingSequence* sequence : m_sequences)
				copies.push_back(sequence ? sequence->clone() : std::make_unique<TrackingSequence>());
		}
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		if (m_copies.empty())
			m_copies.swap(copies);
		flag = ignore;
		updateCopiesLocked();
	}

	void PlaybackTrackingStream::setIgnoreCalibration(bool ignore) { setIgnoreFlag(m_ignoreCalibration, ignore); }

	bool PlaybackTrackingStream::ignoreCalibration() const
	{
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		return m_ignoreCalibration;
	}

	void PlaybackTrackingStream::setIgnoreRelativity(bool ignore) { setIgnoreFlag(m_ignoreRelativity, ignore); }

	bool PlaybackTrackingStream::ignoreRelativity() const
	{
		std::lock_guard<std::mutex> lock(m_sequenceMutex);
		return m_ignoreRelativity;
	}

	void PlaybackTrackingStream::setIgnoreTimestampsInSyncMode(bool ignore) { m_ignoreTimestampsInSyncMode.store(ignore); }

	bool PlaybackTrackingStream::ignoreTimestampsInSyncMode() const { return m_ignoreTimestampsInSyncMode.load(); }

	bool PlaybackTrackingStream::openImpl() { return true; }

	bool PlaybackTrackingStream::closeImpl()
	{
		// Also when the timer has stopped itself: its last callback of the pass may be under way.
		m_timer->stop();
		m_currentIndex.store(0);
		// Announced by the close once this hook has returned.
		if (!m_endAnnounced.exchange(false))
			endFoundInHook();
		return true;
	}

	bool PlaybackTrackingStream::startImpl()
	{
		m_endAnnounced.store(false);
		if (m_followedStream)
		{
			// The next image frame takes the first sample when a reset was asked for.
			takeReset();
			return true;
		}
		if (m_timer->isRunning())
		{
			rewindForReset();
			return true;
		}
		std::vector<double> times;
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			if (m_dataDeleted)
			{
				QLM_LOG_ERROR(kPlaybackTrackingStreamCategory, "Playback data was deleted");
				return false;
			}
			// The times of the samples in one read: the owner may change them meanwhile.
			times = firstTimesLocked();
			if (times.empty())
			{
				QLM_LOG_ERROR(kPlaybackTrackingStreamCategory, "No tracking sequence.");
				return false;
			}
		}
		m_warnedCleared.store(false);
		m_warnedTrimmed.store(false);
		// The clock divides the recorded times by its speed, the speed factor.
		m_timer->setRangeTimestamps(times, true);
		takeReset();
		m_timer->start(m_currentIndex.load());
		return true;
	}

	bool PlaybackTrackingStream::stopImpl()
	{
		// Also when the timer has stopped itself at the end of a pass played once: the stop waits
		// for the callback of the last sample, or drops it (as the image playback's).
		if (!m_followedStream)
			m_timer->stop();
		// A reset asked for before or during the stop: it ends at the first sample.
		takeReset();
		return true;
	}

	bool PlaybackTrackingStream::pauseImpl()
	{
		if (auto* image = dynamic_cast<PlaybackImageStream*>(m_followedStream))
		{
			// Paused only when the frames it follows are: a refusal of theirs is this pause's.
			const bool paused = image->pauseAsync().get();
			takeReset();
			return paused;
		}
		if (!m_timer->isRunning() || m_timer->isPaused())
			return false;
		m_timer->pause();
		rewindForReset();
		return true;
	}

	bool PlaybackTrackingStream::resumeImpl()
	{
		if (auto* image = dynamic_cast<PlaybackImageStream*>(m_followedStream))
		{
			const bool resumed = image->resumeAsync().get();
			takeReset();
			return resumed;
		}
		if (!m_timer->isRunning() || !m_timer->isPaused())
			return false;
		rewindForReset();
		m_timer->resume();
		return true;
	}

	bool PlaybackTrackingStream::reset()
	{
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			if (m_dataDeleted || m_sequences.empty() || !m_sequences.front())
				return false;
		}
		return resetToTheFirstRecord();
	}

	Stream::WorkResult PlaybackTrackingStream::doWork() { return WorkResult{std::nullopt, false}; }

	std::vector<double> PlaybackTrackingStream::firstTimesLocked() const
	{
		const TrackingSequence* first = m_sequences.empty() ? nullptr : sequenceLocked(0);
		return first ? first->timestamps() : std::vector<double>();
	}

	void PlaybackTrackingStream::emitSample(int index)
	{
		const std::uint64_t asked = resetsAsked();
		if (index == 0)
		{
			// A pass plays the samples the first sequence has as it begins: grown or trimmed since
			// the clock took its times, it takes them again.
			std::vector<double> times;
			{
				std::lock_guard<std::mutex> lock(m_sequenceMutex);
				if (m_dataDeleted || m_sequences.empty() || !m_sequences.front())
					return;
				if (sequenceLocked(0)->size() != m_timer->rangeSize())
					times = firstTimesLocked();
			}
			if (!times.empty())
				m_timer->setRangeTimestamps(times, true);
		}
		waitWhileStartSettles();
		// One pass around the sample and the end of a pass of the sequence, as the image playback's.
		Threading::CallbackGate::Pass pass(callbackGate());
		if (!pass)
			return;
		// A reset that no transition took up: the clock begins again at the first sample instead.
		if (takeResetWhilePlaying())
			return;
		// A reset pending for a transition under way, or asked for since this tick began (a hook
		// may have taken it already): this sample was due before it and is
		// dropped, so that the first sample is the next one sent.
		if (resetCameDuring(asked))
		{
			if (!m_timer->isRunning())
				m_timer->start(0);
			return;
		}
		// Only a sample of the run under way moves the index (a stop keeps it).
		m_currentIndex.store(index);
		std::unique_ptr<TrackingStreamData> packet;
		Read read = Read::Gone;
		int size = 0;
		{
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			read = buildPacketLocked(std::nullopt, nowMs(), true, packet, size);
		}
		if (read == Read::Gone)
			return;
		if (read == Read::Built)
		{
			// A slot may have stopped, closed or destroyed the stream.
			if (!emitNewData(std::shared_ptr<const StreamData>(std::move(packet))))
				return;
		}
		else if (read == Read::Empty)
		{
			if (!m_warnedCleared.exchange(true))
				QLM_LOG_WARN(kPlaybackTrackingStreamCategory, "The tracking sequence played was cleared; no packet is sent until it has samples again.");
		}
		else if (m_timer->isLooped())
		{
			// Trimmed below the sample due: the pass wraps to the first sample at once.
			if (!m_warnedTrimmed.exchange(true))
				QLM_LOG_WARN(kPlaybackTrackingStreamCategory, "The tracking sequence played was trimmed below the sample due; the playback goes on from its first sample.");
			std::vector<double> times;
			{
				std::lock_guard<std::mutex> lock(m_sequenceMutex);
				times = firstTimesLocked();
			}
			m_currentIndex.store(0);
			if (!times.empty())
				m_timer->setRangeTimestamps(times, true);
			m_timer->start(0);
			return;
		}
		else
		{
			// Played once: the pass ends here.
			if (!m_warnedTrimmed.exchange(true))
				QLM_LOG_WARN(kPlaybackTrackingStreamCategory, "The tracking sequence played was trimmed below the sample due; the pass ends.");
			m_timer->stop();
		}
		// The pass ends where the timer stopped itself as it took its last index (not looped then),
		// also for data trimmed, cleared or grown meanwhile; a timer that goes on (looped as it took
		// it, or rewound by a slot) plays on.
		if ((read == Read::Beyond || index >= std::min(size, m_timer->rangeSize()) - 1) && !m_timer->isRunning())
		{
			m_currentIndex.store(0);
			// Ordered with the transitions that other threads ask for: dropped when one came.
			if (endOnItsOwn(pass))
			{
				m_endAnnounced.store(true);
				emitStreamEnded();
			}
		}
	}

	PlaybackTrackingStream::Read PlaybackTrackingStream::buildPacketLocked(std::optional<std::uint64_t> timestampDevice, std::uint64_t timestampArrival,
		bool indexMode, std::unique_ptr<TrackingStreamData>& packet, int& firstSize)
	{
		if (m_dataDeleted || m_sequences.empty() || !m_sequences.front())
			return Read::Gone;
		const TrackingSequence* first = sequenceLocked(0);
		if (!first)
			return Read::Gone;
		// Every sample is read whole (pose, quality, flags, time at one moment): the owner may
		// trim, clear or grow a sequence meanwhile. The first sequence's sample decides whether
		// there is a packet at all; it is read first.
		int s = m_currentIndex.load();
		const double t = static_cast<double>(timestampDevice.value_or(0)) / 1000.0;
		std::optional<TrackingSequence::WholeSample> lead;
		std::optional<TrackingSequence::SampleAtTime> leadAtTime;
		if (indexMode)
		{
			lead = first->sampleAt(s);
			if (!lead)
			{
				firstSize = first->size();
				if (firstSize == 0)
					return Read::Empty;
				// Followed in order (no clock of its own): the next sample in order wraps at the end.
				if (!m_followedStream)
					return Read::Beyond;
				s = 0;
				lead = first->sampleAt(s);
				if (!lead)
					return Read::Empty;
			}
		}
		else
		{
			leadAtTime = first->sampleAtTime(t);
			if (!leadAtTime)
				return Read::Empty;
		}
		const std::uint64_t device = timestampDevice ? *timestampDevice : roundedMs(lead->timestamp);
		bool clamped = false;
		for (std::size_t i = 0; i < m_sequences.size(); ++i)
		{
			const TrackingSequence* sequence = sequenceLocked(i);
			if (!sequence)
				continue;
			Eigen::Matrix4d pose;
			double quality = 1.0;
			int flags = 0;
			if (indexMode)
			{
				std::optional<TrackingSequence::WholeSample> sample = i == 0 ? lead : sequence->sampleAt(s);
				if (!sample)
				{
					// A sequence shorter than the first repeats its last sample; a cleared one has
					// none to give: its instrument keeps its last state rather than take an
					// identity pose of full quality.
					sample = sequence->lastSample();
					if (!sample)
						continue;
					clamped = true;
				}
				pose = sample->matrix;
				quality = sample->hasQuality ? sample->quality : 1.0;
				flags = sample->flags;
			}
			else
			{
				const std::optional<TrackingSequence::SampleAtTime> sample = i == 0 ? leadAtTime : sequence->sampleAtTime(t);
				if (!sample)
					continue;
				pose = sample->matrix;
				quality = sample->quality;
				flags = sample->flags;
			}
			instrumentStore().update(sequence->trackerID().ID(), pose, quality, device, flags);
		}
		if (clamped && !m_warnedShort)
		{
			m_warnedShort = true;
			QLM_LOG_WARN(kPlaybackTrackingStreamCategory, "A tracking sequence is shorter than the first; its last sample is repeated.");
		}
		packet = createTrackingStreamData();
		packet->setTimestampArrival(timestampArrival);
		if (m_played)
			packet->updateComponents(m_played->own);
		if (indexMode)
		{
			const int n = first->size();
			firstSize = n;
			if (m_played && m_played->samples == n && s >= 0 && s < static_cast<int>(m_played->perSample.size()))
				for (const auto& component : m_played->perSample[static_cast<std::size_t>(s)].components())
					if (component)
						if (auto copy = component->clone())
							packet->components().add(std::move(copy));
			m_currentIndex.store(n > 0 ? (s + 1) % n : 0);
		}
		return Read::Built;
	}

	bool PlaybackTrackingStream::sendTrackingData(std::uint64_t timestampDevice, std::uint64_t timestampArrival, bool indexMode)
	{
		std::unique_ptr<TrackingStreamData> packet;
		{
			// The sequences (or their copies) are read under the mutex, which their swap and
			// their deletion take too.
			std::lock_guard<std::mutex> lock(m_sequenceMutex);
			int size = 0;
			if (buildPacketLocked(timestampDevice, timestampArrival, indexMode, packet, size) != Read::Built)
				return true;
		}
		return emitNewData(std::shared_ptr<const StreamData>(std::move(packet)));
	}

	void PlaybackTrackingStream::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		const auto* image = dynamic_cast<const ImageStreamData*>(data.get());
		if (!image || image->stream() != m_followedStream)
			return;
		// A reset still pending, now that the stream plays at rest: this frame takes the first sample.
		takeResetWhilePlaying();
		sendTrackingData(image->timestampDevice(), image->timestampArrival(), m_ignoreTimestampsInSyncMode.load());
	}
}
