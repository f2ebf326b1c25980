#pragma once

#include "host/core/Flags.h"
#include "host/image/GlImage.h"
#include "host/image/Image.h"
#include "host/image/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>

namespace Quellmar
{
	/// An image with a CPU memory copy and an OpenGL copy, kept in step on demand.
	///
	/// Either copy may be missing; at most one of two present copies is out of date (the other
	/// one then holds the content). `syncMem`/`syncGl` make the requested copy present and
	/// current, `makeExclusive` keeps the content in one place only. Writers of one copy say so
	/// with `setDirtyMem`/`setDirtyGl`, which marks the other copy out of date.
	///
	/// All operations lock the image's own mutex, so several threads may read the descriptor,
	/// ask for a copy and clone at once. Pointers handed out (`mem()`, `gl()`) stay valid until
	/// the copy they point to is dropped (`makeExclusive`, move assignment, destruction).
	///
	/// Without OpenGL (see `GL::ContextManager`) the OpenGL operations fail, memory copies are
	/// kept, and an image built from an OpenGL image that could not be made gets a zeroed
	/// memory copy instead, so CPU paths keep working.
	class SharedImage
	{
	public:
		/// Options of `clone` and the copying constructor.
		enum CloneOptions : int
		{
			NoCloneOptions = 0,
			MemoryOnly = 1,    ///< copy (or share) only the memory copy, making it current first
			OpenGLOnly = 2,    ///< copy (or share) only the OpenGL copy, making it current first
			ShallowCopy = 4    ///< share the pixel data instead of copying it: new image objects over
			                   ///< the same buffer and texture, so pixel changes show in both;
			                   ///< spacing and the other descriptor fields stay per image
		};

		/// An empty image (no copy) with a default descriptor.
		SharedImage();
		/// Wraps a memory image or an OpenGL image (shared with the caller). Null, or an image of
		/// another kind, gives an empty image (logged).
		explicit SharedImage(std::shared_ptr<Image> image);
		/// A zeroed memory image of the descriptor.
		explicit SharedImage(const ImageDescriptor& descriptor);
		/// Takes over an OpenGL image.
		explicit SharedImage(GlImage&& image);
		/// A copy of `other`; without options an independent deep copy of every current copy.
		SharedImage(const SharedImage& other, Flags<CloneOptions> options);
		/// Takes over the content of `other`, which is left empty.
		SharedImage(SharedImage&& other) noexcept;
		/// Replaces the content with that of `other` (left empty); this object stays the same object.
		SharedImage& operator=(SharedImage&& other) noexcept;
		SharedImage(const SharedImage&) = delete;
		SharedImage& operator=(const SharedImage&) = delete;
		virtual ~SharedImage();

		/// A new image owned by the caller, see the copying constructor.
		std::unique_ptr<SharedImage> clone(Flags<CloneOptions> options = NoCloneOptions) const;

		/// Brings every present copy up to date.
		virtual void sync() const;
		/// Makes a current memory copy (reading the OpenGL copy back when needed); the OpenGL copy
		/// stays.
		virtual void syncMem() const;
		/// Makes a current OpenGL copy (uploading the memory copy when needed); the memory copy
		/// stays. Without OpenGL nothing changes (logged).
		virtual void syncGl() const;
		/// Leaves the content in `location` only (Memory or OpenGL) and returns true. The other
		/// copy is dropped only once the requested one holds the content, so a failure (such as
		/// OpenGL not being available) loses nothing and returns false. An empty image gives false.
		bool makeExclusive(Image::Location location);

		/// The memory copy was changed: it holds the content, the OpenGL copy is out of date.
		void setDirtyMem();
		/// The OpenGL copy was changed: it holds the content, the memory copy is out of date.
		void setDirtyGl();

		/// The current memory copy (synchronised first); null when the image is empty or the
		/// memory copy cannot be made.
		MemImage* mem();
		const MemImage* mem() const;
		/// The memory copy as a shared pointer, brought up to date when it is present but out of
		/// date; empty when the image has no memory copy (none is made).
		std::shared_ptr<MemImage> sharedMem() const;
		/// Makes `memory` (shared with the caller and whoever else holds it) this image's memory
		/// copy in place of its own, which is released when nobody else holds it. An OpenGL copy
		/// is kept but marked out of date (it is dropped only where its context is current).
		/// A recording gives the pixels of frames that are safely on disk back this way, by
		/// sharing another frame's memory. Null is refused (false, nothing changes).
		bool assign(std::shared_ptr<MemImage> memory);

		/// The current OpenGL copy (synchronised first); null when there is none and none can be made.
		GlImage* gl();
		const GlImage* gl() const;

		bool hasMem() const;
		bool hasGl() const;
		bool isMemOutOfDate() const;
		bool isGlOutOfDate() const;
		/// True without any copy.
		bool isEmpty() const;
		/// Where the content is to be had most cheaply: Memory when there is a current memory
		/// copy, else OpenGL when there is an OpenGL copy, else Empty.
		Image::Location location() const;

		ImageDescriptor descriptor() const;
		int width() const;
		int height() const;
		int slices() const;
		int channels() const;
		int pixelType() const;
		Eigen::Vector3d spacing() const;

		/// Sets the spacing of the image and its copies; the first form keeps the metric flag.
		void setSpacing(const Eigen::Vector3d& spacing);
		void setSpacing(const Eigen::Vector3d& spacing, bool metric);
		void setShiftScale(double shift, double scale);

	protected:
		/// For subclasses that take the lock for a series of reads of the state below.
		std::mutex& stateMutex() const { return m_mutex; }
		/// Drops the OpenGL copy (for subclasses that must release it in a particular context).
		void releaseGl();

		// The state, guarded by m_mutex. At most one present copy is out of date.
		mutable std::shared_ptr<MemImage> m_memImage;   ///< CPU copy, may be empty
		mutable std::shared_ptr<GlImage> m_glImage;     ///< OpenGL copy, may be empty
		mutable bool m_memOutOfDate = false;            ///< the CPU copy lags behind the OpenGL copy
		mutable bool m_glOutOfDate = false;             ///< the OpenGL copy lags behind the CPU copy
		ImageDescriptor m_descriptor;                    ///< descriptor of an image without copies

	private:
		// each expects m_mutex held
		bool syncMemLocked() const;
		bool syncGlLocked() const;
		ImageDescriptor descriptorLocked() const;

		mutable std::mutex m_mutex;
	};
}
