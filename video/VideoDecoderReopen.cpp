/*
 * Decides when a decoder that failed to open may be tried again and which log lines its tries
 * give. The owner asks `mayTry`, tries, then reports the outcome through `failed` or `opened`,
 * which move the counters and the pause the next answer rests on.
 */
#include "video/VideoDecoderReopen.h"

#include <algorithm>

namespace Quellmar
{
	VideoDecoderReopen::VideoDecoderReopen(Now now)
		: m_now(now)
	{
	}

	bool VideoDecoderReopen::mayTry(bool beginsSequence) const
	{
		return beginsSequence || m_failedTries == 0 || m_now() - m_lastTry >= m_pause;
	}

	std::vector<VideoDecoderReopen::Line> VideoDecoderReopen::failed(const std::string& failure)
	{
		std::vector<Line> lines;
		// The first failure keeps the pause at 1000 ms; the next ones give 2000, 4000, 8000 and
		// 16000, and the sixth 30000 instead of 32000.
		if (m_failedTries > 0)
			m_pause = std::min(m_pause * 2, longestPause);
		m_lastTry = m_now();
		++m_failedTries;
		if (failure == m_cause)
		{
			++m_triesOfCause;
			lines.push_back(Line{Log::Debug, failure + " (try " + std::to_string(m_triesOfCause) + ")"});
			return lines;
		}
		// Must run before `m_cause` and `m_triesOfCause` are overwritten, as it reports the old
		// cause.
		if (m_triesOfCause > 0)
			lines.push_back(countOfCause());
		m_cause = failure;
		m_triesOfCause = 1;
		lines.push_back(Line{Log::Error, failure});
		lines.push_back(Line{Log::Info, "Trying the video decoder again at the next sequence start, or after a pause of " +
											std::to_string(firstPause.count()) + " ms that doubles after each failed try, up to " +
											std::to_string(longestPause.count()) + " ms"});
		return lines;
	}

	std::vector<VideoDecoderReopen::Line> VideoDecoderReopen::opened(const std::string& decoder)
	{
		std::vector<Line> lines;
		if (m_failedTries > 0)
			lines.push_back(Line{Log::Info, "Opened the video decoder '" + decoder + "' after " + std::to_string(m_failedTries) +
												(m_failedTries == 1 ? " failed try" : " failed tries")});
		m_failedTries = 0;
		m_triesOfCause = 0;
		m_cause.clear();
		m_pause = firstPause;
		return lines;
	}

	VideoDecoderReopen::Line VideoDecoderReopen::countOfCause() const
	{
		return Line{Log::Info, m_cause + ": " + std::to_string(m_triesOfCause) + (m_triesOfCause == 1 ? " try" : " tries") + " failed"};
	}
}
