#pragma once

#include <atomic>
#include <cstdint>

/// Debug and sanitizer builds check that an unsynchronised signal is used by one thread at a
/// time; release builds (NDEBUG) compile the check's code out. The check's mark stays a member
/// of every unsynchronised signal in every build (`SignalMutexProxy<false>`), so that no class
/// changes its size or members with NDEBUG.
#if !defined(NDEBUG)
#define QUELLMAR_SIGNAL_USE_CHECK 1
#endif

namespace Quellmar
{
	/// The rule of unsynchronised signals (`SignalImpl<false, ...>`), checked: one thread at a
	/// time connects, disconnects, blocks, emits or destroys the signal. A signal that one thread
	/// emits while another connects to it or disconnects from it must be thread-safe
	/// (`SignalImpl<true, ...>`; docs/architecture.md, "Panels and their algorithm's calls").
	///
	/// Each such operation marks the signal as in use by its thread for as long as it runs (an
	/// emission for all its slots); a second thread that begins one while the mark is another
	/// thread's is reported. The rule never reports a correct program: two operations that
	/// overlap in time on two threads race on the signal's lists, whatever the program's own
	/// synchronisation. Handing a signal over from one thread to another between uses (a worker
	/// started after its connections were made) passes. The mark is a relaxed atomic, so that it
	/// orders nothing and hides no race from ThreadSanitizer.
	///
	/// A report is logged as an error and, by default, ends the process (`std::abort`), so that
	/// any test that makes the overlap fails at once.
	class SignalUseCheck
	{
	public:
		/// Called with the report's text for each overlap found, instead of logging it and
		/// aborting; null restores the default. Returns the previous handler.
		using Handler = void (*)(const char* report);
		static Handler setHandler(Handler handler);

		/// Text of every report; tests look for it.
		static const char* rule();

		/// Begins an operation of the calling thread (`operation`: what it does, for the report).
		void enter(const char* operation) const noexcept
		{
			const std::uint64_t me = threadToken();
			std::uint64_t use = m_use.load(std::memory_order_relaxed);
			for (;;)
			{
				const std::uint64_t user = use >> 32;
				const std::uint64_t depth = use & 0xffffffffu;
				if (depth != 0 && user != me)
				{
					// Counted all the same, under the other thread's mark, so that both leave.
					if (m_use.compare_exchange_weak(use, use + 1, std::memory_order_relaxed))
					{
						report(operation, static_cast<std::uint32_t>(user), static_cast<std::uint32_t>(me));
						return;
					}
					continue;
				}
				if (m_use.compare_exchange_weak(use, (me << 32) | (depth + 1), std::memory_order_relaxed))
					return;
			}
		}

		/// Ends the calling thread's innermost operation.
		void leave() const noexcept
		{
			std::uint64_t use = m_use.load(std::memory_order_relaxed);
			for (;;)
			{
				const std::uint64_t depth = (use & 0xffffffffu) - 1;
				const std::uint64_t next = depth == 0 ? 0 : ((use & ~std::uint64_t(0xffffffffu)) | depth);
				if (m_use.compare_exchange_weak(use, next, std::memory_order_relaxed))
					return;
			}
		}

	private:
		/// A number of the calling thread, never 0, never shared by two threads of the process.
		static std::uint64_t threadToken() noexcept;
		static void report(const char* operation, std::uint32_t user, std::uint32_t intruder) noexcept;

		/// The thread using the signal (high half) and how many of its operations run (low half).
		mutable std::atomic<std::uint64_t> m_use{0};
	};
}
