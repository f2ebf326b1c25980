#pragma once

#include "host/core/CallbackGate.h"
#include "host/core/Log.h"

#include <cstdint>
#include <mutex>
#include <string>

struct AVFrame;
struct AVPacket;

namespace Quellmar
{
	/// What the video encoder and the video decoder share about their threads and their log: the
	/// callback gate that owns their threads, the lock that serialises a start and a stop from
	/// other threads, and the stop itself (docs/architecture.md, "Ending an owner from its own
	/// callback"). A stop from one of the codec's own threads (a callback that stops its owner)
	/// lets nothing pass any more and returns; the thread returns once the callback does, touching
	/// nothing of the owner, and the next start, stop or the destructor waits for it. A stop from
	/// any other thread waits for the threads, unless a callback under way asked for an end it may
	/// wait for, and releases the codec once all have ended.
	class CodecThreads
	{
	protected:
		/// `owner` names the codec in the gate's messages; `category` is its log category.
		CodecThreads(const char* owner, const char* category);
		virtual ~CodecThreads() = default;
		CodecThreads(const CodecThreads&) = delete;
		CodecThreads& operator=(const CodecThreads&) = delete;

		/// Logs `text` in the codec's category, when the level is accepted there.
		void log(Log::Level level, const std::string& text) const;
		/// Frees the frame and the packet (each may be null) of a failed step and logs `text` as an error.
		void failStep(AVFrame* frame, AVPacket* packet, const std::string& text) const;
		/// Allocates the frame and the packet of one step; false (nothing left allocated, an error
		/// logged) when either fails.
		bool allocateStep(AVFrame*& frame, AVPacket*& packet) const;
		/// The system clock in milliseconds since the epoch (the packets' send time).
		static std::int64_t clockMs();

		/// For a start: false, with `refusal` logged as an error, on one of the codec's own threads
		/// (another thread may hold the lifecycle lock while it waits for that callback to return).
		bool mayStartHere(const char* refusal) const;

		struct StopResult
		{
			bool running = false;   ///< current threads existed when the stop began
			bool ended = false;     ///< every thread has ended and the codec was released
		};
		/// The stop (see the class comment).
		StopResult stopThreads();
		/// Lets no callback pass any more (the gate closed, or shut for the destruction), ends the
		/// threads and wakes them (`wakeThreads`).
		void requestStop(bool forDestruction);
		/// The destructor's part, from the owner's destructor: `requestStop` for the destruction,
		/// then waits for every thread but the calling one (which ends by itself).
		void endForDestruction();

		/// Wakes the owner's threads that wait for work; they test their end under the owner's lock,
		/// which this takes, so that none misses the wake-up.
		virtual void wakeThreads() = 0;
		/// Frees what the threads used; called once all have ended.
		virtual void releaseCodec() = 0;

		/// Serialises a start and a stop from other threads than the codec's own.
		std::mutex m_lifecycleMutex;
		/// Owns the codec's threads; its callbacks pass it.
		Threading::CallbackGate m_gate;

	private:
		const char* const m_category;
	};
}
