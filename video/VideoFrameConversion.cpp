#include "video/VideoFrameConversion.h"

#include "host/image/MemImage.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C"
{
#include <libavutil/imgutils.h>
}

namespace Quellmar::VideoFrameConversion
{
	namespace
	{
		const char* const kNoConverter = "Cannot initialize the color conversion context";
		/// Bytes a vector converter may touch beyond the end of a packed row.
		constexpr std::size_t kRowPadding = 64;
	}

	const char* fillFrame(AVFrame* frame, const MemImage& image, SwsContext** swsContext)
	{
		const ImageDescriptor& d = image.descriptor();
		const int channels = d.channels;
		if (channels != 3 && channels != 4)
			return "wrong number of channels";
		if (!frame || !frame->data[0] || !image.data() || d.width != frame->width || d.height != frame->height)
			return "image and frame differ in size";
		const auto* source = static_cast<const uint8_t*>(image.data());
		const int sourceStride = d.width * channels;
		const auto target = static_cast<AVPixelFormat>(frame->format);
		if (channels == 4 && target == AV_PIX_FMT_RGB0)
		{
			av_image_copy_plane(frame->data[0], frame->linesize[0], source, sourceStride, sourceStride, d.height);
			return nullptr;
		}
		const AVPixelFormat sourceFormat = channels == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGB0;
		*swsContext = sws_getCachedContext(*swsContext, d.width, d.height, sourceFormat, frame->width, frame->height, target,
			SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
		if (!*swsContext)
			return kNoConverter;
		// FFmpeg's vector input converters load whole blocks and read up to a few dozen bytes
		// past the end of a packed row. Rows whose over-read stays inside the image are converted
		// in place; the rows at the end are converted from a padded copy, so nothing beyond the
		// image is read, whoever owns its memory.
		const std::size_t stride = static_cast<std::size_t>(sourceStride);
		const int tailRows = std::min(d.height, static_cast<int>((kRowPadding + stride - 1) / stride));
		const int inPlaceRows = d.height - tailRows;
		const int sourceStrides[4] = {sourceStride, 0, 0, 0};
		if (inPlaceRows > 0)
		{
			const uint8_t* const sourcePlanes[4] = {source, nullptr, nullptr, nullptr};
			if (sws_scale(*swsContext, sourcePlanes, sourceStrides, 0, inPlaceRows, frame->data, frame->linesize) < 0)
				return "color conversion of the image failed";
		}
		std::vector<uint8_t> tail(stride * static_cast<std::size_t>(tailRows) + kRowPadding);
		std::memcpy(tail.data(), source + stride * static_cast<std::size_t>(inPlaceRows), stride * static_cast<std::size_t>(tailRows));
		const uint8_t* const tailPlanes[4] = {tail.data(), nullptr, nullptr, nullptr};
		if (sws_scale(*swsContext, tailPlanes, sourceStrides, inPlaceRows, tailRows, frame->data, frame->linesize) <= 0)
			return "color conversion of the image failed";
		return nullptr;
	}

	const char* frameToRgb(const AVFrame* frame, unsigned char* destination, SwsContext** swsContext)
	{
		if (!frame || !destination || frame->width <= 0 || frame->height <= 0)
			return "no frame to convert";
		*swsContext = sws_getCachedContext(*swsContext, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
			frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
		if (!*swsContext)
			return kNoConverter;
		uint8_t* const destinationPlanes[4] = {destination, nullptr, nullptr, nullptr};
		const int destinationStrides[4] = {frame->width * 3, 0, 0, 0};
		if (sws_scale(*swsContext, frame->data, frame->linesize, 0, frame->height, destinationPlanes, destinationStrides) <= 0)
			return "color conversion of the decoded frame failed";
		return nullptr;
	}
}
