/*
 * Records tracked instrument poses from a stream into one TrackingSequence per instrument, keyed
 * by instrument id. init() prepares the sequences, processStreamData() appends samples as packets
 * arrive, finalize() closes them and attaches matrix and calibration, and takeOutput() hands over
 * those that hold samples. m_mutex guards the sequences and settings, since packets come in on the
 * producing thread. The setters refuse changes during a recording, so its settings stay fixed from
 * start to stop.
 */
#include "recording/TrackingStreamRecorder.h"

#include "host/core/Log.h"
#include "host/tracking/TrackingSequence.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStreamData.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamRecorderCategory = "Stream";
	}

	TrackingStreamRecorder::TrackingStreamRecorder(TrackingStream& stream)
		: StreamRecorder(stream)
		, m_recordingInstrument(stream.mainInstrumentId())
	{
		stream.signalInstrumentsChanged.connect(this, &TrackingStreamRecorder::onInstrumentsUpdated);
	}

	TrackingStreamRecorder::~TrackingStreamRecorder()
	{
		// Must happen in this destructor: the mutex and the sequences that packets are recorded
		// into are destroyed before the base class destructor runs.
		disconnectStream();
		disconnectAll();
	}

	TrackingStream* TrackingStreamRecorder::stream() const
	{
		return static_cast<TrackingStream*>(StreamRecorder::stream());
	}

	void TrackingStreamRecorder::setRecordingInstrument(const std::string& id)
	{
		{
			// Setting the value already in use returns quietly, even during a recording; only a
			// real change is refused with an error.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (id == m_recordingInstrument)
				return;
		}
		if (isRecording())
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Cannot change recording instrument during recording.");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_recordingInstrument = id;
	}

	void TrackingStreamRecorder::setRecordAllInstruments(bool all)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (all == m_recordAllInstruments)
				return;
		}
		if (isRecording())
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Cannot change recorded instruments during recording.");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_recordAllInstruments = all;
	}

	void TrackingStreamRecorder::setMaxInstruments(int count)
	{
		if (isRecording())
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Cannot change number of recorded instruments during recording.");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_maxInstruments = count;
	}

	void TrackingStreamRecorder::setQualityThreshold(double threshold)
	{
		if (isRecording())
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Cannot change the quality threshold while recording");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_qualityThreshold = threshold;
	}

	void TrackingStreamRecorder::setRecordingDevice(int index)
	{
		if (isRecording())
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Cannot change recording device during recording.");
			return;
		}
		const std::vector<TrackingInstrument> instruments = stream()->instruments();
		std::lock_guard<std::mutex> lock(m_mutex);
		// Only the first m_maxInstruments entries can be chosen: with 5 instruments and a maximum
		// of 3, indices 0 to 2 are valid.
		const int usable = std::min(static_cast<int>(instruments.size()), m_maxInstruments);
		if (index < 0 || index >= usable)
		{
			QLM_LOG_ERROR(kTrackingStreamRecorderCategory, "TrackingStreamRecorder: Illegal recording device: " + std::to_string(index));
			return;
		}
		// The id is kept rather than the index, so the choice survives a change in the order of
		// the stream's list.
		m_recordingInstrument = instruments[static_cast<std::size_t>(index)].id.ID();
	}

	std::string TrackingStreamRecorder::recordingInstrument() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_recordingInstrument;
	}

	bool TrackingStreamRecorder::recordAllInstruments() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_recordAllInstruments;
	}

	int TrackingStreamRecorder::maxInstruments() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_maxInstruments;
	}

	double TrackingStreamRecorder::qualityThreshold() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_qualityThreshold;
	}

	int TrackingStreamRecorder::recordingDevice() const
	{
		const std::vector<TrackingInstrument> instruments = stream()->instruments();
		std::lock_guard<std::mutex> lock(m_mutex);
		const int usable = std::min(static_cast<int>(instruments.size()), m_maxInstruments);
		for (int i = 0; i < usable; ++i)
			if (instruments[static_cast<std::size_t>(i)].id.ID() == m_recordingInstrument)
				return i;
		// Reached when the chosen instrument is absent from the stream's list or lies beyond the
		// maximum.
		return -1;
	}

	// Hands out the lock together with the pointer, because the producing thread may append to the
	// sequence: read it only while holding the returned lock. Calling a getter such as
	// recordingInstrument() meanwhile would deadlock, as the mutex is not recursive. The pointer
	// is null when nothing is being recorded or the index is out of range. The index follows the
	// iteration order of m_sequences, which need not be the stream's order.
	std::unique_lock<std::mutex> TrackingStreamRecorder::currentRecordingStream(const TrackingSequence** out, int index) const
	{
		const bool recording = isRecording();
		std::unique_lock<std::mutex> lock(m_mutex);
		if (!out)
			return lock;
		*out = nullptr;
		if (recording && index >= 0 && index < static_cast<int>(m_sequences.size()))
			*out = std::next(m_sequences.begin(), index)->second.get();
		return lock;
	}

	// Same locking contract as currentRecordingStream(), but looks the sequence up by id; an empty
	// id stands for the chosen recording instrument.
	std::unique_lock<std::mutex> TrackingStreamRecorder::currentRecordingSequence(const TrackingSequence** out, const std::string& id) const
	{
		const bool recording = isRecording();
		std::unique_lock<std::mutex> lock(m_mutex);
		if (!out)
			return lock;
		*out = nullptr;
		if (!recording)
			return lock;
		auto it = m_sequences.find(id.empty() ? m_recordingInstrument : id);
		if (it != m_sequences.end())
			*out = it->second.get();
		return lock;
	}

	void TrackingStreamRecorder::addSequence(const TrackingInstrument& instrument)
	{
		auto sequence = std::make_unique<TrackingSequence>(m_sequenceName);
		// For an id that already has a sequence, emplace keeps the old entry and its samples, and
		// the new object is discarded.
		auto [entry, inserted] = m_sequences.emplace(instrument.id.ID(), std::move(sequence));
		if (inserted)
			entry->second->setTrackerID(instrument.id);
	}

	void TrackingStreamRecorder::init()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Sequences of an earlier recording that takeOutput() has not fetched are lost here.
		m_sequences.clear();
		m_sequenceName = stream()->name() + " recording";
		const std::vector<TrackingInstrument> instruments = stream()->instruments();
		// A negative maximum is raised to 0 before the cast; converted directly, -1 would become a
		// huge unsigned number and lift the limit.
		const std::size_t count = std::min(instruments.size(), static_cast<std::size_t>(std::max(m_maxInstruments, 0)));
		for (std::size_t i = 0; i < count; ++i)
			addSequence(instruments[i]);
		// A stream that has not received anything yet knows no instrument: its instruments are
		// taken as they come (a recording started with instruments keeps to those).
		m_addAppearingInstruments = instruments.empty();
		m_lowQualityCount = 0;
		m_closed = false;
	}

	// Appends one sample and returns its size in bytes, or 0 when the packet lacks the instrument,
	// the quality is too low or no sequence exists for the id. The caller must hold m_mutex.
	std::uint64_t TrackingStreamRecorder::recordInstrument(const std::string& id, const TrackingStreamData& packet, double timestamp)
	{
		const std::optional<TrackingInstrument> instrument = packet.instrument(id);
		if (!instrument)
			return 0;
		double quality = instrument->quality;
		if (std::isnan(quality))
		{
			QLM_LOG_WARN(kTrackingStreamRecorderCategory, "Encountered tracking stream device quality NaN");
			// NaN compares false with everything and would slip past the threshold below; as 0 it
			// fails any positive threshold.
			quality = 0.0;
		}
		// A threshold of 0 or less turns the filter off. With 0.5, a quality of 0.4 is skipped and
		// counted for the warning in takeOutput(), while exactly 0.5 is kept.
		if (m_qualityThreshold > 0.0 && quality < m_qualityThreshold)
		{
			std::ostringstream text;
			text << "Skipped recording of bad quality sample (" << quality << ")";
			QLM_LOG_DEBUG(kTrackingStreamRecorderCategory, text.str());
			++m_lowQualityCount;
			return 0;
		}
		auto it = m_sequences.find(id);
		if (it == m_sequences.end())
			return 0;
		TrackingSequence& sequence = *it->second;
		sequence.add(instrument->pose, timestamp, quality, instrument->flags);
		// Comes after add(), so the size passed along is the one that includes the new sample.
		recordFrameDataComponents(sequence.elementwiseComponents(), packet, sequence.size());
		// A fixed amount per sample; whatever recordFrameDataComponents() stores is not part of
		// it.
		return kBytesPerSample;
	}

	std::uint64_t TrackingStreamRecorder::processStreamData(const StreamData& data)
	{
		const double timestamp = extractTimestamp(&data);
		std::lock_guard<std::mutex> lock(m_mutex);
		const auto* packet = dynamic_cast<const TrackingStreamData*>(&data);
		// A packet that was on its way while the recording stopped is not added to finished sequences.
		if (m_closed || data.stream() != StreamRecorder::stream() || !packet || packet->numInstruments() == 0)
			return 0;
		const std::size_t limit = static_cast<std::size_t>(std::max(m_maxInstruments, 0));
		// Instruments may join over several packets until the limit is reached. With a limit of 2,
		// a packet holding A and a later one holding A, B and C give sequences for A and B only.
		if (m_addAppearingInstruments && m_sequences.size() < limit)
		{
			// In packet order, as the stream lists instruments in the order they appeared.
			for (const TrackingInstrument& instrument : packet->instruments())
			{
				if (m_sequences.size() >= limit)
					break;
				if (m_sequences.count(instrument.id.ID()) == 0)
					addSequence(instrument);
			}
		}
		if (m_sequences.empty())
			return 0;
		// The other instruments may have sequences too, but these stay empty and takeOutput()
		// drops them. The chosen one is recorded only if it has a sequence itself.
		if (!m_recordAllInstruments)
			return recordInstrument(m_recordingInstrument, *packet, timestamp);
		std::uint64_t bytes = 0;
		for (const auto& entry : m_sequences)
			bytes += recordInstrument(entry.first, *packet, timestamp);
		return bytes;
	}

	void TrackingStreamRecorder::finalize()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Set under the mutex: a packet being recorded completes first, and the next one finds the
		// recording closed.
		m_closed = true;
		const Eigen::Matrix4d matrix = stream()->matrix();
		// A stop at a limit runs on the producer: the stream's list is read only through the copy
		// it allows other threads than the GUI thread (the component guards its own table).
		const std::optional<InstrumentCalibrationDataComponent> streamCalibration =
		    stream()->components().copyOf<InstrumentCalibrationDataComponent>();
		for (auto& [id, sequence] : m_sequences)
		{
			// Every sequence gets the stream's matrix, even when there is no calibration for its
			// instrument.
			sequence->setMatrix(matrix);
			if (!streamCalibration)
				continue;
			const auto calibration = streamCalibration->calibration(id);
			if (!calibration)
				continue;
			// The calibration goes in twice: whole, as a component under the sequence's own
			// tracker id, and split into its spatial and temporal parts on the sequence itself.
			auto& own = sequence->components().getOrCreate<InstrumentCalibrationDataComponent>();
			own.setCalibration(sequence->trackerID().ID(), *calibration);
			sequence->setCalibration(calibration->spatial);
			sequence->setTemporalOffset(calibration->temporal);
		}
	}

	void TrackingStreamRecorder::onInstrumentsUpdated()
	{
		// Asked before the recorder's mutex is taken: that mutex is never awaited while the
		// stream's instrument store is locked.
		const std::vector<TrackingInstrument> instruments = stream()->instruments();
		bool removed = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// A vanished instrument is only reported; its sequence keeps the samples recorded so
			// far.
			for (const auto& entry : m_sequences)
			{
				const bool present = std::any_of(instruments.begin(), instruments.end(),
				                                 [&](const TrackingInstrument& instrument) { return instrument.id.ID() == entry.first; });
				if (!present)
				{
					QLM_LOG_WARN("TrackingStreamRecorder", "Instrument with ID " + entry.first + " was removed from stream while recording.");
					removed = true;
				}
			}
		}
		// Emitted once however many instruments vanished, and after the mutex is released, so a
		// listener can call the locking methods of this recorder.
		if (removed)
			signalInstrumentListChanged.emitSignal(this);
	}

	OwningDataList TrackingStreamRecorder::takeOutput()
	{
		std::vector<std::unique_ptr<TrackingSequence>> output;
		{
			// Asked under this recorder's mutex: a start on another thread (a limit listener's
			// restart) cannot slip in between, and its new sequences cannot be taken from under it.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (isRecording())
				return OwningDataList();
			for (auto& entry : m_sequences)
				if (entry.second->size() > 0)
					output.push_back(std::move(entry.second));
			// Drops the empty sequences and the moved-out entries, so a second call returns an
			// empty list until something new is recorded.
			m_sequences.clear();
			if (m_lowQualityCount > 0)
				QLM_LOG_WARN(kTrackingStreamRecorderCategory, std::to_string(m_lowQualityCount) + " tracking data were removed because of low quality.");
		}
		return OwningDataList(std::move(output));
	}
}
