#pragma once

#include "host/geometry/PointCloud.h"
#include "igtl/Device.h"

#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// A point cloud of the data model that is also an OpenIGTLink data device with the message type
	/// "POLYDATA". From construction to destruction every POLYDATA message with points that arrives
	/// under its device name replaces its points (polygons are ignored), and `signalDataReceived`
	/// is emitted with true, on the connection's link thread. Normals and colours come with the
	/// message; held ones whose count no longer matches the points are dropped.
	///
	/// Threads: as the mesh device, the replacement runs under `lockGeometry()`, which readers on
	/// other threads take too (or they take a `snapshot()`).
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of `signalDataReceived` may destroy the device, which then touches
	/// nothing of itself once the slot has returned (see `Device`). Nothing is refused.
	class PointCloudData
		: public DataDevice
		, public PointCloud
	{
	public:
		PointCloudData(Connection& connection, const std::string& deviceName);
		/// Releases the binding first, so that no message reaches a half-destroyed cloud.
		~PointCloudData() override;

		/// {"POLYDATA"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// Sends a point cloud (this one included) as one POLYDATA message; false for anything
		/// else, or when the message cannot be built or sent.
		bool sendData(Data* data) const override;

		/// The receive callback: true when the points were replaced.
		bool receive(const ParsedMessage& message);

		std::unique_lock<std::mutex> lockGeometry() const { return std::unique_lock<std::mutex>(m_geometryMutex); }
		/// A copy of the cloud as it stands, taken under the lock.
		PointCloud snapshot() const;

	private:
		mutable std::mutex m_geometryMutex;
	};
}
