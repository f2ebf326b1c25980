/*
 * Receives IMAGE messages into an image set and sends image sets as IMAGE messages. On the link
 * thread, `receive` checks type and name, converts the pixels, asks `fits` whether the limits
 * allow another image, and then appends it and emits the signal. Sending goes through `sendData`,
 * which calls `sendImageData` per image and needs a device binding. The limits and the drop
 * counter are atomics, so other threads can read or change them during reception.
 */
#include "igtl/ImageData.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"

#include <igtlImageMessage.h>

#include <algorithm>
#include <string>

namespace Quellmar::IGTL
{
	ImageData::ImageData(Connection& connection, const std::string& deviceName, bool cloneImages)
		: SharedImageSet()
		, DataDevice(&connection, deviceName, SupportedTypes::IMAGE, supportedIgtlTypes())
		, m_cloneImages(cloneImages)
	{
		if (m_impl)
			m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	ImageData::~ImageData() { releaseBinding(); }

	std::vector<std::string> ImageData::supportedIgtlTypes() { return {SupportedTypes::IMAGE}; }

	bool ImageData::receive(const ParsedMessage& message)
	{
		auto* image = dynamic_cast<igtl::ImageMessage*>(message.message);
		if (!image)
			return false;
		if (message.deviceName != deviceName() || Compat::GetMessageType(*image) != SupportedTypes::IMAGE)
			return false;
		std::shared_ptr<MemImage> received = IGTL::msgToMemImageMap(*image);
		if (!received)
			return false;
		if (!fits(received->byteSize()))
		{
			// A power of two shares no bit with its predecessor: 4 & 3 is 0 and logs, 6 & 5 is 4
			// and stays silent.
			const std::size_t dropped = ++m_dropped;
			if ((dropped & (dropped - 1)) == 0)   // 1, 2, 4, 8, …: a flood stays a few lines
				QLM_LOG_WARN("IgtlImageData",
				             "Image data '" + deviceName() + "' is full (" + std::to_string(maxImages()) + " images, " +
				                 std::to_string(maxBytes()) + " bytes): dropped " + std::to_string(dropped) +
				                 " received images so far");
			return false;
		}
		// The converted image is already a copy of the message's pixels, owned by nobody else.
		auto built = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(received)));
		if (m_cloneImages)
			add(std::shared_ptr<SharedImage>(built->clone()));
		else
			add(std::move(built));
		// A slot may have destroyed the device: nothing of it is touched then.
		emitDataReceived();
		return true;
	}

	void ImageData::setLimits(std::size_t maxImages, std::size_t maxBytes)
	{
		// A count of 0 becomes 1. The byte limit may be 0, since an empty set accepts one image
		// regardless of its bytes.
		m_maxImages = std::max<std::size_t>(maxImages, 1);
		m_maxBytes = maxBytes;
	}

	bool ImageData::fits(std::size_t incomingBytes) const
	{
		// Only the link thread appends, so what is counted here cannot grow before the add.
		const int count = size();
		if (static_cast<std::size_t>(count) + 1 > maxImages())
			return false;
		// With a limit of 100 bytes and 70 held, 30 more fit and 31 do not. `held` is compared
		// with the limit first because the unsigned subtraction would wrap when the set already
		// exceeds it, as after an oversized first image or a lowered limit. Entries without a
		// `MemImage` add no bytes.
		std::size_t held = 0;
		for (int i = 0; i < count; ++i)
			if (const MemImage* image = mem(i))
				held += image->byteSize();
		// The first image always fits when the set is empty, whatever its size.
		return count == 0 || (held <= maxBytes() && incomingBytes <= maxBytes() - held);
	}

	bool ImageData::sendData(Data* data) const
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		if (!set)
			return false;
		const int count = set->size();
		for (int i = 0; i < count; ++i)
		{
			const std::uint64_t timestamp = truncatedMilliseconds(set->timestamp(i));
			const Eigen::Matrix4d matrix = set->matrix(i);
			const MemImage* image = set->mem(i);
			// Images before a failing one have already been handed to the connection, so false can
			// mean a partly sent set.
			if (!image || !sendImageData(*image, matrix, timestamp))
			{
				QLM_LOG_ERROR("IgtlImageData", "Failed to send image");
				return false;
			}
		}
		return true;
	}

	bool ImageData::sendImageData(const MemImage& image, const Eigen::Matrix4d& matrix, std::uint64_t timestampMs) const
	{
		if (!m_impl)
			return false;
		igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(image, deviceName(), matrix, timestampMs);
		if (message.IsNull())
			return false;
		return m_impl->sendMessage(*message);
	}
}
