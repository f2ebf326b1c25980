/*
 * Maps a data object to the icon, description and badges the host shows for it, by testing its
 * run-time type with dynamic casts. Icon and description are each one chain of tests that returns
 * at the first match, so a narrower class must be tested before a class it derives from. The
 * badges are gathered instead: state and modality are tested independently, and both may be added.
 * An object that passes no test yields an empty string or list, not an error.
 */
#include "plugin/StreamDataAnnotationFactory.h"

#include "igtl/IgtlImageStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "recording/PlaybackImageStream.h"
#include "stream/ImageOutStream.h"
#include "stream/ImageStream.h"
#include "stream/PolyDataStream.h"
#include "stream/Stream.h"
#include "stream/TrackingOutStream.h"
#include "stream/TrackingStream.h"
#include "video/VideoCameraStream.h"
#include "video/VideoFileStream.h"

namespace Quellmar
{
	namespace
	{
		template <typename T>
		bool is(const Data& data)
		{
			// The pointer form of the cast gives null on a mismatch, where a reference cast would
			// throw std::bad_cast.
			return dynamic_cast<const T*>(&data) != nullptr;
		}
	}

	StreamDataAnnotationFactory::StreamDataAnnotationFactory()
		: DataAnnotationFactory("DataAnnotation", false)
	{
	}

	DataAnnotation* StreamDataAnnotationFactory::createDataAnnotation(const std::string& /*name*/, Data& /*data*/) const { return nullptr; }

	std::vector<std::string> StreamDataAnnotationFactory::compatibleDataAnnotations(Data& /*data*/) const { return {}; }

	std::string StreamDataAnnotationFactory::dataIconPath(const Data& data) const
	{
		// Rows in table order; the first that matches decides.
		// Video files and cameras (local or remote) share the video icon of the plug-in's resources.
		if (is<VideoFileStream>(data) || is<VideoCameraStream>(data))
			return ":/VideoStreamIcon.png";
		// Reached only by objects that failed the video tests, so a video stream that is also an
		// ImageStream keeps the video icon. Every kind but VolumeStream gets the plain image icon.
		if (const auto* image = dynamic_cast<const ImageStream*>(&data))
			return image->kind() == Data::Kind::VolumeStream ? "IconVolumeStream.png" : "IconImageStream.png";
		if (is<TrackingStream>(data))
			return "IconTrackingStream.png";
		if (is<PolyDataStream>(data))
			return "IconPolyDataStream.png";
		return {};
	}

	std::string StreamDataAnnotationFactory::dataDescription(const Data& data) const
	{
		// Rows in table order; the first that matches decides.
		if (is<PlaybackImageStream>(data))
			return "Playback Stream";
		if (is<IGTL::IgtlImageStream>(data))
			return "IGTLink Image Stream";
		if (is<IGTL::IgtlTrackingStream>(data))
			return "IGTLink Tracking Stream";
		// Must stay below the IGTLink row: an IgtlTrackingStream that is also a TrackingStream
		// would otherwise lose its more precise text.
		if (is<TrackingStream>(data))
			return "Tracking Stream";
		if (is<ImageOutStream>(data))
			return "Image OutStream";
		if (is<TrackingOutStream>(data))
			return "Tracking OutStream";
		if (is<VideoFileStream>(data))
			return "Video File Stream";
		// Local and remote cameras alike.
		if (is<VideoCameraStream>(data))
			return "Video Camera Stream";
		// The general image row stands below the playback, IGTLink and video rows, so it names
		// only image streams that none of them claimed.
		if (is<ImageStream>(data))
			return "Image Stream";
		if (is<PolyDataStream>(data))
			return "PolyData Stream";
		return {};
	}

	std::vector<DataAnnotationFactory::DataAttribute> StreamDataAnnotationFactory::dataAttributes(const Data& data) const
	{
		std::vector<DataAttribute> badges;
		if (const auto* stream = dynamic_cast<const Stream*>(&data))
		{
			// There is no default, so a state without a case adds no badge.
			switch (stream->currentState())
			{
			case Stream::Closed: badges.push_back({"AttributeStreamClosed.png", "Stream Closed"}); break;
			case Stream::Open: badges.push_back({"AttributeStreamOpen.png", "Stream Open"}); break;
			case Stream::Running: badges.push_back({"AttributeStreamRunning.png", "Stream Running"}); break;
			case Stream::Paused: badges.push_back({"AttributeStreamPaused.png", "Stream Paused"}); break;
			case Stream::Opening:
			case Stream::Starting:
			case Stream::Pausing:
			case Stream::Resuming:
			case Stream::Stopping:
			case Stream::Closing: badges.push_back({"AttributeStreamTransition.png", "Stream In Transition"}); break;
			}
		}
		// Not an else branch: a running image stream with modality 4 gets "Stream Running" first
		// and "Ultrasound" second.
		if (const auto* image = dynamic_cast<const ImageStream*>(&data))
		{
			// Compared as plain numbers; a 5 or a 7, for instance, has no case and adds nothing.
			switch (static_cast<int>(image->modality()))
			{
			case 1: badges.push_back({"AttributeModalityXR.png", "X-Ray"}); break;
			case 2: badges.push_back({"AttributeModalityCT.png", "Computed Tomography"}); break;
			case 3: badges.push_back({"AttributeModalityMR.png", "MRI"}); break;
			case 4: badges.push_back({"AttributeModalityUS.png", "Ultrasound"}); break;
			case 6: badges.push_back({"AttributeModalityNM.png", "Nuclear Medicine"}); break;
			case 8: badges.push_back({"AttributeModalityLAB.png", "Label Map"}); break;
			case 9: badges.push_back({"AttributeModalityDIS.png", "Distance Map"}); break;
			default: break;   // none, video, OCT and unknown values
			}
		}
		return badges;
	}
}
