#pragma once

#include "igtl/Device.h"
#include "stream/PolyDataOutStream.h"

#include <string>
#include <vector>

namespace Quellmar
{
	class Mesh;
	class PointCloud;
}

namespace Quellmar::IGTL
{
	/// An out-stream that sends every mesh, then every point cloud of each poly-data record handed
	/// to it as one POLYDATA message each under its device name, while it is `Running` and its
	/// device is bound to a connected OpenIGTLink connection (like the image out-stream); otherwise
	/// records are dropped silently. A record that is not poly data, holds nothing, or of which any
	/// message was not sent gives one error "Failed to send Stream Data". Given an output connection
	/// that is not an OpenIGTLink connection, the device is unbound and sends nothing.
	class IgtlPolyDataOutStream
		: public PolyDataOutStream
		, public Device
	{
	public:
		IgtlPolyDataOutStream(OutputConnection& connection, const std::string& deviceName);
		~IgtlPolyDataOutStream() override;

		/// {"POLYDATA"}.
		static std::vector<std::string> supportedIgtlTypes();

		void sendStreamData(const StreamData& data) const override;
		/// One POLYDATA message of the mesh; a non-empty tag adds an empty attribute of that name.
		bool sendMesh(const Mesh& mesh, const std::string& tag) const;
		/// One POLYDATA message of the point cloud; the tag as for meshes.
		bool sendPointCloud(const PointCloud& cloud, const std::string& tag) const;
	};
}
