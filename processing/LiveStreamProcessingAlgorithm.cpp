/*
 * Collects frames and tracking packets from live streams into one growing data object. Stream
 * signals reach `onNewStreamData` on the producers' threads, which appends to the incoming buffer
 * under its mutex once `start` has been called. `compute` later drains a buffer into the live
 * container on the caller's thread and selects everything there. In processing-thread mode
 * `compute` drains the processed buffer instead, and the hook run by `processingLoop` has to fill
 * it from the incoming one. The container pointer and its ownership flag have a mutex of their
 * own, as `takeOutput` hands the object out while the algorithm keeps filling it.
 */
#include "processing/LiveStreamProcessingAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/ThreadName.h"
#include "host/image/Selection.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "stream/ImageStreamData.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/Stream.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

namespace Quellmar
{
	namespace
	{
		const char* const kLiveStreamProcessingAlgorithmCategory = "LiveStreamProcessingAlgorithm";

		/// For each entry of `ids`, the index of the first not yet used sequence of `set` with that
		/// instrument ID, or -1.
		std::vector<int> matchByID(const TrackedSharedImageSet& set, const std::vector<std::string>& ids)
		{
			const int count = set.numTracking();
			std::vector<std::string> present;
			present.reserve(static_cast<std::size_t>(count));
			for (int i = 0; i < count; ++i)
				present.push_back(set.tracking(i)->trackerID().ID());
			// Each sequence can be claimed once, so repeated IDs pair off in order: with sequences
			// A, B and `ids` A, A the result is 0, -1.
			std::vector<bool> used(present.size(), false);
			std::vector<int> result;
			result.reserve(ids.size());
			for (const std::string& id : ids)
			{
				int found = -1;
				for (std::size_t j = 0; j < present.size(); ++j)
					if (!used[j] && present[j] == id)
					{
						found = static_cast<int>(j);
						used[j] = true;
						break;
					}
				result.push_back(found);
			}
			return result;
		}
	}

	LiveStreamProcessingAlgorithm::LiveStreamProcessingAlgorithm(std::vector<Stream*> streams, bool useProcessingThread)
		: m_streams(std::move(streams))
		, m_useProcessingThread(useProcessingThread)
		, m_incoming(std::make_unique<TrackedSharedImageSet>())
	{
		// The processed buffer has to exist before the thread starts below, because the thread's
		// hook and `compute` both use it.
		if (m_useProcessingThread)
			m_processed = std::make_unique<TrackedSharedImageSet>();
		for (Stream* stream : m_streams)
		{
			// Null streams are skipped here but stay in `m_streams`, so code that walks that list
			// has to check for them.
			if (!stream)
				continue;
			stream->signalNewData.connect(this, &LiveStreamProcessingAlgorithm::onNewStreamData);
			// A state change of a tracking stream drops the held poses, so a bad sample arriving
			// afterwards is not filled with a pose from before the change. The map is shared with
			// `bufferTracking`, hence the incoming-buffer mutex.
			if (dynamic_cast<TrackingStream*>(stream))
				stream->signalStateChanged.connect(this, [this](Stream::StateChange) {
					std::lock_guard<std::mutex> lock(m_incomingMutex);
					m_lastGoodPoses.clear();
				});
		}
		m_incoming->setUseTimestamps(true);
		if (m_processed)
			m_processed->setUseTimestamps(true);
		if (m_useProcessingThread)
			startProcessingThread();
	}

	LiveStreamProcessingAlgorithm::~LiveStreamProcessingAlgorithm()
	{
		// Slots go first, then the thread, then the container: a slot still connected could buffer
		// a frame and wake the thread while the members are being torn down.
		disconnectAll();
		if (m_useProcessingThread)
			stopProcessingThread();
		// Declared outside the locked block so that an owned container is destroyed after the
		// mutex is released. A container already handed out is only forgotten.
		std::unique_ptr<TrackedSharedImageSet> owned;
		{
			std::lock_guard<std::mutex> lock(m_containerMutex);
			if (m_ownsContainer)
				owned.reset(m_liveContainer);
			m_liveContainer = nullptr;
		}
	}

	bool LiveStreamProcessingAlgorithm::createCompatible(const DataList& data, std::vector<Stream*>& streams)
	{
		if (data.size() == 0)
			return false;
		// Gathered in a local list first, so a rejected item late in the list leaves `streams`
		// untouched. Entries already in `streams` are kept.
		std::vector<Stream*> found;
		for (std::size_t i = 0; i < data.size(); ++i)
		{
			auto* stream = dynamic_cast<Stream*>(data[i]);
			if (!stream || stream->kind() == Data::Kind::Other)
				return false;
			found.push_back(stream);
		}
		streams.insert(streams.end(), found.begin(), found.end());
		return true;
	}

	void LiveStreamProcessingAlgorithm::compute()
	{
		moveBufferedDataToLiveContainer();
	}

	OwningDataList LiveStreamProcessingAlgorithm::takeOutput()
	{
		OwningDataList result;
		TrackedSharedImageSet* container = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_containerMutex);
			// Without an owned container, before the first `compute` or after an earlier hand-out,
			// the list stays empty.
			if (!m_ownsContainer || !m_liveContainer)
				return result;
			m_ownsContainer = false;
			container = m_liveContainer;
		}
		// From now on the data model owns it; the algorithm forgets it when it goes.
		container->signalDeleted.connect(this, [this](const Data* data) { onContainerDeleted(data); });
		result.add(std::unique_ptr<Data>(container));
		return result;
	}

	void LiveStreamProcessingAlgorithm::onContainerDeleted(const Data* container)
	{
		std::lock_guard<std::mutex> lock(m_containerMutex);
		// Only addresses are compared; the dying object is not accessed. If `createLiveContainer`
		// has replaced the container meanwhile, the addresses differ and the new one stays in
		// place.
		if (container && container == static_cast<const Data*>(m_liveContainer))
		{
			m_liveContainer = nullptr;
			m_ownsContainer = false;
		}
	}

	TrackedSharedImageSet* LiveStreamProcessingAlgorithm::liveContainer() const
	{
		std::lock_guard<std::mutex> lock(m_containerMutex);
		return m_liveContainer;
	}

	void LiveStreamProcessingAlgorithm::createLiveContainer()
	{
		auto container = std::make_unique<TrackedSharedImageSet>();
		container->setUseTimestamps(true);
		// Receives the old owned container and destroys it after the lock is released, so its
		// destructor never runs under the container mutex.
		std::unique_ptr<TrackedSharedImageSet> previous;
		{
			std::lock_guard<std::mutex> lock(m_containerMutex);
			if (m_ownsContainer)
				previous.reset(m_liveContainer);
			m_liveContainer = container.release();
			m_ownsContainer = true;
		}
	}

	void LiveStreamProcessingAlgorithm::start()
	{
		m_running.store(true);
	}

	void LiveStreamProcessingAlgorithm::stop()
	{
		// Only the flag changes: a frame that already passed the check in `onNewStreamData` is
		// still buffered, and the processing thread keeps running.
		m_running.store(false);
	}

	void LiveStreamProcessingAlgorithm::onNewImagesArrived()
	{
		// The caller holds the incoming-buffer mutex in both branches. The flag therefore sits
		// under the separate wake mutex, and a listener called directly by the signal must not run
		// `compute`, which would lock the same mutex again.
		if (m_useProcessingThread)
		{
			{
				std::lock_guard<std::mutex> lock(m_wakeMutex);
				m_workPending = true;
			}
			m_wakeCondition.notify_one();
		}
		else
			notifyListenersOutputChanged();
	}

	bool LiveStreamProcessingAlgorithm::backgroundThreadProcessData()
	{
		return false;
	}

	void LiveStreamProcessingAlgorithm::moveBufferedDataToLiveContainer()
	{
		// The container mutex only guards the pointer: slots of the buffering stage (which run
		// with the incoming-buffer mutex held) may ask for the container.
		TrackedSharedImageSet* container = liveContainer();
		// `createLiveContainer` is virtual, so the pointer is read again afterwards and checked
		// once more instead of being assumed.
		if (!container)
		{
			createLiveContainer();
			container = liveContainer();
		}
		if (!container)
			return;
		if (m_useProcessingThread && m_processed)
		{
			std::lock_guard<std::mutex> lock(m_processedMutex);
			moveImagesAndTracking(m_processed.get(), container);
		}
		else
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			moveImagesAndTracking(m_incoming.get(), container);
		}
		// Runs after the buffer mutex is released, so producers can go on buffering while the
		// selection is updated.
		selectAllFocusLast();
	}

	void LiveStreamProcessingAlgorithm::onNewStreamData(std::shared_ptr<const StreamData> data)
	{
		// The running flag is tested once per frame, before any lock is taken. Data that is
		// neither an image frame nor a tracking packet is ignored.
		if (!m_running.load() || !data)
			return;
		if (dynamic_cast<const ImageStreamData*>(data.get()))
			bufferImages(*data);
		else if (dynamic_cast<const TrackingStreamData*>(data.get()))
			bufferTracking(*data);
	}

	void LiveStreamProcessingAlgorithm::bufferImages(const StreamData& data)
	{
		const auto& frame = static_cast<const ImageStreamData&>(data);
		const std::vector<std::shared_ptr<const SharedImage>> images = frame.images();
		const double t = extractTimestamp(&data);
		std::lock_guard<std::mutex> lock(m_incomingMutex);
		const int limit = m_imageLimit.load();
		const int present = m_incoming->size();
		const int incoming = static_cast<int>(images.size());
		// Makes room before adding; a negative limit means unlimited. With limit 10, 8 images
		// present and 5 incoming, min(8, 3) = 3 of the oldest go and the buffer ends at 10. With
		// limit 3, 2 present and 5 incoming, both old ones go here and the check after the loop
		// removes 2 more.
		if (limit >= 0 && present + incoming > limit)
			m_incoming->remove(0, std::min(present, present + incoming - limit));
		for (const std::shared_ptr<const SharedImage>& image : images)
		{
			if (!image)
				continue;
			// The buffer shares the frame's images; nobody writes through it.
			m_incoming->add(std::const_pointer_cast<SharedImage>(image));
			// Every image of a frame gets the frame's time stamp and component list, so
			// `moveImages` can read both by image index.
			m_incoming->setTimestamp(m_incoming->size() - 1, t);
			m_incoming->elementwiseComponents().add(frame.components());
		}
		// A frame with more images than the limit keeps only its newest ones.
		if (limit >= 0 && m_incoming->size() > limit)
			m_incoming->remove(0, m_incoming->size() - limit);
		onNewImagesArrived();
	}

	void LiveStreamProcessingAlgorithm::bufferTracking(const StreamData& data)
	{
		const auto& packet = static_cast<const TrackingStreamData&>(data);
		const std::vector<TrackingInstrument> instruments = packet.instruments();
		std::vector<std::string> ids;
		ids.reserve(instruments.size());
		for (const TrackingInstrument& instrument : instruments)
			ids.push_back(instrument.id.ID());
		const double t = extractTimestamp(&data);
		Stream* stream = data.stream();
		const Eigen::Matrix4d streamMatrix = stream ? stream->matrix() : Eigen::Matrix4d::Identity();
		// On the producer: the stream's list belongs to the GUI thread, so the calibrations (a
		// component that guards itself) are copied through the one read it allows other threads.
		std::optional<InstrumentCalibrationDataComponent> calibrations;
		if (stream)
			calibrations = stream->components().copyOf<InstrumentCalibrationDataComponent>();

		std::lock_guard<std::mutex> lock(m_incomingMutex);
		std::vector<int> match = matchByID(*m_incoming, ids);
		// Equal counts and a match for each ID mean the same instruments, in whatever order:
		// sequences A, B and a packet B, A give match 1, 0 and no rebuild. A packet with A alone
		// differs in count and rebuilds.
		const bool rebuild = m_incoming->numTracking() != static_cast<int>(instruments.size())
			|| std::find(match.begin(), match.end(), -1) != match.end();
		if (rebuild)
		{
			m_incoming->clearTrackings();
			for (const TrackingInstrument& instrument : instruments)
			{
				auto sequence = std::make_unique<TrackingSequence>(std::string());
				sequence->setTrackerID(instrument.id);
				m_incoming->addTracking(std::move(sequence));
			}
			// Poses of instruments absent from this packet are forgotten, so one that comes back
			// with a bad sample does not resume from an outdated pose.
			for (auto it = m_lastGoodPoses.begin(); it != m_lastGoodPoses.end();)
			{
				const bool present = std::any_of(instruments.begin(), instruments.end(),
					[&](const TrackingInstrument& instrument) { return instrument.id.name() == it->first; });
				it = present ? std::next(it) : m_lastGoodPoses.erase(it);
			}
			// The new sequences were added in packet order, so instrument i now belongs to
			// sequence i.
			match.clear();
			for (int i = 0; i < static_cast<int>(instruments.size()); ++i)
				match.push_back(i);
		}

		// Set on the GUI thread while this runs on the producer: its snapshot, once per packet.
		const double threshold = qualityThreshold.snapshot();
		const int limit = m_sampleLimit.load();
		for (std::size_t i = 0; i < instruments.size(); ++i)
		{
			TrackingSequence* sequence = m_incoming->tracking(match[i]);
			if (!sequence)
				continue;
			const TrackingInstrument& instrument = instruments[i];
			Eigen::Matrix4d pose;
			// With threshold 0.2, a quality of 0.2 is good and 0.1 is not. The negated comparison
			// matters: `quality >= threshold` would be false for NaN.
			if (!(instrument.quality < threshold))   // NaN counts as good
			{
				pose = instrument.pose;
				m_lastGoodPoses[instrument.id.name()] = pose;
			}
			else
			{
				const auto held = m_lastGoodPoses.find(instrument.id.name());
				// With no good pose seen yet there is nothing to repeat, so this sample is left
				// out and the other instruments go on.
				if (held == m_lastGoodPoses.end())
					continue;
				pose = held->second;
			}
			// Leaves room for the sample about to be added: with limit 5 and 7 samples held, 3 go,
			// 4 remain and the new one makes 5.
			if (limit >= 0 && sequence->size() >= limit)
				sequence->remove(0, sequence->size() + 1 - limit);
			// A repeated pose is stored with the bad sample's own quality and flags, so it can
			// still be told from a measured one.
			sequence->add(pose, t, instrument.quality, instrument.flags);
			sequence->setMatrix(streamMatrix);
			if (calibrations)
				if (auto calibration = calibrations->calibration(instrument.id.ID()))
					sequence->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration(instrument.id.ID(), *calibration);
		}
		// Tracking does not go through `onNewImagesArrived`: a packet neither wakes the processing
		// thread nor signals new output, so its samples wait for the next move.
		signalNewTrackingArrived.emitSignal();
	}

	void LiveStreamProcessingAlgorithm::moveImages(TrackedSharedImageSet* src, TrackedSharedImageSet* dst)
	{
		if (!src || !dst)
			return;
		const int count = src->size();
		for (int i = 0; i < count; ++i)
		{
			dst->add(src->getShared(i));
			dst->setTimestamp(dst->size() - 1, src->timestamp(i));
			dst->elementwiseComponents().add(src->components(i));
		}
		// Emptied only after the loop, which reads images, time stamps and components from `src`
		// by index.
		src->clearSharedImageSet();
	}

	void LiveStreamProcessingAlgorithm::ensureSufficientTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst)
	{
		if (!src || !dst)
			return;
		std::vector<std::string> ids;
		for (int i = 0; i < src->numTracking(); ++i)
			ids.push_back(src->tracking(i)->trackerID().ID());
		const std::vector<int> match = matchByID(*dst, ids);
		// For `src` A, B and `dst` B the match is -1, 0, so A is appended and `dst` becomes B, A.
		// A repeated ID in `src` gets a second sequence in the same way.
		for (std::size_t i = 0; i < match.size(); ++i)
			if (match[i] < 0)
			{
				auto sequence = std::make_unique<TrackingSequence>(std::string());
				sequence->setTrackerID(src->tracking(static_cast<int>(i))->trackerID());
				dst->addTracking(std::move(sequence));
			}
	}

	void LiveStreamProcessingAlgorithm::moveTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst)
	{
		if (!src || !dst)
			return;
		ensureSufficientTracking(src, dst);
		std::vector<std::string> ids;
		for (int i = 0; i < src->numTracking(); ++i)
			ids.push_back(src->tracking(i)->trackerID().ID());
		// Matched again because the call above may have added sequences; now each ID of `src` has
		// its partner in `dst`.
		const std::vector<int> match = matchByID(*dst, ids);
		for (int i = 0; i < src->numTracking(); ++i)
		{
			TrackingSequence* s = src->tracking(i);
			TrackingSequence* d = dst->tracking(match[static_cast<std::size_t>(i)]);
			if (!s || !d)
				continue;
			d->append(*s);   // every sample: raw pose, time stamp, quality and flags
			d->setMatrix(s->matrix());
			if (const auto* component = s->components().get<InstrumentCalibrationDataComponent>())
			{
				d->components().add(std::make_unique<InstrumentCalibrationDataComponent>(*component));
				if (auto calibration = component->calibration(d->trackerID().ID()))
				{
					d->setCalibration(calibration->spatial);
					d->setTemporalOffset(calibration->temporal);
				}
			}
			// Only the samples go. The sequence keeps its place and ID in `src`, so the next
			// packet from the same instruments finds it without a rebuild.
			s->clear();
		}
	}

	void LiveStreamProcessingAlgorithm::moveImagesAndTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst)
	{
		moveImages(src, dst);
		moveTracking(src, dst);
	}

	void LiveStreamProcessingAlgorithm::selectAllFocusLast()
	{
		TrackedSharedImageSet* container = liveContainer();
		if (!container)
			return;
		auto selectAll = [](Selectable& target, int count) {
			Selection selection;
			selection.setAll(count);
			// The focus is a zero-based index: 5 elements put it on 4.
			selection.setFocus(count - 1);
			target.setSelection(selection);
		};
		selectAll(*container, container->size());
		for (int i = 0; i < container->numTracking(); ++i)
			if (TrackingSequence* sequence = container->tracking(i))
				selectAll(*sequence, sequence->size());
	}

	double LiveStreamProcessingAlgorithm::extractTimestamp(const StreamData* data) const
	{
		if (!data)
			return 0.0;
		const unsigned long long ms = m_useDeviceTime.load() ? data->timestampDevice() : data->timestampArrival();
		// Stream stamps count milliseconds: 1500 becomes 1.5 seconds.
		return static_cast<double>(ms) / 1000.0;
	}

	void LiveStreamProcessingAlgorithm::notifyListenersOutputChanged()
	{
		signalOutputChanged.emitSignal();
	}

	void LiveStreamProcessingAlgorithm::startProcessingThread()
	{
		// Reset before launching, or a thread started after an earlier stop would leave its loop
		// at once.
		m_stop.store(false);
		// The async policy is needed: a deferred task would never report ready, and
		// `stopProcessingThread` would wait forever.
		m_processingTask = std::async(std::launch::async, [this]() { processingLoop(); });
	}

	void LiveStreamProcessingAlgorithm::processingLoop()
	{
		Threading::setCurrentThreadName("LiveProcessing");
		try
		{
			// The hook runs only once work came in. Frames are buffered only after `start()`, so
			// the hook never runs while a derived object is still being constructed.
			std::unique_lock<std::mutex> processingLock(m_processingMutex, std::defer_lock);
			while (true)
			{
				{
					std::unique_lock<std::mutex> wakeLock(m_wakeMutex);
					// The predicate covers a notification sent while the loop was busy: the flag
					// is still set, so the wait returns at once. Several frames arriving during
					// one hook run lead to one further run, so the hook should return true while
					// data remains.
					m_wakeCondition.wait(wakeLock, [this] { return m_workPending || m_stop.load(); });
					if (m_stop.load())
						break;
					// Work arriving from now on wakes the loop again.
					m_workPending = false;
				}
				// Taken only after the wake mutex is released, so a producer announcing a frame
				// does not wait for a long hook run.
				processingLock.lock();
				while (backgroundThreadProcessData() && !m_stop.load())
				{
				}
				processingLock.unlock();
			}
		}
		catch (const std::exception& e)
		{
			// An exception ends the loop, and with it the thread; unwinding releases the
			// processing lock. Nothing escapes into the future.
			QLM_LOG_ERROR(kLiveStreamProcessingAlgorithmCategory, std::string("An unexpected exception occurred while running the processing thread: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kLiveStreamProcessingAlgorithmCategory, "An unexpected exception occurred while running the processing thread: unknown exception");
		}
	}

	void LiveStreamProcessingAlgorithm::stopProcessingThread()
	{
		// False if the thread was never started or was already stopped, so a derived destructor
		// may call this before the base destructor does.
		if (!m_processingTask.valid())
			return;
		while (m_processingTask.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
		{
			{
				std::lock_guard<std::mutex> lock(m_wakeMutex);
				// Set under the wake mutex so the change cannot fall between the loop's predicate
				// check and its going to sleep, where the notification would be lost.
				m_stop.store(true);
			}
			m_wakeCondition.notify_one();
		}
		// Leaves the future invalid, which is what makes a second call return early.
		m_processingTask.get();
	}
}
