#include "processing/ImageStreamCache.h"

#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"

#include <algorithm>
#include <typeinfo>
#include <unordered_set>
#include <utility>

namespace Quellmar
{
	namespace
	{
		void logDebug(const char* message)
		{
			if (Log::isAccepted(Log::Debug, ""))
				Log::log(Log::Debug, "", message, "", -1);
		}
	}

	// --- StreamSharedImageSet ---

	StreamSharedImageSet::StreamSharedImageSet(ImageStreamCache* cache, SharedImageSet* set)
		: cache(cache)
		, imageSet(set)
	{
	}

	StreamSharedImageSet::StreamSharedImageSet(const StreamSharedImageSet& other)
		: cache(other.cache)
		, imageSet(other.imageSet)
	{
		if (cache && imageSet)
			cache->inc(imageSet);
	}

	StreamSharedImageSet::StreamSharedImageSet(StreamSharedImageSet&& other) noexcept
		: cache(std::exchange(other.cache, nullptr))
		, imageSet(std::exchange(other.imageSet, nullptr))
	{
	}

	StreamSharedImageSet& StreamSharedImageSet::operator=(const StreamSharedImageSet& other)
	{
		if (this == &other)
			return *this;
		if (other.cache && other.imageSet)
			other.cache->inc(other.imageSet);
		reset();
		cache = other.cache;
		imageSet = other.imageSet;
		return *this;
	}

	StreamSharedImageSet& StreamSharedImageSet::operator=(StreamSharedImageSet&& other) noexcept
	{
		if (this == &other)
			return *this;
		reset();
		cache = std::exchange(other.cache, nullptr);
		imageSet = std::exchange(other.imageSet, nullptr);
		return *this;
	}

	StreamSharedImageSet::~StreamSharedImageSet()
	{
		reset();
	}

	void StreamSharedImageSet::reset()
	{
		ImageStreamCache* c = std::exchange(cache, nullptr);
		SharedImageSet* set = std::exchange(imageSet, nullptr);
		if (c && set)
			c->dec(set);
	}

	// --- ImageStreamCache ---

	ImageStreamCache& ImageStreamCache::ref()
	{
		static ImageStreamCache cache;
		return cache;
	}

	ImageStreamCache::ImageStreamCache() = default;

	ImageStreamCache::~ImageStreamCache()
	{
		// Display sets still held by handles are not deleted here; they stop following their
		// streams' display options.
		disconnectAll();
		std::vector<std::shared_ptr<SignalConnection>> displayOptions;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			for (auto& entry : m_streamElements)
				if (entry.second.displayOptionsConnection)
					displayOptions.push_back(std::move(entry.second.displayOptionsConnection));
		}
		for (const auto& connection : displayOptions)
			connection->disconnect();
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		m_syncObjects.clear();
		m_pendingFrames.clear();
		m_streamElements.clear();
		m_lastSizes.clear();
		m_refCounts.clear();
		m_watchedStreams.clear();
	}

	StreamSharedImageSet ImageStreamCache::image(ImageStream* stream)
	{
		if (!stream)
			return {};

		SharedImageSet* set = nullptr;
		bool watchDeletion = false;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto found = m_streamElements.find(stream);
			if (found != m_streamElements.end())
			{
				set = found->second.imageSet;
				++m_refCounts[set];
				return StreamSharedImageSet(this, set);
			}

			set = new SharedImageSet();
			set->setName(stream->name());
			set->properties().setParam("topDown", stream->topDown());

			// Placeholder until the first frame: black, as large as the last frame of the stream.
			const Data::Kind kind = stream->kind();
			if (kind == Data::Kind::ImageStream || kind == Data::Kind::VolumeStream)
			{
				Size size = {16, 16, 1};
				auto last = m_lastSizes.find(stream);
				if (last != m_lastSizes.end() && last->second[0] > 0 && last->second[1] > 0 && last->second[2] > 0)
					size = last->second;
				if (kind == Data::Kind::ImageStream && size[2] > 0)
					size[2] = 1;
				if (kind == Data::Kind::VolumeStream && size[2] == 1)
					size[2] = 16;
				std::unique_ptr<TypedImage<unsigned char>> placeholder = TypedImage<unsigned char>::create(size[0], size[1], size[2], 1, nullptr);
				if (placeholder)
				{
					placeholder->fill(0);
					set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(placeholder))));
				}
			}
			set->setModality(stream->modality());

			StreamCacheElement element;
			element.imageSet = set;
			m_streamElements[stream] = element;
			m_refCounts[set] = 0;
			// A stream attached before still has the cache listening to its deletion.
			watchDeletion = m_watchedStreams.emplace(stream, stream).second;
		}

		// Display options, outside the mutex: adding a component announces it to whoever listens.
		// The set's options follow the stream's, except for label streams: their display set keeps
		// options of its own.
		DisplayOptions2d& streamOptions = stream->components().getOrCreate<DisplayOptions2d>();
		DisplayOptions2d& setOptions = set->components().getOrCreate<DisplayOptions2d>();
		if (stream->modality() != Data::Modality::Label)
		{
			setOptions.takeSettingsFrom(streamOptions);
			// The set's options are looked up on every change: someone may have replaced them.
			std::shared_ptr<SignalConnection> connection = streamOptions.signalChanged.connect([set](DisplayOptions2d* options) {
				if (options)
					set->components().getOrCreate<DisplayOptions2d>().takeSettingsFrom(*options);
			});
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto element = m_streamElements.find(stream);
			if (element != m_streamElements.end())
				element->second.displayOptionsConnection = std::move(connection);
		}

		stream->signalNewData.connect(this, &ImageStreamCache::onNewStreamData);
		if (watchDeletion)
			stream->signalDeleted.connect(this, &ImageStreamCache::onStreamDeleted);
		logDebug("Attaching ImageStreamCache to ImageStream");

		inc(set);
		return StreamSharedImageSet(this, set);
	}

	void ImageStreamCache::inc(SharedImageSet* set)
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		++m_refCounts[set];
	}

	void ImageStreamCache::dec(SharedImageSet* set)
	{
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto count = m_refCounts.find(set);
			if (count == m_refCounts.end())
				return;   // not a set of this cache (or given back more often than taken)
			if (--count->second > 0)
				return;
		}

		ImageStream* stream = this->stream(set);
		if (stream)
		{
			logDebug("Detaching ImageStreamCache from ImageStream");
			// Waits for an emission in progress: no frame of this stream arrives afterwards.
			// The deletion stays watched: what the cache keeps of the stream (its last frame
			// size) goes when the stream goes.
			stream->signalNewData.disconnect(this);

			std::shared_ptr<SignalConnection> displayOptions;
			std::shared_ptr<const ImageStreamData> pending;
			{
				std::lock_guard<std::mutex> lock(m_cacheMutex);
				auto element = m_streamElements.find(stream);
				if (element != m_streamElements.end())
				{
					displayOptions = std::move(element->second.displayOptionsConnection);
					m_streamElements.erase(element);
				}
				// Nobody shows the stream any more: its last frame need not be held.
				auto found = m_pendingFrames.find(stream);
				if (found != m_pendingFrames.end())
					pending.swap(found->second.frame);
			}
			if (displayOptions)
				displayOptions->disconnect();
		}

		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			m_refCounts.erase(set);
		}
		delete set;
	}

	ImageStream* ImageStreamCache::stream(SharedImageSet* set)
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		return streamLocked(set);
	}

	ImageStream* ImageStreamCache::streamLocked(SharedImageSet* set) const
	{
		for (const auto& [stream, element] : m_streamElements)
		{
			if (element.imageSet == set)
				return stream;
		}
		return nullptr;
	}

	int ImageStreamCache::refCount(SharedImageSet* set) const
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		auto found = m_refCounts.find(set);
		return found == m_refCounts.end() ? 0 : found->second;
	}

	bool ImageStreamCache::hasFrame(ImageStream* stream) const
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		auto found = m_streamElements.find(stream);
		return found != m_streamElements.end() && found->second.hasFrame;
	}

	bool ImageStreamCache::isAttached(ImageStream* stream) const
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		return m_streamElements.count(stream) > 0;
	}

	int ImageStreamCache::pendingFenceCount() const
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		return static_cast<int>(m_syncObjects.size());
	}

	int ImageStreamCache::keptStreamCount() const
	{
		std::lock_guard<std::mutex> lock(m_cacheMutex);
		std::unordered_set<const ImageStream*> streams;
		for (const auto& entry : m_watchedStreams)
			streams.insert(entry.second);
		for (const auto& entry : m_streamElements)
			streams.insert(entry.first);
		for (const auto& entry : m_pendingFrames)
			streams.insert(entry.second.stream);
		for (const auto& entry : m_lastSizes)
			streams.insert(entry.first);
		return static_cast<int>(streams.size());
	}

	void ImageStreamCache::onNewStreamData(std::shared_ptr<const StreamData> data)
	{
		const StreamData* base = data.get();
		if (!base)
			return;
		// The usual record is exactly an image record: its type is compared, not searched.
		const auto* record = typeid(*base) == typeid(ImageStreamData) ? static_cast<const ImageStreamData*>(base)
																		: dynamic_cast<const ImageStreamData*>(base);
		if (!record || !record->stream())
			return;
		const Stream* source = record->stream();
		// The record itself is kept (sharing the slot's reference): its images are read on the
		// GUI thread when it is taken over, so the hand-over allocates nothing.
		std::shared_ptr<const ImageStreamData> frame(std::move(data), record);

		std::shared_ptr<const ImageStreamData> replaced;   // released after the mutex
		bool postNotice = false;
		ImageStream* stream = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto entry = m_pendingFrames.find(source);
			if (entry == m_pendingFrames.end())
			{
				// The first frame of a stream: only image streams get an entry.
				auto* imageStream = dynamic_cast<ImageStream*>(record->stream());
				if (!imageStream)
					return;
				entry = m_pendingFrames.emplace(source, PendingFrame()).first;
				entry->second.stream = imageStream;
			}
			PendingFrame& pending = entry->second;
			stream = pending.stream;
			replaced.swap(pending.frame);
			pending.frame = std::move(frame);
			if (GL::ContextManager::hasCurrent() && pending.frame->containsGlImage())
			{
				m_syncObjects.emplace_back();
				GL::flush();
			}
			// One notice on its way takes over whatever frame is newest when it arrives.
			postNotice = !pending.noticePosted;
			pending.noticePosted = true;
		}
		if (postNotice)
			QtHelpers::callOn(this, [this, stream]() { onImageReceived(stream); });
	}

	void ImageStreamCache::onImageReceived(ImageStream* stream)
	{
		std::shared_ptr<const ImageStreamData> frame;   // released after the mutex
		std::vector<GL::SyncObject> fences;
		SharedImageSet* set = nullptr;
		Data::Modality modality = Data::Modality::NA;
		int focus = 0;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto pendingEntry = m_pendingFrames.find(stream);
			if (pendingEntry == m_pendingFrames.end())
				return;   // not ours (any more)
			// This notice is handled: the producer posts the next one for its next frame.
			pendingEntry->second.noticePosted = false;
			auto element = m_streamElements.find(stream);
			if (element == m_streamElements.end() || !pendingEntry->second.frame || !element->second.imageSet)
				return;   // taken over by an earlier notice, or not ours (any more)

			fences.swap(m_syncObjects);
			frame.swap(pendingEntry->second.frame);
			set = element->second.imageSet;
			modality = stream->modality();
			focus = stream->focus();
		}

		// Outside the mutex: producers go on handing over frames meanwhile. The set and the
		// fences are the GUI thread's alone: only it takes frames over and deletes sets.
		// Every producer's GPU work so far has completed before any image is cloned.
		for (const GL::SyncObject& fence : fences)
			fence.wait();
		fences.clear();
		const std::vector<std::shared_ptr<const SharedImage>> pending = frame->images();
		if (pending.empty())
			return;   // a frame without images leaves the set as it is
		const int p = static_cast<int>(pending.size());
		const int s = set->size();
		if (p < s)
			set->remove(p, s - p);
		// The set's image objects stay the same objects: views pointing at them stay valid.
		for (int i = 0; i < std::min(p, s); ++i)
		{
			std::unique_ptr<SharedImage> clone = pending[i]->clone(SharedImage::ShallowCopy);
			*set->get(i) = std::move(*clone);
		}
		for (int i = s; i < p; ++i)
			set->add(std::shared_ptr<SharedImage>(pending[i]->clone(SharedImage::ShallowCopy)));

		// Outside the mutex: the set's change signals may reach slots that ask the cache.
		set->setModality(modality);
		set->setFocus(focus);
		Size size = {0, 0, 0};
		if (std::shared_ptr<SharedImage> current = set->getShared(-1))
		{
			const ImageDescriptor descriptor = current->descriptor();
			size = {descriptor.width, descriptor.height, descriptor.slices};
		}
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			auto element = m_streamElements.find(stream);
			if (element != m_streamElements.end() && element->second.imageSet == set)
			{
				m_lastSizes[stream] = size;
				element->second.hasFrame = true;
			}
		}
		emit updateRequested();
	}

	void ImageStreamCache::onStreamDeleted(const Data* data)
	{
		PendingFrame pending;   // released after the mutex
		std::shared_ptr<SignalConnection> displayOptions;
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			// Found by the data object it was attached as: the stream's own parts are gone by now.
			auto watched = m_watchedStreams.find(data);
			if (watched == m_watchedStreams.end())
				return;
			ImageStream* stream = watched->second;
			m_watchedStreams.erase(watched);
			auto element = m_streamElements.find(stream);
			if (element != m_streamElements.end())
			{
				logDebug("Detaching ImageStreamCache from ImageStream because stream was deleted");
				displayOptions = std::move(element->second.displayOptionsConnection);
				m_streamElements.erase(element);
			}
			// A detached stream left its last size and perhaps a frame not taken over.
			auto found = m_pendingFrames.find(stream);
			if (found != m_pendingFrames.end())
			{
				pending = std::move(found->second);
				m_pendingFrames.erase(found);
			}
			m_lastSizes.erase(stream);
		}
		if (displayOptions)
			displayOptions->disconnect();
	}
}
