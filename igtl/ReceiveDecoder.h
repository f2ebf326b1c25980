#pragma once

#include "igtl/MessageMetadata.h"

#include <igtlMessageBase.h>
#include <igtlMessageHeader.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

/// The receive side of an OpenIGTLink link, apart from the socket: the 58-byte header parser and
/// the decoder that turns a byte stream into messages.
///
/// Header versions read: 1 (the body is the content) and 2 (the body is an extended header, the
/// content, a metadata header and the metadata; all sizes are checked against the body before
/// use, and the content is checked and unpacked exactly as a version-1 body of its type). Frames
/// of version 3 and above are skipped by their body size, which keeps the framing. Version 0 is no
/// header. What the plug-in sends is always version 1, which every peer reads.
///
/// Both work on plain byte buffers, so the connection's link thread, the tests and fuzzing
/// targets drive them the same way. Neither logs: what happened is reported to the caller.
namespace Quellmar::IGTL
{
	/// Size of the general header in front of every body.
	constexpr std::size_t headerBytes = 58;
	/// The default limit of an announced body: 1 GiB (the library's own limit is near 2 GiB).
	constexpr std::uint64_t defaultMaxBodySize = std::uint64_t(1) << 30;
	/// The extended header of a header-version-2 body as far as this reader knows it: its own
	/// size, the metadata header's size, the metadata's size (2 + 2 + 4 bytes) and the message id
	/// (4 bytes). A longer one is read up to here; the rest is skipped.
	constexpr std::size_t extendedHeaderBytes = 12;

	/// A parsed general header, fields as sent (big-endian on the wire).
	struct ReceivedHeader
	{
		std::uint16_t version = 0;
		std::string type;         ///< up to 12 characters: the field up to its first zero byte
		std::string deviceName;   ///< up to 20 bytes: the field up to its first zero byte
		std::uint64_t timestamp = 0;   ///< seconds (high 32 bits) and fraction of a second (low 32 bits)
		std::uint64_t bodySize = 0;   ///< the whole body, of version 2 too
		std::uint64_t crc = 0;
		/// Header version 2: the message id and metadata of the body, filled in before
		/// `messageDecoded`; empty before and for version 1.
		MessageMetadata metadata;

		/// The time stamp in seconds, the fraction converted as the library does.
		double timestampSeconds() const;
	};

	/// The outcome of `parseHeader`: a header, or why the bytes are no header.
	struct HeaderParseResult
	{
		std::optional<ReceivedHeader> header;
		std::string error;
	};

	/// Parses and checks a 58-byte header. Refused: version 0, an empty type field or one with a
	/// byte outside printable ASCII before its first zero byte, and a body size above
	/// `maxBodySize`. Versions above 2 are accepted here (their frames are skipped by size).
	HeaderParseResult parseHeader(const unsigned char* bytes, std::uint64_t maxBodySize = defaultMaxBodySize);

	/// A device name or type made safe for a log line: bytes outside printable ASCII as "\xHH".
	std::string printableText(const std::string& text);

	/// The parts of a header-version-2 body, or why it cannot be read.
	struct Version2Body
	{
		std::size_t contentOffset = 0;
		std::size_t contentSize = 0;
		MessageMetadata metadata;
		std::string error;   ///< empty when the body was read
	};

	/// Reads the extended header and the metadata of a header-version-2 body of `size` bytes,
	/// checking every size before it is used: a body of at least 12 bytes; an extended header of
	/// at least 12 bytes inside the body; extended header, metadata header and metadata together
	/// no larger than the body; a metadata header of exactly 2 + 8 bytes per entry it counts (or
	/// none at all, with no metadata); key and value sizes that add up to exactly the metadata.
	/// Nothing outside the `size` bytes is read. The content is what lies between the extended
	/// header and the metadata header; it may be empty.
	Version2Body readVersion2Body(const unsigned char* body, std::size_t size);

	/// Turns the bytes of one link into messages, keeping its place in the stream whatever the
	/// peer sends.
	///
	/// The caller asks for a `window()`, writes up to its size of received bytes into it and
	/// reports how many with `commit`; `feed` does both for bytes held in a buffer. Every complete
	/// frame ends in exactly one report to the sink:
	/// - a version-1 frame of a type the type factory knows: the whole body is collected, its CRC
	///   tested (when asked), the type's body check run and the message unpacked; then
	///   `messageDecoded`, or `messageDropped` with the reason;
	/// - a version-2 frame of such a type: the whole body is collected and its CRC tested (when
	///   asked) as for version 1; then the extended header and the metadata are read, every size
	///   checked against the body first (see `readVersion2Body`); the content goes through the same
	///   body check and unpack as a version-1 body of the type, into a message whose header is that
	///   of the same message in version 1. `messageDecoded` then finds the message id and the
	///   metadata in the header's `metadata`; a refusal of any part is `messageDropped`;
	/// - a frame of a type without message class (of version 1 or 2), or of header version 3 or
	///   above: its body is discarded by its announced size and `frameSkipped` reports it.
	/// Every valid header is first reported to `headerReceived`.
	///
	/// A version-2 body is collected in a buffer of the decoder, and its content copied into the
	/// message once it is complete (a version-1 body goes into the message directly).
	///
	/// A header that fails `parseHeader` breaks the stream: `commit` returns false, `error()`
	/// tells why, and nothing more is accepted until `reset`. The body buffer grows with the bytes
	/// that arrive (a lying body size costs no memory); only an exception from an allocation
	/// leaves `commit` otherwise.
	class ReceiveDecoder
	{
	public:
		/// Why a frame was skipped.
		enum class SkipReason
		{
			NoMessageClass,     ///< the type factory has no class for the type
			NewerHeaderVersion  ///< header version 3 or above: not read, skipped by its body size
		};

		/// Receives the decoder's reports, on the thread that calls `commit`.
		class Sink
		{
		public:
			virtual ~Sink() = default;
			/// Every valid header, before its body.
			virtual void headerReceived(const ReceivedHeader& header) {}
			/// A message with its body unpacked; valid during the call only.
			virtual void messageDecoded(const ReceivedHeader& header, igtl::MessageBase& message) = 0;
			/// A message of a known type whose body was refused.
			virtual void messageDropped(const ReceivedHeader& header, const std::string& reason) = 0;
			/// A frame whose body was discarded whole.
			virtual void frameSkipped(const ReceivedHeader& header, SkipReason reason) {}
		};

		/// Where the next received bytes go.
		struct Window
		{
			unsigned char* data = nullptr;
			std::size_t size = 0;
		};

		/// `crcCheck`: test the CRC of every decoded body. `maxBodySize` is clamped to what the
		/// library can hold.
		explicit ReceiveDecoder(bool crcCheck = true, std::uint64_t maxBodySize = defaultMaxBodySize);
		~ReceiveDecoder();
		ReceiveDecoder(const ReceiveDecoder&) = delete;
		ReceiveDecoder& operator=(const ReceiveDecoder&) = delete;

		/// The buffer for the next bytes; never empty while the stream is not broken.
		Window window();
		/// `count` bytes (at most the window's size) were written into the last window. Reports
		/// what they complete; false when the stream is broken.
		bool commit(std::size_t count, Sink& sink);
		/// Copies `size` bytes through the windows; false when the stream is broken (bytes after
		/// the broken header are not looked at).
		bool feed(const unsigned char* data, std::size_t size, Sink& sink);

		/// Starts over at a header boundary, with the stream no longer broken.
		void reset();

		/// True while some bytes of a frame (header or body) have arrived but not all.
		bool midFrame() const;
		/// True once a broken header was seen.
		bool broken() const { return m_broken; }
		/// Why the stream broke.
		const std::string& error() const { return m_error; }
		/// The header of the frame whose body is being received or discarded; empty otherwise.
		const ReceivedHeader* currentHeader() const;
		/// Bytes of the current body (received or discarded) so far, and in all.
		std::uint64_t bodyBytesDone() const { return m_bodyDone; }

		/// Largest body buffer held so far (for tests).
		std::size_t bodyCapacity() const { return m_capacity; }

	private:
		enum class Phase
		{
			Header,
			Body,
			Discard
		};

		void headerComplete(Sink& sink);
		void bodyComplete(Sink& sink);
		void version2BodyComplete(Sink& sink);
		/// Gives `m_libraryHeader` these 58 header bytes, unpacked.
		void setLibraryHeader(const unsigned char* header);
		/// The body check and unpack of a body that is in `message`'s buffer; then the report.
		void deliver(Sink& sink, igtl::MessageBase& message, std::size_t size);
		void startDiscard(std::uint64_t size);
		void growBody();
		unsigned char* bodyData();
		void releaseBody();

		bool m_crcCheck;
		std::uint64_t m_maxBodySize;
		Phase m_phase = Phase::Header;
		std::array<unsigned char, headerBytes> m_header{};
		std::size_t m_headerDone = 0;
		ReceivedHeader m_current;
		std::uint64_t m_bodyDone = 0;
		std::uint64_t m_discardLeft = 0;
		bool m_broken = false;
		std::string m_error;
		/// Why the body being discarded is dropped; empty for skipped frames.
		std::string m_dropReason;

		/// The body while it is small compared with what it announces: grows with what arrives.
		std::unique_ptr<unsigned char[]> m_staging;
		std::size_t m_capacity = 0;
		/// The message the body is received into once its whole buffer is allocated.
		igtl::MessageBase::Pointer m_message;
		igtl::MessageHeader::Pointer m_libraryHeader;
		std::unique_ptr<unsigned char[]> m_scratch;
	};
}
