/*
 * Keeps one image as a memory copy, an OpenGL copy or both, and transfers pixels between them on
 * request. Two flags record which copy lags: writers set them through setDirtyMem and setDirtyGl,
 * and mem() and gl() lead to syncMemLocked and syncGlLocked, which download or upload and then
 * clear the flag. The methods ending in Locked expect m_mutex to be held, while the public ones
 * take it themselves; it is not recursive, so a public method must not be called under the lock.
 */
#include "host/image/SharedImage.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"

#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kSharedImageCategory = "SharedImage";

		/// A zeroed memory image in place of an OpenGL image that could not be made.
		std::shared_ptr<MemImage> memoryStandIn(const ImageDescriptor& descriptor)
		{
			QLM_LOG_DEBUG(kSharedImageCategory, "No OpenGL image of " + descriptor.toString() + "; keeping the image in memory");
			return std::shared_ptr<MemImage>(MemImage::create(descriptor));
		}
	}

	SharedImage::SharedImage() = default;

	SharedImage::SharedImage(std::shared_ptr<Image> image)
	{
		if (!image)
		{
			QLM_LOG_ERROR(kSharedImageCategory, "Cannot make a shared image from a null image");
			return;
		}
		m_descriptor = image->descriptor();
		if (auto mem = std::dynamic_pointer_cast<MemImage>(image))
			m_memImage = std::move(mem);
		else if (auto gl = std::dynamic_pointer_cast<GlImage>(image))
		{
			if (gl->isValid())
				m_glImage = std::move(gl);
			else
				m_memImage = memoryStandIn(m_descriptor);
		}
		else
			QLM_LOG_ERROR(kSharedImageCategory, std::string("Cannot make a shared image from an image in location ") + Image::locationName(image->location()));
	}

	SharedImage::SharedImage(const ImageDescriptor& descriptor)
		: m_memImage(MemImage::create(descriptor))
		, m_descriptor(descriptor)
	{
	}

	SharedImage::SharedImage(GlImage&& image)
		: m_descriptor(image.descriptor())
	{
		if (image.isValid())
			m_glImage = std::make_shared<GlImage>(std::move(image));
		else
			m_memImage = memoryStandIn(m_descriptor);
	}

	SharedImage::SharedImage(const SharedImage& other, Flags<CloneOptions> options)
	{
		const bool shallow = options.testAny(ShallowCopy);
		// MemoryOnly and OpenGLOnly together cancel out: both copies are wanted, as with neither
		// option.
		bool wantMem = !options.testAny(OpenGLOnly) || options.testAny(MemoryOnly);
		bool wantGl = !options.testAny(MemoryOnly) || options.testAny(OpenGLOnly);
		// a restricted copy needs that copy current first (virtual: subclasses serialise syncing)
		if (wantMem && !wantGl)
			other.syncMem();
		else if (wantGl && !wantMem)
			other.syncGl();

		// Locked only after syncing, because syncMem and syncGl take this mutex themselves.
		// Another thread may change the state in between, so presence and flags are read afresh
		// under the lock.
		std::lock_guard<std::mutex> lock(other.m_mutex);
		m_descriptor = other.descriptorLocked();
		const bool memPresent = static_cast<bool>(other.m_memImage);
		const bool glPresent = static_cast<bool>(other.m_glImage);
		// a restricted copy whose copy could not be made takes what there is, losing nothing
		if (wantMem != wantGl && !(wantMem ? memPresent : glPresent))
			wantMem = wantGl = true;

		if (shallow)
		{
			if (wantMem && memPresent)
				m_memImage = other.m_memImage->shallowCopy();
			if (wantGl && glPresent)
				m_glImage = other.m_glImage->shallowCopy();
			m_memOutOfDate = m_memImage && m_glImage && other.m_memOutOfDate;
			m_glOutOfDate = m_memImage && m_glImage && other.m_glOutOfDate;
			if (!m_memImage && !m_glImage && (memPresent || glPresent))
			{
				// only the out-of-date copy was asked for: share the current one as well
				if (memPresent)
					m_memImage = other.m_memImage->shallowCopy();
				if (glPresent)
					m_glImage = other.m_glImage->shallowCopy();
				m_memOutOfDate = other.m_memOutOfDate;
				m_glOutOfDate = other.m_glOutOfDate;
			}
			return;
		}

		// deep copy: the current copies only
		if (wantMem && memPresent && !other.m_memOutOfDate)
			m_memImage = other.m_memImage->clone();
		// Out-of-date copies are left behind, so both flags of the new image can stay false. After
		// setDirtyMem, for example, an unrestricted clone receives just the memory copy, and its
		// texture is made when first asked for.
		if (wantGl && glPresent && !other.m_glOutOfDate)
			m_glImage = other.m_glImage->clone();
		if (!m_memImage && !m_glImage && (memPresent || glPresent))
		{
			// what was asked for could not be copied (out of date, or OpenGL failed): fall back to
			// a memory copy of the content
			if (other.syncMemLocked())
				m_memImage = other.m_memImage->clone();
			if (!m_memImage)
				QLM_LOG_ERROR(kSharedImageCategory, "Could not copy an image of " + m_descriptor.toString());
		}
	}

	SharedImage::SharedImage(SharedImage&& other) noexcept
	{
		// Only the source needs locking, since no other thread can know the object under
		// construction. The source loses its copies but keeps its m_descriptor, which it goes on
		// reporting.
		std::lock_guard<std::mutex> lock(other.m_mutex);
		m_memImage = std::move(other.m_memImage);
		m_glImage = std::move(other.m_glImage);
		m_memOutOfDate = std::exchange(other.m_memOutOfDate, false);
		m_glOutOfDate = std::exchange(other.m_glOutOfDate, false);
		m_descriptor = other.m_descriptor;
	}

	SharedImage& SharedImage::operator=(SharedImage&& other) noexcept
	{
		// Besides saving work, this keeps the scoped_lock below from being given the same mutex
		// twice.
		if (this == &other)
			return *this;
		std::shared_ptr<MemImage> oldMem;
		std::shared_ptr<GlImage> oldGl;
		{
			// Acquires both mutexes with deadlock avoidance, so two threads assigning a to b and b
			// to a cannot block each other.
			std::scoped_lock lock(m_mutex, other.m_mutex);
			oldMem = std::exchange(m_memImage, std::move(other.m_memImage));
			oldGl = std::exchange(m_glImage, std::move(other.m_glImage));
			other.m_memImage.reset();
			other.m_glImage.reset();
			m_memOutOfDate = std::exchange(other.m_memOutOfDate, false);
			m_glOutOfDate = std::exchange(other.m_glOutOfDate, false);
			m_descriptor = other.m_descriptor;
		}
		// the old copies go outside the locks (releasing a texture may borrow a context)
		return *this;
	}

	SharedImage::~SharedImage() = default;

	std::unique_ptr<SharedImage> SharedImage::clone(Flags<CloneOptions> options) const
	{
		return std::make_unique<SharedImage>(*this, options);
	}

	// Returns true at once when the memory copy is current; otherwise the pixels are read back
	// from the OpenGL copy. An image without any copy returns false.
	bool SharedImage::syncMemLocked() const
	{
		if (m_memImage && !m_memOutOfDate)
			return true;
		if (!m_glImage)
			return static_cast<bool>(m_memImage);
		if (!m_memImage)
		{
			std::shared_ptr<MemImage> mem(MemImage::create(m_glImage->descriptor()));
			if (!mem || !m_glImage->download(*mem))
				return false;
			// Stored only after the download succeeded, so a failure leaves no half-filled memory
			// copy behind.
			m_memImage = std::move(mem);
		}
		else if (!m_glImage->download(*m_memImage))
			return false;
		// Not reached when a download fails, so the memory copy remains marked as lagging and a
		// later call tries again.
		m_memOutOfDate = false;
		return true;
	}

	bool SharedImage::syncGlLocked() const
	{
		if (m_glImage && !m_glOutOfDate)
			return true;
		if (!m_memImage)
			return static_cast<bool>(m_glImage);
		if (!m_glImage)
		{
			// Creates the texture directly from the memory pixels. If that fails, m_glImage stays
			// empty and the memory copy still holds the content.
			auto gl = std::make_shared<GlImage>(m_memImage->descriptor(), GlImage::Default, m_memImage->data());
			if (!gl->isValid())
				return false;
			m_glImage = std::move(gl);
		}
		else if (!m_glImage->upload(*m_memImage))
			return false;
		m_glOutOfDate = false;
		return true;
	}

	// The copies take precedence, memory first; m_descriptor is consulted only when neither
	// exists.
	ImageDescriptor SharedImage::descriptorLocked() const
	{
		if (m_memImage)
			return m_memImage->descriptor();
		if (m_glImage)
			return m_glImage->descriptor();
		return m_descriptor;
	}

	void SharedImage::sync() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The presence tests keep this from creating a missing copy, which syncMem and syncGl
		// would do.
		if (m_memImage && m_memOutOfDate)
			syncMemLocked();
		if (m_glImage && m_glOutOfDate)
			syncGlLocked();
	}

	void SharedImage::syncMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		syncMemLocked();
	}

	void SharedImage::syncGl() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		syncGlLocked();
	}

	bool SharedImage::makeExclusive(Image::Location location)
	{
		// Declared outside the locked block so that a dropped copy is destroyed after the mutex is
		// released.
		std::shared_ptr<MemImage> droppedMem;
		std::shared_ptr<GlImage> droppedGl;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (location == Image::Memory)
			{
				if (!syncMemLocked())
					return false;
				droppedGl = std::move(m_glImage);
				m_glImage.reset();
				m_glOutOfDate = false;
				return true;
			}
			if (location == Image::OpenGL)
			{
				if (!syncGlLocked())
					return false;
				droppedMem = std::move(m_memImage);
				m_memImage.reset();
				m_memOutOfDate = false;
				return true;
			}
		}
		QLM_LOG_ERROR(kSharedImageCategory, std::string("Cannot keep an image in location ") + Image::locationName(location) + " (" + std::to_string(static_cast<int>(location)) + ")");
		return false;
	}

	// Clearing m_memOutOfDate also gives up a pending read-back: earlier OpenGL changes not yet
	// downloaded are overwritten by the next upload. Writers should therefore fetch the copy
	// through mem() before changing it. With a single copy neither flag is set, as there is
	// nothing to lag behind.
	void SharedImage::setDirtyMem()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_memOutOfDate = false;
		m_glOutOfDate = m_memImage && m_glImage;
	}

	bool SharedImage::assign(std::shared_ptr<MemImage> memory)
	{
		if (!memory)
			return false;
		// Declared before the lock, hence destroyed after it, so the old pixels are freed with the
		// mutex released. Pointers obtained earlier from mem() still refer to the old copy, which
		// lives on only while someone else holds it.
		std::shared_ptr<MemImage> released;
		std::lock_guard<std::mutex> lock(m_mutex);
		released = std::exchange(m_memImage, std::move(memory));
		m_memOutOfDate = false;
		m_glOutOfDate = static_cast<bool>(m_glImage);
		return true;
	}

	// Mirrors setDirtyMem: memory changes not yet uploaded are given up, so call gl() before
	// drawing into the texture.
	void SharedImage::setDirtyGl()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_glOutOfDate = false;
		m_memOutOfDate = m_memImage && m_glImage;
	}

	MemImage* SharedImage::mem()
	{
		// Called before locking, and virtual, so a subclass's own way of syncing applies.
		syncMem();
		std::lock_guard<std::mutex> lock(m_mutex);
		// A failed read-back leaves the flag set; the caller then gets null instead of stale
		// pixels.
		return m_memOutOfDate ? nullptr : m_memImage.get();
	}

	const MemImage* SharedImage::mem() const
	{
		syncMem();
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_memOutOfDate ? nullptr : m_memImage.get();
	}

	std::shared_ptr<MemImage> SharedImage::sharedMem() const
	{
		// Syncing and taking the pointer share one lock, so no other thread can alter the state
		// between them, as it can in mem().
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_memImage && m_memOutOfDate)
			syncMemLocked();
		return m_memImage;
	}

	GlImage* SharedImage::gl()
	{
		syncGl();
		std::lock_guard<std::mutex> lock(m_mutex);
		// Null after a failed upload, even if an older texture is still present.
		return m_glOutOfDate ? nullptr : m_glImage.get();
	}

	const GlImage* SharedImage::gl() const
	{
		syncGl();
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_glOutOfDate ? nullptr : m_glImage.get();
	}

	bool SharedImage::hasMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<bool>(m_memImage);
	}

	bool SharedImage::hasGl() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<bool>(m_glImage);
	}

	bool SharedImage::isMemOutOfDate() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// A missing copy does not count as out of date; hasMem tells the two cases apart.
		return m_memImage && m_memOutOfDate;
	}

	bool SharedImage::isGlOutOfDate() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_glImage && m_glOutOfDate;
	}

	bool SharedImage::isEmpty() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return !m_memImage && !m_glImage;
	}

	Image::Location SharedImage::location() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_memImage && !m_memOutOfDate)
			return Image::Memory;
		// Needs no test of m_glOutOfDate: memory is missing or lagging here, and as at most one
		// present copy lags, the OpenGL copy is the current one.
		if (m_glImage)
			return Image::OpenGL;
		return Image::Empty;
	}

	ImageDescriptor SharedImage::descriptor() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return descriptorLocked();
	}

	// This and the accessors below each lock and copy the whole descriptor. Code that needs
	// several matching fields should call descriptor() once, since another thread may change the
	// image between two calls.
	int SharedImage::width() const
	{
		return descriptor().width;
	}

	int SharedImage::height() const
	{
		return descriptor().height;
	}

	int SharedImage::slices() const
	{
		return descriptor().slices;
	}

	int SharedImage::channels() const
	{
		return descriptor().channels;
	}

	int SharedImage::pixelType() const
	{
		return descriptor().pixelType;
	}

	Eigen::Vector3d SharedImage::spacing() const
	{
		return descriptor().spacing;
	}

	void SharedImage::setSpacing(const Eigen::Vector3d& spacing)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The copies have to be updated as well, because descriptorLocked reads from them first;
		// changing m_descriptor alone would not show while a copy exists.
		m_descriptor.spacing = spacing;
		if (m_memImage)
			m_memImage->setSpacing(spacing);
		if (m_glImage)
			m_glImage->setSpacing(spacing);
	}

	void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool metric)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_descriptor.setSpacing(spacing, metric);
		if (m_memImage)
			m_memImage->setSpacing(spacing, metric);
		if (m_glImage)
			m_glImage->setSpacing(spacing, metric);
	}

	void SharedImage::setShiftScale(double shift, double scale)
	{
		// The out-of-date flags are left alone, so changing shift and scale causes no pixel
		// transfer.
		std::lock_guard<std::mutex> lock(m_mutex);
		m_descriptor.shift = shift;
		m_descriptor.scale = scale;
		if (m_memImage)
			m_memImage->setShiftScale(shift, scale);
		if (m_glImage)
			m_glImage->setShiftScale(shift, scale);
	}

	void SharedImage::releaseGl()
	{
		// Declared before the lock so that the texture is released after unlocking. Nothing is
		// read back first: a subclass that still needs content held only in OpenGL has to sync the
		// memory copy beforehand.
		std::shared_ptr<GlImage> dropped;
		std::lock_guard<std::mutex> lock(m_mutex);
		dropped = std::move(m_glImage);
		m_glImage.reset();
		m_glOutOfDate = false;
	}
}
