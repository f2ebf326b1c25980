/*
 * Runs one io_context on a gate thread and settles which side tears it down. The ending thread and
 * the owner's release both ask claimRelease under the mutex, so the later of the two does the
 * teardown, once. The owner's order is close, optionally stop, then release.
 */
#include "network/IoThread.h"

#include "network/NetworkDetail.h"

namespace Quellmar::Network::Detail
{
	IoThread::IoThread(const char* category, std::function<void()> releaseStream)
		: m_category(category)
		, m_releaseStream(std::move(releaseStream))
		, m_context(std::make_shared<net::io_context>())
	{
	}

	IoThread::~IoThread() = default;

	bool IoThread::start(Threading::CallbackGate& gate, std::shared_ptr<const void> holder)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_closed || m_started || !m_context)
			return false;
		m_started = true;
		gate.startThread([this, holder = std::move(holder)] { run(); });
		return true;
	}

	void IoThread::run()
	{
		runIoContext(*m_context, m_category);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_done = true;
			if (!claimRelease())
				return;
		}
		releaseNow();
	}

	bool IoThread::close()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return !m_closed.exchange(true);
	}

	void IoThread::stop()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_context)
			m_context->stop();
	}

	bool IoThread::running() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_started && !m_done && m_context && !m_context->stopped();
	}

	void IoThread::release()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_releaseAllowed = true;
			if (!claimRelease())
				return;
		}
		releaseNow();
	}

	bool IoThread::claimRelease()
	{
		// If release() comes while a started thread still runs, it gets false here and run()
		// claims later; if the thread ended first, run() gets false and release() claims.
		if (!m_closed || !m_releaseAllowed || m_released || (m_started && !m_done))
			return false;
		m_released = true;
		return true;
	}

	void IoThread::releaseNow()
	{
		// Called without the mutex, which is not recursive: a callback that came back into this
		// object would otherwise deadlock.
		m_releaseStream();
		std::shared_ptr<net::io_context> context;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			context = std::move(m_context);
		}
		// The handlers still pending go with the context (they may hold the connection, which
		// its caller holds too).
		context.reset();
	}
}
