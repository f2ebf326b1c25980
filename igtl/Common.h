#pragma once

#include <string>
#include <vector>

/// Names shared by every OpenIGTLink source of the plug-in.
///
/// Message-type names are the text of the 12-byte type field of an OpenIGTLink header: a new
/// one must not be longer than 12 characters. Device-type names name the kinds of device that
/// can be bound to a connection; they never go on the wire.
///
/// The constants are inline variables: each is initialised before any code of a translation
/// unit that includes this header uses it, so registrations made while the library loads
/// already see their values.
namespace Quellmar::IGTL
{
	namespace SupportedTypes
	{
		inline const std::string UNKNOWN = "UNKNOWN";             ///< no type chosen yet; no message class
		inline const std::string IMAGE = "IMAGE";
		inline const std::string TRANSFORM = "TRANSFORM";
		inline const std::string TDATA = "TDATA";
		inline const std::string TRACKING_QLM = "TRACKING_QLM";   ///< the plug-in's own: TRANSFORM plus a quality
		inline const std::string STATUS = "STATUS";               ///< name only: no message class, not parsed
		inline const std::string SENSOR = "SENSOR";               ///< parsed, but no device handles it
		inline const std::string POLYDATA = "POLYDATA";

		/// The message types registered with the type factory, in registration order
		/// (creates the factory on first use): "SENSOR", "IMAGE", "TRACKING_QLM", "TRANSFORM",
		/// "TDATA", "POLYDATA". A fresh copy.
		std::vector<std::string> listSupported();
	}

	namespace SupportedDeviceTypes
	{
		inline const std::string IgtlImageStream = "Igtlink Input Image Stream";
		inline const std::string IgtlImageStreamOut = "Igtlink Output Image Stream";
		inline const std::string IgtlImageData = "Igtlink Input Image Data";
		inline const std::string IgtlImageDataOut = "Igtlink Output Image Data";
		inline const std::string IgtlTrackingStream = "Igtlink Input Tracking Stream";
		inline const std::string IgtlTrackingStreamOut = "Igtlink Output Tracking Stream";
		inline const std::string IgtlPolyDataStream = "Igtlink Input PolyData Stream";
		inline const std::string IgtlPolyDataStreamOut = "Igtlink Output PolyData Stream";
		inline const std::string IgtlMeshData = "Igtlink Input Mesh Data";
		inline const std::string IgtlMeshDataOut = "Igtlink Output Mesh Data";
		inline const std::string IgtlPointCloudData = "Igtlink Input Point Cloud Data";
		inline const std::string IgtlPointCloudDataOut = "Igtlink Output Point Cloud Data";

		/// The device types registered with the device factory, in registration order (empty
		/// before the plug-in's start-up). A fresh copy.
		std::vector<std::string> listSupported();
	}
}
