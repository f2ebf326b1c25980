#pragma once

#include "host/algorithm/DataDisplayHandler.h"
#include "host/core/NotCopyable.h"
#include "host/core/SignalReceiver.h"
#include "host/gui/GlTrackingSequence.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace Quellmar
{
	class Data;
	class DataComponentBase;
	class Debouncer;
	class StreamData;
	class TrackingSequence;
	class TrackingStream;
	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Shows tracking streams in the host's 3D views.
	///
	/// Per shown stream it keeps a record (`ViewAndGlSequences`): per instrument that delivered
	/// samples a `TrackingSequence` with its `GlTrackingSequence` renderer, added to every view
	/// the stream is shown in. Packets arrive on the producing thread and are only copied into
	/// the record's sample cache; a debouncer moves the cache into the sequences on the GUI
	/// thread at most 15 times per second, keeping the history the stream's
	/// `TrackingStreamDisplayOptions` ask for and applying calibration and registration by its
	/// matrix convention.
	///
	/// A record lives from the stream's first `show` until the stream is deleted or the handler
	/// goes; hiding the stream only takes it out of views (its sequences keep filling). The host
	/// calls the handler operations on the GUI thread.
	///
	/// A stream may be deleted on another thread (a stream group deletes a removed member on its
	/// producer's thread). The deletion then waits for a transfer under way, cuts the record off
	/// the stream so that no later transfer touches it, and hands the record's end to the GUI
	/// thread; the handler's maps are guarded for that one call from outside the GUI thread.
	class TrackingStreamDisplayHandler
		: public DataDisplayHandler
		, public SignalReceiver
	{
	public:
		/// One sample of one instrument as the intake copies it.
		struct CachedTrackingSample
		{
			double quality;
			double timestamp;           ///< the instrument's millisecond time stamp as a double
			Eigen::Matrix4d matrix;     ///< the raw pose
		};

		/// Counters of a record's intake (for diagnostics, tests and benchmarks).
		struct IntakeStatistics
		{
			std::uint64_t packets = 0;          ///< tracking packets taken in
			std::uint64_t droppedSamples = 0;   ///< oldest samples dropped from full queues
			std::uint64_t transfers = 0;        ///< transfers run
			std::int64_t longestLockWaitNs = 0; ///< longest wait of the intake for the cache mutex
		};

		/// What the handler keeps per shown stream.
		class ViewAndGlSequences
			: public SignalReceiver
			, public Utils::NotCopyable
		{
		public:
			/// Most samples an instrument's cache queue holds between two transfers; beyond it
			/// the oldest are dropped (counted, logged once per burst).
			static constexpr std::size_t maxQueuedSamples = 20000;

			explicit ViewAndGlSequences(TrackingStream* stream);
			/// Drops the connections (no intake runs afterwards), clears the cache, cancels the
			/// debouncer, takes every renderer out of every view, then destroys renderers and sequences.
			~ViewAndGlSequences() override;

			/// Adds every renderer to the view's GL view; the view joins `views`.
			void addView(GUI::View* view);
			/// Takes every renderer out of the view's GL view; the view leaves `views`.
			void removeView(GUI::View* view);
			const std::set<GUI::View*>& views() const { return m_views; }

			/// Points the renderer of that instrument (when there is one) at `options`.
			void setDisplayOptions(const std::string& instrumentId, GlTrackingSequence::DisplayOptions* options) const;

			/// The transfer of the cache into the sequences (GUI thread; run by the debouncer).
			void moveCacheToTrackingSequences();

			TrackingStream* stream() const { return m_stream.load(); }
			/// The sequence / renderer of an instrument, or null.
			TrackingSequence* trackingSequence(const std::string& instrumentId) const;
			GlTrackingSequence* glTrackingSequence(const std::string& instrumentId) const;
			/// Number of instruments with a sequence.
			std::size_t sequenceCount() const { return m_trackingSequences.size(); }
			IntakeStatistics statistics() const;
			/// Forgets the stream (it is being destroyed; any thread): waits for a running intake
			/// and a running transfer, after which no intake runs and no transfer touches the
			/// stream. The stream's display options, which the renderers point at, stay with the
			/// record until it goes.
			void detachStream();

		private:
			void onNewData(const std::shared_ptr<const StreamData>& data);
			void addRenderer(GlTrackingSequence& renderer);
			void removeRenderer(GlTrackingSequence& renderer);

			/// Null once the stream is being destroyed. Read and cleared under `m_streamMutex`.
			std::atomic<TrackingStream*> m_stream;
			/// Held by a transfer for as long as it uses the stream, and by `detachStream`.
			std::mutex m_streamMutex;
			/// The display options taken over from the deleted stream (the renderers point at them).
			std::unique_ptr<DataComponentBase> m_keptOptions;
			std::set<GUI::View*> m_views;
			std::unordered_map<std::string, std::unique_ptr<TrackingSequence>> m_trackingSequences;
			std::unordered_map<std::string, std::unique_ptr<GlTrackingSequence>> m_glTrackingSequences;
			std::unique_ptr<Debouncer> m_debouncer;
			mutable std::mutex m_cacheMutex;
			std::unordered_map<std::string, std::deque<CachedTrackingSample>> m_sampleCache;   // guarded by m_cacheMutex
			IntakeStatistics m_statistics;                                                     // guarded by m_cacheMutex
			bool m_dropping = false;                                                           // guarded by m_cacheMutex
		};

		TrackingStreamDisplayHandler();
		~TrackingStreamDisplayHandler() override;

		/// True for tracking streams.
		bool handlesType(const Data* data) const override;
		/// A tracking stream in a view whose GL view is a volume view.
		bool canBeShownInView(const Data* data, const GUI::View& view) const override;
		/// Creates the stream's record at its first showing, then adds the view to it.
		void show(Data* data, GUI::View& view) override;
		/// Takes the stream out of the view; its record stays.
		void hide(Data* data, GUI::View& view) override;
		void onViewDeleted(GUI::View& view) override;
		/// A `TrackingStreamDisplayOptionsWidget` for a stream with a record, else null.
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

		/// The stream is being destroyed: its record goes (on the GUI thread; from another
		/// thread the record is cut off from the stream at once, after a transfer under way has
		/// ended, and destroyed on the GUI thread).
		void onDataDeleted(const Data* data);

		using Records = std::unordered_map<const TrackingStream*, ViewAndGlSequences>;
		/// The records (GUI thread: only the GUI thread adds and removes records).
		const Records& records() const { return m_records; }
		/// The record of a stream, or null.
		ViewAndGlSequences* record(const Data* stream);

	private:
		/// Guards the two maps against the deletion of a stream on another thread. Never held
		/// while a transfer waits for anything.
		mutable std::mutex m_recordsMutex;
		Records m_records;
		/// The stream of each record by its address as data (deletion is announced on the data base).
		std::unordered_map<const Data*, const TrackingStream*> m_streamOfData;
		/// Cleared when the handler goes: queued removals of records then do nothing.
		std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
	};
}
