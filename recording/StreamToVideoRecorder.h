#pragma once

#include "host/io/VideoFileRecorder.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	class ImageStream;
	class SignalConnection;
	class StreamData;

	/// Writes the frames of an image stream into a video file: listens on the stream's
	/// `signalNewData` from construction to destruction and passes every skip-th frame's 8-bit
	/// images to its `VideoFileRecorder` once that is initialised.
	///
	/// Threads: construction, `initialize`, `finalize` and destruction on the GUI thread; the
	/// frames arrive on the stream's producing thread. The lock serialises the writer between the
	/// two. While the writer is not `ok` (before `initialize`, during and after `finalize`) frames
	/// are dropped at once, without waiting for the lock, so the stream is never slowed down.
	class StreamToVideoRecorder
	{
	public:
		explicit StreamToVideoRecorder(ImageStream& stream);
		/// Disconnects from the stream, then destroys the writer (which finishes an open file).
		~StreamToVideoRecorder();
		StreamToVideoRecorder(const StreamToVideoRecorder&) = delete;
		StreamToVideoRecorder& operator=(const StreamToVideoRecorder&) = delete;

		/// Initialises the writer (output pixel format 1, YUV 4:2:0); true when it returned 0.
		bool initialize(int width, int height, int fps, const std::string& format, const std::string& encoder,
			const std::vector<std::pair<std::string, std::string>>& options, const std::string& path);
		/// Every n-th frame is written from the next frame on (n below 1 writes every frame).
		void setSkip(int n);
		/// Finishes the file; the writer's result (0 on success).
		int finalize();
		/// Releases the writer (finishing an open file).
		void clear();
		bool ok() const;

		/// The frame slot: runs on the thread that emits the stream's frames.
		void onStreamData(const std::shared_ptr<const StreamData>& data);

		/// The writer, for its counters.
		const VideoFileRecorder& writer() const { return m_writer; }

	private:
		std::shared_ptr<SignalConnection> m_connection;
		std::mutex m_lock;
		int m_skip = 1;
		int m_skipCounter = 0;
		VideoFileRecorder m_writer;
	};
}
