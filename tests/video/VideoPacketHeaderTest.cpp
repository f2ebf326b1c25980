/*
 * Pins the byte layout of the 28-byte little-endian header in front of an encoded frame and the
 * checks made when it is read back. makeMessage writes header and payload into one buffer, read
 * parses the header or reports why it cannot, and payload then returns a view into the same
 * message. One test fixes the bytes of a sample, the others cover refused sizes and the limits at
 * which a header is still accepted.
 */
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Quellmar::VideoPacketHeaderTests
{
	// Copies a range as unsigned bytes, so that values from 0x80 up compare with the literals. The
	// range must lie inside the buffer; nothing here checks it.
	std::vector<unsigned char> bytesOf(const ByteBuffer& buffer, std::size_t from, std::size_t count)
	{
		const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
		return std::vector<unsigned char>(p + from, p + from + count);
	}

	TEST(VideoPacketHeader, ExampleMessageHasTheDocumentedBytes)
	{
		// The fourth frame of a 1920 x 1080 H264Nvenc sequence that encodes into 5000 bytes.
		VideoPacketHeader header;
		header.codec = 2;
		header.frameId = 3;
		// Eight different bytes, so a wrong byte order or a shifted field shows up.
		header.sendTime = 0x0102030405060708LL;
		header.width = 1920;
		header.height = 1080;
		header.payloadSize = 5000;
		std::vector<char> payload(5000);
		for (std::size_t i = 0; i < payload.size(); ++i)
			payload[i] = static_cast<char>(i * 31);

		const ByteBuffer message = header.makeMessage(payload.data());
		// Fields of 4 + 4 + 8 + 4 + 4 + 4 bytes make 28, plus 5000 of payload.
		ASSERT_EQ(message.size(), 5028u);
		using B = std::vector<unsigned char>;
		EXPECT_EQ(bytesOf(message, 0, 4), (B{0x02, 0x00, 0x00, 0x00}));
		EXPECT_EQ(bytesOf(message, 4, 4), (B{0x03, 0x00, 0x00, 0x00}));
		EXPECT_EQ(bytesOf(message, 8, 8), (B{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
		// 1920 is 0x0780, stored low byte first; likewise 1080 is 0x0438 and 5000 is 0x1388.
		EXPECT_EQ(bytesOf(message, 16, 4), (B{0x80, 0x07, 0x00, 0x00}));
		EXPECT_EQ(bytesOf(message, 20, 4), (B{0x38, 0x04, 0x00, 0x00}));
		EXPECT_EQ(bytesOf(message, 24, 4), (B{0x88, 0x13, 0x00, 0x00}));
		EXPECT_EQ(std::memcmp(message.data() + 28, payload.data(), payload.size()), 0);

		// Starts non-empty to show that a successful read clears it.
		std::string error = "stale";
		const auto read = VideoPacketHeader::read(message.view(), &error);
		ASSERT_TRUE(read) << error;
		EXPECT_TRUE(error.empty());
		EXPECT_EQ(*read, header);
		const ByteBufferView body = read->payload(message.view());
		ASSERT_EQ(body.size(), 5000u);
		// The same address, not a copy: the view lasts only as long as message does.
		EXPECT_EQ(body.data(), message.data() + 28);
	}

	TEST(VideoPacketHeader, NegativeSizeMakesNoMessage)
	{
		VideoPacketHeader header;
		header.payloadSize = -1;
		EXPECT_TRUE(header.makeMessage(nullptr).empty());
		// Null is refused once bytes are announced, but accepted for an empty payload, which gives
		// a bare header.
		header.payloadSize = 4;
		EXPECT_TRUE(header.makeMessage(nullptr).empty());
		header.payloadSize = 0;
		EXPECT_EQ(header.makeMessage(nullptr).size(), 28u);
	}

	// length and payloadSize are set independently, so a header can announce more or less than the
	// message carries.
	struct ReadCase
	{
		const char* name;
		std::size_t length;       // bytes of the message
		std::int32_t width;
		std::int32_t height;
		std::int32_t payloadSize;
		const char* errorFragment;   // null: accepted
	};

	TEST(VideoPacketHeader, ReadRefusesUntrustworthyHeaders)
	{
		// The available payload is length minus 28: 127 leaves 99, 128 leaves 100. With
		// 0x7fffffff, adding the header size would overflow a signed 32-bit sum, yet the refusal
		// must still report the 100 bytes present. The side limit of 16384 is inclusive.
		const ReadCase cases[] = {
			{"empty", 0, 640, 480, 0, "shorter than its 28-byte header"},
			{"27 bytes", 27, 640, 480, 0, "shorter than its 28-byte header"},
			{"header only, no payload", 28, 640, 480, 0, nullptr},
			{"payload exactly there", 128, 640, 480, 100, nullptr},
			{"trailing bytes ignored", 140, 640, 480, 100, nullptr},
			{"payload one byte short", 127, 640, 480, 100, "announces 100 payload bytes but carries only 99"},
			{"negative payload", 128, 640, 480, -5, "negative payload size: -5"},
			{"huge payload", 128, 640, 480, 0x7fffffff, "carries only 100"},
			{"zero width", 128, 0, 480, 100, "invalid frame size: 0x480"},
			{"negative height", 128, 640, -2, 100, "invalid frame size: 640x-2"},
			{"width too large", 128, 16385, 480, 100, "invalid frame size: 16385x480"},
			{"largest size", 128, 16384, 16384, 100, nullptr},
		};
		for (const ReadCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			// The message lives in a buffer of exactly its length, so reading beyond it shows in asan.
			std::vector<char> bytes(c.length);
			// Shorter buffers have no room for writeTo, so they stay zeroed and must be refused on
			// length alone.
			if (c.length >= 28)
			{
				VideoPacketHeader h;
				h.codec = 6;
				h.frameId = 9;
				h.sendTime = 1234;
				h.width = c.width;
				h.height = c.height;
				h.payloadSize = c.payloadSize;
				h.writeTo(bytes.data());
			}
			std::string error;
			const auto header = VideoPacketHeader::read(ByteBufferView(bytes.data(), bytes.size()), &error);
			if (!c.errorFragment)
			{
				ASSERT_TRUE(header) << error;
				// The view covers the announced bytes only: 100 of the 112 that follow the header
				// in the 140-byte message.
				EXPECT_EQ(header->payload(ByteBufferView(bytes.data(), bytes.size())).size(), static_cast<std::size_t>(c.payloadSize));
			}
			else
			{
				EXPECT_FALSE(header);
				EXPECT_NE(error.find(c.errorFragment), std::string::npos) << error;
			}
		}
		// The error string is optional, and an empty view must be refused without one too.
		EXPECT_FALSE(VideoPacketHeader::read(ByteBufferView()));
	}
}
