/*
 * Sends the image frames of a stream as IMAGE messages over a connection. sendStreamData narrows a
 * record down to one in-memory image and passes it to sendImageData, which converts it and hands
 * the message to m_impl. Neither keeps anything between frames.
 */
#include "igtl/IgtlImageOutStream.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "stream/ImageStreamData.h"

#include <igtlImageMessage.h>

namespace Quellmar::IGTL
{
	IgtlImageOutStream::IgtlImageOutStream(Connection& connection, const std::string& deviceName)
		: ImageOutStream(connection, deviceName)
		, Device(&connection, deviceName, SupportedTypes::IMAGE, supportedIgtlTypes())
	{
	}

	IgtlImageOutStream::~IgtlImageOutStream()
	{
		// Closing waits for the stream, so it has to come before the binding that sendImageData
		// sends through is released.
		closeForDestruction();
		releaseBinding();
	}

	std::vector<std::string> IgtlImageOutStream::supportedIgtlTypes() { return {SupportedTypes::IMAGE}; }

	void IgtlImageOutStream::sendStreamData(const StreamData& data) const
	{
		if (currentState() != Running)
			return;
		if (!isConnected())
			return;
		const auto* frame = dynamic_cast<const ImageStreamData*>(&data);
		if (!frame)
		{
			QLM_LOG_DEBUG("", "OutputConnection does not support " + name() + "'s StreamData kind.");
			return;
		}
		const std::vector<std::shared_ptr<const SharedImage>> images = frame->images();
		// Only the front image counts: if it is null the frame is dropped, even when later images
		// are set.
		if (images.empty() || !images.front())
			return;
		const MemImage* image = images.front()->mem();
		if (!image)
			return;
		sendImageData(*image, Eigen::Matrix4d::Identity(), data.timestampArrival());
	}

	bool IgtlImageOutStream::sendImageData(const MemImage& image, const Eigen::Matrix4d& matrix, std::uint64_t timestampMs) const
	{
		if (!m_impl)
			return false;
		igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(image, deviceName(), matrix, timestampMs);
		if (message.IsNull())
			return false;
		return m_impl->sendMessage(*message);
	}
}
