#pragma once

#include "stream/Stream.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <atomic>
#include <chrono>

namespace Quellmar::Test
{
	/// Holds the worker of one stream while a start of it is queued for the worker (the stream is
	/// Starting), until `release()`: the start stays under way meanwhile. A worker looks its hook up
	/// as it begins, so the stream is opened (which begins its worker) through `openHeld`. One hold
	/// at a time; it outlives its stream.
	class QueuedStartHold
	{
	public:
		QueuedStartHold() = default;
		~QueuedStartHold()
		{
			s_held = nullptr;
			release();
			s_latch = nullptr;
		}
		QueuedStartHold(const QueuedStartHold&) = delete;
		QueuedStartHold& operator=(const QueuedStartHold&) = delete;

		/// Opens `stream` (waited for) with the hold on its worker; whether it opened.
		bool openHeld(Stream& stream)
		{
			s_latch = &m_release;
			s_held = &stream;
			Stream::setWorkerPassHookForTesting(&hold);
			const bool opened = stream.openAsync().get();
			Stream::setWorkerPassHookForTesting(nullptr);
			return opened;
		}
		/// Lets the held worker go on (and every later pass of it).
		void release() { m_release.open(); }

	private:
		static void hold(Stream& stream)
		{
			if (&stream != s_held.load() || stream.currentState() != Stream::Starting)
				return;
			if (TestLatch* latch = s_latch.load())
				latch->wait(std::chrono::seconds(30) * kWaitScale);
		}

		inline static std::atomic<Stream*> s_held{nullptr};
		inline static std::atomic<TestLatch*> s_latch{nullptr};
		TestLatch m_release;
	};
}
