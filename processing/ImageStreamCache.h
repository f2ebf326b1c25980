#pragma once

#include "host/core/SignalReceiver.h"
#include "host/gl/SyncObject.h"
#include "stream/ImageStream.h"

#include <QMetaType>
#include <QObject>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	class Data;
	class ImageStreamCache;
	class SharedImage;
	class ImageStreamData;
	class SharedImageSet;
	class SignalConnection;
	class StreamData;

	/// A counted handle on a display image set of the `ImageStreamCache`.
	///
	/// Copies count one reference more; destroying a handle that holds both a cache and a set
	/// gives its reference back, and the last one detaches the cache from the stream and deletes
	/// the set. Handles are made, copied and destroyed on the GUI thread only. The consumer reads
	/// the display set through `imageSet`, on the GUI thread, at any time.
	class StreamSharedImageSet
	{
	public:
		/// An empty handle (no cache, no set).
		StreamSharedImageSet() = default;
		StreamSharedImageSet(const StreamSharedImageSet& other);
		StreamSharedImageSet(StreamSharedImageSet&& other) noexcept;
		StreamSharedImageSet& operator=(const StreamSharedImageSet& other);
		StreamSharedImageSet& operator=(StreamSharedImageSet&& other) noexcept;
		virtual ~StreamSharedImageSet();

		/// Gives the reference back now; the handle is empty afterwards.
		void reset();

		ImageStreamCache* cache = nullptr;
		SharedImageSet* imageSet = nullptr;

	private:
		friend class ImageStreamCache;
		/// Takes over one reference that the cache counted already.
		StreamSharedImageSet(ImageStreamCache* cache, SharedImageSet* set);
	};

	/// The one place where image frames cross from the threads that produce them to the GUI
	/// thread.
	///
	/// GUI consumers of an image stream ask for its display set (`image`): a `SharedImageSet`
	/// named after the stream that the cache keeps up to date with the stream's newest frame.
	/// The cache attaches to a stream with the first handle and detaches with the last.
	///
	/// On the producing thread a frame only becomes the stream's pending frame (replacing one
	/// still pending), its GPU work is fenced, and `onImageReceived` is posted unless a notice for
	/// the stream is already on its way (it will take over the newest frame). On the GUI thread
	/// the pending frame's images are taken over into the display set as shallow clones (the set's
	/// image objects stay the same objects) and `updateRequested` is emitted. Frames arriving faster
	/// than the GUI thread takes them are dropped; only the newest is shown.
	///
	/// Stream and display set both carry a `DisplayOptions2d` (made when missing); the set's take
	/// over the stream's settings on attaching and with every change of the stream's, except for
	/// label streams, whose display set keeps options of its own.
	///
	/// A detached stream stays known by its last frame size (the next attachment's placeholder
	/// takes it) until the stream is deleted: the cache listens to a stream's deletion from its
	/// first attachment on.
	///
	/// Threads: `onNewStreamData` runs on producers inside the stream's `signalNewData`; every other
	/// operation on the GUI thread, the thread the cache lives on. Lock order: a stream's signal
	/// lock, then the cache's mutex; the cache never holds its mutex while it connects to or
	/// disconnects from a stream.
	class ImageStreamCache : public QObject, public SignalReceiver
	{
		Q_OBJECT

	public:
		/// What the cache keeps of an attached stream.
		struct StreamCacheElement
		{
			/// The display set; deleted by the cache when its count drops to zero.
			SharedImageSet* imageSet = nullptr;
			/// Makes the set's display options follow the stream's; empty when they do not follow.
			std::shared_ptr<SignalConnection> displayOptionsConnection;
			/// The display set holds the images of a frame of the stream (not the placeholder).
			bool hasFrame = false;
		};

		/// The process-wide cache, made on first use (on the GUI thread).
		static ImageStreamCache& ref();

		/// A cache of its own; the system uses `ref()`.
		ImageStreamCache();
		~ImageStreamCache() override;

		/// A handle on the stream's display set, counting one reference; attaches to the stream on
		/// its first request. A null stream gives an empty handle.
		StreamSharedImageSet image(ImageStream* stream);
		/// One reference more on the set; a set without an entry starts from 0.
		void inc(SharedImageSet* set);
		/// One reference less; at zero, detaches from the stream and deletes the set. A set the
		/// cache does not count is left alone.
		void dec(SharedImageSet* set);
		/// The stream whose display set this is, or null.
		ImageStream* stream(SharedImageSet* set);

		/// Number of live handles on the set (0 when it has no entry).
		int refCount(SharedImageSet* set) const;

		/// True when the stream's display set holds the images of a frame the stream produced,
		/// false while it holds the placeholder (or the stream has no display set).
		bool hasFrame(ImageStream* stream) const;
		/// Whether the cache is attached to the stream.
		bool isAttached(ImageStream* stream) const;
		/// Number of producer fences not waited for yet.
		int pendingFenceCount() const;
		/// Number of streams the cache keeps anything of: attached ones, and detached ones whose
		/// last frame size (or a frame not taken over) is kept until they are deleted.
		int keptStreamCount() const;

		/// Keeps the frame's images as the stream's pending frame; runs on the producing thread.
		void onNewStreamData(std::shared_ptr<const StreamData> data);
		/// Forgets a deleted stream, attached or not; its display set lives on while handles hold it.
		void onStreamDeleted(const Data* data);

	signals:
		/// A display set was updated.
		void updateRequested();

	public slots:
		/// Takes the stream's pending frame over into its display set.
		void onImageReceived(ImageStream* stream);

	private:
		/// The stream whose element holds the set, or null. Needs m_cacheMutex.
		ImageStream* streamLocked(SharedImageSet* set) const;

		using Size = std::array<std::int32_t, 3>;

		/// A stream's frame between its producer and the GUI thread.
		struct PendingFrame
		{
			/// The stream the entry is for, as the notice names it.
			ImageStream* stream = nullptr;
			/// The newest frame not taken over yet; null when nothing is pending.
			std::shared_ptr<const ImageStreamData> frame;
			/// Whether an `onImageReceived` notice for the stream is posted and not yet handled.
			bool noticePosted = false;
		};

		/// Keyed by the stream as records name it, so that a producer finds its entry without a cast.
		std::unordered_map<const Stream*, PendingFrame> m_pendingFrames;
		std::unordered_map<ImageStream*, StreamCacheElement> m_streamElements;
		std::unordered_map<ImageStream*, Size> m_lastSizes;
		std::unordered_map<SharedImageSet*, std::int32_t> m_refCounts;
		/// The streams whose deletion the cache listens to, by the data object they were attached
		/// as: from the first attachment until the deletion, also while detached, so that the
		/// pending frame and the last size of a detached stream go with the stream.
		std::unordered_map<const Data*, ImageStream*> m_watchedStreams;
		/// Guards the pending frames, the fences, the last sizes, the elements and the counts.
		mutable std::mutex m_cacheMutex;
		/// Fences of producer threads not waited for yet, for all streams.
		std::vector<GL::SyncObject> m_syncObjects;
	};
}

Q_DECLARE_METATYPE(Quellmar::ImageStream*)
