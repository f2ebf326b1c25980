#include "video/VideoPayloadProbe.h"

#include "video/VideoDecoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C"
{
#include <libavcodec/avcodec.h>
}

namespace Quellmar
{
	bool payloadIsKeyFrame(int codec, ByteBufferView payload, std::atomic<std::uint64_t>& probes)
	{
		probes.fetch_add(1);
		// The decoders' names with a device are the codecs' own names.
		const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(VideoDecoder::decoderName(codec, true).c_str());
		AVCodecParserContext* parser = descriptor ? av_parser_init(descriptor->id) : nullptr;
		if (!parser)
			return false;
		AVCodecContext* context = avcodec_alloc_context3(nullptr);
		bool key = false;
		if (context)
		{
			// The parser's bitstream reader may read a little beyond the payload.
			std::vector<std::uint8_t> padded(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
			std::memcpy(padded.data(), payload.data(), payload.size());
			// What the parser finds wrong (a message without its sequence's header) is no news here.
			context->log_level_offset = AV_LOG_DEBUG;
			parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
			std::uint8_t* out = nullptr;
			int outSize = 0;
			av_parser_parse2(parser, context, &out, &outSize, padded.data(), static_cast<int>(payload.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
			key = parser->key_frame == 1 || parser->pict_type == AV_PICTURE_TYPE_I;
			avcodec_free_context(&context);
		}
		av_parser_close(parser);
		return key;
	}
}
