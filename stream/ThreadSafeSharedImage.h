#pragma once

#include "host/core/Flags.h"
#include "host/image/SharedImage.h"

#include <memory>
#include <mutex>

namespace Quellmar
{
	class Image;

	/// A shared image that several threads may read at once: the image inside every image frame.
	///
	/// The synchronisation of its CPU and GPU copies (`syncMem`, `syncGl`, and so `mem()` and
	/// `gl()`) is serialised by a mutex of its own, so two consumers asking for the same copy at
	/// the same time never run the host's synchronisation twice at once. Its GPU copy is released
	/// inside an OpenGL context lent by the context manager, so the last holder may drop the image
	/// on any thread, with or without a current context.
	class ThreadSafeSharedImage : public SharedImage
	{
	public:
		/// A copy of `other` (frame images are shallow copies: pixel data shared).
		ThreadSafeSharedImage(const SharedImage& other, Flags<CloneOptions> options);
		/// Takes over the content of `other`, which is left empty.
		explicit ThreadSafeSharedImage(SharedImage&& other) noexcept;
		/// Wraps a memory or OpenGL image (shared with the caller).
		explicit ThreadSafeSharedImage(std::shared_ptr<Image> image);
		/// Releases the GPU copy, if there is one, inside an OpenGL context.
		~ThreadSafeSharedImage() override;

		ThreadSafeSharedImage(const ThreadSafeSharedImage&) = delete;
		ThreadSafeSharedImage& operator=(const ThreadSafeSharedImage&) = delete;

		/// Makes a current CPU copy when there is none or it is out of date; serialised.
		void syncMem() const override;
		/// Makes a current GPU copy when there is none or it is out of date; serialised.
		void syncGl() const override;

	private:
		mutable std::mutex m_syncMutex;
	};
}
