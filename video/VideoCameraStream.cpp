/*
 * Holds what cameras have in common: the format choice, the status text and the rate meter, with
 * settings functions that do nothing unless overridden. The constructor connects the meter to the
 * stream, the destructor disconnects it, and `describe` compares its measurement with the chosen
 * format.
 */
#include "video/VideoCameraStream.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Quellmar
{
	void VideoCameraStream::VideoCameraDeviceInfo::sortResolutions()
	{
		// 1920x1080 at 60 comes before 1920x1080 at 30, and both before 1280x720 at 120. Equal
		// formats compare false both ways, as `std::sort` requires.
		std::sort(formats.begin(), formats.end(), [](const VideoStreamFrameFormat& a, const VideoStreamFrameFormat& b) {
			if (a.width != b.width)
				return a.width > b.width;
			if (a.height != b.height)
				return a.height > b.height;
			return a.fps > b.fps;
		});
	}

	VideoCameraStream::VideoCameraStream(const std::string& name)
		: ImageStream(name)
	{
		cameraFps.setNumberOfFrames(60);
		cameraFps.setUpdateInterval(2.0);
		cameraFps.setRounding(1);
		cameraFps.connect(this);
	}

	VideoCameraStream::~VideoCameraStream()
	{
		cameraFps.disconnect(this);
	}

	bool VideoCameraStream::setFormat(std::size_t position)
	{
		// A negative position converted to `std::size_t` becomes huge and is refused here too.
		if (position >= deviceInfo.formats.size())
			return false;
		currentFormat = deviceInfo.formats[position];
		return true;
	}

	std::string VideoCameraStream::describe() const
	{
		if (currentState() != Running)
			return "Video Stream";
		const double actual = cameraFps.fps();
		std::ostringstream text;
		text << "Live video with resolution " << currentFormat.width << "x" << currentFormat.height << ", " << currentFormat.fps << " ";
		// With 30 nominal, a measured 29.5 gives "30 FPS", while 24.5 gives "30 nominal FPS, 24.5
		// actual FPS".
		if (std::abs(actual - currentFormat.fps) >= 1.0)
			text << "nominal FPS, " << actual << " actual FPS";
		else
			text << "FPS";
		return text.str();
	}

	bool VideoCameraStream::reset() { return false; }

	Properties VideoCameraStream::tryApplySettings(const Properties*) { return Properties(); }

	Properties VideoCameraStream::forceApplySettings(const Properties*) { return Properties(); }

	std::any VideoCameraStream::getSettings(const std::string&) { return std::any(); }
}
