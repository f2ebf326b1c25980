#include "igtl/IgtlImageStream.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"
#include "stream/ImageStreamData.h"

#include <igtlImageMessage.h>

namespace Quellmar::IGTL
{
	IgtlImageStream::IgtlImageStream(Connection& connection, const std::string& deviceName)
		: ImageStream(deviceName)
		, Device(&connection, deviceName, SupportedTypes::IMAGE, supportedIgtlTypes())
	{
	}

	IgtlImageStream::~IgtlImageStream()
	{
		closeForDestruction();
		releaseBinding();
		m_lastImage.reset();
	}

	std::vector<std::string> IgtlImageStream::supportedIgtlTypes() { return {SupportedTypes::IMAGE}; }

	bool IgtlImageStream::openImpl()
	{
		Connection* connection = m_impl ? m_impl->connection() : nullptr;
		if (!connection)
			return false;
		// A connection closed before this device was made sends it no closing notice; it is closed
		// all the same when neither its stream is open nor its link up.
		if (connection->currentState() == Closed && connection->linkState() == Connection::Disconnected)
		{
			QLM_LOG_WARN("IGTL.IgtlImageStream", name() + " cannot open: its connection is closed.");
			return false;
		}
		return m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	bool IgtlImageStream::closeImpl()
	{
		// Does not wait for a frame's slot under way on the link thread that waits for this close;
		// the callback's slot goes later (see DeviceImpl).
		if (m_impl)
			m_impl->removeCallback();
		return true;
	}

	bool IgtlImageStream::startImpl() { return true; }

	bool IgtlImageStream::stopImpl() { return true; }

	Stream::WorkResult IgtlImageStream::doWork() { return WorkResult{std::nullopt, false}; }

	bool IgtlImageStream::receive(const ParsedMessage& message)
	{
		auto* image = dynamic_cast<igtl::ImageMessage*>(message.message);
		if (!image)
			return false;
		if (message.deviceName != deviceName() || Compat::GetMessageType(*image) != igtlType())
			return false;
		if (currentState() != Running)
			return false;
		std::shared_ptr<MemImage> received = IGTL::msgToMemImageMap(*image);
		if (!received)
			return false;

		if (!(m_lastImage && m_lastImage->compatible(*received, false, false, false) && m_lastImage->assign(*received)))
			m_lastImage = received->clone();

		// The converted image is a copy of the message's pixels made for this frame alone.
		auto frame = std::make_shared<ImageStreamData>(this, std::make_shared<SharedImage>(std::shared_ptr<Image>(received)));
		frame->setTimestampDevice(truncatedMilliseconds(message.deviceTimestampMs));
		frame->setTimestampArrival(message.arrivalTime);
		// A slot may have stopped, closed or destroyed the stream: nothing of it is touched then.
		emitNewData(std::shared_ptr<const StreamData>(std::move(frame)));
		return true;
	}
}
