// The receive path on byte buffers: header checks, framing kept through every refused or
// skipped frame, whatever the pieces the bytes arrive in, and bodies that grow with their bytes.

#include "ConnectionTestSupport.h"
#include "igtl/ReceiveDecoder.h"
#include "igtl/TrackingMessage.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_util.h>

#include <random>

using namespace Quellmar;
using namespace Quellmar::IGTL;
using Quellmar::Test::Igtl::Bytes;

namespace ReceiveDecoderTests
{
	/// Records the decoder's reports as text lines, and the decoded messages' bodies.
	class DecoderReports : public ReceiveDecoder::Sink
	{
	public:
		void headerReceived(const ReceivedHeader& header) override { headers.push_back(header.type + "/" + header.deviceName); }
		void messageDecoded(const ReceivedHeader& header, igtl::MessageBase& message) override
		{
			events.push_back("decoded " + header.type + " " + header.deviceName);
			const auto* body = static_cast<const unsigned char*>(Compat::GetBufferBodyPointer(message));
			bodies.emplace_back(body, body + Compat::GetBufferBodySize(message));
			if (auto* image = dynamic_cast<igtl::ImageMessage*>(&message))
			{
				const auto* scalars = static_cast<const unsigned char*>(image->GetScalarPointer());
				pixels.emplace_back(scalars, scalars + image->GetImageSize());
			}
			if (auto* transform = dynamic_cast<igtl::TransformMessage*>(&message))
			{
				igtl::Matrix4x4 matrix;
				transform->GetMatrix(matrix);
				translations.push_back(matrix[0][3]);
			}
		}
		void messageDropped(const ReceivedHeader& header, const std::string& reason) override
		{
			events.push_back("dropped " + header.type + " " + header.deviceName);
			reasons.push_back(reason);
		}
		void frameSkipped(const ReceivedHeader& header, ReceiveDecoder::SkipReason reason) override
		{
			events.push_back(std::string(reason == ReceiveDecoder::SkipReason::HeaderVersion2 ? "skipped-v2 " : "skipped ") + header.type + " " +
							 header.deviceName);
		}

		std::vector<std::string> headers, events, reasons;
		std::vector<Bytes> bodies;
		std::vector<Bytes> pixels;
		std::vector<float> translations;
	};

	Bytes concat(std::initializer_list<Bytes> parts)
	{
		Bytes all;
		for (const Bytes& part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	}

	/// A frame with a valid CRC from a raw body (version, type field and size as given).
	Bytes frame(const std::string& type, const std::string& device, const Bytes& body, std::uint16_t version = 1)
	{
		Bytes header = Quellmar::Test::Igtl::rawHeader(type, device, body.size());
		header[0] = static_cast<unsigned char>(version >> 8);
		header[1] = static_cast<unsigned char>(version);
		Bytes copy = body;
		const std::uint64_t crc = copy.empty() ? 0 : crc64(copy.data(), copy.size(), 0);
		for (int i = 0; i < 8; ++i)
			header[50 + i] = static_cast<unsigned char>(crc >> (56 - 8 * i));
		return concat({header, body});
	}

	Bytes bodyFile(const std::string& type, const std::string& name)
	{
		return Quellmar::Test::Igtl::readFile(Quellmar::Test::Igtl::bodiesDirectory() / type / (name + ".bin"));
	}

	/// Feeds the bytes in pieces of the given sizes (cycled); false when the decoder broke.
	bool feedInPieces(ReceiveDecoder& decoder, const Bytes& bytes, const std::vector<std::size_t>& pieces, ReceiveDecoder::Sink& sink)
	{
		std::size_t at = 0, k = 0;
		while (at < bytes.size())
		{
			const std::size_t count = std::min(pieces[k++ % pieces.size()], bytes.size() - at);
			if (!decoder.feed(bytes.data() + at, count, sink))
				return false;
			at += count;
		}
		return true;
	}
}

using namespace ReceiveDecoderTests;

TEST(IgtlHeaderParser, ChecksVersionTypeAndBodySize)
{
	struct Case
	{
		const char* name;
		std::uint16_t version;
		Bytes type;   ///< the 12-byte field's leading bytes
		std::uint64_t size;
		const char* error;   ///< empty: accepted
	};
	const Bytes transform = {'T', 'R', 'A', 'N', 'S', 'F', 'O', 'R', 'M'};
	const Case cases[] = {
		{"version 1", 1, transform, 48, ""},
		{"version 2", 2, transform, 48, ""},
		{"version 0", 0, transform, 48, "header version 0 is not supported (only versions 1 and 2 are)"},
		{"version 7", 7, transform, 48, "header version 7 is not supported (only versions 1 and 2 are)"},
		{"size at the limit", 1, transform, defaultMaxBodySize, ""},
		{"size above the limit", 1, transform, defaultMaxBodySize + 1, "the announced body of 1073741825 bytes is larger than the limit of 1073741824 bytes"},
		{"size 2^63", 1, transform, std::uint64_t(1) << 63, "the announced body of 9223372036854775808 bytes is larger than the limit"},
		{"empty type", 1, {}, 48, "the message type field is empty"},
		{"0xFF type", 1, Bytes(12, 0xFF), 48, "the message type field holds the non-printable byte 0xFF"},
		{"control byte in type", 1, {'T', 0x01}, 48, "the message type field holds the non-printable byte 0x01"},
		{"12-byte type", 1, {'T', 'R', 'A', 'C', 'K', 'I', 'N', 'G', '_', 'Q', 'L', 'M'}, 52, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Bytes header = Quellmar::Test::Igtl::rawHeader("", "tool:item", c.size);
		header[0] = static_cast<unsigned char>(c.version >> 8);
		header[1] = static_cast<unsigned char>(c.version);
		std::copy(c.type.begin(), c.type.end(), header.begin() + 2);
		const HeaderParseResult result = parseHeader(header.data());
		if (std::string(c.error).empty())
		{
			ASSERT_TRUE(result.header) << result.error;
			EXPECT_EQ(result.header->version, c.version);
			EXPECT_EQ(result.header->type, std::string(c.type.begin(), c.type.end()));
			EXPECT_EQ(result.header->deviceName, "tool:item");
			EXPECT_EQ(result.header->bodySize, c.size);
		}
		else
		{
			EXPECT_FALSE(result.header);
			EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
		}
	}
}

TEST(IgtlHeaderParser, FieldsWithoutTerminatorAndTimeStamp)
{
	Bytes header = Quellmar::Test::Igtl::rawHeader("TRACKING_QLM", "abcdefghijklmnopqrst", 52);
	// 1.5 s: seconds 1, fraction 2^31.
	const std::uint64_t stamp = (std::uint64_t(1) << 32) | 0x80000000u;
	for (int i = 0; i < 8; ++i)
		header[34 + i] = static_cast<unsigned char>(stamp >> (56 - 8 * i));
	const HeaderParseResult result = parseHeader(header.data());
	ASSERT_TRUE(result.header);
	EXPECT_EQ(result.header->type, "TRACKING_QLM");
	EXPECT_EQ(result.header->deviceName, "abcdefghijklmnopqrst");
	EXPECT_NEAR(result.header->timestampSeconds(), 1.5, 1e-9);
	EXPECT_EQ(printableText(std::string("a\x01\\b")), "a\\x01\\x5Cb");
}

TEST(IgtlReceiveDecoder, EveryRefusedOrSkippedFrameKeepsTheFramingWhateverThePieces)
{
	// One stream of frames: each refused or skipped frame is followed by a valid TRANSFORM, which
	// must be decoded whatever the pieces the bytes arrive in.
	Bytes stream;
	std::vector<std::string> expected;
	float x = 0.0f;
	auto addValid = [&] {
		x += 1.0f;
		stream = concat({stream, Quellmar::Test::IgtlLink::packedTransform("valid", x)});
		expected.push_back("decoded TRANSFORM valid");
	};
	Bytes badCrc = Quellmar::Test::IgtlLink::packedTransform("bad-crc", 0.5f);
	badCrc.back() ^= 0x01;
	stream = concat({stream, badCrc});
	expected.push_back("dropped TRANSFORM bad-crc");
	addValid();
	int rejects = 0;
	for (const auto& typeDirectory : std::filesystem::directory_iterator(Quellmar::Test::Igtl::bodiesDirectory()))
	{
		if (!typeDirectory.is_directory())
			continue;
		const std::string type = typeDirectory.path().filename().string();
		for (const auto& file : std::filesystem::directory_iterator(typeDirectory.path()))
		{
			if (file.path().filename().string().rfind("reject-", 0) != 0)
				continue;
			stream = concat({stream, frame(type, "bad-body", Quellmar::Test::Igtl::readFile(file.path()))});
			expected.push_back("dropped " + type + " bad-body");
			addValid();
			++rejects;
		}
	}
	EXPECT_GE(rejects, 20);
	stream = concat({stream, frame("STATUS", "status", Bytes(30, 7))});
	expected.push_back("skipped STATUS status");
	addValid();
	stream = concat({stream, frame("TRANSFORM", "version-2", Bytes(60, 1), 2)});
	expected.push_back("skipped-v2 TRANSFORM version-2");
	addValid();
	stream = concat({stream, frame("TRANSFORM", "empty", Bytes())});
	expected.push_back("dropped TRANSFORM empty");
	addValid();

	for (const std::vector<std::size_t>& pieces : std::vector<std::vector<std::size_t>>{{1}, {57, 2, 1000}, {7}, {64 * 1024}, {stream.size()}})
	{
		SCOPED_TRACE("first piece " + std::to_string(pieces.front()));
		ReceiveDecoder decoder(true);
		ReceiveDecoderTests::DecoderReports log;
		ASSERT_TRUE(feedInPieces(decoder, stream, pieces, log)) << decoder.error();
		EXPECT_EQ(log.events, expected);
		EXPECT_EQ(log.reasons.size(), static_cast<std::size_t>(rejects + 2));
		EXPECT_FALSE(decoder.midFrame());
		ASSERT_EQ(log.translations.size(), static_cast<std::size_t>(x));
		for (std::size_t i = 0; i < log.translations.size(); ++i)
			EXPECT_EQ(log.translations[i], static_cast<float>(i + 1));
	}
}

TEST(IgtlReceiveDecoder, CrcIsTestedOnlyWhenAsked)
{
	// A changed body byte: refused with the check, decoded as it came without.
	Bytes bytes = Quellmar::Test::IgtlLink::packedTransform("tool", 3.0f);
	bytes.back() ^= 0x01;
	for (bool crcCheck : {true, false})
	{
		SCOPED_TRACE(crcCheck ? "with CRC check" : "without CRC check");
		ReceiveDecoder decoder(crcCheck);
		ReceiveDecoderTests::DecoderReports log;
		ASSERT_TRUE(decoder.feed(bytes.data(), bytes.size(), log));
		ASSERT_EQ(log.events.size(), 1u);
		if (crcCheck)
		{
			EXPECT_EQ(log.events[0], "dropped TRANSFORM tool");
			EXPECT_EQ(log.reasons[0].rfind("CRC mismatch (the header carries 0x", 0), 0u) << log.reasons[0];
		}
		else
		{
			EXPECT_EQ(log.events[0], "decoded TRANSFORM tool");
		}
	}
}

TEST(IgtlReceiveDecoder, BrokenHeadersBreakTheStreamUntilReset)
{
	const Bytes valid = Quellmar::Test::IgtlLink::packedTransform("tool", 1.0f);
	Bytes version7 = valid;
	version7[1] = 7;
	ReceiveDecoder decoder;
	ReceiveDecoderTests::DecoderReports log;
	EXPECT_FALSE(decoder.feed(version7.data(), version7.size(), log));
	EXPECT_TRUE(decoder.broken());
	EXPECT_EQ(decoder.error(), "header version 7 is not supported (only versions 1 and 2 are)");
	EXPECT_EQ(decoder.window().size, 0u);
	EXPECT_FALSE(decoder.feed(valid.data(), valid.size(), log));
	EXPECT_TRUE(log.events.empty());
	decoder.reset();
	EXPECT_TRUE(decoder.feed(valid.data(), valid.size(), log));
	EXPECT_EQ(log.events, std::vector<std::string>{"decoded TRANSFORM tool"});
}

TEST(IgtlReceiveDecoder, ALyingBodySizeCostsNoMemoryAndBigBodiesGrowWithTheirBytes)
{
	// 1 GiB announced, 100 bytes sent: the buffer stays at its first chunk.
	{
		ReceiveDecoder decoder;
		ReceiveDecoderTests::DecoderReports log;
		const Bytes header = Quellmar::Test::Igtl::rawHeader("IMAGE", "liar", defaultMaxBodySize);
		ASSERT_TRUE(decoder.feed(header.data(), header.size(), log));
		const Bytes some(100, 1);
		ASSERT_TRUE(decoder.feed(some.data(), some.size(), log));
		EXPECT_TRUE(decoder.midFrame());
		EXPECT_LE(decoder.bodyCapacity(), 64u * 1024u);
		ASSERT_NE(decoder.currentHeader(), nullptr);
		EXPECT_EQ(decoder.bodyBytesDone(), 100u);
	}
	// A 4 MiB IMAGE in 64 KiB pieces: decoded intact; the buffer never far ahead of the bytes.
	{
		const int side = 2048;
		igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
		int size[3] = {side, side, 1};
		image->SetDimensions(size);
		image->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
		image->SetDeviceName("big");
		image->AllocateScalars();
		auto* pixels = static_cast<unsigned char*>(image->GetScalarPointer());
		for (int i = 0; i < side * side; ++i)
			pixels[i] = static_cast<unsigned char>((i * 13) >> 3);
		const Bytes bytes = Quellmar::Test::Igtl::packed(*image);
		ReceiveDecoder decoder;
		ReceiveDecoderTests::DecoderReports log;
		std::size_t at = 0;
		std::size_t mostAhead = 0;
		while (at < bytes.size())
		{
			const std::size_t count = std::min<std::size_t>(64 * 1024, bytes.size() - at);
			ASSERT_TRUE(decoder.feed(bytes.data() + at, count, log));
			at += count;
			if (decoder.currentHeader())
				mostAhead = std::max<std::size_t>(mostAhead, decoder.bodyCapacity() - decoder.bodyBytesDone());
		}
		ASSERT_EQ(log.events, std::vector<std::string>{"decoded IMAGE big"});
		ASSERT_EQ(log.pixels.size(), 1u);
		ASSERT_EQ(log.pixels[0].size(), static_cast<std::size_t>(side * side));
		for (int i = 0; i < side * side; ++i)
			ASSERT_EQ(log.pixels[0][i], static_cast<unsigned char>((i * 13) >> 3)) << i;
		EXPECT_LE(mostAhead, bytes.size() - headerBytes) << "never more than the announced body";
	}
}

TEST(IgtlReceiveDecoder, RandomBytesNeverCrashAndValidFramesAfterAResetDecode)
{
	// Valid frames with random bytes flipped, cut into random pieces: the decoder either reports
	// or breaks, never reads outside its buffers (checked by the sanitizer builds).
	std::mt19937 random(4711);
	Bytes stream;
	for (int i = 0; i < 20; ++i)
		stream = concat({stream, Quellmar::Test::IgtlLink::packedTransform("t" + std::to_string(i), float(i))});
	stream = concat({stream, frame("POLYDATA", "mesh", ReceiveDecoderTests::bodyFile("POLYDATA", "accept-triangle-normals-colors"))});
	stream = concat({stream, frame("IMAGE", "img", ReceiveDecoderTests::bodyFile("IMAGE", "accept-uint8-2x2"))});
	for (int round = 0; round < 300; ++round)
	{
		Bytes mutated = stream;
		for (int flips = 0; flips < 3; ++flips)
			mutated[random() % mutated.size()] ^= static_cast<unsigned char>(1 + random() % 255);
		ReceiveDecoder decoder(round % 2 == 0, 1 << 20);
		ReceiveDecoderTests::DecoderReports log;
		std::size_t at = 0;
		while (at < mutated.size())
		{
			const std::size_t count = std::min<std::size_t>(1 + random() % 200, mutated.size() - at);
			if (!decoder.feed(mutated.data() + at, count, log))
				break;
			at += count;
		}
		// Once reset, the original stream decodes whole.
		decoder.reset();
		ReceiveDecoderTests::DecoderReports clean;
		ASSERT_TRUE(decoder.feed(stream.data(), stream.size(), clean));
		ASSERT_EQ(clean.events.size(), 22u);
	}
}
