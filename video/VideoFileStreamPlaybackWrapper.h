#pragma once

#include "host/algorithm/SelectionWidget.h"

#include <functional>

namespace Quellmar
{
	class Data;

	/// Plays video file streams (`VideoFileStream`) for the host's frame-selection widget:
	/// start, stop, looping, play-selected, and a refresh callback for every shown frame.
	///
	/// Every operation takes the data object the widget shows; data that is no video file stream
	/// is not supported (`running`, `looping`: false; `start`, `stop`: false; setters: nothing).
	/// `start` and `stop` wait for the stream's transition. Seeking is not part of this interface:
	/// the widget moves the stream's focus, which the stream turns into seeks.
	///
	/// The refresh callback is kept by one process-wide forwarder, bound to the stream of the last
	/// `setUpdateGuiCallback`. It asks for a refresh for every published frame and every entry of
	/// the stream into `Open` (after opening, after a stop, also the one at the end of the file,
	/// and after a failed start). The callback itself always runs on the GUI thread: requests from
	/// other threads are queued there, at most one at a time, so a widget that falls behind gets
	/// one refresh for a burst of frames. A callback queued for an earlier binding, or for a
	/// stream deleted since, is not run.
	///
	/// Threads: every operation is called on the GUI thread.
	class VideoFileStreamPlaybackWrapper : public SelectionWidget::PlaybackWrapper
	{
	public:
		~VideoFileStreamPlaybackWrapper() override;

		bool supported(Data* data) const override;
		bool running(Data* data) const override;
		bool start(Data* data) override;
		bool stop(Data* data) override;
		bool looping(Data* data) const override;
		void setLooping(Data* data, bool looping) override;
		void setUpdateGuiCallback(Data* data, const std::function<void()>& callback) override;
		void setPlaySelected(Data* data, bool playSelected) override;
	};
}
