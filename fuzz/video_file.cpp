// The video file reader: the bytes as a file opened by the video file stream (OpenCV's FFmpeg
// backend underneath), its first frames read as an extraction does and one frame sought as the
// frame-selection widget does. Besides not crashing: an opened file has a frame size and a frame
// count that is not negative, every frame handed out is 8-bit RGB of that size, a failing read
// only ever lowers the frame count, and the stream closes.
#include "host/image/Image.h"
#include "host/image/Selection.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "video/VideoFileStream.h"

#include "FuzzSupport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Quellmar;

namespace
{
	/// Frames larger than this are opened and checked but not decoded: a file may announce a
	/// frame of up to 8192 x 8192 pixels (the stream's own limit), which is valid and only slow.
	constexpr long long kLargestDecodedPixels = 1920LL * 1080;
	/// Frames read of every input: enough for a few key frame intervals of the seed videos.
	constexpr int kFramesRead = 12;

	std::string g_path;

	void check(bool condition, const char* what)
	{
		if (condition)
			return;
		std::fprintf(stderr, "video_file: %s\n", what);
		std::abort();
	}

	bool writeFile(const std::uint8_t* data, std::size_t size)
	{
		std::FILE* file = std::fopen(g_path.c_str(), "wb");
		if (!file)
			return false;
		const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
		return std::fclose(file) == 0 && written;
	}

	/// Checks one published or extracted frame against the stream's frame size.
	void checkFrame(const VideoFileStream& stream, const std::shared_ptr<const StreamData>& data)
	{
		auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
		check(frame != nullptr, "a frame is an image stream record");
		const auto images = frame->images();
		check(images.size() == 1, "a frame is one image");
		const auto& image = images.front();
		check(image && image->width() == stream.frameWidth() && image->height() == stream.frameHeight(), "a frame has the stream's size");
		check(image->channels() == 3 && image->pixelType() == 5121, "a frame is 8-bit RGB");
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	// One scratch file per process (parallel fuzzing jobs each have their own).
	const char* tmp = std::getenv("TMPDIR");
	g_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quellmar-fuzz-video-" + std::to_string(::getpid()) + ".mp4";
	std::atexit([] { std::remove(g_path.c_str()); });
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	if (!writeFile(data, size))
		return 0;

	VideoFileStream stream;
	stream.setFilename(g_path);
	if (!stream.openAsync().get())
	{
		check(stream.currentState() == Stream::Closed, "a file that does not open leaves the stream closed");
		return 0;
	}
	const int width = stream.frameWidth();
	const int height = stream.frameHeight();
	check(width > 0 && height > 0 && width <= 16384 && height <= 16384 && static_cast<long long>(width) * height <= 8192LL * 8192,
		  "an opened file has a frame size within the stream's limit");
	const int announced = stream.numFrames();
	check(announced >= 0, "the frame count is not negative");

	if (static_cast<long long>(width) * height <= kLargestDecodedPixels)
	{
		std::atomic<int> published{0};
		auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> frame) {
			checkFrame(stream, frame);
			++published;
		});

		// The extraction's path: sequential reads from frame 0.
		int extracted = 0;
		const bool accepted = stream.extractFrames(
			Selection::fromFirstLastSkip(0, kFramesRead - 1),
			[&](std::shared_ptr<const ImageStreamData> frame) {
				checkFrame(stream, frame);
				++extracted;
			},
			nullptr);
		check(accepted, "an open, stopped stream extracts");
		check(stream.numFrames() <= announced, "reads only ever lower the frame count");

		// The widget's path: a seek backwards, read and published at once.
		const int count = stream.numFrames();
		if (count > 0)
			stream.setNextFrame(count / 2);
		check(published.load() <= 1, "a seek publishes at most one frame");
		check(stream.numFrames() >= 0 && stream.numFrames() <= count, "a seek only ever lowers the frame count");
		connection->disconnect();
		(void)extracted;
	}

	check(stream.closeAsync().get(), "the stream closes");
	return 0;
}
