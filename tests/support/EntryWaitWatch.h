#pragma once

#include "stream/Stream.h"

#include "support/TestWait.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Quellmar::Test
{
	/// Tells a slot that holds an emission of a stream when another thread's entry (a request, an
	/// announcement) has begun to wait for it (`Stream::setEntryWaitHookForTesting`): the window in
	/// which the slot destroys the stream, held open without sleeps. One at a time, for the stream it
	/// watches.
	class EntryWaitWatch
	{
	public:
		EntryWaitWatch()
		{
			current().store(this);
			Stream::setEntryWaitHookForTesting(&noted);
		}
		~EntryWaitWatch()
		{
			Stream::setEntryWaitHookForTesting(nullptr);
			current().store(nullptr);
		}
		EntryWaitWatch(const EntryWaitWatch&) = delete;
		EntryWaitWatch& operator=(const EntryWaitWatch&) = delete;

		/// Watches `stream` from now on, its count of waits back at 0, for the entries of every
		/// thread until `onlyThisThread` names one.
		void watch(const Stream* stream)
		{
			m_waits.store(0);
			m_thread.store(std::thread::id());
			m_stream.store(stream);
		}
		/// From now on only the waits of the calling thread count (made on the thread that will
		/// make the request, before it makes it).
		void onlyThisThread() { m_thread.store(std::this_thread::get_id()); }
		int waits() const { return m_waits.load(); }
		/// Waits (`waitFor`) until an entry of the watched stream waits, or `alsoDone` holds (the
		/// other thread's request was answered without waiting); true when either came.
		template <typename Done>
		bool waitForAWaiter(Done&& alsoDone, std::chrono::milliseconds timeout = std::chrono::seconds(20))
		{
			return waitFor([&] { return m_waits.load() > 0 || alsoDone(); }, timeout);
		}

	private:
		static std::atomic<EntryWaitWatch*>& current()
		{
			static std::atomic<EntryWaitWatch*> watch{nullptr};
			return watch;
		}
		static void noted(Stream& stream)
		{
			EntryWaitWatch* watch = current().load();
			if (!watch || watch->m_stream.load() != &stream)
				return;
			const std::thread::id only = watch->m_thread.load();
			if (only == std::thread::id() || only == std::this_thread::get_id())
				++watch->m_waits;
		}

		std::atomic<const Stream*> m_stream{nullptr};
		std::atomic<std::thread::id> m_thread{};
		std::atomic<int> m_waits{0};
	};
}
