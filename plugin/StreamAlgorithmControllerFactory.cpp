#include "plugin/StreamAlgorithmControllerFactory.h"

#include "display/StreamController.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "igtl/ConnectionIoAlgorithm.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/CreateDeviceController.h"
#include "processing/BasicProcessingStreamAlgorithm.h"
#include "processing/ImageTemplateMatchingAlgorithm.h"
#include "processing/ImageTemplateMatchingController.h"
#include "processing/SetImageStreamModality.h"
#include "processing/SpacingAttachedImageStreamDataController.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "processing/StreamAlgorithmExecutorController.h"
#include "processing/StreamControllerBase.h"
#include "processing/StreamForwarder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/StreamRecorderController.h"
#include "recording/StreamToVideoAlgorithm.h"
#include "recording/PlaybackAlgorithm.h"
#include "recording/PlaybackController.h"
#include "simulated/CreateStreamIoFakeImage.h"
#include "simulated/CreateStreamIoFakeTracking.h"
#include "simulated/FakeImageStreamController.h"
#include "simulated/FakeTrackingStreamController.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/LiveStreamingAlgorithmController.h"
#include "video/RemoteVideoStreamController.h"
#include "video/StreamIoController.h"
#include "video/VideoCameraStreamPropertiesInspector.h"
#include "video/VideoCameraStreamPropertiesInspectorController.h"
#include "video/VideoStreamIoAlgorithm.h"

namespace Quellmar
{
	AlgorithmController* StreamAlgorithmControllerFactory::createFromChain(const std::vector<ChainRow>& chain, Algorithm* algorithm)
	{
		if (!algorithm)
			return nullptr;
		for (const ChainRow& row : chain)
			if (row.matches && row.matches(algorithm))
				return row.build ? row.build(algorithm) : nullptr;
		return nullptr;
	}

	// The chain's order decides for classes that pass several tests, so every row goes to its
	// place in the list below; a row is added once its classes exist. In test order:
	//  1 exactly StreamRecorderAlgorithm -> StreamRecorderController
	//  2 TrackingStreamVisualizationAlgorithm -> TrackingStreamVisualizationController
	//  3 StreamForwarder -> DefaultAlgorithmController(name "", false, false)
	//  4 PlaybackAlgorithm -> PlaybackController
	//  5 TrackingStreamPropertiesAlgorithm -> TrackingStreamProperties
	//  6 SetImageStreamModalityAlgorithm -> DefaultAlgorithmController("", false, true)
	//  7 StreamAlgorithmExecutor -> StreamAlgorithmExecutorController
	//  8 BasicProcessingStreamAlgorithm -> DefaultAlgorithmController("", false, true)
	//  9 ImageTemplateMatchingAlgorithm -> ImageTemplateMatchingController
	// 10 PolyDataStreamVisualizationAlgorithm -> PolyDataStreamVisualizationController
	// 11 CreateStreamIoAlgorithm<FakeTrackingStream, true, true> -> FakeTrackingStreamController(true)
	// 12 CreateStreamIoAlgorithm<FakeImageStream, true, true> -> FakeImageStreamController
	// 13 VideoCameraStreamPropertiesInspector -> VideoCameraStreamPropertiesInspectorController
	// 14 FakeImageTrackingStreamGroupAlgorithm -> StreamControllerBase(true)
	// 15 StreamToVideoAlgorithm -> DefaultAlgorithmController("", true, false)
	// 16 LiveStreamingAlgorithm -> LiveStreamingAlgorithmController
	// 17 VideoStreamIoAlgorithmHelper<0> -> StreamIoController(false)
	// 18 VideoStreamIoAlgorithmHelper<1> -> StreamIoController(false)
	// 19 IGTL::ConnectionIoAlgorithm -> DefaultAlgorithmController("", false, true)
	// 20 IGTL::CreateDataIoAlgorithm -> IGTL::CreateDeviceController
	// Rows use `exactly<Algorithm, Controller>(arguments...)` (row 1) or `derivedFrom<...>(...)`.
	const std::vector<StreamAlgorithmControllerFactory::ChainRow>& StreamAlgorithmControllerFactory::controllerChain()
	{
		static const std::vector<ChainRow> chain = {
			exactly<StreamRecorderAlgorithm, StreamRecorderController>(), // row 1
			derivedFrom<StreamForwarder, DefaultAlgorithmController>(QString(), false, false), // row 3
			derivedFrom<PlaybackAlgorithm, PlaybackController>(), // row 4
			derivedFrom<SetImageStreamModalityAlgorithm, DefaultAlgorithmController>(QString(), false, true), // row 6
			derivedFrom<StreamAlgorithmExecutor, StreamAlgorithmExecutorController>(), // row 7
			derivedFrom<BasicProcessingStreamAlgorithm, DefaultAlgorithmController>(QString(), false, true), // row 8
			derivedFrom<ImageTemplateMatchingAlgorithm, ImageTemplateMatchingController>(), // row 9
			derivedFrom<CreateStreamIoFakeTracking, FakeTrackingStreamController>(true), // row 11
			derivedFrom<CreateStreamIoFakeImage, FakeImageStreamController>(), // row 12
			derivedFrom<VideoCameraStreamPropertiesInspector, VideoCameraStreamPropertiesInspectorController>(), // row 13
			derivedFrom<StreamToVideoAlgorithm, DefaultAlgorithmController>(QString(), true, false), // row 15
			derivedFrom<LiveStreamingAlgorithm, LiveStreamingAlgorithmController>(), // row 16
			derivedFrom<VideoStreamIoFile, StreamIoController>(false), // row 17
			derivedFrom<VideoStreamIoDevice, StreamIoController>(false), // row 18
			derivedFrom<IGTL::ConnectionIoAlgorithm, DefaultAlgorithmController>(QString(), false, true), // row 19
			derivedFrom<IGTL::CreateDataIoAlgorithm, IGTL::CreateDeviceController>(), // row 20
		};
		return chain;
	}

	// Data controllers, in registration order: "Stream;Stream Controls" (StreamController),
	// "Stream;Attach Spacing Information" (SpacingAttachedImageStreamDataController),
	// "Stream;Fake PolyData Stream Controls" (FakePolyDataDataController),
	// "Stream;Remote Video Stream" (RemoteVideoStreamController),
	// "Streaming;Vitals Data Component" (StreamVitalsDataController).
	StreamAlgorithmControllerFactory::StreamAlgorithmControllerFactory()
		: AlgorithmControllerFactory("Stream", true)
	{
		registerDataController<StreamController>("Stream;Stream Controls");
		registerDataController<SpacingAttachedImageStreamDataController>("Stream;Attach Spacing Information");
		registerDataController<RemoteVideoStreamController>("Stream;Remote Video Stream");
	}

	AlgorithmController* StreamAlgorithmControllerFactory::create(Algorithm* algorithm) const
	{
		return createFromChain(controllerChain(), algorithm);
	}
}
