/*
 * Carries tracking samples from the producer's thread into drawn sequences on the GUI thread. A
 * packet is copied into a per-instrument queue under the cache mutex, and the debouncer then runs
 * a transfer that swaps the queues out, appends the samples to the sequences, applies registration
 * and calibration, and asks the views to redraw. Showing a stream for the first time creates its
 * record, which hiding leaves in place and deletion of the stream ends. Locks nest in one order,
 * records mutex, stream mutex, cache mutex, and a transfer takes only the last two, so a deletion
 * holding the records mutex can wait for it.
 */
#include "display/TrackingStreamDisplayHandler.h"

#include "display/TrackingStreamDisplayOptions.h"
#include "display/TrackingStreamDisplayOptionsWidget.h"
#include "host/core/Debouncer.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalBlocker.h"
#include "host/gui/GlView.h"
#include "host/gui/View.h"
#include "host/tracking/TrackingSequence.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <vector>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamDisplayHandlerCategory = "TrackingStreamDisplayHandler";
		// At 15 per second transfers are about 67 ms apart. A stream of 60 samples per second then
		// brings about four samples per instrument to each transfer.
		constexpr double kTransfersPerSecond = 15.0;

		/// Element by element; a NaN on either side counts as a difference.
		bool differs(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
		{
			// The single index runs over the 16 coefficients of the matrix. The comparison is
			// exact, without tolerance, because it only decides whether a setter has to be called.
			for (int i = 0; i < 16; ++i)
				if (!(a(i) == b(i)))
					return true;
			return false;
		}

		bool differs(double a, double b) { return !(a == b); }

		bool aboveZero(double quality) { return quality > 0.0; }   // false for NaN too
	}

	// --- record ---

	TrackingStreamDisplayHandler::ViewAndGlSequences::ViewAndGlSequences(TrackingStream* stream)
		: m_stream(stream)
		, m_debouncer(std::make_unique<Debouncer>([this] { moveCacheToTrackingSequences(); }, kTransfersPerSecond, true))
	{
		// The connection is made last, when the members that an arriving packet uses already
		// exist. A null stream gives a record without intake.
		if (stream)
			stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onNewData(data); });
	}

	TrackingStreamDisplayHandler::ViewAndGlSequences::~ViewAndGlSequences()
	{
		// The order matters: intake ends first, so nothing refills the cache or calls the
		// debouncer while they are torn down.
		disconnectAll();
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			m_sampleCache.clear();
		}
		// The debouncer's callback captures this record and walks its maps, so it has to go before
		// the renderers and sequences do.
		m_debouncer.reset();
		// No view may keep a renderer that is about to go.
		for (auto& [id, renderer] : m_glTrackingSequences)
			removeRenderer(*renderer);
		// Renderers go before sequences because each was constructed on a reference to its
		// sequence.
		m_glTrackingSequences.clear();
		m_trackingSequences.clear();
		m_views.clear();
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::detachStream()
	{
		// Waits for an intake running on the producer's thread (the signal's lock).
		disconnectAll();
		// Waits for a transfer under way on the GUI thread; later ones find no stream.
		std::lock_guard<std::mutex> streamLock(m_streamMutex);
		// The exchange lets only the first call see the stream, so a repeated call takes nothing
		// over. Taking ownership of the component keeps the options at their address, which the
		// renderers still point at after the stream is gone.
		if (TrackingStream* stream = m_stream.exchange(nullptr))
			if (auto* options = stream->components().get<TrackingStreamDisplayOptions>())
				m_keptOptions = stream->components().take(options);
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		m_sampleCache.clear();
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::addRenderer(GlTrackingSequence& renderer)
	{
		// A view without a GL view is skipped here, although it may be in the set.
		for (GUI::View* view : m_views)
			if (GlView* gl = view->glView())
				gl->addObject(&renderer);
		renderer.setNeedsUpdate(true);
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::removeRenderer(GlTrackingSequence& renderer)
	{
		for (GUI::View* view : m_views)
			if (GlView* gl = view->glView())
				gl->removeObject(&renderer);
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::addView(GUI::View* view)
	{
		if (!view)
			return;
		// Renderers made before this view joined are added here; those made later reach it through
		// addRenderer, which walks the set of views.
		if (GlView* gl = view->glView())
			for (auto& [id, renderer] : m_glTrackingSequences)
			{
				gl->addObject(renderer.get());
				renderer->setNeedsUpdate(true);
			}
		m_views.insert(view);
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::removeView(GUI::View* view)
	{
		if (!view)
			return;
		// The view may be unknown to this record, since onViewDeleted asks each record in turn.
		// Its GL view is touched only if it had joined.
		if (m_views.count(view))
			if (GlView* gl = view->glView())
				for (auto& [id, renderer] : m_glTrackingSequences)
					gl->removeObject(renderer.get());
		m_views.erase(view);
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::setDisplayOptions(const std::string& instrumentId, GlTrackingSequence::DisplayOptions* options) const
	{
		const auto it = m_glTrackingSequences.find(instrumentId);
		if (it != m_glTrackingSequences.end())
			it->second->setCustomDisplayOptions(options);
	}

	TrackingSequence* TrackingStreamDisplayHandler::ViewAndGlSequences::trackingSequence(const std::string& instrumentId) const
	{
		// The pointer is borrowed: a transfer that no longer finds the instrument among the
		// stream's devices destroys its sequence and renderer.
		const auto it = m_trackingSequences.find(instrumentId);
		return it == m_trackingSequences.end() ? nullptr : it->second.get();
	}

	GlTrackingSequence* TrackingStreamDisplayHandler::ViewAndGlSequences::glTrackingSequence(const std::string& instrumentId) const
	{
		const auto it = m_glTrackingSequences.find(instrumentId);
		return it == m_glTrackingSequences.end() ? nullptr : it->second.get();
	}

	TrackingStreamDisplayHandler::IntakeStatistics TrackingStreamDisplayHandler::ViewAndGlSequences::statistics() const
	{
		// The counters are copied under the mutex that the intake writes them under, so they
		// belong together.
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		return m_statistics;
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::onNewData(const std::shared_ptr<const StreamData>& data)
	{
		// A null pointer or a packet of another type ends here and is not counted.
		const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get());
		if (!packet)
			return;
		// The instruments are fetched before the mutex is taken, which keeps the time it is held
		// short.
		const std::vector<TrackingInstrument> instruments = packet->instruments();
		std::uint64_t dropped = 0;
		bool startedDropping = false;
		{
			// The clock is read on both sides of the lock, so the difference is the time this
			// thread was held up by a transfer or another user of the cache.
			const auto before = std::chrono::steady_clock::now();
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			const std::int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
			m_statistics.longestLockWaitNs = std::max(m_statistics.longestLockWaitNs, waited);
			++m_statistics.packets;
			for (const TrackingInstrument& instrument : instruments)
			{
				// The first sample of an instrument creates its empty queue here.
				std::deque<CachedTrackingSample>& queue = m_sampleCache[instrument.id.ID()];
				// One sample leaves for each that enters, so a full queue stays at 20000. At 60
				// samples per second that is over five minutes without a transfer.
				if (queue.size() >= maxQueuedSamples)
				{
					queue.pop_front();
					++dropped;
				}
				queue.push_back(CachedTrackingSample{instrument.quality, static_cast<double>(instrument.timestamp), instrument.pose});
			}
			if (dropped > 0)
			{
				m_statistics.droppedSamples += dropped;
				// True only for the first loss since the last transfer, which clears the flag.
				// Three packets hitting a full queue count three dropped samples but log one
				// warning.
				startedDropping = !m_dropping;
				m_dropping = true;
			}
		}
		if (startedDropping)
			QLM_LOG_WARN(kTrackingStreamDisplayHandlerCategory, "The views do not keep up with the tracking stream: dropping the oldest samples of instruments whose queue holds " +
				std::to_string(maxQueuedSamples) + " samples.");
		// Runs with the cache mutex released, since a transfer locks it too.
		m_debouncer->run(false);
	}

	void TrackingStreamDisplayHandler::ViewAndGlSequences::moveCacheToTrackingSequences()
	{
		// The stream is used only while this is held: a deletion on another thread waits for it,
		// and cuts the record off before the stream goes.
		std::lock_guard<std::mutex> streamLock(m_streamMutex);
		TrackingStream* stream = m_stream.load();
		if (!stream)
			return;
		// The options are created at the first transfer if the stream has none. The reference
		// stays usable throughout, as the stream mutex is held to the end.
		TrackingStreamDisplayOptions& options = stream->components().getOrCreate<TrackingStreamDisplayOptions>();
		const auto history = options.trackingHistory.value();
		// A limit below 1 would remove the newest sample as well, so at least one is kept.
		const int historyLength = std::max(1, options.historyLength.value());

		// Phase A: the cache is swapped out under the mutex, so the producer waits for nothing
		// but the swap; the samples are applied afterwards.
		std::unordered_map<std::string, std::deque<CachedTrackingSample>> cache;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			cache.swap(m_sampleCache);
			++m_statistics.transfers;
			// Cleared together with the swap: the queues start empty again, and a later overflow
			// is a new burst with its own warning.
			m_dropping = false;
		}
		for (auto& [id, queue] : cache)
		{
			// Below, the newest sample is read with back(), which needs a queue that is not empty.
			if (queue.empty())
				continue;
			auto sequenceIt = m_trackingSequences.find(id);
			if (sequenceIt == m_trackingSequences.end())
			{
				auto sequence = std::make_unique<TrackingSequence>(id);
				// Only the id is known from the cache. Phase B replaces this with the full id once
				// the instrument is found among the devices.
				sequence->setTrackerID(TrackerID(id, "", ""));
				auto renderer = std::make_unique<GlTrackingSequence>(*sequence);
				sequenceIt = m_trackingSequences.emplace(id, std::move(sequence)).first;
				// The instruments of a stream share one options object, so an edit there affects
				// all their renderers.
				renderer->setCustomDisplayOptions(&options.sequenceDisplayOptions);
				// The views get the raw pointer, which stays the same when ownership moves into
				// the map below.
				addRenderer(*renderer);
				auto& slot = m_glTrackingSequences[id];
				// A renderer already under this id would be destroyed by the assignment, so the
				// views have to let go of it first.
				if (slot)
					removeRenderer(*slot);
				slot = std::move(renderer);
			}
			TrackingSequence& sequence = *sequenceIt->second;
			{
				// Many samples may be added in one go. Their change signals are held back, and
				// phase B emits one for the whole transfer.
				SignalBlocker block(sequence.signalChanged);
				if (history == TrackingStreamDisplayOptions::TrackingHistory::None)
				{
					// Only the newest sample counts in this mode. It is copied because the queue
					// is cleared before it is used.
					const CachedTrackingSample sample = queue.back();
					queue.clear();
					// The very first sample is added even when its quality is not above zero, so
					// the sequence has an entry to overwrite from then on.
					if (sequence.size() == 0)
						sequence.add(sample.matrix, sample.timestamp, sample.quality);
					else
					{
						// Leaves entry 0 alone: with five entries it removes four starting at
						// index 1. This matters after a switch from a mode that kept more.
						sequence.remove(1, sequence.size() - 1);
						// An invalid sample leaves the pose of entry 0 in place, while time stamp
						// and quality are still updated to show the loss.
						if (aboveZero(sample.quality))
							sequence.setRawMatrix(0, sample.matrix);
						sequence.setTimestamp(0, sample.timestamp);
						sequence.setRawQuality(0, sample.quality);
					}
				}
				else
				{
					for (const CachedTrackingSample& sample : queue)
					{
						const bool valid = aboveZero(sample.quality);
						// An invalid sample keeps the last recorded pose, read whole.
						const auto last = valid ? std::nullopt : sequence.lastSample();
						// Nothing has been recorded yet, so there is no pose to repeat and the
						// sample is skipped.
						if (!valid && !last)
							continue;
						sequence.add(valid ? sample.matrix : last->raw, sample.timestamp, sample.quality);
					}
					queue.clear();
					// The oldest entries are at the front: with a limit of 100 and 130 entries,
					// the first 30 go. An infinite history is not trimmed.
					if (history == TrackingStreamDisplayOptions::TrackingHistory::Limited && sequence.size() > historyLength)
						sequence.remove(0, sequence.size() - historyLength);
				}
			}
			SignalBlocker block(sequence.signalSelectionChanged);
			// The focus follows the newest entry at each transfer, without announcing a selection
			// change.
			sequence.setFocus(sequence.size() - 1);
		}

		// Phase B: conventions, calibrations, vanished instruments.
		const Eigen::Matrix4d registration = stream->matrix();
		const InstrumentCalibrationDataComponent* calibrations = stream->components().get<InstrumentCalibrationDataComponent>();
		// devices(): a stream group's proxy keeps no store, its packets carry the instruments
		const std::vector<TrackingInstrument> instruments = stream->devices();
		// The cases follow the enumeration: 1 applies calibration, 2 registration, 3 both, 0
		// neither. What is not applied is set to identity below, so a switch of convention takes
		// effect on poses already recorded.
		const int convention = static_cast<int>(options.matrixConvention.value());
		const bool withRegistration = convention == 2 || convention == 3;
		const bool withCalibration = convention == 1 || convention == 3;
		const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
		std::vector<std::string> vanished;
		for (auto& [id, sequence] : m_trackingSequences)
		{
			// The id is captured through an initializer because C++17 does not let a lambda
			// capture a structured binding directly.
			const auto instrument = std::find_if(instruments.begin(), instruments.end(), [&id = id](const TrackingInstrument& i) { return i.id.ID() == id; });
			if (instrument == instruments.end())
			{
				if (auto it = m_glTrackingSequences.find(id); it != m_glTrackingSequences.end())
					removeRenderer(*it->second);
				// Erasing from the map being walked would invalidate the loop's iterator, so the
				// ids are collected and erased afterwards.
				vanished.push_back(id);
				continue;
			}
			if (!(sequence->trackerID() == instrument->id))
				sequence->setTrackerID(instrument->id);   // the renderer labels the instrument by its name
			const Eigen::Matrix4d& wantedMatrix = withRegistration ? registration : identity;
			if (differs(sequence->matrix(), wantedMatrix))
				sequence->setMatrix(wantedMatrix);
			std::optional<InstrumentCalibrationDataComponent::Calibration> calibration;
			bool keep = false;
			if (calibrations && withCalibration)
			{
				calibration = calibrations->calibration(id);
				// Calibration is wanted but this instrument has none at the moment: the sequence
				// keeps the one it has. Without a calibration component, or with a convention that
				// leaves calibration out, it is reset to identity and offset 0 instead.
				keep = !calibration;
			}
			if (!keep)
			{
				const Eigen::Matrix4d spatial = calibration ? calibration->spatial : identity;
				const double temporal = calibration ? calibration->temporal : 0.0;
				SignalBlocker block(sequence->signalChanged);
				if (differs(sequence->calibration(), spatial))
					sequence->setCalibration(spatial);
				if (differs(sequence->temporalOffset(), temporal))
					sequence->setTemporalOffset(temporal);
			}
			// Emitted after the blocker's scope has ended, and even when no setter ran, because it
			// also announces the samples added in phase A.
			sequence->signalChanged.emitSignal();
		}
		for (const std::string& id : vanished)
		{
			// The renderer, already out of the views, goes before the sequence it refers to.
			m_glTrackingSequences.erase(id);
			m_trackingSequences.erase(id);
		}
		for (GUI::View* view : m_views)
			view->requestUpdate();
	}

	// --- handler ---

	TrackingStreamDisplayHandler::TrackingStreamDisplayHandler() = default;

	TrackingStreamDisplayHandler::~TrackingStreamDisplayHandler()
	{
		// Cleared first, so that a removal still queued for the GUI thread returns before it
		// touches the handler.
		m_alive->store(false);
		// A deletion announced on another thread finishes before the records go.
		disconnectAll();
		std::lock_guard<std::mutex> lock(m_recordsMutex);
		m_records.clear();
		m_streamOfData.clear();
	}

	bool TrackingStreamDisplayHandler::handlesType(const Data* data) const { return dynamic_cast<const TrackingStream*>(data) != nullptr; }

	bool TrackingStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
	{
		// A null pointer also ends here, since the cast behind handlesType then gives null.
		if (!handlesType(data))
			return false;
		const GlView* gl = view.glView();
		return gl && dynamic_cast<const GlVolumeView*>(gl) != nullptr;
	}

	void TrackingStreamDisplayHandler::show(Data* data, GUI::View& view)
	{
		auto* stream = dynamic_cast<TrackingStream*>(data);
		if (!stream || !canBeShownInView(data, view))
			return;
		bool created = false;
		{
			std::lock_guard<std::mutex> lock(m_recordsMutex);
			auto it = m_records.find(stream);
			// A record cut off from its deleted stream, still waiting for its end on this
			// thread, is no record of a new stream that took the same address.
			if (it != m_records.end() && !it->second.stream())
			{
				m_records.erase(it);
				it = m_records.end();
			}
			if (it == m_records.end())
			{
				// The record is built in place, as it can be neither copied nor moved. The map
				// keeps its address when it grows, which the callbacks capturing the record rely
				// on.
				it = m_records.try_emplace(stream, stream).first;
				// Kept under the data address because onDataDeleted can no longer cast to the
				// stream type.
				m_streamOfData[data] = stream;
				created = true;
			}
			// Showing the stream twice in one view must not add its renderers twice.
			if (!it->second.views().count(&view))
				it->second.addView(&view);
		}
		// Connected once per record, after the records mutex is released, which onDataDeleted
		// takes itself.
		if (created)
			stream->signalDeleted.connect(this, [this](const Data* deleted) { onDataDeleted(deleted); });
	}

	void TrackingStreamDisplayHandler::hide(Data* data, GUI::View& view)
	{
		std::lock_guard<std::mutex> lock(m_recordsMutex);
		// Data that is no tracking stream casts to null, which is never a key in the map, so
		// nothing happens.
		const auto it = m_records.find(dynamic_cast<TrackingStream*>(data));
		if (it != m_records.end() && it->second.views().count(&view))
			it->second.removeView(&view);
	}

	void TrackingStreamDisplayHandler::onViewDeleted(GUI::View& view)
	{
		std::lock_guard<std::mutex> lock(m_recordsMutex);
		for (auto& [stream, record] : m_records)
			record.removeView(&view);
	}

	void TrackingStreamDisplayHandler::onDataDeleted(const Data* data)
	{
		// The record is found by the address the stream had as data (the announcement may come
		// from the data base's destructor, when the stream part is gone already).
		std::unique_lock<std::mutex> lock(m_recordsMutex);
		const auto known = m_streamOfData.find(data);
		if (known == m_streamOfData.end())
			return;
		const TrackingStream* stream = known->second;
		// Forgotten at once, so a second announcement for this address finds nothing, and a new
		// stream there can be entered afresh.
		m_streamOfData.erase(known);
		const auto it = m_records.find(stream);
		if (it == m_records.end())
			return;
		if (QtHelpers::isMainThread() || !QCoreApplication::instance())
		{
			// No transfer runs now: it would run on this thread.
			m_records.erase(it);
			return;
		}
		// Deleted on another thread: cut the record off the stream now (after a transfer under
		// way has ended; only the GUI thread removes records, so the record stays while this
		// waits), and let it go on the GUI thread.
		it->second.detachStream();
		// Released before the removal is handed over, because that removal locks the same mutex.
		lock.unlock();
		// The flag is shared, so the queued call can read it even after the handler is gone.
		std::shared_ptr<std::atomic<bool>> alive = m_alive;
		QtHelpers::runOnMainThread([this, alive, stream] {
			if (!alive->load())
				return;
			std::lock_guard<std::mutex> guard(m_recordsMutex);
			const auto found = m_records.find(stream);
			// A record that has a stream belongs to a new stream shown at the same address in the
			// meantime and must stay.
			if (found != m_records.end() && !found->second.stream())
				m_records.erase(found);
		});
	}

	TrackingStreamDisplayHandler::ViewAndGlSequences* TrackingStreamDisplayHandler::record(const Data* stream)
	{
		std::lock_guard<std::mutex> lock(m_recordsMutex);
		const auto it = m_records.find(dynamic_cast<const TrackingStream*>(stream));
		return it == m_records.end() ? nullptr : &it->second;
	}

	std::unique_ptr<QWidget> TrackingStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const
	{
		auto* stream = dynamic_cast<TrackingStream*>(data);
		{
			std::lock_guard<std::mutex> lock(m_recordsMutex);
			const auto it = m_records.find(stream);
			// A record already cut off from its stream offers no widget, as there are no stream
			// options left to edit.
			if (!stream || it == m_records.end() || !it->second.stream())
				return nullptr;
		}
		return std::make_unique<TrackingStreamDisplayOptionsWidget>(*stream, m_records, &display, &view);
	}
}
