// The frames a WebSocket session makes itself for its large messages: the header (final
// frame, text or binary, the length in the shortest of its three forms, a client's mask key)
// and a client's masked copy of the payload.

#include "network/WebsocketDetail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace WebsocketFrameTests
{
	using namespace Quellmar::Network::Detail;

	TEST(WebsocketFrame, HeaderLengthTakesTheShortestFormAtEachBoundary)
	{
		struct Case
		{
			std::uint64_t size;
			std::size_t lengthBytes; ///< header bytes before the mask key
		};
		const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {(std::uint64_t(1) << 32) + 5, 10}};
		const MaskKey key{0x12, 0x34, 0x56, 0x78};
		for (const bool masked : {false, true})
			for (const bool text : {false, true})
				for (const auto& c : cases)
				{
					FrameHeader header{};
					const std::size_t n = makeFrameHeader(header, text, static_cast<std::size_t>(c.size), masked ? &key : nullptr);
					ASSERT_EQ(n, c.lengthBytes + (masked ? 4 : 0)) << c.size;
					EXPECT_EQ(header[0], text ? 0x81 : 0x82) << c.size;
					EXPECT_EQ((header[1] & 0x80) != 0, masked) << c.size;
					std::uint64_t length = header[1] & 0x7f;
					if (c.lengthBytes == 4)
						length = (std::uint64_t(header[2]) << 8) | header[3];
					else if (c.lengthBytes == 10)
					{
						length = 0;
						for (std::size_t i = 2; i < 10; ++i)
							length = (length << 8) | header[i];
					}
					EXPECT_EQ(length, c.size);
					if (masked)
					{
						EXPECT_TRUE(std::equal(key.begin(), key.end(), header.begin() + static_cast<std::ptrdiff_t>(c.lengthBytes)));
					}
				}
	}

	// Every length around the word steps, from an unaligned source into an unaligned target:
	// byte i is masked with key byte i mod 4; masking twice gives the payload back.
	TEST(WebsocketFrame, MaskedCopyMasksEveryByteWithItsKeyByte)
	{
		const MaskKey key{0xa5, 0x0f, 0xf0, 0x3c};
		std::string source(64 + 3, '\0');
		for (std::size_t i = 0; i < source.size(); ++i)
			source[i] = static_cast<char>(i * 29 + 7);
		for (std::size_t size = 0; size <= 64; ++size)
		{
			std::string out(size + 1, '\0');
			copyMasked(&out[1], source.data() + 3, size, key);
			for (std::size_t i = 0; i < size; ++i)
				ASSERT_EQ(static_cast<unsigned char>(out[1 + i]), static_cast<unsigned char>(source[3 + i]) ^ key[i % 4]) << size << " " << i;
			std::string back(size, '\0');
			copyMasked(back.data(), out.data() + 1, size, key);
			EXPECT_EQ(back, source.substr(3, size));
		}
	}

	TEST(WebsocketFrame, MaskKeysDiffer)
	{
		std::set<std::uint32_t> keys;
		for (int i = 0; i < 64; ++i)
		{
			const MaskKey key = makeMaskKey();
			keys.insert(std::uint32_t(key[0]) | std::uint32_t(key[1]) << 8 | std::uint32_t(key[2]) << 16 | std::uint32_t(key[3]) << 24);
		}
		EXPECT_GT(keys.size(), 60u);
	}
}
