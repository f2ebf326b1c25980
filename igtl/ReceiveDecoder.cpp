/*
 * Turns a byte stream, cut at any place, into OpenIGTLink messages. The caller fills a `window`
 * and reports the count with `commit`, or lets `feed` do both. A version 1 body ends up in the
 * message's own buffer; a version 2 body is staged whole and split into content and metadata
 * before its message is made. What passes these steps goes to `deliver`, which hands the sink the
 * message or the reason for dropping it. A bad header breaks the decoder until `reset`; a bad body
 * costs one message.
 */
#include "igtl/ReceiveDecoder.h"

#include "igtl/IgtlCompat.h"
#include "igtl/TypeFactory.h"

#include <igtl_util.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Quellmar::IGTL
{
	namespace
	{
		/// First allocation of a body buffer, and the size of the discard buffer.
		constexpr std::size_t chunkSize = 64 * 1024;

		// Folds the bytes in most significant first: 0x01 0x2C gives 1 x 256 + 44 = 300. `bytes`
		// may be at most 8, or the first ones would be shifted out.
		std::uint64_t readBigEndian(const unsigned char* p, int bytes)
		{
			std::uint64_t value = 0;
			for (int i = 0; i < bytes; ++i)
				value = (value << 8) | p[i];
			return value;
		}

		/// The field up to its first zero byte (the whole field when it has none).
		std::string fieldText(const unsigned char* field, std::size_t width)
		{
			const auto* end = static_cast<const unsigned char*>(std::memchr(field, 0, width));
			return std::string(reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : width);
		}

		std::string hexByte(unsigned char byte)
		{
			char text[8];
			std::snprintf(text, sizeof(text), "0x%02X", byte);
			return text;
		}

		// The text takes 2 + 16 characters and the NUL, 19 of the 24 bytes.
		std::string hex64(std::uint64_t value)
		{
			char text[24];
			std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
			return text;
		}
	}

	// The upper 32 bits count seconds, the lower 32 are a binary fraction of a second:
	// 0x0000000A80000000 is 10.5 s.
	double ReceivedHeader::timestampSeconds() const
	{
		const auto seconds = static_cast<std::uint32_t>(timestamp >> 32);
		const auto fraction = static_cast<std::uint32_t>(timestamp & 0xFFFFFFFFu);
		return static_cast<double>(seconds) + static_cast<double>(igtl_frac_to_nanosec(fraction)) / 1e9;
	}

	// `bytes` must point to a complete header of 58 bytes (version 2, type 12, device name 20,
	// timestamp 8, body size 8, CRC 8), as no length is passed. `result.header` is set in the last
	// step only, so a refused header leaves it empty.
	HeaderParseResult parseHeader(const unsigned char* bytes, std::uint64_t maxBodySize)
	{
		HeaderParseResult result;
		ReceivedHeader header;
		header.version = static_cast<std::uint16_t>(readBigEndian(bytes, 2));
		if (header.version == 0)
		{
			// Versions count from 1: a zero is no header (a peer out of step with its framing).
			result.error = "header version 0 does not exist (versions start at 1)";
			return result;
		}
		const unsigned char* typeField = bytes + 2;
		header.type = fieldText(typeField, IGTL_HEADER_TYPE_SIZE);
		if (header.type.empty())
		{
			result.error = "the message type field is empty";
			return result;
		}
		for (unsigned char c : header.type)
		{
			if (c < 0x20 || c > 0x7E)
			{
				result.error = "the message type field holds the non-printable byte " + hexByte(c);
				return result;
			}
		}
		header.deviceName = fieldText(bytes + 2 + IGTL_HEADER_TYPE_SIZE, IGTL_HEADER_NAME_SIZE);
		const unsigned char* numbers = bytes + 2 + IGTL_HEADER_TYPE_SIZE + IGTL_HEADER_NAME_SIZE;
		header.timestamp = readBigEndian(numbers, 8);
		header.bodySize = readBigEndian(numbers + 8, 8);
		header.crc = readBigEndian(numbers + 16, 8);
		// The limit itself is still accepted. The test comes before any buffer is sized by this
		// number, and a larger body is an error of the header, not a message to skip.
		if (header.bodySize > maxBodySize)
		{
			result.error = "the announced body of " + std::to_string(header.bodySize) + " bytes is larger than the limit of " +
						   std::to_string(maxBodySize) + " bytes";
			return result;
		}
		result.header = std::move(header);
		return result;
	}

	// The backslash is escaped too, which keeps the result unambiguous: a line feed becomes \x0A,
	// while the four characters \x0A in the text become \x5Cx0A.
	std::string printableText(const std::string& text)
	{
		std::string result;
		result.reserve(text.size());
		for (unsigned char c : text)
		{
			if (c >= 0x20 && c <= 0x7E && c != '\\')
				result.push_back(static_cast<char>(c));
			else
			{
				char escaped[8];
				std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
				result += escaped;
			}
		}
		return result;
	}

	// The body is laid out as extended header, content, metadata header (an entry count and 8
	// bytes per entry), metadata. Callers must test `error` first: after a refusal the content
	// offset and size may already be set.
	Version2Body readVersion2Body(const unsigned char* body, std::size_t size)
	{
		using std::to_string;
		Version2Body result;
		// Clears the metadata, so that a refusal halfway through the entries does not hand out the
		// ones read before it.
		auto refuse = [&result](std::string reason) {
			result.metadata = MessageMetadata();
			result.error = std::move(reason);
			return result;
		};
		if (size < extendedHeaderBytes)
			return refuse("the header-version-2 body of " + to_string(size) + " bytes is shorter than its 12-byte extended header");
		const std::uint64_t extendedSize = readBigEndian(body, 2);
		const std::uint64_t metadataHeaderSize = readBigEndian(body + 2, 2);
		const std::uint64_t metadataSize = readBigEndian(body + 4, 4);
		result.metadata.messageId = static_cast<std::uint32_t>(readBigEndian(body + 8, 4));
		// More than 12 bytes are accepted: the content starts at the declared size, so additional
		// header fields are stepped over unread.
		if (extendedSize < extendedHeaderBytes)
			return refuse("the extended header size " + to_string(extendedSize) + " is smaller than 12 bytes");
		if (extendedSize > size)
			return refuse("the extended header size " + to_string(extendedSize) + " runs past the body of " + to_string(size) + " bytes");
		// All three are at most 32 bits wide: the sum cannot overflow.
		if (extendedSize + metadataHeaderSize + metadataSize > size)
			return refuse("the metadata header of " + to_string(metadataHeaderSize) + " bytes and the metadata of " + to_string(metadataSize) +
						  " bytes run past the body of " + to_string(size) + " bytes (" + to_string(size - extendedSize) +
						  " bytes follow the extended header)");
		// The metadata is located from the end of the body; the sum test above keeps these
		// subtractions from wrapping. With a body of 40 bytes and sizes 12, 10 and 8, the metadata
		// starts at 32, its header at 22, and the content is the 10 bytes from 12.
		const std::size_t metadataAt = size - static_cast<std::size_t>(metadataSize);
		const std::size_t metadataHeaderAt = metadataAt - static_cast<std::size_t>(metadataHeaderSize);
		result.contentOffset = static_cast<std::size_t>(extendedSize);
		result.contentSize = metadataHeaderAt - result.contentOffset;

		// Without a metadata header the content runs to the end of the body, which is valid only
		// if no metadata is declared either.
		if (metadataHeaderSize == 0)
		{
			if (metadataSize != 0)
				return refuse("the metadata of " + to_string(metadataSize) + " bytes has no metadata header");
			return result;
		}
		if (metadataHeaderSize < 2)
			return refuse("the metadata header of " + to_string(metadataHeaderSize) + " byte cannot hold its entry count");
		const unsigned char* index = body + metadataHeaderAt;
		const std::uint64_t count = readBigEndian(index, 2);
		// Three entries need exactly 2 + 8 x 3 = 26 bytes. The match keeps the index reads below
		// inside the header and, as its size is a 16-bit number, limits the count to 8191 before
		// memory is reserved for it.
		if (metadataHeaderSize != 2 + 8 * count)
			return refuse("the metadata header of " + to_string(metadataHeaderSize) + " bytes does not match its entry count of " + to_string(count) +
						  " (2 + 8 x " + to_string(count) + " = " + to_string(2 + 8 * count) + " bytes)");
		const unsigned char* metadata = body + metadataAt;
		std::uint64_t used = 0;
		result.metadata.entries.reserve(static_cast<std::size_t>(count));
		for (std::uint64_t i = 0; i < count; ++i)
		{
			const unsigned char* entry = index + 2 + 8 * i;
			const std::uint64_t keySize = readBigEndian(entry, 2);
			const auto encoding = static_cast<std::uint16_t>(readBigEndian(entry + 2, 2));
			const std::uint64_t valueSize = readBigEndian(entry + 4, 4);
			// Keys and values lie back to back, and `used` is the offset of the next one. It never
			// exceeds `metadataSize`, so comparing with the remainder cannot wrap.
			if (keySize > metadataSize - used)
				return refuse("the key of metadata entry " + to_string(i) + " (" + to_string(keySize) + " bytes) runs past the metadata of " +
							  to_string(metadataSize) + " bytes (" + to_string(metadataSize - used) + " left)");
			MetadataEntry read;
			read.key.assign(reinterpret_cast<const char*>(metadata + used), static_cast<std::size_t>(keySize));
			used += keySize;
			if (valueSize > metadataSize - used)
				return refuse("the value of metadata entry " + to_string(i) + " (" + to_string(valueSize) + " bytes) runs past the metadata of " +
							  to_string(metadataSize) + " bytes (" + to_string(metadataSize - used) + " left)");
			read.valueEncoding = encoding;
			read.value.assign(reinterpret_cast<const char*>(metadata + used), static_cast<std::size_t>(valueSize));
			used += valueSize;
			result.metadata.entries.push_back(std::move(read));
		}
		// Leftover bytes are refused as well: a key of 5 and a value of 3 bytes need metadata of
		// exactly 8.
		if (used != metadataSize)
			return refuse("the keys and values of the " + to_string(count) + " metadata entries fill " + to_string(used) + " of the " +
						  to_string(metadataSize) + " metadata bytes");
		return result;
	}

	// The caller can lower the body limit but not raise it above `Compat::maxBodySize`.
	ReceiveDecoder::ReceiveDecoder(bool crcCheck, std::uint64_t maxBodySize)
		: m_crcCheck(crcCheck)
		, m_maxBodySize(std::min<std::uint64_t>(maxBodySize, Compat::maxBodySize))
	{
		Compat::initializeLibrary();
	}

	ReceiveDecoder::~ReceiveDecoder() = default;

	// Forgets a partly received message and the error. The next byte is taken as the first of a
	// header, so the caller must continue at a message boundary, as on a new connection.
	void ReceiveDecoder::reset()
	{
		m_phase = Phase::Header;
		m_headerDone = 0;
		m_current = ReceivedHeader();
		m_bodyDone = 0;
		m_discardLeft = 0;
		m_broken = false;
		m_error.clear();
		m_dropReason.clear();
		releaseBody();
	}

	// False at a message boundary, where a stream can end without cutting a message short.
	bool ReceiveDecoder::midFrame() const { return m_phase != Phase::Header || m_headerDone > 0; }

	// Points at the decoder's own member, which the next header or `reset` overwrites.
	const ReceivedHeader* ReceiveDecoder::currentHeader() const { return m_phase == Phase::Header ? nullptr : &m_current; }

	// Tells where the next bytes go and how many fit. Nothing advances until `commit`, so asking
	// twice gives the same place; the pointer must not be kept beyond the next `commit`, which may
	// replace the buffer.
	ReceiveDecoder::Window ReceiveDecoder::window()
	{
		if (m_broken)
			return {};
		switch (m_phase)
		{
		case Phase::Header:
			return {m_header.data() + m_headerDone, headerBytes - m_headerDone};
		case Phase::Body:
		{
			// Only the staging buffer grows: once `m_message` is set, its buffer has room for the
			// whole body.
			if (m_message.IsNull() && m_bodyDone == m_capacity)
				growBody();
			// `growBody` may have switched to Discard. The repeated call then takes that branch,
			// so it goes no deeper.
			if (m_phase != Phase::Body)
				return window();
			const std::uint64_t limit = m_message.IsNotNull() ? m_current.bodySize : m_capacity;
			return {bodyData() + m_bodyDone, static_cast<std::size_t>(limit - m_bodyDone)};
		}
		case Phase::Discard:
			if (!m_scratch)
				m_scratch.reset(new unsigned char[chunkSize]);
			// Each window starts at the front of the scratch buffer again, as its bytes are not
			// read.
			return {m_scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(m_discardLeft, chunkSize))};
		}
		return {};
	}

	// `count` must not exceed the size of the last window: the end of a header or body is
	// recognised by equality, and a larger count would step past it.
	bool ReceiveDecoder::commit(std::size_t count, Sink& sink)
	{
		if (m_broken)
			return false;
		if (count == 0)
			return true;
		switch (m_phase)
		{
		case Phase::Header:
			m_headerDone += count;
			if (m_headerDone == headerBytes)
				headerComplete(sink);
			break;
		case Phase::Body:
			m_bodyDone += count;
			if (m_bodyDone == m_current.bodySize)
				bodyComplete(sink);
			break;
		case Phase::Discard:
			m_discardLeft -= count;
			m_bodyDone += count;
			if (m_discardLeft == 0)
			{
				m_phase = Phase::Header;
				// A reason is held only when `growBody` gave up on the body; frames skipped for
				// their version or type were reported at their header. Phase and reason are
				// settled before the call, so the sink meets a decoder ready for the next header.
				if (!m_dropReason.empty())
				{
					const std::string reason = std::move(m_dropReason);
					m_dropReason.clear();
					sink.messageDropped(m_current, reason);
				}
			}
			break;
		}
		return !m_broken;
	}

	bool ReceiveDecoder::feed(const unsigned char* data, std::size_t size, Sink& sink)
	{
		// Each round copies up to the end of the current window, so one call may complete several
		// messages or only part of one.
		while (size > 0)
		{
			const Window target = window();
			if (!target.data || target.size == 0)
				return false;
			const std::size_t count = std::min(size, target.size);
			std::memcpy(target.data, data, count);
			data += count;
			size -= count;
			if (!commit(count, sink))
				return false;
		}
		return !m_broken;
	}

	void ReceiveDecoder::headerComplete(Sink& sink)
	{
		m_headerDone = 0;
		HeaderParseResult parsed = parseHeader(m_header.data(), m_maxBodySize);
		if (!parsed.header)
		{
			// Without a valid header the body size is unknown, and so is the start of the next
			// message; the decoder stops until it is reset.
			m_broken = true;
			m_error = std::move(parsed.error);
			return;
		}
		m_current = std::move(*parsed.header);
		m_bodyDone = 0;
		sink.headerReceived(m_current);

		// A newer version is still framed by its body size, so its body is discarded and the
		// stream stays in step.
		if (m_current.version > 2)
		{
			sink.frameSkipped(m_current, SkipReason::NewerHeaderVersion);
			startDiscard(m_current.bodySize);
			return;
		}
		const TypeFactory& factory = TypeFactory::getInstance();
		if (!factory.hasType(m_current.type))
		{
			sink.frameSkipped(m_current, SkipReason::NoMessageClass);
			startDiscard(m_current.bodySize);
			return;
		}

		// Set before the calls below, since `bodyComplete` moves on to Header and `growBody` may
		// move on to Discard.
		m_phase = Phase::Body;
		releaseBody();
		if (m_current.version == 2)
		{
			// Collected in the staging buffer whole; the message is made once the content is known.
			if (m_current.bodySize == 0)
				bodyComplete(sink);
			else if (m_current.bodySize <= chunkSize)
				growBody();
			return;
		}

		setLibraryHeader(m_header.data());
		// An empty body has to be completed here: its window would have size 0, which `feed` takes
		// as a failure.
		if (m_current.bodySize == 0)
		{
			m_message = TypeFactory::getInstance().create(m_current.type);
			m_message->SetMessageHeader(m_libraryHeader);
			bodyComplete(sink);
			return;
		}
		// A small body goes straight into the message; a large one is collected first, until what
		// has arrived makes its announced size believable.
		if (m_current.bodySize <= chunkSize)
			growBody();
	}

	void ReceiveDecoder::growBody()
	{
		// Capacity starts at 64 KiB and doubles as bytes arrive. A version 1 body of 100000 bytes
		// is staged up to 65536; the next step, 131072, covers it, so the message gets its buffer
		// of exactly 100000 bytes, the staged part is copied over and 34464 bytes remain to be
		// received.
		const std::uint64_t wanted = std::max<std::uint64_t>(chunkSize, std::uint64_t(m_capacity) * 2);
		if (wanted >= m_current.bodySize && m_current.version == 2)
		{
			// The whole body, in the staging buffer.
			std::unique_ptr<unsigned char[]> whole(new unsigned char[static_cast<std::size_t>(m_current.bodySize)]);
			if (m_bodyDone > 0)
				std::memcpy(whole.get(), m_staging.get(), static_cast<std::size_t>(m_bodyDone));
			m_staging = std::move(whole);
			m_capacity = static_cast<std::size_t>(m_current.bodySize);
			return;
		}
		if (wanted >= m_current.bodySize)
		{
			// The whole body: from here on it is received into the message's own buffer.
			igtl::MessageBase::Pointer message = TypeFactory::getInstance().create(m_current.type);
			message->SetMessageHeader(m_libraryHeader);
			Compat::AllocateBuffer(*message);
			if (static_cast<std::uint64_t>(Compat::GetBufferBodySize(*message)) != m_current.bodySize)
			{
				// Never write a body into a buffer of another size: the rest is discarded.
				m_dropReason = "the OpenIGTLink library did not make a buffer of " + std::to_string(m_current.bodySize) + " bytes for the body";
				// The bytes already staged are thrown away; only those still to come have to be
				// discarded.
				const std::uint64_t left = m_current.bodySize - m_bodyDone;
				m_staging.reset();
				m_capacity = 0;
				m_discardLeft = left;
				m_phase = Phase::Discard;
				return;
			}
			if (m_bodyDone > 0)
				std::memcpy(Compat::GetBufferBodyPointer(*message), m_staging.get(), static_cast<std::size_t>(m_bodyDone));
			m_staging.reset();
			m_capacity = static_cast<std::size_t>(m_current.bodySize);
			m_message = message;
			return;
		}
		std::unique_ptr<unsigned char[]> grown(new unsigned char[static_cast<std::size_t>(wanted)]);
		if (m_bodyDone > 0)
			std::memcpy(grown.get(), m_staging.get(), static_cast<std::size_t>(m_bodyDone));
		m_staging = std::move(grown);
		m_capacity = static_cast<std::size_t>(wanted);
	}

	unsigned char* ReceiveDecoder::bodyData()
	{
		if (m_message.IsNotNull())
			return static_cast<unsigned char*>(Compat::GetBufferBodyPointer(*m_message));
		return m_staging.get();
	}

	void ReceiveDecoder::releaseBody()
	{
		m_message = igtl::MessageBase::Pointer();
		m_staging.reset();
		m_capacity = 0;
	}

	void ReceiveDecoder::startDiscard(std::uint64_t size)
	{
		releaseBody();
		m_discardLeft = size;
		// Nothing would arrive to end a discard of 0 bytes, so that case goes straight to the next
		// header.
		m_phase = size > 0 ? Phase::Discard : Phase::Header;
	}

	// Loads 58 raw header bytes into the one header object that is reused for each message. It
	// must run before `SetMessageHeader`, which passes that object to the new message.
	void ReceiveDecoder::setLibraryHeader(const unsigned char* header)
	{
		if (m_libraryHeader.IsNull())
			m_libraryHeader = igtl::MessageHeader::New();
		Compat::InitBuffer(*m_libraryHeader);
		std::memcpy(Compat::GetBufferPointer(*m_libraryHeader), header, headerBytes);
		m_libraryHeader->Unpack();
	}

	void ReceiveDecoder::bodyComplete(Sink& sink)
	{
		// Whatever the sink does, the next bytes start a new header.
		m_phase = Phase::Header;
		if (m_current.version == 2)
		{
			version2BodyComplete(sink);
			return;
		}
		// The local pointer keeps the message alive during the sink's calls, while the member is
		// already free for the next body.
		igtl::MessageBase::Pointer message = m_message;
		m_message = igtl::MessageBase::Pointer();
		const std::size_t size = static_cast<std::size_t>(m_current.bodySize);
		auto* body = size > 0 ? static_cast<unsigned char*>(Compat::GetBufferBodyPointer(*message)) : nullptr;

		if (m_crcCheck)
		{
			// An empty body counts as CRC 0, and the header must carry that value.
			const std::uint64_t crc = size > 0 ? crc64(body, size, 0) : 0;
			if (crc != m_current.crc)
			{
				sink.messageDropped(m_current, "CRC mismatch (the header carries " + hex64(m_current.crc) + ", the body gives " + hex64(crc) + ")");
				return;
			}
		}
		deliver(sink, *message, size);
	}

	void ReceiveDecoder::version2BodyComplete(Sink& sink)
	{
		const std::size_t size = static_cast<std::size_t>(m_current.bodySize);
		// Taking the buffer out of the member frees it on every return below and leaves the
		// decoder without a staged body.
		std::unique_ptr<unsigned char[]> body = std::move(m_staging);
		m_capacity = 0;
		if (m_crcCheck)
		{
			// Over the whole body, extended header and metadata included.
			const std::uint64_t crc = size > 0 ? crc64(body.get(), size, 0) : 0;
			if (crc != m_current.crc)
			{
				sink.messageDropped(m_current, "CRC mismatch (the header carries " + hex64(m_current.crc) + ", the body gives " + hex64(crc) + ")");
				return;
			}
		}
		Version2Body parts = readVersion2Body(body.get(), size);
		if (!parts.error.empty())
		{
			sink.messageDropped(m_current, parts.error);
			return;
		}

		// The message gets the header of the same message in version 1: the content as its body.
		unsigned char* content = body.get() + parts.contentOffset;
		std::array<unsigned char, headerBytes> header = m_header;
		header[0] = 0;
		header[1] = 1;
		// The received CRC covers the whole body and does not fit the content alone, so a new one
		// is computed for the rewritten header.
		const std::uint64_t contentCrc = parts.contentSize > 0 ? crc64(content, parts.contentSize, 0) : 0;
		for (int i = 0; i < 8; ++i)
		{
			// Body size and CRC sit at offsets 42 and 50, most significant byte first: a content
			// of 300 bytes puts 0x01 at 48 and 0x2C at 49.
			header[42 + i] = static_cast<unsigned char>(std::uint64_t(parts.contentSize) >> (56 - 8 * i));
			header[50 + i] = static_cast<unsigned char>(contentCrc >> (56 - 8 * i));
		}
		setLibraryHeader(header.data());
		igtl::MessageBase::Pointer message = TypeFactory::getInstance().create(m_current.type);
		message->SetMessageHeader(m_libraryHeader);
		if (parts.contentSize > 0)
		{
			Compat::AllocateBuffer(*message);
			if (static_cast<std::size_t>(Compat::GetBufferBodySize(*message)) != parts.contentSize)
			{
				sink.messageDropped(m_current, "the OpenIGTLink library did not make a buffer of " + std::to_string(parts.contentSize) + " bytes for the content");
				return;
			}
			std::memcpy(Compat::GetBufferBodyPointer(*message), content, parts.contentSize);
		}
		// `content` points into this buffer, so it may go only after the copy; it is freed before
		// the message is unpacked.
		body.reset();
		// The sink gets the metadata through the header passed with the message.
		m_current.metadata = std::move(parts.metadata);
		deliver(sink, *message, parts.contentSize);
	}

	// Last step for both versions: one call to the sink, either decoded or dropped. `size` is that
	// of the content, which in version 2 is smaller than `m_current.bodySize`.
	void ReceiveDecoder::deliver(Sink& sink, igtl::MessageBase& message, std::size_t size)
	{
		if (size == 0)
		{
			// Nothing for the library to read (given no bytes, it would make a buffer of the
			// message's own size and unpack that): the check alone decides.
			const BodyCheck check = TypeFactory::getInstance().bodyCheck(m_current.type);
			if (BodyRefusal refusal = check(nullptr, 0))
				sink.messageDropped(m_current, *refusal);
			else
				sink.messageDecoded(m_current, message);
			return;
		}
		// The CRC is tested before; the library is not asked to compute it again.
		const TypeFactory::UnpackResult unpacked = TypeFactory::getInstance().unpackChecked(m_current.type, message, false);
		// The body was refused or could not be unpacked; the stream is still in step, so only this
		// message is lost.
		if (!unpacked.unpacked)
		{
			sink.messageDropped(m_current, unpacked.reason);
			return;
		}
		sink.messageDecoded(m_current, message);
	}
}
