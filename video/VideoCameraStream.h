#pragma once

#include "host/core/NotCopyable.h"
#include "host/core/Properties.h"
#include "stream/ImageStream.h"
#include "stream/StreamFps.h"
#include "video/VideoStreamSettings.h"

#include <any>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace Quellmar
{
	/// Abstract image stream of a camera: the device it captures from, the frame format chosen
	/// for it, a status text, and the camera's settings, in generic `Properties` blocks and as
	/// typed objects looked up by name. Subclasses implement the life-cycle hooks.
	///
	/// Threads: `deviceInfo` and the current format are written while the camera does not
	/// capture (construction, configuration before the open, a format change that closes the
	/// capture first) and read by the capture thread, which copies the format when it starts;
	/// `describe` may run on any thread.
	class VideoCameraStream
		: public virtual ImageStream
		, private Utils::NotCopyable
	{
	public:
		/// One format a camera delivers.
		struct VideoStreamFrameFormat
		{
			/// The backend's own number of the format (not its position in the device's list).
			std::int32_t index = 0;
			std::uint64_t width = 0;
			std::uint64_t height = 0;
			double fps = 0.0;   ///< nominal frames per second
			std::uint64_t bitsPerPixel = 24;
			std::string codec;   ///< FourCC text
		};

		/// One camera device with its formats, largest frame and highest rate first.
		struct VideoCameraDeviceInfo
		{
			std::string name;
			/// The backend's unique identifier of the device: the key by which it is opened.
			std::string devicePath;
			std::vector<VideoStreamFrameFormat> formats;

			/// Sorts `formats`: greater width first, then greater height, then greater rate.
			void sortResolutions();
		};

		explicit VideoCameraStream(const std::string& name);
		~VideoCameraStream() override;

		/// Chooses the format at `position` of the device's list; false (nothing changed) when the
		/// position is outside the list.
		virtual bool setFormat(std::size_t position);
		const VideoStreamFrameFormat& format() const { return currentFormat; }
		/// The device the stream captures from, with its sorted formats.
		const VideoCameraDeviceInfo& device() const { return deviceInfo; }

		/// "Video Stream" unless running; then the resolution and the nominal (and, when it differs
		/// by 1.0 or more, the measured) frame rate.
		std::string describe() const override;
		/// A camera cannot be reset: false.
		bool reset() override;

		/// Applies a partial settings block; returns the settings as the camera now reports them.
		/// The base applies nothing and returns an empty block.
		virtual Properties tryApplySettings(const Properties* settings);
		/// Applies a complete settings block; returns the camera's resulting settings. The base
		/// applies nothing and returns an empty block.
		virtual Properties forceApplySettings(const Properties* settings);
		/// The typed settings object of that name ("RegionOfInterest", "Framerate", "Gain",
		/// "Exposure") as a pointer in a `std::any`; empty when the camera lacks it (the base: always).
		virtual std::any getSettings(const std::string& name);

		/// The typed settings object of type T, or null when the camera lacks it. A result of
		/// `getSettings` that holds anything but a `T*` throws `std::bad_any_cast`.
		template <typename T, typename = std::enable_if_t<std::is_base_of_v<VideoStreamSettings::VideoStreamSettingsBase, T>>>
		T* settings()
		{
			const std::any result = getSettings(VideoStreamSettings::SettingsName<T>::value);
			if (!result.has_value())
				return nullptr;
			return std::any_cast<T*>(result);
		}

	protected:
		VideoCameraDeviceInfo deviceInfo;
		VideoStreamFrameFormat currentFormat;
		/// The camera's own rate meter: 60 frames, updated at most every 2 seconds, one decimal.
		mutable StreamFps cameraFps;
	};
}
