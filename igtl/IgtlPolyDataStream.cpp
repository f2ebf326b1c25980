/*
 * Turns received POLYDATA messages into records of a poly-data stream. The constructor hooks
 * receive into the device binding; receive filters by name, type and state, converts the message
 * to a mesh or a point cloud and emits the record. The open, close, start and stop hooks have no
 * work of their own, so the stream's state alone decides whether a message gets through.
 */
#include "igtl/IgtlPolyDataStream.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"
#include "stream/PolyDataStreamData.h"

#include <igtlPolyDataMessage.h>

namespace Quellmar::IGTL
{
	namespace
	{
		bool hasPolygons(igtl::PolyDataMessage& message)
		{
			igtl::PolyDataCellArray* polygons = message.GetPolygons();
			return polygons && polygons->GetNumberOfCells() > 0;
		}

		bool hasPoints(igtl::PolyDataMessage& message)
		{
			igtl::PolyDataPointArray* points = message.GetPoints();
			return points && points->GetNumberOfPoints() > 0;
		}
	}

	IgtlPolyDataStream::IgtlPolyDataStream(Connection& connection, const std::string& deviceName)
		: PolyDataStream(deviceName)
		, Device(&connection, deviceName, SupportedTypes::POLYDATA, supportedIgtlTypes())
	{
		// Messages can reach receive from here on, before the stream is opened or started; its
		// Running check drops them until then.
		if (m_impl)
			m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	IgtlPolyDataStream::~IgtlPolyDataStream()
	{
		// closeImpl leaves the callback registered, so the close only stops records by state; the
		// binding is released after that.
		closeForDestruction();
		releaseBinding();
	}

	std::vector<std::string> IgtlPolyDataStream::supportedIgtlTypes() { return {SupportedTypes::POLYDATA}; }

	bool IgtlPolyDataStream::openImpl() { return true; }
	bool IgtlPolyDataStream::closeImpl() { return true; }
	bool IgtlPolyDataStream::startImpl() { return true; }
	bool IgtlPolyDataStream::stopImpl() { return true; }

	Stream::WorkResult IgtlPolyDataStream::doWork() { return WorkResult{std::nullopt, false}; }

	bool IgtlPolyDataStream::receive(const ParsedMessage& message)
	{
		auto* poly = dynamic_cast<igtl::PolyDataMessage*>(message.message);
		if (!poly)
			return false;
		if (message.deviceName != deviceName() || Compat::GetMessageType(*poly) != SupportedTypes::POLYDATA)
			return false;
		// A dropped message is not queued: what arrives before the start or after the stop is lost
		// to this stream.
		if (currentState() != Running)
			return false;

		auto record = std::make_shared<PolyDataStreamData>(this, message.deviceName);
		record->setTimestampArrival(message.arrivalTime);
		record->setTimestampDevice(truncatedMilliseconds(message.deviceTimestampMs));
		// Polygons take precedence over points, so a message with both gives one mesh and no point
		// cloud.
		if (hasPolygons(*poly))
		{
			std::unique_ptr<Mesh> mesh = IGTL::igtlToMesh(*poly);
			if (!mesh)
			{
				// Polygons, but none that makes a face of the points.
				QLM_LOG_ERROR("IgtlPolyDataStream", name() + ": no polygon of the received message makes a face.");
				// The record built so far is discarded; there is no fallback to a point cloud,
				// even though the message may have points.
				return false;
			}
			record->setMeshes({std::shared_ptr<const Mesh>(std::move(mesh))});
		}
		else if (!hasPoints(*poly))
		{
			QLM_LOG_ERROR("", "Receoved polydata message is empty");
			return false;
		}
		else
		{
			std::unique_ptr<PointCloud> cloud = IGTL::igtlToPointCloud(*poly);
			if (!cloud)
				return false;
			record->setPointClouds({std::shared_ptr<const PointCloud>(std::move(cloud))});
		}
		// A slot may have stopped, closed or destroyed the stream: nothing of it is touched then.
		emitNewData(std::shared_ptr<const StreamData>(std::move(record)));
		return true;
	}
}
