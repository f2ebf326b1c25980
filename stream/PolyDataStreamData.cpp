/*
 * Holds one packet's name and geometry lists. Setters replace whole lists and getters return new
 * vectors over the same shared objects, while copying duplicates the geometry itself. `clone`
 * relies on the copy constructor, so both follow the same rules.
 */
#include "stream/PolyDataStreamData.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "stream/PolyDataStream.h"

namespace Quellmar
{
	PolyDataStreamData::PolyDataStreamData(Stream* stream, const std::string& name)
		: StreamData(stream)
		, m_name(name)
	{
	}

	PolyDataStreamData::PolyDataStreamData(const PolyDataStreamData& other)
		: StreamData(other.stream())
	{
		const auto meshes = other.meshes();
		m_meshes.reserve(meshes.size());
		// Null entries are kept so that indices still match: {A, null, B} becomes {A', null, B'}.
		for (const auto& mesh : meshes)
			m_meshes.push_back(mesh ? std::make_shared<const Mesh>(*mesh) : nullptr);

		const auto pointClouds = other.pointClouds();
		m_pointClouds.reserve(pointClouds.size());
		for (const auto& cloud : pointClouds)
			m_pointClouds.push_back(cloud ? std::make_shared<const PointCloud>(*cloud) : nullptr);
	}

	PolyDataStreamData::~PolyDataStreamData()
	{
		m_pointClouds.clear();
		m_meshes.clear();
	}

	std::unique_ptr<StreamData> PolyDataStreamData::clone() const
	{
		// Creates exactly this type, so a derived record has to override `clone` to keep its own
		// members.
		return std::make_unique<PolyDataStreamData>(*this);
	}

	std::string PolyDataStreamData::name() const
	{
		return m_name;
	}

	std::vector<std::shared_ptr<const Mesh>> PolyDataStreamData::meshes() const
	{
		return m_meshes;
	}

	std::vector<std::shared_ptr<const PointCloud>> PolyDataStreamData::pointClouds() const
	{
		return m_pointClouds;
	}

	void PolyDataStreamData::setName(const std::string& name)
	{
		m_name = name;
	}

	void PolyDataStreamData::setMeshes(std::vector<std::shared_ptr<const Mesh>> meshes)
	{
		m_meshes = std::move(meshes);
	}

	void PolyDataStreamData::setPointClouds(std::vector<std::shared_ptr<const PointCloud>> pointClouds)
	{
		m_pointClouds = std::move(pointClouds);
	}

	PolyDataStream* PolyDataStreamData::polyDataStream() const
	{
		// The cast is checked at run time and gives null for a stream of another type.
		return dynamic_cast<PolyDataStream*>(stream());
	}
}
