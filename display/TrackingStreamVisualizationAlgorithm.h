#pragma once

#include "host/core/Signal.h"
#include "processing/LiveStreamProcessingAlgorithm.h"

#include <atomic>
#include <memory>

namespace Quellmar
{
	class DataList;
	class Debouncer;
	class Properties;
	class TrackingStream;

	/// Keeps a live copy of one tracking stream's poses: one tracking sequence per instrument in
	/// the live container, which the host takes as the output.
	///
	/// While started, the stream's packets are buffered on its thread (the base); every buffered
	/// packet asks a debouncer for a transfer, which runs on the GUI thread at most
	/// "trackingMaxFPS" times per second, moves the buffered samples into the live container and
	/// keeps only the newest "trackingBufferSize" samples per sequence (0: all).
	///
	/// When the live container handed to the host is deleted, the algorithm stops buffering and
	/// transfers nothing more (announced on `signalLiveContainerDeleted`).
	class TrackingStreamVisualizationAlgorithm : public LiveStreamProcessingAlgorithm
	{
	public:
		explicit TrackingStreamVisualizationAlgorithm(TrackingStream* stream);
		~TrackingStreamVisualizationAlgorithm() override;

		/// True exactly for a list of one tracking stream; then `out`, when given, receives a new
		/// algorithm for it.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Success; the host then takes the live container.
		void compute() override;
		OwningDataList takeOutput() override;

		/// Reads "clearLiveOnTrackingChanged" (bool), "trackingMaxFPS" (int, at least 1) and
		/// "trackingBufferSize" (int; below 0 stored as 0). A block with a value of the wrong type
		/// or a rate below 1 is refused as a whole: an error names the key and nothing changes.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// The most transfers per second; a value below 1 is refused (kept, error logged). False then.
		bool setTrackingUpdateFPS(int fps);
		int trackingUpdateFPS() const { return m_trackingMaxFPS; }
		/// Samples kept per live sequence; negative values are stored as 0 (no limit).
		void setTrackingBufferSize(int size);
		int trackingBufferSize() const { return m_trackingBufferSize.load(); }
		void setTrackingChangedClearsLive(bool clear);
		bool trackingChangedClearsLive() const { return m_clearLiveOnTrackingChanged; }

		/// The transfer the debouncer calls (GUI thread); public for tests and benchmarks.
		void transfer();
		/// Number of transfers so far.
		int transferCount() const { return m_transfers.load(); }
		/// The debouncer's current limit.
		double debouncerLimit() const;

		/// Emitted after a transfer in which the number of instruments changed (GUI thread).
		SignalImpl<false> signalTrackingChanged;
		/// Emitted when the handed-out live container was deleted (GUI thread); its sequences are
		/// gone by then.
		SignalImpl<false> signalLiveContainerDeleted;

	private:
		void onLiveContainerDeleted(const Data* container);

		std::unique_ptr<Debouncer> m_debouncer;
		bool m_clearLiveOnTrackingChanged = true;
		int m_trackingMaxFPS = 60;
		std::atomic<int> m_trackingBufferSize{0};
		std::atomic<int> m_transfers{0};
		bool m_liveGone = false;
	};
}
