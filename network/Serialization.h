#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/ByteBufferView.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Quellmar::Serialization
{
	/// A whole data list as one self-describing block of bytes, so that it can travel as one
	/// message. The block is a header of six little-endian 64-bit integers followed by the list
	/// in the host's native data-file format (`QuellmarFile`):
	///
	/// | offset | field                                   |
	/// |--------|-----------------------------------------|
	/// | 0      | reserved, written 0, never read         |
	/// | 8      | writer's framework major version        |
	/// | 16     | writer's framework minor version        |
	/// | 24     | writer's framework patch version        |
	/// | 32     | number of data items                    |
	/// | 40     | payload length (unsigned)               |
	/// | 48     | payload: exactly `payload length` bytes |
	constexpr std::size_t kHeaderSize = 48;

	/// Offsets of the header fields.
	enum HeaderField : std::size_t
	{
		ReservedOffset = 0,
		MajorOffset = 8,
		MinorOffset = 16,
		PatchOffset = 24,
		ItemCountOffset = 32,
		PayloadLengthOffset = 40
	};

	/// The serialized list; no value (with a logged error) when the native writer refuses the
	/// data (null entries, kinds it cannot store, images without pixels).
	std::optional<ByteBuffer> dataToByteBuffer(const DataList& data);

	/// The objects of a serialized list, owned by the caller.
	///
	/// Every fault gives no value and a logged error: a buffer of 48 bytes or fewer, a size that
	/// is not exactly header plus payload length, a payload the native reader refuses, and a
	/// payload holding another number of objects than the header announces (nothing of a
	/// partly matching list is handed out). A writer of another major or minor framework
	/// version is warned about once per (major, minor) and process; reading goes on.
	/// Safe to call from several threads at once.
	std::optional<OwningDataList> dataFromByteBuffer(const ByteBufferView& buffer);
}
