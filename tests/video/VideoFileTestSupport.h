#pragma once

#include "host/core/SignalConnection.h"
#include "stream/Stream.h"
#include "video/VideoFileStream.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	class StreamData;
}

/// Helpers of the video file tests: test videos made by the ffmpeg program, frame recording and
/// the decoding of the frame numbers that the "coded" test videos carry.
namespace Quellmar::VideoFileTest
{
	/// Result of an external program.
	struct ProgramResult
	{
		int exitCode = -1;   ///< -1 when it could not be started or was killed after the time-out
		std::string out;
		std::string err;
	};
	/// Runs a program (searched on PATH, no shell) and collects its output; killed (by its own id)
	/// after the time-out.
	ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(180));

	/// One test video made by the ffmpeg program from a lavfi source.
	struct TestVideoDescription
	{
		std::string name;                 ///< file name, with the container's extension
		std::string source;               ///< lavfi graph
		int frames = 0;                   ///< frames written
		std::vector<std::string> codec;   ///< encoder arguments
	};

	/// The path of the video, made on first use by any test process (kept in the build tree under
	/// test-videos/, written to a temporary name and renamed, so parallel tests never see half a
	/// file). Fails the calling test (empty path) when ffmpeg fails.
	std::string videoFile(const TestVideoDescription& wanted);

	/// Encoder arguments.
	std::vector<std::string> mpeg4();   ///< MPEG-4 part 2, high quality
	std::vector<std::string> h264();    ///< libx264, near lossless, key frame every 12 frames

	/// A video whose every frame shows its own index as 16 black or white blocks 8 pixels wide
	/// (bit b of the index in the block from x = 8b), so seeks can be checked frame-exactly.
	/// `width` must be 128; any height from 16 on.
	TestVideoDescription codedVideo(const std::string& extension, const std::vector<std::string>& codec, int frames, int height = 16,
		const std::string& rate = "25");
	/// The frame index shown by a coded frame (RGB, 8 bit, 3 channels, tightly packed).
	int decodeFrameIndex(const std::uint8_t* rgb, int width, int height);

	/// A plain copy of a file with a new name in test-videos/.
	std::string copyOf(const std::string& path, const std::string& newName);
	/// The first `bytes` bytes of a file, as a new file in test-videos/.
	std::string truncatedCopy(const std::string& path, const std::string& newName, std::uint64_t bytes);
	std::uint64_t fileSize(const std::string& path);
	/// The path of `name` in test-videos/ (the folder is made when missing).
	std::string testVideoPath(const std::string& name);

	/// One published frame as the tests look at it.
	struct Frame
	{
		int index = -1;                   ///< decoded frame index (coded videos), else -1
		std::uint64_t deviceTimestamp = 0;
		std::uint64_t arrivalTimestamp = 0;
		int width = 0;
		int height = 0;
		int channels = 0;
		int pixelType = 0;
		std::uint8_t centre[3] = {0, 0, 0};   ///< RGB of the centre pixel
		std::thread::id thread;
	};

	/// Records every frame a stream publishes (on whichever thread publishes it).
	class FrameRecorder
	{
	public:
		/// `coded`: decode the frame index of coded videos.
		FrameRecorder(Stream& stream, bool coded);
		~FrameRecorder();

		std::vector<Frame> frames() const;
		std::size_t count() const;
		std::vector<int> indices() const;
		void clear();
		/// Waits until at least `count` frames arrived.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

	private:
		void onData(const std::shared_ptr<const StreamData>& data);

		std::shared_ptr<SignalConnection> m_connection;
		bool m_coded;
		mutable std::mutex m_mutex;
		mutable std::condition_variable m_changed;
		std::vector<Frame> m_frames;
	};

	/// Waits until the stream is in `state` (polling, Qt events processed when an application exists).
	bool waitForState(const Stream& stream, Stream::State state, std::chrono::milliseconds timeout = std::chrono::seconds(30));
	/// Waits for a future of the stream's requests; false when it is not ready in time.
	bool resultWithin(const std::shared_future<bool>& future, bool& result, std::chrono::milliseconds timeout = std::chrono::seconds(60));

	/// Makes the test's main thread the GUI thread: a `QCoreApplication` that lives until the end.
	void ensureApplication();

	/// A video file stream that plays unpaced and stamps its frames with the decoder's position,
	/// as one on a file that reports no frame rate does.
	class UnpacedVideoFileStream : public VideoFileStream
	{
	public:
		// ImageStream is a virtual base: the most derived class constructs it.
		UnpacedVideoFileStream()
			: ImageStream("Video File Stream")
		{
		}
		~UnpacedVideoFileStream() override { closeForDestruction(); }

	protected:
		bool openImpl() override
		{
			const bool opened = VideoFileStream::openImpl();
			overrideNominalFps(0.0);
			return opened;
		}
	};

	/// Opens a new stream on `path` and waits for the open; null (test failure recorded) when it fails.
	std::unique_ptr<VideoFileStream> openStream(const std::string& path);
}
