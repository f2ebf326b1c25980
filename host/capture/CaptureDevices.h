#pragma once

#include "host/capture/Capture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The library's inside: the device sources behind the C API.
namespace Quellmar::CaptureDetail
{
	/// One open capture stream of a device.
	class Session
	{
	public:
		virtual ~Session() = default;
		virtual bool hasNewFrame() = 0;
		/// Writes one RGB frame of `width` x `height` into `buffer` (already checked to be large
		/// enough); false on a device failure.
		virtual bool captureFrame(unsigned char* buffer) = 0;
	};

	/// One device as a context lists it.
	struct DeviceEntry
	{
		std::string name;
		std::string uniqueId;
		std::vector<CapFormatInfo> formats;
		/// Opens a session in the format of that number (already checked); null on failure.
		std::function<std::unique_ptr<Session>(std::uint32_t format)> open;
	};

	/// The V4L2 devices present now, in the order of their device nodes.
	std::vector<DeviceEntry> enumerateV4l2Devices();
	/// The fake devices registered now, in registration order.
	std::vector<DeviceEntry> enumerateFakeDevices();
}
