#pragma once

// Helpers of the OpenIGTLink tests: raw headers and bodies, messages as a connection would
// receive them, and where the example peers and body files are.

#include "igtl/IgtlCompat.h"
#include "support/TestPaths.h"
#include "igtl/TypeFactory.h"

#include <igtlMessageHeader.h>
#include <igtl_header.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Quellmar::Test::Igtl
{
	namespace Compat = IGTL::Compat;
	using IGTL::TypeFactory;
	using Bytes = std::vector<unsigned char>;

	inline std::filesystem::path bodiesDirectory() { return std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "bodies"; }

	inline Bytes readFile(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	inline void writeFile(const std::filesystem::path& path, const Bytes& bytes)
	{
		std::ofstream out(path, std::ios::binary);
		out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

	/// A version-1 header announcing `bodySize` bytes of `type` (no CRC: received without check).
	inline Bytes rawHeader(const std::string& type, const std::string& deviceName, std::uint64_t bodySize)
	{
		Bytes header(IGTL_HEADER_SIZE, 0);
		header[1] = 1;
		std::memcpy(header.data() + 2, type.data(), std::min<std::size_t>(type.size(), IGTL_HEADER_TYPE_SIZE));
		std::memcpy(header.data() + 14, deviceName.data(), std::min<std::size_t>(deviceName.size(), IGTL_HEADER_NAME_SIZE));
		for (int i = 0; i < 8; ++i)
			header[42 + i] = static_cast<unsigned char>(bodySize >> (56 - 8 * i));
		return header;
	}

	/// The header as the library reads it off the wire.
	inline igtl::MessageHeader::Pointer unpackHeader(const unsigned char* header)
	{
		igtl::MessageHeader::Pointer result = igtl::MessageHeader::New();
		Compat::InitBuffer(*result);
		std::memcpy(Compat::GetBufferPointer(*result), header, IGTL_HEADER_SIZE);
		result->Unpack();
		return result;
	}

	/// `message` prepared as a connection prepares a received one: header taken, buffer
	/// allocated, body bytes copied in, nothing unpacked yet.
	inline void fillReceived(igtl::MessageBase& message, const Bytes& header, const unsigned char* body, std::size_t size)
	{
		igtl::MessageHeader::Pointer parsed = unpackHeader(header.data());
		message.SetMessageHeader(parsed);
		Compat::AllocateBuffer(message);
		if (size > 0)
			std::memcpy(Compat::GetBufferBodyPointer(message), body, size);
	}

	/// A new message of the registered type holding the received body, not unpacked yet.
	inline igtl::MessageBase::Pointer received(const std::string& type, const Bytes& body, const std::string& deviceName = "Device")
	{
		igtl::MessageBase::Pointer message = TypeFactory::getInstance().create(type);
		if (message.IsNotNull())
			fillReceived(*message, rawHeader(type, deviceName, body.size()), body.data(), body.size());
		return message;
	}

	/// The packed bytes (header and body) of a message.
	inline Bytes packed(igtl::MessageBase& message)
	{
		message.Pack();
		const auto* begin = static_cast<const unsigned char*>(Compat::GetBufferPointer(message));
		return Bytes(begin, begin + Compat::GetBufferSize(message));
	}

	/// What a receiver of the packed message gets: a new message of the header's type made by the
	/// type factory, its body checked and unpacked with the CRC tested. Empty when refused.
	inline igtl::MessageBase::Pointer transmit(igtl::MessageBase& message, std::string* reason = nullptr)
	{
		const Bytes bytes = packed(message);
		igtl::MessageHeader::Pointer header = unpackHeader(bytes.data());
		const std::string type = Compat::GetMessageType(*header);
		igtl::MessageBase::Pointer result = TypeFactory::getInstance().create(type);
		if (result.IsNull())
			return result;
		const Bytes head(bytes.begin(), bytes.begin() + IGTL_HEADER_SIZE);
		fillReceived(*result, head, bytes.data() + IGTL_HEADER_SIZE, bytes.size() - IGTL_HEADER_SIZE);
		const TypeFactory::UnpackResult unpacked = TypeFactory::getInstance().unpackChecked(type, *result, true);
		if (!unpacked.unpacked)
		{
			if (reason)
				*reason = unpacked.reason;
			return igtl::MessageBase::Pointer();
		}
		return result;
	}

	/// Big-endian readers for golden-byte checks.
	inline std::uint32_t be32(const unsigned char* p) { return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]; }
	inline std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
}
