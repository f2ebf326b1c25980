#pragma once

#include "host/geometry/Mesh.h"
#include "igtl/Device.h"

#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// A mesh of the data model that is also an OpenIGTLink data device with the message type
	/// "POLYDATA". From construction to destruction every POLYDATA message with polygons that
	/// arrives under its device name replaces its geometry, and `signalDataReceived` is emitted with
	/// true, on the connection's link thread.
	///
	/// Threads: the message is converted without any lock; only the replacement of the geometry
	/// runs under `geometryMutex()`. Readers on other threads (the GUI) take the same lock with
	/// `lockGeometry()`, or take a copy with `snapshot()`.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of `signalDataReceived` may destroy the device, which then touches
	/// nothing of itself once the slot has returned (see `Device`). Nothing is refused.
	class MeshData
		: public DataDevice
		, public Mesh
	{
	public:
		MeshData(Connection& connection, const std::string& deviceName);
		/// Releases the binding first, so that no message reaches a half-destroyed mesh.
		~MeshData() override;

		/// {"POLYDATA"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// Sends a mesh (this one included) as one POLYDATA message; false for anything else, or
		/// when the message cannot be built or sent.
		bool sendData(Data* data) const override;

		/// The receive callback: true when the geometry was replaced.
		bool receive(const ParsedMessage& message);

		/// Holds the geometry still against a received message.
		std::unique_lock<std::mutex> lockGeometry() const { return std::unique_lock<std::mutex>(m_geometryMutex); }
		/// A copy of the mesh as it stands, taken under the lock.
		Mesh snapshot() const;

	private:
		mutable std::mutex m_geometryMutex;
	};
}
