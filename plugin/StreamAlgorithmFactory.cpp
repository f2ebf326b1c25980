#include "plugin/StreamAlgorithmFactory.h"

#include "display/ImageStreamDisplayHandler.h"
#include "igtl/ConnectionIoAlgorithm.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "simulated/CreateStreamIoFakeImage.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/PolyDataStreamDisplayOptions.h"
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
		registerAlgorithm<StreamAlgorithmExecutor>("StreamAlgorithmExecutor", "Streaming;Execute Stream Algorithm");
		registerAlgorithm<CreateStreamIoFakeImage>("CreateStreamIoFakeImage", "IO;Streaming;Fake Image Stream");
		registerAlgorithm<VideoStreamExtractionAlgorithm>("VideoStreamExtraction", "Streaming;Extract selection to image set");
		registerAlgorithm<VideoStreamIoFile>("VideoStreamIoFile", "IO;Streaming;Video File Stream", AlgorithmAttributes::Advanced);
		registerAlgorithm<IGTL::ConnectionIoAlgorithm>("IgtlConnectionIo", "IO;Streaming;IGTLink Connection");
		registerAlgorithm<VideoStreamIoDevice>("VideoStreamIoDevice", "IO;Streaming;Video Camera Stream");

		// Data components.
		registerDataComponent<InstrumentCalibrationDataComponent>();
		registerDataComponent<PolyDataStreamDisplayOptions>();
	}
}
