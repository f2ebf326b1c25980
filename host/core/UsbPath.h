#pragma once

#include <string>

namespace Quellmar::Utils
{
	/// The stable identifier of a USB device within a camera's device path, or an empty text
	/// when the path names no USB device. Two forms are recognised:
	///
	/// - a device interface path of the form "\\?\usb#vid_VVVV&pid_PPPP[&mi_II]#INSTANCE#{GUID}"
	///   (any letter case): the INSTANCE text between the second and the third '#' following
	///   "usb#", e.g. "6&2b1a1b2&0&0000" (several '&'-separated parts, the second of which tells
	///   apart two cameras of one model);
	/// - a bus text "usb-CONTROLLER-PORTS" as V4L2 reports it, possibly after other text
	///   (e.g. "usb-0000:00:14.0-1.2"): the PORTS text, "1.2", the chain of ports the camera is
	///   plugged into.
	///
	/// Anything else, and an empty INSTANCE or PORTS, gives an empty text.
	std::string uniqueIdFromUsbPath(const std::string& path);
}
