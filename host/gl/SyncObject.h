#pragma once

namespace Quellmar::GL
{
	/// A fence after the OpenGL work issued so far on the calling thread's context
	/// (`glFenceSync`). Another thread's context waits for it with `wait` before it uses what
	/// that work produced. Movable, not copyable.
	class SyncObject
	{
	public:
		/// Places a fence and flushes, so other contexts can wait for it; without a current context
		/// the object holds no fence and `wait` returns at once.
		SyncObject();
		~SyncObject();
		SyncObject(SyncObject&& other) noexcept;
		SyncObject& operator=(SyncObject&& other) noexcept;
		SyncObject(const SyncObject&) = delete;
		SyncObject& operator=(const SyncObject&) = delete;

		/// Waits until the fenced work has completed (at most `timeoutMs` milliseconds). True when
		/// it has (or there is no fence); false on time-out or when OpenGL is not available (logged).
		/// A thread without a current context waits in a context the manager lends it.
		bool wait(int timeoutMs = 10000) const;
		/// True when a fence was placed.
		bool isValid() const { return m_sync != nullptr; }

	private:
		void release();

		void* m_sync = nullptr;
	};
}
