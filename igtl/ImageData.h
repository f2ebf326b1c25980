#pragma once

#include "host/image/SharedImageSet.h"
#include "igtl/Device.h"

#include <Eigen/Core>

#include <atomic>
#include <cstddef>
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
	/// link thread. The set's own lock guards its image list, so the GUI thread reads the set
	/// (size, images, time stamps, matrices) while the receiver appends.
	///
	/// The set holds at most `maxImages()` images and `maxBytes()` bytes of pixels: an image that
	/// does not fit is dropped (what the set already holds stays), counted in `droppedImages()` and
	/// logged at the 1st, 2nd, 4th, 8th… drop. Taking images out of the set makes room again.
	///
	/// `sendData` sends every image of an image set (this one included), one IMAGE message each,
	/// with the image's own matrix and time stamp (milliseconds), stopping at the first failure.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of `signalDataReceived` may destroy the device, which then touches
	/// nothing of itself once the slot has returned (see `Device`). Nothing is refused.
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

		static constexpr std::size_t kDefaultMaxImages = 10000;
		static constexpr std::size_t kDefaultMaxBytes = std::size_t(2) << 30;   // 2 GiB

		/// Sets the bound for images received from now on (at least one image is always allowed).
		void setLimits(std::size_t maxImages, std::size_t maxBytes);
		std::size_t maxImages() const { return m_maxImages.load(); }
		std::size_t maxBytes() const { return m_maxBytes.load(); }
		/// Received images dropped for the bound so far.
		std::size_t droppedImages() const { return m_dropped.load(); }

	private:
		bool fits(std::size_t incomingBytes) const;

		const bool m_cloneImages;
		std::atomic<std::size_t> m_maxImages{kDefaultMaxImages};
		std::atomic<std::size_t> m_maxBytes{kDefaultMaxBytes};
		std::atomic<std::size_t> m_dropped{0};
	};
}
