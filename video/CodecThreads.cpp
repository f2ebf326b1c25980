#include "video/CodecThreads.h"

#include <chrono>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace Quellmar
{
	CodecThreads::CodecThreads(const char* owner, const char* category)
		: m_gate(owner)
		, m_category(category)
	{
	}

	void CodecThreads::log(Log::Level level, const std::string& text) const
	{
		if (Log::isAccepted(level, m_category))
			Log::log(level, m_category, text, "", -1);
	}

	void CodecThreads::failStep(AVFrame* frame, AVPacket* packet, const std::string& text) const
	{
		if (frame)
			av_frame_free(&frame);
		if (packet)
			av_packet_free(&packet);
		log(Log::Error, text);
	}

	bool CodecThreads::allocateStep(AVFrame*& frame, AVPacket*& packet) const
	{
		frame = av_frame_alloc();
		if (!frame)
		{
			failStep(nullptr, nullptr, "could not allocate a frame");
			return false;
		}
		packet = av_packet_alloc();
		if (!packet)
		{
			failStep(frame, nullptr, "could not allocate a packet");
			frame = nullptr;
			return false;
		}
		return true;
	}

	std::int64_t CodecThreads::clockMs()
	{
		return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
	}

	bool CodecThreads::mayStartHere(const char* refusal) const
	{
		if (!m_gate.isOwnThread())
			return true;
		log(Log::Error, refusal);
		return false;
	}

	CodecThreads::StopResult CodecThreads::stopThreads()
	{
		StopResult result;
		if (m_gate.isOwnThread())
		{
			// From a callback of the codec: nothing passes any more, and the thread returns once the
			// callback does. The lifecycle lock is not taken: a stop from another thread may hold it
			// while it waits for this very callback.
			result.running = m_gate.hasThreads();
			requestStop(/*forDestruction*/ false);
			m_gate.joinEnded();
			return result;
		}
		std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
		result.running = m_gate.hasThreads();
		requestStop(/*forDestruction*/ false);
		result.ended = m_gate.joinEnded();
		// No thread uses the codec any more once all have ended.
		if (result.ended)
			releaseCodec();
		return result;
	}

	void CodecThreads::requestStop(bool forDestruction)
	{
		// Waits for a callback under way on another thread, unless it waits for an end (whatever it
		// waits for when the owner goes).
		if (forDestruction)
			m_gate.shut();
		else
			m_gate.close();
		m_gate.endThreads();
		wakeThreads();
	}

	void CodecThreads::endForDestruction()
	{
		// Destroyed from its own callback: that thread ends by itself once the callback returns,
		// touching nothing of the owner. Any other thread is waited for.
		requestStop(/*forDestruction*/ true);
		m_gate.joinEndedForDestruction();
	}
}
