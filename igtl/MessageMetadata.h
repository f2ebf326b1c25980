#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	/// One key/value pair of a received message's metadata, both as the bytes that were sent.
	struct MetadataEntry
	{
		std::string key;
		/// The character set of the value: an IANA number as sent (3 US-ASCII, 106 UTF-8). The
		/// value is not converted.
		std::uint16_t valueEncoding = 0;
		std::string value;
	};

	/// What a header-version-2 message carries beside its content: the message id of its extended
	/// header and its metadata pairs, in the order sent. Nothing of the plug-in reads them yet;
	/// they travel with the parsed message so that a device could.
	struct MessageMetadata
	{
		std::uint32_t messageId = 0;
		std::vector<MetadataEntry> entries;
	};
}
