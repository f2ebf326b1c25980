/*
 * Keeps one current capture thread and lets it be ended from any thread, even from a slot running
 * on the capture thread itself. `start` and `end` flag the current thread as ending and move it to
 * a list; the thread notices through `beginCallback`, `endCallback` and `ending`, which find its
 * state in a thread-local pointer. Ended threads that cannot be joined yet stay listed for a later
 * call or the destructor.
 */
#include "video/CaptureThreadOwner.h"

namespace Quellmar
{
	namespace
	{
		/// The control of the capture thread that is the calling thread, or null.
		thread_local void* t_control = nullptr;
	}

	CaptureThreadOwner::~CaptureThreadOwner()
	{
		std::vector<Entry> left;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			endCurrentLocked();
			left.swap(m_ended);
		}
		for (Entry& entry : left)
		{
			if (entry.thread.get_id() == std::this_thread::get_id())
				entry.thread.detach();   // destroyed by a slot on this thread: it ends once the slot returns
			else if (entry.thread.joinable())
				entry.thread.join();
		}
	}

	void CaptureThreadOwner::start(std::function<void()> body)
	{
		std::vector<Entry> joinable;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			endCurrentLocked();
			joinable = takeJoinableLocked();
			auto entry = std::make_unique<Entry>();
			entry->control = std::make_shared<Control>();
			// The thread shares ownership of its control, which therefore stays valid when the
			// destructor detaches the thread.
			entry->thread = std::thread([control = entry->control, body = std::move(body)] {
				t_control = control.get();
				body();
				t_control = nullptr;
			});
			m_current = std::move(entry);
		}
		// Joined after the mutex is released, so an ending thread that still calls `running` is
		// not blocked.
		for (Entry& entry : joinable)
			entry.thread.join();
	}

	void CaptureThreadOwner::end()
	{
		std::vector<Entry> joinable;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			endCurrentLocked();
			joinable = takeJoinableLocked();
		}
		for (Entry& entry : joinable)
			entry.thread.join();
	}

	bool CaptureThreadOwner::running() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_current != nullptr;
	}

	void CaptureThreadOwner::endCurrentLocked()
	{
		if (!m_current)
			return;
		{
			std::lock_guard<std::mutex> lock(m_current->control->mutex);
			m_current->control->ending = true;
		}
		m_ended.push_back(std::move(*m_current));
		m_current.reset();
	}

	std::vector<CaptureThreadOwner::Entry> CaptureThreadOwner::takeJoinableLocked()
	{
		std::vector<Entry> joinable;
		for (auto it = m_ended.begin(); it != m_ended.end();)
		{
			bool inCallback = false;
			{
				// `ending` is already set here, so a thread seen outside a callback cannot enter
				// another one, and joining it does not wait for a slot.
				std::lock_guard<std::mutex> lock(it->control->mutex);
				inCallback = it->control->inCallback;
			}
			// A thread inside a slot may be waiting for the very request that ends it; the calling
			// thread cannot wait for itself. Both are waited for later.
			if (inCallback || it->thread.get_id() == std::this_thread::get_id())
			{
				++it;
				continue;
			}
			joinable.push_back(std::move(*it));
			it = m_ended.erase(it);
		}
		return joinable;
	}

	bool CaptureThreadOwner::beginCallback()
	{
		auto* control = static_cast<Control*>(t_control);
		if (!control)
			return true;
		std::lock_guard<std::mutex> lock(control->mutex);
		if (control->ending)
			return false;
		control->inCallback = true;
		return true;
	}

	bool CaptureThreadOwner::endCallback()
	{
		auto* control = static_cast<Control*>(t_control);
		// Threads not started by this class have no control and are not held back.
		if (!control)
			return true;
		std::lock_guard<std::mutex> lock(control->mutex);
		control->inCallback = false;
		return !control->ending;
	}

	bool CaptureThreadOwner::ending()
	{
		auto* control = static_cast<Control*>(t_control);
		if (!control)
			return false;
		std::lock_guard<std::mutex> lock(control->mutex);
		return control->ending;
	}
}
