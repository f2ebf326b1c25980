// The receive path on byte buffers: header checks, framing kept through every refused or
// skipped frame, whatever the pieces the bytes arrive in, and bodies that grow with their bytes.

#include "ConnectionTestSupport.h"
#include "igtl/ReceiveDecoder.h"
#include "igtl/TrackingMessage.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_util.h>

#include <functional>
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
			std::string extras = header.version == 1 ? "version 1" : "id " + std::to_string(header.metadata.messageId);
			for (const MetadataEntry& entry : header.metadata.entries)
				extras += " " + entry.key + "=" + entry.value + "(" + std::to_string(entry.valueEncoding) + ")";
			metadata.push_back(extras);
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
			events.push_back(std::string(reason == ReceiveDecoder::SkipReason::NewerHeaderVersion ? "skipped-version " : "skipped ") + header.type + " " +
							 header.deviceName);
		}

		std::vector<std::string> headers, events, reasons, metadata;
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

	void put16(Bytes& bytes, std::size_t at, std::uint32_t value)
	{
		bytes[at] = static_cast<unsigned char>(value >> 8);
		bytes[at + 1] = static_cast<unsigned char>(value);
	}
	void put32(Bytes& bytes, std::size_t at, std::uint32_t value)
	{
		for (int i = 0; i < 4; ++i)
			bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
	}

	/// The two metadata entries of the version-2 frames below: keys and values 10 and 12 bytes.
	const std::vector<MetadataEntry> kTwoEntries = {{"Modality", 3, "US"}, {"Operator", 106, "Zo\xC3\xAB"}};
	const char* const kTwoEntriesText = " Modality=US(3) Operator=Zo\xC3\xAB(106)";

	/// A header-version-2 body: the extended header (of `extendedSize` bytes, zeros past the 12
	/// known ones), the content, the metadata header and the metadata.
	Bytes version2Body(const Bytes& content, const std::vector<MetadataEntry>& entries, std::uint32_t messageId, std::uint16_t extendedSize = 12,
					   bool withMetadataHeader = true)
	{
		Bytes index(withMetadataHeader ? 2 + 8 * entries.size() : 0);
		Bytes data;
		if (withMetadataHeader)
			put16(index, 0, static_cast<std::uint32_t>(entries.size()));
		for (std::size_t i = 0; i < entries.size(); ++i)
		{
			put16(index, 2 + 8 * i, static_cast<std::uint32_t>(entries[i].key.size()));
			put16(index, 4 + 8 * i, entries[i].valueEncoding);
			put32(index, 6 + 8 * i, static_cast<std::uint32_t>(entries[i].value.size()));
			data.insert(data.end(), entries[i].key.begin(), entries[i].key.end());
			data.insert(data.end(), entries[i].value.begin(), entries[i].value.end());
		}
		Bytes extended(extendedSize, 0);
		put16(extended, 0, extendedSize);
		put16(extended, 2, static_cast<std::uint32_t>(index.size()));
		put32(extended, 4, static_cast<std::uint32_t>(data.size()));
		put32(extended, 8, messageId);
		return concat({extended, content, index, data});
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
		{"version 0", 0, transform, 48, "header version 0 does not exist (versions start at 1)"},
		{"version 3", 3, transform, 48, ""},
		{"version 65535", 65535, transform, 48, ""},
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
	// Version 2: a valid one, one of an unknown type, and one whose extended header runs past its body.
	x += 1.0f;
	stream = concat({stream, frame("TRANSFORM", "valid", version2Body(Quellmar::Test::IgtlLink::packedTransformBody(x), kTwoEntries, 9), 2)});
	expected.push_back("decoded TRANSFORM valid");
	stream = concat({stream, frame("STATUS", "status-2", version2Body(Bytes(30, 7), kTwoEntries, 10), 2)});
	expected.push_back("skipped STATUS status-2");
	addValid();
	stream = concat({stream, frame("TRANSFORM", "version-2", Bytes(60, 1), 2)});
	expected.push_back("dropped TRANSFORM version-2");
	addValid();
	// Versions 3 and above: skipped by their size, whatever the body.
	stream = concat({stream, frame("TRANSFORM", "version-3", Bytes(60, 1), 3)});
	expected.push_back("skipped-version TRANSFORM version-3");
	stream = concat({stream, frame("IMAGE", "version-7", Bytes(70000, 2), 7)});
	expected.push_back("skipped-version IMAGE version-7");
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
		EXPECT_EQ(log.reasons.size(), static_cast<std::size_t>(rejects + 3));
		EXPECT_EQ(log.reasons[rejects + 1], "the extended header size 257 runs past the body of 60 bytes");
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
	Bytes version0 = valid;
	version0[1] = 0;
	ReceiveDecoder decoder;
	ReceiveDecoderTests::DecoderReports log;
	EXPECT_FALSE(decoder.feed(version0.data(), version0.size(), log));
	EXPECT_TRUE(decoder.broken());
	EXPECT_EQ(decoder.error(), "header version 0 does not exist (versions start at 1)");
	EXPECT_EQ(decoder.window().size, 0u);
	EXPECT_FALSE(decoder.feed(valid.data(), valid.size(), log));
	EXPECT_TRUE(log.events.empty());
	decoder.reset();
	EXPECT_TRUE(decoder.feed(valid.data(), valid.size(), log));
	EXPECT_EQ(log.events, std::vector<std::string>{"decoded TRANSFORM tool"});
}

TEST(IgtlReceiveDecoder, ALyingBodySizeCostsNoMemoryAndBigBodiesGrowWithTheirBytes)
{
	// 1 GiB announced, 100 bytes sent: the buffer stays at its first chunk, in both versions.
	for (unsigned char version : {1, 2})
	{
		ReceiveDecoder decoder;
		ReceiveDecoderTests::DecoderReports log;
		Bytes header = Quellmar::Test::Igtl::rawHeader("IMAGE", "liar", defaultMaxBodySize);
		header[1] = version;
		ASSERT_TRUE(decoder.feed(header.data(), header.size(), log));
		const Bytes some(100, 1);
		ASSERT_TRUE(decoder.feed(some.data(), some.size(), log));
		EXPECT_TRUE(decoder.midFrame());
		EXPECT_LE(decoder.bodyCapacity(), 64u * 1024u);
		ASSERT_NE(decoder.currentHeader(), nullptr);
		EXPECT_EQ(decoder.bodyBytesDone(), 100u);
	}
	// A 4 MiB IMAGE in 64 KiB pieces, in both versions: decoded intact; the buffer never far
	// ahead of the bytes.
	for (int version : {1, 2})
	{
		SCOPED_TRACE("version " + std::to_string(version));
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
		Bytes bytes = Quellmar::Test::Igtl::packed(*image);
		if (version == 2)
			bytes = frame("IMAGE", "big", version2Body(Bytes(bytes.begin() + headerBytes, bytes.end()), kTwoEntries, 3), 2);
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
	stream = concat({stream, frame("TDATA", "v2", version2Body(ReceiveDecoderTests::bodyFile("TDATA", "accept-two-elements"), kTwoEntries, 4), 2)});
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
		ASSERT_EQ(clean.events.size(), 23u);
		ASSERT_EQ(clean.events.back(), "decoded TDATA v2");
	}
}

TEST(IgtlReceiveDecoder, Version2BodiesReadAsTheSameMessageInVersion1)
{
	// Every body file of every registered type, framed in version 1 and in version 2 (the
	// latter with metadata, an extended header of 12 or 16 bytes, or no metadata at all): the same
	// decision, the same reason, the same unpacked body; version 2 adds its id and metadata.
	struct Wrap
	{
		const char* name;
		std::uint16_t extendedSize;
		std::vector<MetadataEntry> entries;
		bool withMetadataHeader;
		std::string metadataText;
	};
	const Wrap wraps[] = {
		{"two entries", 12, kTwoEntries, true, kTwoEntriesText},
		{"16-byte extended header", 16, kTwoEntries, true, kTwoEntriesText},
		{"no entries", 12, {}, true, ""},
		{"no metadata header", 12, {}, false, ""},
		{"empty key and value", 12, {{"", 3, ""}, {"k", 106, ""}}, true, " =(3) k=(106)"},
	};
	int files = 0;
	for (const auto& typeDirectory : std::filesystem::directory_iterator(Quellmar::Test::Igtl::bodiesDirectory()))
	{
		if (!typeDirectory.is_directory())
			continue;
		const std::string type = typeDirectory.path().filename().string();
		for (const auto& file : std::filesystem::directory_iterator(typeDirectory.path()))
		{
			const std::string name = file.path().filename().string();
			if (name.rfind("accept-", 0) != 0 && name.rfind("reject-", 0) != 0)
				continue;
			++files;
			const Bytes content = Quellmar::Test::Igtl::readFile(file.path());
			ReceiveDecoder reference;
			ReceiveDecoderTests::DecoderReports v1;
			const Bytes v1Frame = frame(type, "dev", content);
			ASSERT_TRUE(reference.feed(v1Frame.data(), v1Frame.size(), v1));
			ASSERT_EQ(v1.events.size(), 1u);
			EXPECT_EQ(v1.events[0], (name.rfind("accept-", 0) == 0 ? "decoded " : "dropped ") + type + " dev") << name;
			std::uint32_t id = 100;
			for (const Wrap& wrap : wraps)
			{
				SCOPED_TRACE(type + "/" + name + ", " + wrap.name);
				const Bytes v2Frame = frame(type, "dev", version2Body(content, wrap.entries, ++id, wrap.extendedSize, wrap.withMetadataHeader), 2);
				for (std::size_t piece : {std::size_t(3), v2Frame.size()})
				{
					ReceiveDecoder decoder;
					ReceiveDecoderTests::DecoderReports v2;
					ASSERT_TRUE(feedInPieces(decoder, v2Frame, {piece}, v2));
					EXPECT_EQ(v2.events, v1.events);
					EXPECT_EQ(v2.reasons, v1.reasons);
					EXPECT_EQ(v2.bodies, v1.bodies);
					EXPECT_EQ(v2.pixels, v1.pixels);
					if (!v2.metadata.empty())
					{
						EXPECT_EQ(v2.metadata[0], "id " + std::to_string(id) + wrap.metadataText);
					}
				}
			}
		}
	}
	EXPECT_GE(files, 30);
}

TEST(IgtlReceiveDecoder, MalformedVersion2BodiesAreDroppedAndTheNextFrameDecodes)
{
	// A valid version-2 TRANSFORM body of 100 bytes: extended header at 0 (12 bytes), content at
	// 12 (48), metadata header at 60 (2 + 2 x 8), metadata at 78 (10 + 12). Each case changes it
	// (its CRC is made afresh) and is followed by a valid version-2 TRANSFORM.
	struct Case
	{
		const char* name;
		std::function<void(Bytes&)> change;
		const char* reason;
	};
	const Case cases[] = {
		{"empty body", [](Bytes& b) { b.clear(); }, "the header-version-2 body of 0 bytes is shorter than its 12-byte extended header"},
		{"11 bytes", [](Bytes& b) { b.resize(11); }, "the header-version-2 body of 11 bytes is shorter than its 12-byte extended header"},
		{"extended header 0", [](Bytes& b) { put16(b, 0, 0); }, "the extended header size 0 is smaller than 12 bytes"},
		{"extended header 11", [](Bytes& b) { put16(b, 0, 11); }, "the extended header size 11 is smaller than 12 bytes"},
		{"extended header 101", [](Bytes& b) { put16(b, 0, 101); }, "the extended header size 101 runs past the body of 100 bytes"},
		{"extended header 65535", [](Bytes& b) { put16(b, 0, 65535); }, "the extended header size 65535 runs past the body of 100 bytes"},
		{"metadata one byte past the end", [](Bytes& b) { put32(b, 4, 71); },
		 "the metadata header of 18 bytes and the metadata of 71 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"metadata 2^32 - 1", [](Bytes& b) { put32(b, 4, 0xFFFFFFFF); },
		 "the metadata header of 18 bytes and the metadata of 4294967295 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"metadata header 65535", [](Bytes& b) { put16(b, 2, 65535); },
		 "the metadata header of 65535 bytes and the metadata of 22 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"everything past a long extended header", [](Bytes& b) { put16(b, 0, 90); },
		 "the metadata header of 18 bytes and the metadata of 22 bytes run past the body of 100 bytes (10 bytes follow the extended header)"},
		{"count 3 in 18 bytes", [](Bytes& b) { put16(b, 60, 3); }, "the metadata header of 18 bytes does not match its entry count of 3 (2 + 8 x 3 = 26 bytes)"},
		{"count 65535", [](Bytes& b) { put16(b, 60, 65535); },
		 "the metadata header of 18 bytes does not match its entry count of 65535 (2 + 8 x 65535 = 524282 bytes)"},
		{"metadata header of 1 byte", [](Bytes& b) { put16(b, 2, 1); put32(b, 4, 0); b.resize(61); },
		 "the metadata header of 1 byte cannot hold its entry count"},
		{"metadata without header", [](Bytes& b) { put16(b, 2, 0); b.erase(b.begin() + 60, b.begin() + 78); },
		 "the metadata of 22 bytes has no metadata header"},
		{"key past the metadata", [](Bytes& b) { put16(b, 62, 23); }, "the key of metadata entry 0 (23 bytes) runs past the metadata of 22 bytes (22 left)"},
		{"second key past the metadata", [](Bytes& b) { put16(b, 70, 13); },
		 "the key of metadata entry 1 (13 bytes) runs past the metadata of 22 bytes (12 left)"},
		{"value past the metadata", [](Bytes& b) { put32(b, 74, 13); }, "the value of metadata entry 1 (13 bytes) runs past the metadata of 22 bytes (4 left)"},
		{"value 2^32 - 1", [](Bytes& b) { put32(b, 66, 0xFFFFFFFF); },
		 "the value of metadata entry 0 (4294967295 bytes) runs past the metadata of 22 bytes (14 left)"},
		{"sizes short of the metadata", [](Bytes& b) { put32(b, 74, 2); }, "the keys and values of the 2 metadata entries fill 20 of the 22 metadata bytes"},
		{"content one byte short", [](Bytes& b) { b.erase(b.begin() + 59); }, "TRANSFORM body of 47 bytes; it must be 48 bytes"},
	};
	const Bytes valid = version2Body(Quellmar::Test::IgtlLink::packedTransformBody(2.0f), kTwoEntries, 1);
	ASSERT_EQ(valid.size(), 100u);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Bytes bad = valid;
		c.change(bad);
		const Bytes stream = concat({frame("TRANSFORM", "bad", bad, 2), frame("TRANSFORM", "next", valid, 2)});
		for (std::size_t piece : {std::size_t(1), std::size_t(13), stream.size()})
		{
			ReceiveDecoder decoder;
			ReceiveDecoderTests::DecoderReports log;
			ASSERT_TRUE(feedInPieces(decoder, stream, {piece}, log));
			EXPECT_EQ(log.events, (std::vector<std::string>{"dropped TRANSFORM bad", "decoded TRANSFORM next"}));
			EXPECT_EQ(log.reasons, std::vector<std::string>{c.reason});
			EXPECT_EQ(log.metadata, std::vector<std::string>{std::string("id 1") + kTwoEntriesText});
			EXPECT_EQ(log.translations, std::vector<float>{2.0f});
		}
	}
	// The CRC covers the whole body: a changed metadata byte is a mismatch, tested first.
	Bytes changed = frame("TRANSFORM", "bad", valid, 2);
	changed.back() ^= 0x20;
	ReceiveDecoder decoder;
	ReceiveDecoderTests::DecoderReports log;
	ASSERT_TRUE(decoder.feed(changed.data(), changed.size(), log));
	ASSERT_EQ(log.reasons.size(), 1u);
	EXPECT_EQ(log.reasons[0].rfind("CRC mismatch (the header carries 0x", 0), 0u) << log.reasons[0];
	ReceiveDecoder unchecked(false);
	ReceiveDecoderTests::DecoderReports accepted;
	ASSERT_TRUE(unchecked.feed(changed.data(), changed.size(), accepted));
	EXPECT_EQ(accepted.metadata, std::vector<std::string>{std::string("id 1 Modality=US(3) Operator=Zo\xC3\x8B(106)")});
}
