/*
 * Emits copies of a simulated sphere at a fixed rate and moves it between frames. Parameter
 * changes pass through signal handlers into atomic copies, which doWork and updateMesh read. The
 * mesh, the cloud and the stored normals are shared between threads and touched only under
 * m_dataMutex. In each frame doWork copies the chosen shape, emits it with the mutex released,
 * advances the virtual clock and then applies the next motion step.
 */
#include "simulated/FakePolyDataStream.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/geometry/MeshProcessing.h"
#include "host/geometry/PointCloud.h"
#include "stream/PolyDataStreamData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kFakePolyDataStreamCategory = "FakePolyDataStream";
		constexpr double kPi = 3.14159265358979323846;
	}

	FakePolyDataStream::FakePolyDataStream()
		: PolyDataStream("Fake PolyData Stream")
		, isMoving("isMoving", true, this)
		, fps("fps", 1, this)
		, applyColors("applyColors", false, this)
		, applyNormals("applyNormals", false, this)
		, polyDataType("polyDataType", PolyDataType::Mesh, this)
	{
		createPolyData();
		// Step 0 moves nothing, but it brings the new sphere in line with the switches: both start
		// off, so colours or normals the sphere maker supplied are removed.
		updateMesh(0);
		// However a parameter is set (its setter, `configure`, the parameter itself, a settings
		// form), the worker's copy follows it.
		m_parameterConnections = {
			isMoving.signalValueChanged.connect([this] { m_isMoving.store(isMoving.value()); }),
			fps.signalValueChanged.connect([this] { onFpsChanged(); }),
			applyColors.signalValueChanged.connect([this] { m_applyColors.store(applyColors.value()); }),
			applyNormals.signalValueChanged.connect([this] { m_applyNormals.store(applyNormals.value()); }),
			polyDataType.signalValueChanged.connect([this] { takeDataType(); })};
	}

	FakePolyDataStream::~FakePolyDataStream()
	{
		// The stream is closed before anything is torn down, because doWork uses the sphere and
		// the atomic copies.
		closeForDestruction();
		for (const auto& connection : m_parameterConnections)
			if (connection)
				connection->disconnect();
		std::lock_guard<std::mutex> lock(m_dataMutex);
		m_vertexNormals.clear();
		m_pointCloud.reset();
		m_mesh.reset();
	}

	bool FakePolyDataStream::succeed() { return true; }
	bool FakePolyDataStream::openImpl() { return succeed(); }
	bool FakePolyDataStream::closeImpl() { return succeed(); }
	bool FakePolyDataStream::startImpl() { return succeed(); }
	bool FakePolyDataStream::stopImpl() { return succeed(); }

	void FakePolyDataStream::refuseFps(int value)
	{
		QLM_LOG_ERROR(kFakePolyDataStreamCategory, "Frame rate " + std::to_string(value) + " refused: at least 1 frame per second is needed");
	}

	void FakePolyDataStream::setFPS(int value)
	{
		// The frame period is 1000 / fps milliseconds. Refused here, the parameter does not change.
		if (value < 1)
		{
			refuseFps(value);
			return;
		}
		fps.setValue(value);
	}

	void FakePolyDataStream::onFpsChanged()
	{
		// Putting the old rate back below changes the parameter and so calls this handler again;
		// the flag ends that nested call at once.
		if (m_restoringFps)
			return;
		const int value = fps.value();
		if (value >= 1)
		{
			m_fps.store(value);
			return;
		}
		refuseFps(value);
		m_restoringFps = true;
		// m_fps still holds the last accepted rate. With 30 accepted and 0 set on the parameter,
		// the error is logged and the parameter returns to 30, while the worker has seen 30
		// throughout.
		fps.setValue(m_fps.load());
		m_restoringFps = false;
	}

	void FakePolyDataStream::setMoving(bool on) { isMoving.setValue(on); }

	void FakePolyDataStream::enableColors(bool on) { applyColors.setValue(on); }

	void FakePolyDataStream::enableNormals(bool on) { applyNormals.setValue(on); }

	void FakePolyDataStream::setDataType(PolyDataType type)
	{
		// The choice applies the switches also when the type stays (no change, no signal).
		if (polyDataType.value() == type)
			takeDataType();
		else
			polyDataType.setValue(type);
	}

	void FakePolyDataStream::takeDataType()
	{
		m_polyDataType.store(static_cast<int>(polyDataType.value()));
		// Step 10 gives 20 sin(2 pi), which is zero apart from rounding, so the sphere stays in
		// place while updateMesh applies the colour and normal switches.
		updateMesh(10);
	}

	void FakePolyDataStream::createPolyData()
	{
		// Held for the whole rebuild, so that a frame cannot copy a new mesh beside an old cloud.
		// updateMesh takes the same non-recursive mutex and must not be called from here.
		std::lock_guard<std::mutex> lock(m_dataMutex);
		m_mesh = MeshCreator::createSphere(10.0, 32, false);
		std::vector<Eigen::Vector3d> points;
		std::vector<Eigen::Vector3d> normals;
		if (m_mesh)
		{
			const int n = m_mesh->numberOfVertices();
			const Eigen::Vector3d* vertices = m_mesh->verticesPointer();
			const Eigen::Vector3d* vertexNormals = m_mesh->vertexNormalsPointer();
			points.reserve(static_cast<std::size_t>(n));
			normals.reserve(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
			{
				points.push_back(vertices[i]);
				// A zero vector stands in when the mesh has no normals, which keeps exactly one
				// normal per point for the later setNormals call.
				normals.push_back(vertexNormals ? vertexNormals[i] : Eigen::Vector3d::Zero());
			}
		}
		// Kept apart from the cloud, because updateMesh removes the cloud's normals when the
		// switch is off and needs them again when it is turned on.
		m_vertexNormals = std::move(normals);
		m_pointCloud = std::make_unique<PointCloud>(std::move(points), 0, 0, "");
	}

	void FakePolyDataStream::updateMesh(unsigned n)
	{
		// This is an offset added to the current position, not a position. Steps 1 to 4 add about
		// 11.8, 19.0, 19.0 and 11.8, step 5 adds 0, and steps 6 to 10 take the same amounts away.
		// The centre thus swings between 0 and about 61.6 and is back after ten steps.
		const double x = 20.0 * std::sin(static_cast<double>(n) * kPi / 5.0);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		const bool colors = m_applyColors.load();
		const bool normals = m_applyNormals.load();

		std::lock_guard<std::mutex> lock(m_dataMutex);
		if (m_mesh)
		{
			MeshProcessing::Misc::burnInTransformation(*m_mesh, m);
			// Colours are touched only when switch and mesh disagree, so a frame without a change
			// skips the loop over the vertices.
			if (colors && !m_mesh->hasVertexColors())
			{
				for (int i = 0; i < m_mesh->numberOfVertices(); ++i)
					m_mesh->setVertexColor(i, Eigen::Vector3f(1.0f, 0.0f, 0.0f), 1.0f);
			}
			else if (!colors && m_mesh->hasVertexColors())
				m_mesh->removeVertexColors();
			if (normals && !m_mesh->hasVertexNormals())
				m_mesh->computeVertexNormals(Mesh::AngleAndArea);
			else if (!normals && m_mesh->hasVertexNormals())
				m_mesh->removeVertexNormals();
		}
		if (m_pointCloud)
		{
			m_pointCloud->transformPointCloud(m);
			if (colors && !m_pointCloud->hasColors())
				m_pointCloud->setColors(std::vector<Eigen::Vector3d>(static_cast<std::size_t>(m_pointCloud->size()), Eigen::Vector3d(1.0, 0.0, 0.0)));
			else if (!colors && m_pointCloud->hasColors())
				m_pointCloud->setColors({});
			if (normals && !m_pointCloud->hasNormals())
				m_pointCloud->setNormals(m_vertexNormals);
			else if (!normals && m_pointCloud->hasNormals())
				m_pointCloud->setNormals({});
		}
	}

	Stream::WorkResult FakePolyDataStream::doWork()
	{
		// setFPS keeps the rate at 1 or more.
		const int period = 1000 / std::max(m_fps.load(), 1);
		const auto now = std::chrono::system_clock::now();
		WorkResult result;
		// Counted from the start of this call, so the time spent copying and emitting does not
		// lengthen the period.
		result.nextCall = now + std::chrono::milliseconds(period);
		result.keepWorking = true;

		// The packet holds copies made under the data mutex; it is emitted after the mutex is
		// released, so that a slot may change the data, or stop, close or destroy the stream.
		std::shared_ptr<PolyDataStreamData> packet;
		{
			std::lock_guard<std::mutex> lock(m_dataMutex);
			const int type = m_polyDataType.load();
			// An empty pointer for the chosen type means no packet for this frame; the clock and
			// the motion still go on.
			const bool hasData = (type == static_cast<int>(PolyDataType::Mesh) && m_mesh) || (type == static_cast<int>(PolyDataType::PointCloud) && m_pointCloud);
			if (hasData)
			{
				packet = std::make_shared<PolyDataStreamData>(this);
				if (type == static_cast<int>(PolyDataType::Mesh))
					packet->setMeshes({std::make_shared<const Mesh>(*m_mesh)});
				else
					packet->setPointClouds({std::make_shared<const PointCloud>(*m_pointCloud)});
				packet->setTimestampArrival(std::chrono::system_clock::now());
				// The device stamp is the virtual time before this frame's period is added: 0, 33,
				// 66 and so on at 30 frames per second.
				packet->setTimestampDevice(static_cast<unsigned long long>(m_elapsedMs));
			}
		}
		if (packet && !emitNewData(std::shared_ptr<const StreamData>(std::move(packet))))
			return WorkResult();
		m_elapsedMs += period;
		if (m_isMoving.load())
			updateMesh(++m_motionCounter);
		return result;
	}

	void FakePolyDataStream::configure(const Properties* properties)
	{
		if (!properties)
		{
			// Only the sphere is rebuilt here; the parameters keep their values.
			createPolyData();
			return;
		}
		// A key that is missing or cannot be read leaves its parameter as it was.
		bool moving = false;
		if (properties->param("isMoving", moving))
			setMoving(moving);
		int rate = 0;
		if (properties->param("fps", rate))
			setFPS(rate);
		bool on = false;
		if (properties->param("applyColors", on))
			enableColors(on);
		if (properties->param("applyNormals", on))
			enableNormals(on);
		// Read last on purpose: setDataType runs updateMesh even for an unchanged type, so the
		// colour and normal switches set above reach the sphere at once.
		int type = 0;
		if (properties->param("polyDataType", type))
		{
			// Checked before the cast, because doWork would find no data for any other number and
			// emit nothing.
			if (type == static_cast<int>(PolyDataType::Mesh) || type == static_cast<int>(PolyDataType::PointCloud))
				setDataType(static_cast<PolyDataType>(type));
			else
				QLM_LOG_ERROR(kFakePolyDataStreamCategory, "Unknown poly-data type " + std::to_string(type) + " refused (0: mesh, 1: point cloud)");
		}
	}

	void FakePolyDataStream::configuration(Properties* properties) const
	{
		// The five parameters, as registered.
		PolyDataStream::configuration(properties);
	}

	std::unique_ptr<Mesh> FakePolyDataStream::meshCopy() const
	{
		// The copy is made under the mutex, so it cannot show a half-applied motion step. The
		// caller owns it, and later frames do not change it.
		std::lock_guard<std::mutex> lock(m_dataMutex);
		return m_mesh ? std::make_unique<Mesh>(*m_mesh) : nullptr;
	}

	std::unique_ptr<PointCloud> FakePolyDataStream::pointCloudCopy() const
	{
		std::lock_guard<std::mutex> lock(m_dataMutex);
		return m_pointCloud ? std::make_unique<PointCloud>(*m_pointCloud) : nullptr;
	}

	std::size_t FakePolyDataStream::vertexNormalCount() const
	{
		std::lock_guard<std::mutex> lock(m_dataMutex);
		return m_vertexNormals.size();
	}
}
