/*
 * Keeps a mesh in step with the POLYDATA messages of its device name, and sends meshes as such
 * messages. `receive` converts outside the lock, swaps the geometry in under `m_geometryMutex`,
 * and emits the signal after releasing it, so a slot can lock the geometry itself.
 */
#include "igtl/MeshData.h"

#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"

#include <igtlPolyDataMessage.h>

namespace Quellmar::IGTL
{
	MeshData::MeshData(Connection& connection, const std::string& deviceName)
		: DataDevice(&connection, deviceName, SupportedTypes::POLYDATA, supportedIgtlTypes())
		, Mesh(std::string())
	{
		if (m_impl)
			m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	MeshData::~MeshData() { releaseBinding(); }

	std::vector<std::string> MeshData::supportedIgtlTypes() { return {SupportedTypes::POLYDATA}; }

	Mesh MeshData::snapshot() const
	{
		// The copy is made while the lock is held and carries only the `Mesh` part, without the
		// device binding.
		std::lock_guard<std::mutex> lock(m_geometryMutex);
		return Mesh(*this);
	}

	bool MeshData::receive(const ParsedMessage& message)
	{
		auto* poly = dynamic_cast<igtl::PolyDataMessage*>(message.message);
		if (!poly)
			return false;
		if (message.deviceName != deviceName() || Compat::GetMessageType(*poly) != SupportedTypes::POLYDATA)
			return false;
		igtl::PolyDataCellArray* polygons = poly->GetPolygons();
		// A message without polygons is refused here, so the present geometry stays.
		if (!polygons || polygons->GetNumberOfCells() == 0)
			return false;
		// Converted outside the lock; only the exchange of the geometry holds readers off.
		std::unique_ptr<Mesh> received = IGTL::igtlToMesh(*poly);
		if (!received)
			return false;
		{
			std::lock_guard<std::mutex> lock(m_geometryMutex);
			// Clearing and refilling share one lock, so a reader that takes it sees neither an
			// empty nor a mixed mesh.
			clear();
			setGeometry(received->vertices(), received->faces());
			setVertexNormals(received->vertexNormals());
			setVertexColors(received->vertexColors());
			setHalfedgeNormals(received->halfedgeNormals());
			setHalfedgeColors(received->halfedgeColors());
		}
		// A slot may have destroyed the device: nothing of it is touched then.
		emitDataReceived();
		return true;
	}

	bool MeshData::sendData(Data* data) const
	{
		const auto* mesh = dynamic_cast<const Mesh*>(data);
		if (!mesh || !m_impl)
			return false;
		igtl::PolyDataMessage::Pointer message;
		if (const auto* device = dynamic_cast<const MeshData*>(mesh))
		{
			// The mutex is not recursive: a caller must not hold `lockGeometry()` of this mesh
			// when sending it. The lock ends with the block, before the message is sent. A plain
			// `Mesh` has no such lock, so its owner must keep it unchanged meanwhile.
			std::unique_lock<std::mutex> lock = device->lockGeometry();
			message = IGTL::meshToIgtl(*mesh, deviceName(), std::string());
		}
		else
			message = IGTL::meshToIgtl(*mesh, deviceName(), std::string());
		return message.IsNotNull() && m_impl->sendMessage(*message);
	}
}
