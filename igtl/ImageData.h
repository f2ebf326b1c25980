#pragma once

#include "host/image/SharedImageSet.h"
#include "igtl/Device.h"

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
	struct ParsedMessage;

	/// An image set that is also an OpenIGTLink data device with the message type "IMAGE".
	///
	/// From construction to destruction it appends one image per IMAGE message that arrives under
	/// its device name (dimensions, pixel type, channels and spacing of the message; no matrix,
	/// time stamp or component) and emits `signalDataReceived` with true, on the connection's
	/// receiver thread. The set's own lock guards its image list, so the GUI thread reads the set
	/// (size, images, time stamps, matrices) while the receiver appends.
	///
	/// `sendData` sends every image of an image set (this one included), one IMAGE message each,
	/// with the image's own matrix and time stamp (milliseconds), stopping at the first failure.
	class ImageData
		: public SharedImageSet
		, public DataDevice
	{
	public:
		/// `cloneImages`: received images are appended as clones of the built image.
		ImageData(Connection& connection, const std::string& deviceName, bool cloneImages);
		/// Releases the binding first, so that no message reaches a half-destroyed set.
		~ImageData() override;

		/// {"IMAGE"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// False for null or for data that is not an image set; logs "Failed to send image" and
		/// returns false at the first image that cannot be sent. An empty set gives true.
		bool sendData(Data* data) const override;
		/// One IMAGE message of the image; false when unbound, when the image cannot be one message,
		/// or when the connection does not take it.
		bool sendImageData(const MemImage& image, const Eigen::Matrix4d& matrix, std::uint64_t timestampMs) const;

		/// The receive callback: true when an image was appended.
		bool receive(const ParsedMessage& message);

		bool cloneImages() const { return m_cloneImages; }

	private:
		const bool m_cloneImages;
	};
}
