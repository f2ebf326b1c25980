#pragma once

#include "stream/OutStream.h"

namespace Quellmar
{
	/// Base of the out-streams that send image-stream records.
	class ImageOutStream : public OutStream
	{
	public:
		ImageOutStream(OutputConnection& connection, const std::string& name);
		/// Closes the out-stream and ends its worker (`closeForDestruction`).
		~ImageOutStream() override;

		/// `Data::Kind::ImageStream` (5).
		Data::Kind kind() const override;
	};
}
