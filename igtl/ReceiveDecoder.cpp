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

		std::string hex64(std::uint64_t value)
		{
			char text[24];
			std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
			return text;
		}
	}

	double ReceivedHeader::timestampSeconds() const
	{
		const auto seconds = static_cast<std::uint32_t>(timestamp >> 32);
		const auto fraction = static_cast<std::uint32_t>(timestamp & 0xFFFFFFFFu);
		return static_cast<double>(seconds) + static_cast<double>(igtl_frac_to_nanosec(fraction)) / 1e9;
	}

	HeaderParseResult parseHeader(const unsigned char* bytes, std::uint64_t maxBodySize)
	{
		HeaderParseResult result;
		ReceivedHeader header;
		header.version = static_cast<std::uint16_t>(readBigEndian(bytes, 2));
		if (header.version != 1 && header.version != 2)
		{
			result.error = "header version " + std::to_string(header.version) + " is not supported (only versions 1 and 2 are)";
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
		if (header.bodySize > maxBodySize)
		{
			result.error = "the announced body of " + std::to_string(header.bodySize) + " bytes is larger than the limit of " +
						   std::to_string(maxBodySize) + " bytes";
			return result;
		}
		result.header = std::move(header);
		return result;
	}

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

	ReceiveDecoder::ReceiveDecoder(bool crcCheck, std::uint64_t maxBodySize)
		: m_crcCheck(crcCheck)
		, m_maxBodySize(std::min<std::uint64_t>(maxBodySize, Compat::maxBodySize))
	{
		Compat::initializeLibrary();
	}

	ReceiveDecoder::~ReceiveDecoder() = default;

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

	bool ReceiveDecoder::midFrame() const { return m_phase != Phase::Header || m_headerDone > 0; }

	const ReceivedHeader* ReceiveDecoder::currentHeader() const { return m_phase == Phase::Header ? nullptr : &m_current; }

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
			if (m_message.IsNull() && m_bodyDone == m_capacity)
				growBody();
			if (m_phase != Phase::Body)
				return window();
			const std::uint64_t limit = m_message.IsNotNull() ? m_current.bodySize : m_capacity;
			return {bodyData() + m_bodyDone, static_cast<std::size_t>(limit - m_bodyDone)};
		}
		case Phase::Discard:
			if (!m_scratch)
				m_scratch.reset(new unsigned char[chunkSize]);
			return {m_scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(m_discardLeft, chunkSize))};
		}
		return {};
	}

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
			m_broken = true;
			m_error = std::move(parsed.error);
			return;
		}
		m_current = std::move(*parsed.header);
		m_bodyDone = 0;
		sink.headerReceived(m_current);

		if (m_current.version != 1)
		{
			sink.frameSkipped(m_current, SkipReason::HeaderVersion2);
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

		if (m_libraryHeader.IsNull())
			m_libraryHeader = igtl::MessageHeader::New();
		Compat::InitBuffer(*m_libraryHeader);
		std::memcpy(Compat::GetBufferPointer(*m_libraryHeader), m_header.data(), headerBytes);
		m_libraryHeader->Unpack();

		m_phase = Phase::Body;
		releaseBody();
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
		const std::uint64_t wanted = std::max<std::uint64_t>(chunkSize, std::uint64_t(m_capacity) * 2);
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
		m_phase = size > 0 ? Phase::Discard : Phase::Header;
	}

	void ReceiveDecoder::bodyComplete(Sink& sink)
	{
		// Whatever the sink does, the next bytes start a new header.
		m_phase = Phase::Header;
		igtl::MessageBase::Pointer message = m_message;
		m_message = igtl::MessageBase::Pointer();
		const std::size_t size = static_cast<std::size_t>(m_current.bodySize);
		auto* body = size > 0 ? static_cast<unsigned char*>(Compat::GetBufferBodyPointer(*message)) : nullptr;

		if (m_crcCheck)
		{
			const std::uint64_t crc = size > 0 ? crc64(body, size, 0) : 0;
			if (crc != m_current.crc)
			{
				sink.messageDropped(m_current, "CRC mismatch (the header carries " + hex64(m_current.crc) + ", the body gives " + hex64(crc) + ")");
				return;
			}
		}
		if (size == 0)
		{
			// Nothing for the library to read (given no bytes, it would make a buffer of the
			// message's own size and unpack that): the check alone decides.
			const BodyCheck check = TypeFactory::getInstance().bodyCheck(m_current.type);
			if (BodyRefusal refusal = check(nullptr, 0))
				sink.messageDropped(m_current, *refusal);
			else
				sink.messageDecoded(m_current, *message);
			return;
		}
		// The CRC is tested above; the library is not asked to compute it again.
		const TypeFactory::UnpackResult unpacked = TypeFactory::getInstance().unpackChecked(m_current.type, *message, false);
		if (!unpacked.unpacked)
		{
			sink.messageDropped(m_current, unpacked.reason);
			return;
		}
		sink.messageDecoded(m_current, *message);
	}
}
