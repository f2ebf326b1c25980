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
		// The converted image is already a copy of the message's pixels, owned by nobody else.
		auto built = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(received)));
		if (m_cloneImages)
			add(std::shared_ptr<SharedImage>(built->clone()));
		else
			add(std::move(built));
		signalDataReceived.emitSignal(true);
		return true;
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
