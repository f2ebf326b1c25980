/*
 * Fills the plug-in's catalogue, so that the host can create the streaming classes by name.
 * Everything happens in the constructor, in three groups: display handlers under a name given
 * here, algorithms under an id with a menu path, and data components under the id they report
 * themselves. The display handler goes into a registry that outlives a single factory, hence the
 * check before it, while the algorithms are registered through the base class on every
 * construction.
 */
#include "plugin/StreamAlgorithmFactory.h"

#include "display/ImageStreamDisplayHandler.h"
#include "igtl/ConnectionIoAlgorithm.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "processing/BasicProcessingStreamAlgorithm.h"
#include "processing/ImageStreamSpacingAttacher.h"
#include "processing/ImageTemplateMatchingAlgorithm.h"
#include "processing/SetImageStreamModality.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "processing/StreamForwarder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/StreamToVideoAlgorithm.h"
#include "recording/PlaybackAlgorithm.h"
#include "simulated/CreateStreamIoFakeImage.h"
#include "simulated/CreateStreamIoFakeTracking.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/PolyDataStreamDisplayOptions.h"
#include "video/CreateRemoteVideoStream.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/VideoCameraStreamPropertiesInspector.h"
#include "video/VideoStreamExtractionAlgorithm.h"
#include "video/VideoStreamIoAlgorithm.h"

namespace Quellmar
{
	// The catalogue's order is fixed (menus list the entries in it), so every registration goes to
	// its place in the lists below; a class is registered once it exists.
	//
	// Display handlers: "Quellmar.ImageStreamDisplayHandler", "Quellmar.TrackingStreamDisplayHandler",
	// "Quellmar.PolyDataDisplayHandler".
	//
	// Algorithms (id, menu path): StreamRecorder, TrackingStreamVisualization,
	// PolyDataStreamVisualization, StreamForwarder, ImageStreamSpacingAttacher,
	// StreamAlgorithmExecutor, ImageTemplateMatching, BasicProcessingStream, LiveStreamingAlgorithm,
	// CreateStreamIoFakeImage, CreateStreamIoFakeTracking, CreateStreamIoFakePolyData,
	// CreateRemoteVideoStream, StreamToVideo, RemoveImageStreamModality, TrackingStreamProperties,
	// SetImageStreamModality, Playback, VideoCameraStreamPropertiesInspector, VideoStreamExtraction,
	// VideoStreamIoFile, IgtlCreateDataIo, IgtlConnectionIo, VideoStreamIoDevice.
	//
	// Data components: InstrumentCalibrationDataComponent, TrackingStreamDisplayOptions,
	// PolyDataStreamDisplayOptions.
	StreamAlgorithmFactory::StreamAlgorithmFactory()
		: AlgorithmFactory("Stream", true)
	{
		// Display handlers (a factory built again finds them registered already).
		if (!DataDisplayHandlerFactory::isRegistered("Quellmar.ImageStreamDisplayHandler"))
			registerDisplayHandler<ImageStreamDisplayHandler>("Quellmar.ImageStreamDisplayHandler");

		// Algorithms.
		registerAlgorithm<StreamRecorderAlgorithm>("StreamRecorder", "Record Stream");
		// The first argument is joined to the base class's category, so this entry is found as
		// "Stream.StreamForwarder"; in the second, semicolons part the menu levels, here the entry
		// "Forward to OutStream" under "Streaming".
		registerAlgorithm<StreamForwarder>("StreamForwarder", "Streaming;Forward to OutStream");
		registerAlgorithm<ImageStreamSpacingAttacher>("ImageStreamSpacingAttacher", "Streaming;Attach Spacing Information");
		registerAlgorithm<StreamAlgorithmExecutor>("StreamAlgorithmExecutor", "Streaming;Execute Stream Algorithm");
		registerAlgorithm<ImageTemplateMatchingAlgorithm>("ImageTemplateMatching", "Streaming;Image Template Matching");
		registerAlgorithm<BasicProcessingStreamAlgorithm>("BasicProcessingStream", "Streaming;Basic Stream Processing");
		registerAlgorithm<LiveStreamingAlgorithm>("LiveStreamingAlgorithm", "Streaming;Live Streaming Algorithm");
		// Sources sit one level deeper: "IO;Streaming;Fake Image Stream" is an entry in the
		// submenu "Streaming" of "IO", apart from the top-level "Streaming" used above.
		registerAlgorithm<CreateStreamIoFakeImage>("CreateStreamIoFakeImage", "IO;Streaming;Fake Image Stream");
		registerAlgorithm<CreateStreamIoFakeTracking>("CreateStreamIoFakeTracking", "IO;Streaming;Fake Tracking Stream");
		registerAlgorithm<CreateRemoteVideoStream>("CreateRemoteVideoStream", "IO;Streaming;Remote Video Stream");
		// The id is a string of its own, not taken from the class: StreamToVideoAlgorithm is
		// "Stream.StreamToVideo", so renaming the class leaves the id as it is, while changing the
		// string changes what callers must ask for.
		registerAlgorithm<StreamToVideoAlgorithm>("StreamToVideo", "Streaming;Record Stream to Video");
		registerAlgorithm<RemoveImageStreamModalityAlgorithm>("RemoveImageStreamModality", "Streaming;Remove Image Stream Modality");
		registerAlgorithm<SetImageStreamModalityAlgorithm>("SetImageStreamModality", "Streaming;Set Image Stream Modality");
		registerAlgorithm<PlaybackAlgorithm>("Playback", "Streaming;Playback");
		registerAlgorithm<VideoCameraStreamPropertiesInspector>("VideoCameraStreamPropertiesInspector", "Streaming;Camera Settings");
		registerAlgorithm<VideoStreamExtractionAlgorithm>("VideoStreamExtraction", "Streaming;Extract selection to image set");
		// The one entry here that passes attributes; the others leave that argument to its
		// default.
		registerAlgorithm<VideoStreamIoFile>("VideoStreamIoFile", "IO;Streaming;Video File Stream", AlgorithmAttributes::Advanced);
		// Without a semicolon the path has a single level, so this entry does not join the other
		// IGTLink algorithm under "IO;Streaming".
		registerAlgorithm<IGTL::CreateDataIoAlgorithm>("IgtlCreateDataIo", "IGTLink Data IO");
		registerAlgorithm<IGTL::ConnectionIoAlgorithm>("IgtlConnectionIo", "IO;Streaming;IGTLink Connection");
		registerAlgorithm<VideoStreamIoDevice>("VideoStreamIoDevice", "IO;Streaming;Video Camera Stream");

		// Data components.
		registerDataComponent<InstrumentCalibrationDataComponent>();
		// A temporary is built just to read its id and is gone when the call returns; the creator
		// captures nothing of it, so it can build components long afterwards. The class therefore
		// needs a default constructor.
		registerDataComponent<PolyDataStreamDisplayOptions>();
	}
}
