/*
 * Keeps released textures of one layout in a queue and hands them out again in place of new ones.
 * `acquire` takes the oldest entry, makes sure its readers are done and gives the image a weak
 * link to the pool, through which `recycle` later queues the texture or drops it. One mutex guards
 * queue, counters and log flag; it is not held while waiting on a fence or making a texture.
 */
#include "host/image/GlImagePool.h"

#include "host/core/Log.h"
#include "host/gl/GL.h"

#include <optional>
#include <string>
#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kGlImagePoolCategory = "GlImagePool";
	}

	std::size_t GlImagePool::capacityFor(const ImageDescriptor& descriptor, std::size_t maxImages, std::size_t maxBytes)
	{
		const std::size_t bytes = descriptor.byteSize();
		if (bytes == 0)
			return 0;
		// The division rounds down: 256 MiB over images of 8294400 bytes is 32, so a `maxImages`
		// of 50 gives 32 and one of 8 gives 8. An image larger than `maxBytes` gives 0, and such a
		// pool keeps nothing.
		return maxBytes / bytes < maxImages ? maxBytes / bytes : maxImages;
	}

	std::shared_ptr<GlImagePool> GlImagePool::create(const ImageDescriptor& descriptor, int options, std::size_t maxImages, std::size_t maxBytes)
	{
		// The constructor is private, which rules out `make_shared`; a shared owner is needed for
		// `weak_from_this` to give a usable link.
		return std::shared_ptr<GlImagePool>(new GlImagePool(descriptor, options, capacityFor(descriptor, maxImages, maxBytes)));
	}

	GlImagePool::GlImagePool(const ImageDescriptor& descriptor, int options, std::size_t capacity)
		: m_descriptor(descriptor)
		, m_options(options)
		, m_capacity(capacity)
	{
	}

	GlImagePool::~GlImagePool() = default;

	bool GlImagePool::fits(const ImageDescriptor& descriptor, int options) const
	{
		// Reads only const members, so `recycle` can call it while holding the mutex.
		return options == m_options && descriptor.sameLayout(m_descriptor);
	}

	GlImagePool::Counts GlImagePool::counts() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		Counts counts = m_counts;
		counts.pooled = m_entries.size();
		return counts;
	}

	GlImage GlImagePool::acquire()
	{
		std::optional<Entry> entry;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_entries.empty())
			{
				entry.emplace(std::move(m_entries.front()));
				m_entries.pop_front();
			}
		}
		// A null `releasedIn` must not match, even when no context is current here either: two
		// nulls say nothing about command order.
		if (entry && ((entry->releasedIn && entry->releasedIn == GL::currentNativeContext()) || entry->released.wait()))
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				++m_counts.reused;
			}
			GlImage image = std::move(entry->image);
			// the texture may have come from an image of another spacing
			image.setSpacing(m_descriptor.spacing, m_descriptor.isMetric);
			image.setShiftScale(m_descriptor.shift, m_descriptor.scale);
			image.setRecycler(weak_from_this());
			return image;
		}
		if (entry)
		{
			// still read, for all we know: not to be drawn into (the wait has logged why)
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_counts.dropped;
		}
		entry.reset();
		GlImage image(m_descriptor, m_options);
		if (image.isValid())
		{
			image.setRecycler(weak_from_this());
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_counts.made;
		}
		return image;
	}

	void GlImagePool::recycle(GlImage&& image) noexcept
	{
		std::optional<Entry> dropped;
		std::string reason;
		try
		{
			Entry entry{std::move(image), GL::SyncObject(), GL::currentNativeContext()};
			// Declared after the entry, so if building a reason throws, the mutex is released
			// before the texture is destroyed.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!fits(entry.image.descriptor(), entry.image.options()))
				reason = "an image of " + entry.image.descriptor().toString() + " does not fit the pool of " + m_descriptor.toString();
			else if (m_entries.size() >= m_capacity)
				reason = "the pool of " + m_descriptor.toString() + " holds its most, " + std::to_string(m_capacity) + " textures";
			if (reason.empty())
			{
				m_entries.push_back(std::move(entry));
				m_dropLogged = false;
				return;
			}
			++m_counts.dropped;
			if (m_dropLogged)
				reason.clear();
			m_dropLogged = true;
			dropped.emplace(std::move(entry));
		}
		catch (...)
		{
			// the image (and with it the texture) goes at the end of the call
			return;
		}
		// the texture and its fence are deleted outside the lock
		dropped.reset();
		if (reason.empty())
			return;
		try
		{
			QLM_LOG_DEBUG(kGlImagePoolCategory, "Deleting released textures: " + reason);
		}
		catch (...)
		{
		}
	}
}
