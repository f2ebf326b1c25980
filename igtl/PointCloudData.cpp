/*
 * Ties a point cloud to the POLYDATA messages of one device name on a connection. An arriving
 * message goes through the callback to `receive`, which converts it into a separate cloud,
 * exchanges the contents under the geometry mutex and emits the signal once the mutex is free.
 * `snapshot` and `sendData` read under the same mutex.
 */
#include "igtl/PointCloudData.h"

#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"
#include "igtl/MeshData.h"

#include <igtlPolyDataMessage.h>

namespace Quellmar::IGTL
{
	PointCloudData::PointCloudData(Connection& connection, const std::string& deviceName)
		: DataDevice(&connection, deviceName, SupportedTypes::POLYDATA, supportedIgtlTypes())
		, PointCloud(0, 0, std::string())
	{
		// `m_impl` may be null: then no callback is registered, and `sendData` returns false as
		// well.
		if (m_impl)
			m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	PointCloudData::~PointCloudData() { releaseBinding(); }

	std::vector<std::string> PointCloudData::supportedIgtlTypes() { return MeshData::supportedIgtlTypes(); }

	PointCloud PointCloudData::snapshot() const
	{
		std::lock_guard<std::mutex> lock(m_geometryMutex);
		return PointCloud(*this);
	}

	bool PointCloudData::receive(const ParsedMessage& message)
	{
		auto* poly = dynamic_cast<igtl::PolyDataMessage*>(message.message);
		if (!poly)
			return false;
		if (message.deviceName != deviceName() || Compat::GetMessageType(*poly) != SupportedTypes::POLYDATA)
			return false;
		// Converted outside the lock into a cloud of its own; then exchanged.
		PointCloud received;
		if (!IGTL::igtlToPointCloud(*poly, &received))
			return false;
		{
			std::lock_guard<std::mutex> lock(m_geometryMutex);
			// Held normals or colours outlive a message without them only while their count fits:
			// 100 normals stay for 100 new points and are dropped for 80.
			const std::size_t count = received.points().size();
			setPoints(received.points());
			if (received.hasNormals())
				setNormals(received.normals());
			else if (normals().size() != count)
				setNormals({});
			if (received.hasColors())
				setColors(received.colors());
			else if (colors().size() != count)
				setColors({});
		}
		// A slot may have destroyed the device: nothing of it is touched then.
		emitDataReceived();
		return true;
	}

	bool PointCloudData::sendData(Data* data) const
	{
		const auto* cloud = dynamic_cast<const PointCloud*>(data);
		if (!cloud || !m_impl)
			return false;
		igtl::PolyDataMessage::Pointer message;
		if (const auto* device = dynamic_cast<const PointCloudData*>(cloud))
		{
			// `std::mutex` is not recursive, so the caller must not already hold `lockGeometry()`
			// of that device. The lock covers the conversion only and is released before sending.
			std::unique_lock<std::mutex> lock = device->lockGeometry();
			message = IGTL::pointCloudToIgtl(*cloud, deviceName(), std::string());
		}
		else
			message = IGTL::pointCloudToIgtl(*cloud, deviceName(), std::string());
		return message.IsNotNull() && m_impl->sendMessage(*message);
	}
}
