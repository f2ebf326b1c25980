#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Quellmar
{
	/// Owns the capture thread of a camera or video file stream: the thread that reads frames and
	/// emits them, so that the slots of the stream's signals run on it.
	///
	/// Such a slot may stop, close or destroy the stream, and may wait for the stop or the close.
	/// The hooks that end the thread (`end`, on the stream's worker) therefore do not wait for a
	/// thread that is inside a slot, nor for the calling thread itself: the thread emits nothing
	/// more once `end` has returned, ends as soon as the slot returns, and is waited for by the
	/// next `start`, by an `end` made after the slot has returned, or by the destructor. Destroyed
	/// on that thread itself (a slot destroyed the stream), the owner lets the thread end by
	/// itself: after the slot the thread touches nothing of the stream.
	///
	/// The thread's body brackets every emission with `beginCallback` and `endCallback` and stops
	/// reading once `ending` is true. All three are no-ops on any other thread.
	class CaptureThreadOwner
	{
	public:
		CaptureThreadOwner() = default;
		/// Ends the thread and waits for every thread still there, except the calling thread,
		/// which is left to end by itself.
		~CaptureThreadOwner();
		CaptureThreadOwner(const CaptureThreadOwner&) = delete;
		CaptureThreadOwner& operator=(const CaptureThreadOwner&) = delete;

		/// Starts a thread running `body` (after ending a current one as `end` does).
		void start(std::function<void()> body);
		/// Ends the current thread, if any, and waits for the ended threads that are neither inside
		/// a slot nor the calling thread.
		void end();
		/// True from `start` until `end`.
		bool running() const;

		/// For the thread's body, right before an emission: false when the thread is to end (it
		/// then emits nothing). True on any other thread.
		static bool beginCallback();
		/// For the thread's body, right after an emission: false when the thread is to end; it
		/// must then return without touching the stream, which the slot may have destroyed.
		static bool endCallback();
		/// On the thread: true once it was ended. False on any other thread.
		static bool ending();

	private:
		/// Shared by one thread and its owner.
		struct Control
		{
			std::mutex mutex;
			bool ending = false;
			bool inCallback = false;
		};
		struct Entry
		{
			std::thread thread;
			std::shared_ptr<Control> control;
		};

		/// Marks the current thread as ending and moves it to the ended threads; needs m_mutex.
		void endCurrentLocked();
		/// Takes the ended threads that can be waited for now; needs m_mutex.
		std::vector<Entry> takeJoinableLocked();

		mutable std::mutex m_mutex;
		std::unique_ptr<Entry> m_current;
		std::vector<Entry> m_ended;   ///< ended, not waited for yet
	};
}
