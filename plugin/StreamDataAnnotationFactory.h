#pragma once

#include "host/algorithm/DataAnnotationFactory.h"

namespace Quellmar
{
	/// The plug-in's data-annotation factory, category "DataAnnotation". It creates no annotation
	/// objects; it describes the plug-in's streams in the host's data tree: an icon and a
	/// one-line description chosen by the stream's class (first matching row wins, subclasses
	/// included), a badge for the stream's life-cycle state and, for image streams, one for the
	/// modality. Stateless; each call only reads the data object (the state under the stream's
	/// own lock), so the host may call it from any thread.
	class StreamDataAnnotationFactory : public DataAnnotationFactory
	{
	public:
		StreamDataAnnotationFactory();

		/// Null for every name and data object.
		DataAnnotation* createDataAnnotation(const std::string& name, Data& data) const override;
		/// Always empty.
		std::vector<std::string> compatibleDataAnnotations(Data& data) const override;

		/// ":/VideoStreamIcon.png" for video file and camera streams, "IconVolumeStream.png",
		/// "IconImageStream.png", "IconTrackingStream.png", "IconPolyDataStream.png"; empty for
		/// anything else.
		std::string dataIconPath(const Data& data) const override;
		/// "Playback Stream", "IGTLink Image Stream", "IGTLink Tracking Stream", "Tracking Stream",
		/// "Image OutStream", "Tracking OutStream", "Video File Stream", "Video Camera Stream",
		/// "Image Stream", "PolyData Stream"; empty for anything else.
		std::string dataDescription(const Data& data) const override;
		/// The state badge of a stream, then the modality badge of an image stream (none for the
		/// modalities none, video and OCT).
		std::vector<DataAttribute> dataAttributes(const Data& data) const override;
	};
}
