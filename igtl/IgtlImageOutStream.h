#pragma once

#include "igtl/Device.h"
#include "stream/ImageOutStream.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Quellmar
{
	class MemImage;
}

namespace Quellmar::IGTL
{
	class Connection;

	/// An out-stream that sends the first image of every image frame handed to it, while it is
	/// `Running`, as one IMAGE message under its device name (cut to 20 characters), with the
	/// identity matrix and the frame's arrival time stamp. Frames without images are skipped.
	/// Messages go through the device binding, on the caller's thread.
	class IgtlImageOutStream
		: public ImageOutStream
		, public Device
	{
	public:
		IgtlImageOutStream(Connection& connection, const std::string& deviceName);
		/// Closes the out-stream (waiting for it), then releases the binding.
		~IgtlImageOutStream() override;

		/// {"IMAGE"}.
		static std::vector<std::string> supportedIgtlTypes();

		void sendStreamData(const StreamData& data) const override;
		/// Sends one IMAGE message of the image; false when unbound, when the image cannot be one
		/// message, or when the connection does not take it.
		bool sendImageData(const MemImage& image, const Eigen::Matrix4d& matrix, std::uint64_t timestampMs) const;
	};
}
