#pragma once

#include "stream/StreamData.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Mesh;
	class PointCloud;
	class PolyDataStream;

	/// One packet of a poly-data stream: a name, a list of meshes and a list of point clouds.
	///
	/// The geometry is held as shared pointers to const objects, so every receiver of a packet
	/// shares it without copying; nobody changes it through the record. A copy (and `clone`)
	/// is deep: it holds new copies of every mesh and point cloud, keeps the stream, and starts
	/// with an empty name, both time stamps 0 and an empty component list.
	class PolyDataStreamData : public StreamData
	{
	public:
		/// An empty packet of `stream` (not owned; may be null).
		explicit PolyDataStreamData(Stream* stream, const std::string& name = std::string());
		/// A deep copy of the geometry; see the class description for what is not taken over.
		/// Null entries of the source stay null entries.
		PolyDataStreamData(const PolyDataStreamData& other);
		~PolyDataStreamData() override;

		std::unique_ptr<StreamData> clone() const override;

		virtual std::string name() const;
		/// The meshes in producer order (a new vector holding the same shared pointers).
		virtual std::vector<std::shared_ptr<const Mesh>> meshes() const;
		/// The point clouds in producer order (a new vector holding the same shared pointers).
		virtual std::vector<std::shared_ptr<const PointCloud>> pointClouds() const;
		virtual void setName(const std::string& name);
		/// Replaces the mesh list; the previous entries are released.
		virtual void setMeshes(std::vector<std::shared_ptr<const Mesh>> meshes);
		/// Replaces the point-cloud list; the previous entries are released.
		virtual void setPointClouds(std::vector<std::shared_ptr<const PointCloud>> pointClouds);

		/// The producing stream as a poly-data stream; null when there is no stream or it is
		/// not a poly-data stream.
		PolyDataStream* polyDataStream() const;

	private:
		std::string m_name;
		std::vector<std::shared_ptr<const Mesh>> m_meshes;
		std::vector<std::shared_ptr<const PointCloud>> m_pointClouds;
	};
}
