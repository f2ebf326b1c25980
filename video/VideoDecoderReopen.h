#pragma once

#include "host/core/Log.h"

#include <chrono>
#include <string>
#include <vector>

namespace Quellmar
{
	/// When a video decoder that failed to open tries again, and what it logs about its tries.
	///
	/// It tries again at every message that begins a coded sequence (a new decoder can decode from
	/// there), and at any other message only once a pause since the last try is over: `firstPause`
	/// after the first failure, twice as long after each further one, at most `longestPause`. An
	/// open that succeeds ends the tries and the pause starts at `firstPause` again.
	///
	/// Each cause of failure is logged once, as an error, when it first comes; further tries that
	/// fail for the same cause are logged at debug level. When the cause changes, one line tells
	/// how many tries failed for the cause before; when the decoder opens at last, how many failed
	/// in all.
	///
	/// The pause is measured on a clock that the owner gives (the steady clock, or a test's own).
	/// Used by one thread (the decode thread).
	class VideoDecoderReopen
	{
	public:
		using Clock = std::chrono::steady_clock;
		/// The clock the pause is measured on.
		using Now = Clock::time_point (*)();
		static constexpr std::chrono::milliseconds firstPause{1000};
		static constexpr std::chrono::milliseconds longestPause{30000};

		struct Line
		{
			Log::Level level;
			std::string text;
		};

		explicit VideoDecoderReopen(Now now = &Clock::now);

		/// Whether a decoder that failed to open tries again at a message: always at the start of a
		/// sequence, otherwise once the pause is over.
		bool mayTry(bool beginsSequence) const;
		/// A try failed; `failure` names the decoder and the cause. Returns the lines to log.
		std::vector<Line> failed(const std::string& failure);
		/// A try succeeded (`decoder` names it). Returns the lines to log: none when no try had
		/// failed before.
		std::vector<Line> opened(const std::string& decoder);

		/// Tries that failed since the last open.
		int failedTries() const { return m_failedTries; }
		/// The pause before the next try that is not at a sequence start.
		std::chrono::milliseconds pause() const { return m_pause; }

	private:
		/// The line that counts the tries failed for the cause before.
		Line countOfCause() const;

		Now m_now;
		Clock::time_point m_lastTry{};
		std::chrono::milliseconds m_pause{firstPause};
		std::string m_cause;
		int m_triesOfCause = 0;
		int m_failedTries = 0;
	};
}
