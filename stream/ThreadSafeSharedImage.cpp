/*
 * Guards the host's making of CPU and GPU copies with a second mutex and gives up the GPU copy
 * under a lent OpenGL context. Both sync methods take m_syncMutex first and hold it throughout,
 * while the state mutex is held just long enough to look at the copies.
 */
#include "stream/ThreadSafeSharedImage.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/image/Image.h"

#include <exception>
#include <utility>

namespace Quellmar
{
	ThreadSafeSharedImage::ThreadSafeSharedImage(const SharedImage& other, Flags<CloneOptions> options)
		: SharedImage(other, options)
	{
	}

	ThreadSafeSharedImage::ThreadSafeSharedImage(SharedImage&& other) noexcept
		: SharedImage(std::move(other))
	{
	}

	ThreadSafeSharedImage::ThreadSafeSharedImage(std::shared_ptr<Image> image)
		: SharedImage(std::move(image))
	{
	}

	ThreadSafeSharedImage::~ThreadSafeSharedImage()
	{
		bool hasGpuCopy = false;
		{
			// The block drops this lock before runWithOpenGL is called, so no thread waits for a
			// context while holding it.
			std::lock_guard<std::mutex> lock(stateMutex());
			hasGpuCopy = static_cast<bool>(m_glImage);
		}
		if (!hasGpuCopy)
			return;
		// the texture must go while a context is current; the last holder may be any thread
		try
		{
			GL::ContextManager::get().runWithOpenGL([this] { releaseGl(); }, false);
		}
		catch (const std::exception& e)
		{
			// An exception leaving a destructor would end the program, so both handlers log and
			// carry on.
			QLM_LOG_ERROR("ImageStreamData", std::string("Could not release the OpenGL copy of a frame image: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR("ImageStreamData", "Could not release the OpenGL copy of a frame image.");
		}
	}

	void ThreadSafeSharedImage::syncMem() const
	{
		std::lock_guard<std::mutex> syncLock(m_syncMutex);
		bool needed = false;
		{
			std::lock_guard<std::mutex> lock(stateMutex());
			// Tested under m_syncMutex, so a caller that had to wait sees the first caller's
			// result and skips the work.
			needed = !m_memImage || m_memOutOfDate;
		}
		if (needed)
			SharedImage::syncMem();
	}

	void ThreadSafeSharedImage::syncGl() const
	{
		std::lock_guard<std::mutex> syncLock(m_syncMutex);
		bool needed = false;
		{
			std::lock_guard<std::mutex> lock(stateMutex());
			needed = !m_glImage || m_glOutOfDate;
		}
		if (needed)
			SharedImage::syncGl();
	}
}
