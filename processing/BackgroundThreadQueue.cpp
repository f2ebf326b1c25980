/*
 * Does the OpenGL, logging and promise work for the queue template in ordinary functions that keep
 * no state and never take the queue's mutex, which a caller may hold, as a drop does when it
 * fulfils a promise.
 */
#include "processing/BackgroundThreadQueue.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"

namespace Quellmar::BackgroundThreadQueueDetail
{
	std::unique_ptr<GL::Context> createContext()
	{
		return GL::ContextManager::get().createContext();
	}

	void flush()
	{
		GL::flush();
	}

	void logException(const std::exception* exception)
	{
		if (!Log::isAccepted(Log::Error, "BackgroundThreadQueue"))
			return;
		if (exception)
			Log::log(Log::Error, "BackgroundThreadQueue",
				std::string("An unexpected exception occurred while running the processing thread: ") + exception->what(), "", -1);
		else
			Log::log(Log::Error, "BackgroundThreadQueue", "An unexpected exception occurred while running the processing thread.", "", -1);
	}

	void logWaitingForThread()
	{
		if (Log::isAccepted(Log::Trace, ""))
			Log::log(Log::Trace, "", "BackgroundThreadQueue waiting for processing thread to finish.", "", -1);
	}

	void logStartRefused()
	{
		if (Log::isAccepted(Log::Error, "BackgroundThreadQueue"))
			Log::log(Log::Error, "BackgroundThreadQueue",
				"A start from the consumer while another thread starts or stops the queue was refused: that thread may be waiting for "
				"this very call (\"Ending an owner from its own callback\")",
				"", -1);
	}

	void fulfil(const std::shared_ptr<std::promise<void>>& promise)
	{
		// A default-made Task has no promise, as when the thread fails before it took its first
		// task.
		if (!promise)
			return;
		// A second set_value throws std::future_error; swallowing it lets the error paths of `run`
		// call this whether or not the promise was kept.
		try
		{
			promise->set_value();
		}
		catch (const std::future_error&)
		{
			// fulfilled before
		}
	}
}
