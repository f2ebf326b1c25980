#pragma once

// The OpenIGTLink library of the platform is release 1.11 (protocol 2, header version 1).
// The sources of this folder speak of its buffers and hooks by the names of the library's later
// releases; this header maps those names onto 1.11, and nothing else does:
//
//   later name                              1.11
//   InitBuffer                              InitPack
//   GetBufferPointer / GetBufferSize        GetPackPointer / GetPackSize
//   GetBufferBodyPointer / ...BodySize      GetPackBodyPointer / GetPackBodySize
//   AllocateBuffer                          AllocatePack
//   GetMessageType                          GetDeviceType
//   CalculateContentBufferSize              GetBodyPackSize      (hook of a message class)
//   PackContent / UnpackContent             PackBody / UnpackBody (hooks of a message class)
//   m_SendMessageType                       m_DefaultBodyType
//
// The library keeps every size in an `int`, and a message's 58-byte header shares one buffer
// with its body: a body larger than `maxBodySize` must never be handed to it.
//
// Include this header only in sources (and in the headers of message classes): it brings in
// the library's message base.

#include <igtlMessageBase.h>
#include <igtl_header.h>

#include <climits>
#include <cstdint>
#include <string>

namespace Quellmar::IGTL::Compat
{
	/// Size of the general header in front of every body.
	constexpr int headerSize = IGTL_HEADER_SIZE;
	/// The largest body the library can hold.
	constexpr std::uint64_t maxBodySize = static_cast<std::uint64_t>(INT_MAX) - IGTL_HEADER_SIZE;
	/// True when a body of this many bytes fits the library's `int` sizes.
	constexpr bool fitsLibrary(std::uint64_t bodySize) { return bodySize <= maxBodySize; }

	inline void InitBuffer(igtl::MessageBase& message) { message.InitPack(); }
	inline void* GetBufferPointer(igtl::MessageBase& message) { return message.GetPackPointer(); }
	inline int GetBufferSize(igtl::MessageBase& message) { return message.GetPackSize(); }
	inline void* GetBufferBodyPointer(igtl::MessageBase& message) { return message.GetPackBodyPointer(); }
	/// Bytes of the body buffer; 0 (never negative) while no buffer is allocated.
	inline int GetBufferBodySize(igtl::MessageBase& message)
	{
		const int size = message.GetPackBodySize();
		return size > 0 ? size : 0;
	}
	/// Allocates the buffer: for a message that took a received header, as large as that
	/// header's body; otherwise as large as the message's own content.
	inline void AllocateBuffer(igtl::MessageBase& message) { message.AllocatePack(); }
	/// The type name: the received one for a message that took a received header, else its own.
	inline std::string GetMessageType(igtl::MessageBase& message)
	{
		const char* type = message.GetDeviceType();
		return type ? std::string(type) : std::string();
	}

	/// The body size a raw 58-byte header announces, read from its 64-bit big-endian field as
	/// sent. The library narrows the field to `int` when it unpacks the header; check this value
	/// with `fitsLibrary` before giving it the header.
	std::uint64_t announcedBodySize(const unsigned char* header);

	/// Sets up the library's object factory once. Its first use is not safe against threads
	/// racing to it; every source that makes library objects calls this first (cheap after the
	/// first call).
	void initializeLibrary();

	/// Base of the plug-in's own message classes: maps the later hook names onto 1.11.
	///
	/// A message class derives from `MessageHooks<LibraryClass>` and implements
	/// `CalculateContentBufferSize`, `PackContent` and `UnpackContent`. Packing allocates the body
	/// buffer at the content size before `PackContent` writes into it; unpacking finds the
	/// received body in the buffer (`GetBufferBodyPointer`, `GetBufferBodySize`).
	template <typename LibraryMessage>
	class MessageHooks : public LibraryMessage
	{
	protected:
		MessageHooks() = default;
		~MessageHooks() = default;

		/// Bytes of the content this message packs.
		virtual int CalculateContentBufferSize() = 0;
		/// Writes the content into the body buffer, which holds exactly
		/// `CalculateContentBufferSize()` bytes; 1 on success.
		virtual int PackContent() = 0;
		/// Reads the received body; 1 on success, 0 when the body is refused.
		virtual int UnpackContent() = 0;

		/// The type name this message is sent with.
		void setSendMessageType(const std::string& type) { this->m_DefaultBodyType = type; }

	private:
		int GetBodyPackSize() final { return CalculateContentBufferSize(); }
		int PackBody() final
		{
			this->AllocatePack(CalculateContentBufferSize());
			return PackContent();
		}
		int UnpackBody() final { return UnpackContent(); }
	};
}
