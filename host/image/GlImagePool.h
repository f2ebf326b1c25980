#pragma once

#include "host/gl/SyncObject.h"
#include "host/image/GlImage.h"
#include "host/image/ImageDescriptor.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace Quellmar
{
	/// A bounded store of released textures of one layout, for a producer that makes a new image of
	/// that layout for every frame and hands the old ones to consumers.
	///
	/// `acquire` gives an image of the pool's descriptor whose texture returns to the pool when
	/// its last image object is destroyed, on any thread. A texture comes back with a fence placed
	/// in the releasing thread's current context (when it has one: readers without a context of
	/// their own used lent contexts, which the host lets go only once their work is done); the
	/// texture is handed out again only after that fence has passed (at once to that same
	/// context, whose later commands follow the reads anyway). Textures beyond the bound, of
	/// another layout or options, or whose fence cannot be waited for are deleted and counted as
	/// dropped (logged once per run of drops).
	///
	/// Thread-safe. Create it with `create` (it hands out weak references to itself).
	class GlImagePool : public GlImage::Recycler, public std::enable_shared_from_this<GlImagePool>
	{
	public:
		/// Default bound on the bytes of the textures kept.
		static constexpr std::size_t defaultMaxBytes = std::size_t(256) << 20;

		struct Counts
		{
			std::size_t made = 0;      ///< new textures made by `acquire`
			std::size_t reused = 0;    ///< textures handed out again
			std::size_t dropped = 0;   ///< released textures deleted instead of kept
			std::size_t pooled = 0;    ///< textures kept now
		};

		/// A pool for images of `descriptor` (its layout: pixel type, extent, channels) and the
		/// `GlImage` options, keeping at most `maxImages` textures and at most `maxBytes` bytes of
		/// them.
		static std::shared_ptr<GlImagePool> create(const ImageDescriptor& descriptor, int options, std::size_t maxImages,
			std::size_t maxBytes = defaultMaxBytes);
		~GlImagePool() override;

		GlImagePool(const GlImagePool&) = delete;
		GlImagePool& operator=(const GlImagePool&) = delete;

		/// An image of the pool's descriptor with undefined content: a released texture once its
		/// readers are done with it, else a new one. Invalid when no texture can be made (logged by
		/// `GlImage`).
		GlImage acquire();

		/// The most textures of `descriptor` a pool with these bounds keeps.
		static std::size_t capacityFor(const ImageDescriptor& descriptor, std::size_t maxImages, std::size_t maxBytes = defaultMaxBytes);

		/// True when an image of `descriptor` and `options` can come from this pool.
		bool fits(const ImageDescriptor& descriptor, int options) const;
		/// Most textures kept at once (from both bounds).
		std::size_t capacity() const { return m_capacity; }
		const ImageDescriptor& descriptor() const { return m_descriptor; }
		Counts counts() const;

		void recycle(GlImage&& image) noexcept override;

	private:
		GlImagePool(const ImageDescriptor& descriptor, int options, std::size_t capacity);

		struct Entry
		{
			GlImage image;
			/// Placed when the texture came back; passed once its readers are done.
			GL::SyncObject released;
			/// The context current where it came back (null for none): commands of that
			/// context are ordered after the readers' without a wait.
			void* releasedIn = nullptr;
		};

		const ImageDescriptor m_descriptor;
		const int m_options;
		const std::size_t m_capacity;
		mutable std::mutex m_mutex;
		std::deque<Entry> m_entries;   ///< oldest release first
		Counts m_counts;
		bool m_dropLogged = false;     ///< the current run of drops has been logged
	};
}
