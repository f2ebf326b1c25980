// The receiving end of the video channel: the packet header reader (VideoPacketHeader::read) and
// the decoder behind it (VideoDecoder on its own threads, as a remote video stream runs it).
//
// An input is a sequence of messages, each a 2-byte little-endian length followed by that many
// bytes (fewer at the end of the input); the first 64 go to one fresh decoder in order, exactly
// as the video connection would hand them over. Besides not crashing:
//  - the header reader refuses a message with an error text, or accepts one whose payload lies
//    inside the message and whose header writes back to the same 28 bytes;
//  - the decoder takes up every message (no hang, nothing lost in its queue) unless its decode
//    thread ended after a failed initialisation;
//  - every image it emits is a single-slice 8-bit RGB image of the size its message announced.
#include "host/core/ByteBuffer.h"
#include "host/gl/ContextManager.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "video/VideoDecoder.h"
#include "video/VideoPacketHeader.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C"
{
#include <libavutil/log.h>
}

using namespace Quellmar;

namespace
{
	constexpr std::size_t kMaxMessages = 64;

	std::vector<ByteBuffer> splitMessages(const std::uint8_t* data, std::size_t size)
	{
		std::vector<ByteBuffer> messages;
		std::size_t at = 0;
		while (at + 2 <= size && messages.size() < kMaxMessages)
		{
			const std::size_t length = std::size_t(data[at]) | (std::size_t(data[at + 1]) << 8);
			at += 2;
			const std::size_t n = std::min(length, size - at);
			messages.push_back(ByteBuffer::copyFrom(reinterpret_cast<const char*>(data + at), n));
			at += n;
		}
		return messages;
	}

	void checkHeaderReader(const ByteBuffer& message)
	{
		std::string error;
		const auto header = VideoPacketHeader::read(message.view(), &error);
		if (!header)
		{
			if (error.empty())
				std::abort();
			return;
		}
		if (!error.empty() || header->payloadSize < 0 || header->width < 1 || header->height < 1 ||
			header->width > VideoPacketHeader::maxDimension || header->height > VideoPacketHeader::maxDimension)
			std::abort();
		const ByteBufferView payload = header->payload(message.view());
		if (payload.size() != static_cast<std::size_t>(header->payloadSize))
			std::abort();
		if (payload.size() > 0 && (payload.data() != message.data() + VideoPacketHeader::headerSize ||
									  payload.data() + payload.size() > message.data() + message.size()))
			std::abort();
		char written[VideoPacketHeader::headerSize];
		header->writeTo(written);
		if (std::memcmp(written, message.data(), sizeof written) != 0)
			std::abort();
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	// FFmpeg's own complaints about damaged streams would flood stderr like the library's log.
	if (!std::getenv("QUELLMAR_FUZZ_LOG"))
		av_log_set_level(AV_LOG_QUIET);
	// The decode thread asks for an OpenGL context of its own; the images do not need one, and an
	// EGL context per input would only slow the fuzzer down.
	GL::ContextManager::setFailureForTesting(true);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::vector<ByteBuffer> messages = splitMessages(data, size);
	if (messages.empty())
		return 0;
	for (const ByteBuffer& message : messages)
		checkHeaderReader(message);

	// The largest size any accepted header announced: no image may be larger.
	int maxWidth = 0;
	int maxHeight = 0;
	for (const ByteBuffer& message : messages)
		if (const auto header = VideoPacketHeader::read(message.view()))
		{
			maxWidth = std::max(maxWidth, header->width);
			maxHeight = std::max(maxHeight, header->height);
		}

	VideoDecoder decoder;
	decoder.setUseHardwareAcceleration(false);
	auto connection = decoder.signalNewImage.connect([maxWidth, maxHeight](std::shared_ptr<SharedImage> image) {
		if (!image)
			std::abort();
		const ImageDescriptor& d = image->descriptor();
		if (d.pixelType != PixelTypes::UByte || d.channels != 3 || d.slices != 1 || d.width < 1 || d.height < 1 || d.width > maxWidth ||
			d.height > maxHeight)
			std::abort();
		const MemImage* memory = image->mem();
		if (!memory || !memory->data())
			std::abort();
	});
	// Queued before the start, so the decode thread takes them up in order from its first step.
	for (const ByteBuffer& message : messages)
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(message));
	if (!decoder.start())
		std::abort();
	while (decoder.messagesProcessed() < messages.size() && !decoder.hasFailed())
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	decoder.stop();
	return 0;
}
