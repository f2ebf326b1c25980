#include "host/gl/SyncObject.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GlApi.h"

#include <utility>

namespace Quellmar::GL
{
	namespace
	{
		const char* const kSyncObjectCategory = "GL.SyncObject";
	}

	SyncObject::SyncObject()
	{
		if (!ContextManager::hasCurrent())
			return;
		m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
		// other contexts can only wait for a fence that has reached the server
		glFlush();
	}

	SyncObject::~SyncObject()
	{
		release();
	}

	SyncObject::SyncObject(SyncObject&& other) noexcept
		: m_sync(std::exchange(other.m_sync, nullptr))
	{
	}

	SyncObject& SyncObject::operator=(SyncObject&& other) noexcept
	{
		if (this != &other)
		{
			release();
			m_sync = std::exchange(other.m_sync, nullptr);
		}
		return *this;
	}

	void SyncObject::release()
	{
		if (!m_sync)
			return;
		GLsync sync = static_cast<GLsync>(m_sync);
		m_sync = nullptr;
		// fences belong to the share group: any of the host's contexts may delete them
		ContextManager::get().runInContext([sync] {
			if (ContextManager::hasCurrent())
				glDeleteSync(sync);
		});
	}

	bool SyncObject::wait(int timeoutMs) const
	{
		if (!m_sync)
			return true;
		GLsync sync = static_cast<GLsync>(m_sync);
		const GLuint64 timeout = static_cast<GLuint64>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000ull;
		GLenum result = GL_WAIT_FAILED;
		bool haveContext = false;
		// a thread without a context of its own waits in the manager's borrowed one
		ContextManager::get().runInContext([&] {
			if (!ContextManager::hasCurrent())
				return;
			haveContext = true;
			result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, timeout);
		});
		if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED)
			return true;
		if (!haveContext)
			QLM_LOG_ERROR(kSyncObjectCategory, "Cannot wait for an OpenGL fence without an OpenGL context");
		else if (result == GL_TIMEOUT_EXPIRED)
			QLM_LOG_WARN(kSyncObjectCategory, "Timed out waiting for an OpenGL fence after " + std::to_string(timeoutMs) + " ms");
		else
			QLM_LOG_ERROR(kSyncObjectCategory, "Waiting for an OpenGL fence failed: " + detail::takeErrors());
		return false;
	}
}
