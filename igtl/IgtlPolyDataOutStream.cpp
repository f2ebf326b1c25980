/*
 * Sends the meshes and point clouds of poly-data records as POLYDATA messages. sendStreamData
 * checks state and connection, then calls sendMesh or sendPointCloud per item, which convert it
 * and send through m_impl. One log line sums up the failures of a whole record.
 */
#include "igtl/IgtlPolyDataOutStream.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "stream/PolyDataStreamData.h"

#include <igtlPolyDataMessage.h>

namespace Quellmar::IGTL
{
	// The cast yields null for another kind of output connection instead of throwing.
	IgtlPolyDataOutStream::IgtlPolyDataOutStream(OutputConnection& connection, const std::string& deviceName)
		: PolyDataOutStream(connection, deviceName)
		, Device(dynamic_cast<Connection*>(&connection), deviceName, SupportedTypes::POLYDATA, supportedIgtlTypes())
	{
	}

	IgtlPolyDataOutStream::~IgtlPolyDataOutStream()
	{
		closeForDestruction();
		releaseBinding();
	}

	std::vector<std::string> IgtlPolyDataOutStream::supportedIgtlTypes() { return {SupportedTypes::POLYDATA}; }

	void IgtlPolyDataOutStream::sendStreamData(const StreamData& data) const
	{
		if (currentState() != Running)
			return;
		// Tested here so that a missing or dropped link skips the record quietly; further down it
		// would count as a failure and log an error for each record.
		Connection* connection = m_impl ? m_impl->connection() : nullptr;
		if (!connection || !connection->isConnected())
			return;
		bool sent = false;
		if (const auto* record = dynamic_cast<const PolyDataStreamData*>(&data))
		{
			const auto meshes = record->meshes();
			const auto clouds = record->pointClouds();
			std::size_t failed = 0;
			// A failed or null item is counted and the loop goes on. With two meshes and one cloud
			// where the first mesh fails, the other two items are still sent, failed is 1 and the
			// record is reported.
			for (const auto& mesh : meshes)
				if (!mesh || !sendMesh(*mesh, std::string()))
					++failed;
			for (const auto& cloud : clouds)
				if (!cloud || !sendPointCloud(*cloud, std::string()))
					++failed;
			sent = failed == 0 && !(meshes.empty() && clouds.empty());
		}
		if (!sent)
			QLM_LOG_ERROR("IgtlPolyDataOutStream", "Failed to send Stream Data");
	}

	bool IgtlPolyDataOutStream::sendMesh(const Mesh& mesh, const std::string& tag) const
	{
		if (!m_impl)
			return false;
		igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(mesh, deviceName(), tag);
		return message.IsNotNull() && m_impl->sendMessage(*message);
	}

	bool IgtlPolyDataOutStream::sendPointCloud(const PointCloud& cloud, const std::string& tag) const
	{
		if (!m_impl)
			return false;
		igtl::PolyDataMessage::Pointer message = IGTL::pointCloudToIgtl(cloud, deviceName(), tag);
		return message.IsNotNull() && m_impl->sendMessage(*message);
	}
}
