#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <Eigen/Core>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class DataList;
	class Stream;
	class StreamData;
	class TrackedSharedImageSet;

	/// Base of algorithms that collect the frames of live streams into one growing data object,
	/// the live container (a `TrackedSharedImageSet` with the images of the image streams and one
	/// `TrackingSequence` per tracked instrument).
	///
	/// Two stages:
	/// 1. Buffering, on the producers' threads while the algorithm runs (`start`): every image
	///    frame and tracking packet is appended to the incoming buffer under its mutex. A
	///    tracking sample below "qualityThreshold" (0.2) is recorded with the instrument's last
	///    good pose, or dropped without one; a quality that is not a number counts as good.
	///    Tracking sequences are matched to instruments by `TrackerID::ID()`: a packet whose IDs
	///    are not those of the buffered sequences rebuilds them.
	/// 2. Moving, in `compute` (the caller's thread, as a rule the GUI thread): the buffered data
	///    moves into the live container (sequences matched by ID; a new ID gets a new sequence),
	///    and everything in it is selected with the focus on the newest element.
	///
	/// In processing-thread mode a thread of the algorithm calls `backgroundThreadProcessData`
	/// whenever image frames arrived (a frame arriving while the hook runs makes it run again;
	/// it is not called before the first frame, so never while a derived object is constructed);
	/// the hook moves data from the incoming buffer to the processed buffer, which `compute`
	/// then drains instead.
	///
	/// The live container is created on the first `compute` and handed out once by
	/// `takeOutput`; the algorithm then keeps filling it until it is deleted (it watches the
	/// deletion and starts a new one on the next `compute`). The container must be deleted on
	/// the thread that runs `compute`.
	///
	/// Lock order: processing mutex, then one buffer mutex. The incoming-buffer mutex is held
	/// while `onNewImagesArrived` runs and while `signalNewTrackingArrived` is emitted.
	/// Derived classes whose hooks use their own members call `disconnectAll()` first in their
	/// destructor (and `stopProcessingThread()`), so no hook runs while their members go.
	class LiveStreamProcessingAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		LiveStreamProcessingAlgorithm(std::vector<Stream*> streams, bool useProcessingThread);
		~LiveStreamProcessingAlgorithm() override;

		/// Fills `streams` with the list's streams, in order; false (and nothing added) for an
		/// empty list, an item that is not a stream or a stream of kind 15.
		static bool createCompatible(const DataList& data, std::vector<Stream*>& streams);

		/// Moves the buffered data into the live container (`moveBufferedDataToLiveContainer`).
		/// Never changes the status.
		void compute() override;
		/// The live container, once, while the algorithm owns it; else an empty list.
		OwningDataList takeOutput() override;

		/// Must leave a live container in place; the base makes a new, owned, empty one with time
		/// stamps on (deleting a previous owned one; a handed-out one is left alone).
		virtual void createLiveContainer();
		/// Frames are buffered from now on.
		virtual void start();
		/// Frames are dropped from now on; what was buffered stays.
		virtual void stop();
		bool isRunning() const { return m_running.load(); }

		/// The current live container (owned or handed out), or null.
		TrackedSharedImageSet* liveContainer() const;

		/// Emitted after each tracking packet was buffered, on the producer's thread, with the
		/// incoming-buffer mutex held.
		SignalImpl<false> signalNewTrackingArrived;

		/// Set on the GUI thread, read by the producers through its snapshot, once per packet.
		Parameter<double> qualityThreshold{"qualityThreshold", 0.2, this};

	protected:
		/// Called for every buffered image frame, on the producer's thread, with the
		/// incoming-buffer mutex held (an override must not take it again). Base: wakes the
		/// processing thread in processing-thread mode, else emits `signalOutputChanged`.
		virtual void onNewImagesArrived();
		/// Called on the processing thread with the processing mutex held; true to be called again
		/// at once. Base: does nothing and returns false.
		virtual bool backgroundThreadProcessData();
		/// Creates the live container when there is none, moves the processed buffer (processing-
		/// thread mode) or the incoming buffer into it under that buffer's mutex, and selects
		/// everything in it.
		virtual void moveBufferedDataToLiveContainer();

		/// The buffering slot connected to every input stream's `signalNewData`.
		void onNewStreamData(std::shared_ptr<const StreamData> data);
		/// Appends src's images (shared), time stamps and per-image lists to dst and empties src.
		/// The caller holds src's lock.
		void moveImages(TrackedSharedImageSet* src, TrackedSharedImageSet* dst);
		/// Appends the samples of each sequence of src to dst's sequence of the same instrument ID
		/// (made when missing) with matrix and calibration, and empties src's sequences.
		void moveTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst);
		void moveImagesAndTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst);
		/// Appends to dst a sequence for every instrument ID of src that dst lacks (in src's order).
		void ensureSufficientTracking(TrackedSharedImageSet* src, TrackedSharedImageSet* dst);
		/// Selects all images and samples of the live container, focus on the last (-1 when empty).
		void selectAllFocusLast();
		/// The frame's time stamp in seconds (device or arrival clock); 0 for null.
		double extractTimestamp(const StreamData* data) const;
		/// Emits `signalOutputChanged`.
		void notifyListenersOutputChanged();
		/// Starts the processing thread; not while one runs.
		void startProcessingThread();
		/// Asks the processing thread to end and waits for it (polling every 100 ms).
		void stopProcessingThread();

		void setImageLimit(int limit) { m_imageLimit = limit; }
		void setSampleLimit(int limit) { m_sampleLimit = limit; }
		void setUseDeviceTime(bool use) { m_useDeviceTime = use; }
		int imageLimit() const { return m_imageLimit; }
		int sampleLimit() const { return m_sampleLimit; }
		bool usesDeviceTime() const { return m_useDeviceTime; }

		std::vector<Stream*> m_streams;
		const bool m_useProcessingThread;
		// The container pointer and the ownership flag; the mutex is never held while another
		// lock is taken. The container itself is written by `compute` and deleted by its owner on
		// the same thread.
		TrackedSharedImageSet* m_liveContainer = nullptr;
		bool m_ownsContainer = false;
		mutable std::mutex m_containerMutex;
		std::atomic<bool> m_useDeviceTime{false};
		std::atomic<int> m_imageLimit{-1};
		std::atomic<int> m_sampleLimit{-1};
		std::unique_ptr<TrackedSharedImageSet> m_incoming;
		std::mutex m_incomingMutex;
		std::map<std::string, Eigen::Matrix4d> m_lastGoodPoses;
		std::unique_ptr<TrackedSharedImageSet> m_processed;
		std::mutex m_processedMutex;
		std::atomic<bool> m_running{false};
		std::future<void> m_processingTask;
		std::mutex m_processingMutex;
		std::atomic<bool> m_stop{false};
		// The processing thread sleeps on this condition until work is pending or it is asked to
		// stop; the flag lives under a mutex of its own so a producer (holding the buffer mutex)
		// never waits for the processing mutex.
		std::mutex m_wakeMutex;
		std::condition_variable m_wakeCondition;
		bool m_workPending = false;

	private:
		void bufferImages(const StreamData& data);
		void bufferTracking(const StreamData& data);
		void processingLoop();
		void onContainerDeleted(const Data* container);
	};
}
