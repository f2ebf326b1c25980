// The receive path of an OpenIGTLink link (ReceiveDecoder): the bytes a peer sends, cut into the
// pieces the socket might return. The first input byte chooses the options: bit 0 tests the CRC
// (a fuzzer rarely gets it right, so most inputs reach the body checks and unpacking with it off),
// bits 1 to 7 the size of the pieces. Besides not crashing: every header ends in exactly one
// report before the next header; a broken stream accepts nothing more; the body buffer never holds
// much more than the bytes that arrived (a lying body size costs no memory); decoded messages
// carry the header's type and a body of the announced size (header version 1), or a content that
// fits the body beside its extended header and the metadata found (version 2, the seeds named
// version2-*; scripts/make-igtl-v2-fuzz-seeds.py writes them).
#include "igtl/IgtlCompat.h"
#include "igtl/ReceiveDecoder.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Quellmar;
using namespace Quellmar::IGTL;

namespace
{
	class CheckingSink : public ReceiveDecoder::Sink
	{
	public:
		void headerReceived(const ReceivedHeader&) override
		{
			if (outstanding != 0)
				std::abort();   // the previous frame was never reported
			outstanding = 1;
		}
		void messageDecoded(const ReceivedHeader& header, igtl::MessageBase& message) override
		{
			report();
			if (Compat::GetMessageType(message) != header.type)
				std::abort();
			const auto content = static_cast<std::uint64_t>(Compat::GetBufferBodySize(message));
			if (header.version == 1)
			{
				if ((header.bodySize > 0 && content != header.bodySize) || header.metadata.messageId != 0 || !header.metadata.entries.empty())
					std::abort();
				return;
			}
			if (header.version != 2)
				std::abort();   // newer versions are never decoded
			std::uint64_t used = extendedHeaderBytes + content;
			if (!header.metadata.entries.empty())
				used += 2 + 8 * header.metadata.entries.size();
			for (const IGTL::MetadataEntry& entry : header.metadata.entries)
				used += entry.key.size() + entry.value.size();
			if (used > header.bodySize)
				std::abort();   // more content and metadata than the body held
		}
		void messageDropped(const ReceivedHeader&, const std::string& reason) override
		{
			report();
			if (reason.empty())
				std::abort();
		}
		void frameSkipped(const ReceivedHeader&, ReceiveDecoder::SkipReason) override { report(); }

		int outstanding = 0;

	private:
		void report()
		{
			if (outstanding != 1)
				std::abort();   // a report without header, or a second one for the same frame
			outstanding = 0;
		}
	};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	if (size == 0)
		return 0;
	const bool crcCheck = (data[0] & 1) != 0;
	const std::size_t piece = (data[0] >> 1) == 0 ? size : std::size_t(data[0] >> 1);
	++data;
	--size;

	ReceiveDecoder decoder(crcCheck);
	CheckingSink sink;
	bool broken = false;
	while (size > 0)
	{
		const ReceiveDecoder::Window window = decoder.window();
		if (broken)
		{
			if (window.data || window.size != 0 || decoder.commit(1, sink))
				std::abort();   // a broken stream accepts nothing more
			break;
		}
		if (!window.data || window.size == 0)
			std::abort();   // the window is never empty while the stream is not broken
		const std::size_t count = std::min({size, window.size, piece});
		std::memcpy(window.data, data, count);
		data += count;
		size -= count;
		broken = !decoder.commit(count, sink);
		if (broken != decoder.broken() || (broken && decoder.error().empty()))
			std::abort();
		if (const ReceivedHeader* header = decoder.currentHeader())
		{
			// Grows with what arrives: at most the first chunk, or twice the bytes received.
			const std::uint64_t bound = std::max<std::uint64_t>(64 * 1024, 2 * decoder.bodyBytesDone());
			if (decoder.bodyCapacity() > bound || decoder.bodyBytesDone() > header->bodySize)
				std::abort();
		}
		else if (!broken && sink.outstanding != 0)
			std::abort();   // back at a header boundary with the last frame unreported
	}
	return 0;
}
