#pragma once

/// The camera capture library: a small C API over the video devices of the machine.
///
/// A context is a snapshot of the devices present when it was created: V4L2 video nodes that
/// can capture and stream (their YUYV, MJPG and RGB3 formats with discrete sizes and rates),
/// followed by the fake devices registered through `CaptureFake.h`. Devices are addressed by
/// their index in that list, formats by their number within the device; every context made
/// while the same devices are present lists them in the same order. Frames are delivered as
/// 8-bit RGB, three bytes a pixel, rows packed, top row first.
///
/// Every call checks its context, device, format and stream arguments: a released or unknown
/// context, an index out of range or a closed stream gives the failure value of the call and
/// changes nothing. Calls may come from any thread; one capture stream is read by one thread at
/// a time.

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

	typedef void* CapContext;
	typedef int32_t CapStream;
	typedef uint32_t CapResult;
	typedef uint32_t CapDeviceID;
	typedef uint32_t CapFormatID;

#define CAPRESULT_OK 0u
#define CAPRESULT_ERR 1u
#define CAPRESULT_DEVICENOTFOUND 2u
#define CAPRESULT_FORMATNOTSUPPORTED 3u

	/// One format of a device.
	typedef struct CapFormatInfo
	{
		uint32_t width;    ///< pixels
		uint32_t height;   ///< pixels
		uint32_t fourcc;   ///< the format's FourCC, first character in the least significant byte
		uint32_t fps;      ///< nominal frames per second (0: unknown)
		uint32_t bpp;      ///< bits per pixel of the device's own format
	} CapFormatInfo;

	/// A new context listing the devices present now; null only when memory runs out.
	CapContext Cap_createContext(void);
	/// Closes the context's streams and releases it; CAPRESULT_ERR for an unknown context.
	CapResult Cap_releaseContext(CapContext ctx);

	/// Number of devices of the context (0 for an unknown context).
	uint32_t Cap_getDeviceCount(CapContext ctx);
	/// The device's name, owned by the context and valid until it is released; null when unknown.
	const char* Cap_getDeviceName(CapContext ctx, CapDeviceID index);
	/// A text that identifies the device across contexts and runs (for V4L2 devices the bus on
	/// which the device sits); owned by the context; null when unknown.
	const char* Cap_getDeviceUniqueID(CapContext ctx, CapDeviceID index);
	/// Number of formats of the device; -1 for an unknown context or device.
	int32_t Cap_getNumFormats(CapContext ctx, CapDeviceID index);
	/// Fills `info` with the format; CAPRESULT_OK, or a failure with `info` untouched.
	CapResult Cap_getFormatInfo(CapContext ctx, CapDeviceID index, CapFormatID id, CapFormatInfo* info);

	/// Opens a capture stream of the device in that format and starts it; the stream id, or -1.
	CapStream Cap_openStream(CapContext ctx, CapDeviceID index, CapFormatID formatID);
	/// Stops and closes the stream; CAPRESULT_ERR for an unknown stream.
	CapResult Cap_closeStream(CapContext ctx, CapStream stream);
	/// 1 when a frame is waiting to be captured, else 0 (also for an unknown stream).
	uint32_t Cap_hasNewFrame(CapContext ctx, CapStream stream);
	/// Writes the newest frame into `buffer` as RGB of the format's size. Fails, writing nothing,
	/// when the buffer holds fewer than width x height x 3 bytes, the stream is unknown, or the
	/// device failed or was unplugged.
	CapResult Cap_captureFrame(CapContext ctx, CapStream stream, void* buffer, uint32_t bufferBytes);

#ifdef __cplusplus
}
#endif
