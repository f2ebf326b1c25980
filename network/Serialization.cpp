/*
 * Packs a data list and its header into one buffer and unpacks such a buffer again. Writing
 * encodes the payload first, because the header carries its length. Reading goes from cheap checks
 * to costly ones: the size, then the writer's version, then the decoding and the item count. The
 * calls share only the record of versions already warned about, which a mutex guards.
 */
#include "network/Serialization.h"

#include "host/core/Framework.h"
#include "host/core/Log.h"
#include "host/core/Version.h"
#include "host/io/QuellmarFile.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Quellmar
{
	namespace
	{
		/// (major, minor) of writers already warned about; entries are never removed.
		std::set<std::pair<std::uint64_t, std::uint64_t>> g_loggedVersionMismatches;
		std::mutex g_loggedVersionMutex;

		const char* const kWriteCategory = "Serialization::dataToByteBuffer";
		const char* const kReadCategory = "Serialization::dataFromByteBuffer";

		void putU64(char* at, std::uint64_t value)
		{
			// Shifting instead of copying memory gives the same layout on every host: 300 (0x12c)
			// becomes the bytes 2c 01 followed by six zeros.
			for (int i = 0; i < 8; ++i)
				at[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
		}

		std::uint64_t getU64(const char* at)
		{
			std::uint64_t value = 0;
			// The step through unsigned char matters where char is signed: a byte 0x80 would
			// otherwise be widened as a negative number and set all the higher bits of the result.
			for (int i = 0; i < 8; ++i)
				value |= std::uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
			return value;
		}

		std::int64_t getI64(const char* at) { return static_cast<std::int64_t>(getU64(at)); }

		/// A 32-bit number sign-extended to 64 bits, stored as its two's complement.
		std::uint64_t extended(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

		void warnVersionOnce(std::int64_t major, std::int64_t minor, std::int64_t patch, const Utils::Version& running)
		{
			// Lookup and insertion are one step under the lock, so two threads that read from the
			// same writer version at once log a single warning.
			std::lock_guard<std::mutex> lock(g_loggedVersionMutex);
			const auto key = std::make_pair(static_cast<std::uint64_t>(major), static_cast<std::uint64_t>(minor));
			if (!g_loggedVersionMismatches.insert(key).second)
				return;
			// The narrowing to 32 bits affects the text only. The key above keeps all 64 bits, so
			// a major of 2^32 + 1 prints as 1 but is remembered apart from a real 1.
			const Utils::Version writer{static_cast<std::int32_t>(static_cast<std::uint32_t>(major)),
				static_cast<std::int32_t>(static_cast<std::uint32_t>(minor)), static_cast<std::int32_t>(static_cast<std::uint32_t>(patch)),
				std::string(), std::string()};
			const Utils::Version reader{running.major, running.minor, running.patch, std::string(), std::string()};
			QLM_LOG_WARN(kReadCategory,
				"SDK versions do not match: Serialization with SDK version " + writer.toString() +
					" might not be compatible with the deserialization with this SDK version " + reader.toString() +
					".\n\tDeserialization might fail due to mismatching protocols.");
		}

		void logCountMismatch(long long read, std::uint64_t announced)
		{
			QLM_LOG_ERROR(kReadCategory,
				"Failed to deserialize all data. Deserialized " + std::to_string(read) + " out of " + std::to_string(announced) +
					" data instances.");
		}
	}

	std::optional<ByteBuffer> Serialization::dataToByteBuffer(const DataList& data)
	{
		const Utils::Version version = Framework::version();
		std::string payload;
		if (!QuellmarFile::encode(data, payload))
		{
			QLM_LOG_ERROR(kWriteCategory, "Failed to serialize all data");
			return std::nullopt;
		}
		ByteBuffer buffer(kHeaderSize + payload.size());
		char* out = buffer.data();
		putU64(out + ReservedOffset, 0);
		putU64(out + MajorOffset, extended(version.major));
		putU64(out + MinorOffset, extended(version.minor));
		putU64(out + PatchOffset, extended(version.patch));
		// The count is cut to 32 bits and sign-extended; the reader puts its own count through the
		// same conversion before comparing, so both sides agree even on a count beyond the 32-bit
		// range.
		putU64(out + ItemCountOffset, extended(static_cast<std::int32_t>(data.size())));
		putU64(out + PayloadLengthOffset, payload.size());
		if (!payload.empty())
			std::memcpy(out + kHeaderSize, payload.data(), payload.size());
		return buffer;
	}

	std::optional<OwningDataList> Serialization::dataFromByteBuffer(const ByteBufferView& buffer)
	{
		const Utils::Version version = Framework::version();
		const std::size_t size = buffer.size();
		// A bare header of exactly 48 bytes is refused as well. Past this check every header field
		// lies inside the buffer, so the reads below need no bounds checks of their own.
		if (size <= kHeaderSize)
		{
			QLM_LOG_ERROR(kReadCategory, "Failed to deserialize any data. Buffer does not contain any valid data.");
			return std::nullopt;
		}
		const char* in = buffer.data();
		// The length must match exactly, not just fit: a buffer of 100 bytes has to announce 52,
		// and trailing bytes are refused just like missing ones.
		const std::uint64_t payloadLength = getU64(in + PayloadLengthOffset);
		// Compared as a difference: a length near 2^64 must not wrap around to the size present.
		if (payloadLength != static_cast<std::uint64_t>(size - kHeaderSize))
		{
			// The expected total saturates instead of wrapping, so the text never names a small size.
			const std::uint64_t expected = payloadLength > UINT64_MAX - kHeaderSize ? UINT64_MAX : payloadLength + kHeaderSize;
			QLM_LOG_ERROR(kReadCategory,
				"Input buffer is incomplete. Received " + std::to_string(static_cast<std::uint64_t>(size)) + " bytes, should be " +
					std::to_string(expected) + " bytes.");
			return std::nullopt;
		}
		const std::int64_t major = getI64(in + MajorOffset);
		const std::int64_t minor = getI64(in + MinorOffset);
		// A different patch version alone passes silently; it only appears in the warning text.
		if (major != version.major || minor != version.minor)
			warnVersionOnce(major, minor, getI64(in + PatchOffset), version);

		const std::int64_t itemCount = getI64(in + ItemCountOffset);
		OwningDataList read;
		if (!QuellmarFile::decode(in + kHeaderSize, size - kHeaderSize, read))
		{
			logCountMismatch(0, static_cast<std::uint64_t>(itemCount));
			return std::nullopt;
		}
		// This check needs the decoded list, so it comes last; the list is dropped on return when
		// the counts differ.
		if (static_cast<std::int64_t>(static_cast<std::int32_t>(read.size())) != itemCount)
		{
			logCountMismatch(static_cast<long long>(read.size()), static_cast<std::uint64_t>(itemCount));
			return std::nullopt;
		}
		return read;
	}
}
