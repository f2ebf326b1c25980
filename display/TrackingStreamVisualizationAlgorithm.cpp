/*
 * Brings tracking data from a live stream into a container for display at a limited rate. Arriving
 * samples collect in a buffer shared with the producer's thread; the arrival signal asks the
 * debouncer for a run, and the debouncer calls `transfer`. That moves the buffer into the live
 * container, trims the sequences and reports a changed number of trackings. `m_incomingMutex`
 * guards the buffer. Once the live container is deleted, `m_liveGone` ends the transfers for good.
 */
#include "display/TrackingStreamVisualizationAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Debouncer.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "stream/TrackingStream.h"

#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamVisualizationAlgorithmCategory = "TrackingStreamVisualization";

		void refuse(const std::string& key, const std::string& why)
		{
			QLM_LOG_ERROR(kTrackingStreamVisualizationAlgorithmCategory, "Configuration refused: \"" + key + "\" " + why);
		}
	}

	TrackingStreamVisualizationAlgorithm::TrackingStreamVisualizationAlgorithm(TrackingStream* stream)
		: LiveStreamProcessingAlgorithm(std::vector<Stream*>{stream}, false)
	{
		createLiveContainer();
		// Named after its stream, so the user finds it in the data panel.
		if (TrackedSharedImageSet* live = liveContainer(); live && stream)
			live->setName(stream->name() + " live");
		// Must exist before the signal below is connected, because the connected lambda uses it
		// without a test.
		m_debouncer = std::make_unique<Debouncer>([this]() { transfer(); }, 15.0, true);
		m_debouncer->setFpsLimit(m_trackingMaxFPS);
		// Runs on the producer's thread with the buffer's mutex held: only asks for a transfer.
		signalNewTrackingArrived.connect(this, [this]() { m_debouncer->run(false); });
	}

	TrackingStreamVisualizationAlgorithm::~TrackingStreamVisualizationAlgorithm()
	{
		// No producer reaches the debouncer while it goes.
		disconnectAll();
		// The callback captures this object, so the debouncer is destroyed here, while the members
		// that `transfer` uses still exist.
		m_debouncer.reset();
		signalTrackingChanged.disconnectAll();
		signalLiveContainerDeleted.disconnectAll();
	}

	bool TrackingStreamVisualizationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<TrackingStream*>(data[0]);
		if (!stream)
			return false;
		if (out)
			*out = new TrackingStreamVisualizationAlgorithm(stream);
		return true;
	}

	void TrackingStreamVisualizationAlgorithm::compute()
	{
		setStatus(StatusSuccess);
	}

	OwningDataList TrackingStreamVisualizationAlgorithm::takeOutput()
	{
		TrackedSharedImageSet* container = liveContainer();
		OwningDataList output = LiveStreamProcessingAlgorithm::takeOutput();
		// The deletion is watched only once the output has been handed over, since from then on
		// the container's lifetime is in the hands of the caller.
		if (container && output.size() > 0)
			container->signalDeleted.connect(this, [this](const Data* data) { onLiveContainerDeleted(data); });
		return output;
	}

	void TrackingStreamVisualizationAlgorithm::onLiveContainerDeleted(const Data*)
	{
		// Nothing would empty the buffer any more: stop filling it and drop what it holds.
		stop();
		// A transfer that was already requested may still run after `stop`; this flag makes it
		// return at once.
		m_liveGone = true;
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			m_incoming->clearTrackings();
		}
		// Emitted after the lock is released, so a receiver may call back into code that takes the
		// same mutex.
		signalLiveContainerDeleted.emitSignal();
	}

	// Reads everything into locals first and calls the setters only when no key was refused. With
	// "clearLiveOnTrackingChanged" true and "trackingMaxFPS" 0, the second is refused and the
	// first is not applied either.
	void TrackingStreamVisualizationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		bool clear = m_clearLiveOnTrackingChanged;
		int fps = m_trackingMaxFPS;
		int bufferSize = m_trackingBufferSize.load();
		const bool hasClear = properties->hasParam("clearLiveOnTrackingChanged");
		const bool hasFps = properties->hasParam("trackingMaxFPS");
		const bool hasBuffer = properties->hasParam("trackingBufferSize");
		if (hasClear && !properties->param("clearLiveOnTrackingChanged", clear))
			return refuse("clearLiveOnTrackingChanged", "is not a boolean");
		if (hasFps && !properties->param("trackingMaxFPS", fps))
			return refuse("trackingMaxFPS", "is not an integer");
		// `setTrackingUpdateFPS` has the same limit, but refusing there would come after the clear
		// flag had already been changed.
		if (hasFps && fps < 1)
			return refuse("trackingMaxFPS", "must be at least 1, got " + std::to_string(fps));
		if (hasBuffer && !properties->param("trackingBufferSize", bufferSize))
			return refuse("trackingBufferSize", "is not an integer");

		if (hasClear)
			setTrackingChangedClearsLive(clear);
		if (hasFps)
			setTrackingUpdateFPS(fps);
		// A negative size is not refused; the setter turns it into 0.
		if (hasBuffer)
			setTrackingBufferSize(bufferSize);
	}

	void TrackingStreamVisualizationAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("clearLiveOnTrackingChanged", m_clearLiveOnTrackingChanged);
		properties->setParam("trackingMaxFPS", m_trackingMaxFPS);
		properties->setParam("trackingBufferSize", m_trackingBufferSize.load());
	}

	bool TrackingStreamVisualizationAlgorithm::setTrackingUpdateFPS(int fps)
	{
		if (fps < 1)
		{
			QLM_LOG_ERROR(kTrackingStreamVisualizationAlgorithmCategory, "\"trackingMaxFPS\" must be at least 1, got " + std::to_string(fps) + "; keeping " + std::to_string(m_trackingMaxFPS));
			return false;
		}
		m_trackingMaxFPS = fps;
		m_debouncer->setFpsLimit(fps);
		return true;
	}

	// Zero means no limit, because `transfer` trims only for a size above 0. For example, -5 is
	// stored as 0 and the sequences keep growing.
	void TrackingStreamVisualizationAlgorithm::setTrackingBufferSize(int size)
	{
		m_trackingBufferSize.store(size < 0 ? 0 : size);
	}

	void TrackingStreamVisualizationAlgorithm::setTrackingChangedClearsLive(bool clear)
	{
		m_clearLiveOnTrackingChanged = clear;
	}

	double TrackingStreamVisualizationAlgorithm::debouncerLimit() const
	{
		return m_debouncer->fpsLimit();
	}

	// Runs one step from buffer to live container. The order matters: compare the counts, clear if
	// wanted, move, trim, and notify last, so that receivers of the signal find the new content in
	// place.
	void TrackingStreamVisualizationAlgorithm::transfer()
	{
		if (m_liveGone)
			return;
		++m_transfers;
		TrackedSharedImageSet* live = liveContainer();
		const int nLive = live ? live->numTracking() : 0;
		int nBuffer = 0;
		{
			// The lock covers just the count, so the producer is held up briefly; the number is a
			// snapshot and may be outdated by the time of the move.
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			nBuffer = m_incoming->numTracking();
		}
		// Different counts mean that the set of trackings changed. With 2 in the container and 3
		// in the buffer, the old two are emptied before the move, so old samples do not mix with
		// the new set.
		if (live && nLive != nBuffer && m_clearLiveOnTrackingChanged)
			live->clearTrackings();

		moveBufferedDataToLiveContainer();

		// Read once, so a change from another thread cannot give the sequences of one transfer
		// different lengths.
		const int limit = m_trackingBufferSize.load();
		live = liveContainer();
		if (live && limit > 0)
		{
			bool trimmed = false;
			// With a limit of 100, a sequence of 130 samples is cut to its last 100, while one of
			// 80 stays as it is and does not count as trimmed.
			for (int i = 0; i < live->numTracking(); ++i)
				if (TrackingSequence* sequence = live->tracking(i))
					// In one go: another thread may add or remove samples meanwhile.
					if (sequence->keepLast(limit) > 0)
						trimmed = true;
			// The selection made by the move must fit the shortened sequences.
			if (trimmed)
				selectAllFocusLast();
		}

		// Compares the counts taken before the move; afterwards the container has been filled and
		// the difference could no longer be seen.
		if (nLive != nBuffer)
			signalTrackingChanged.emitSignal();
	}
}
