#include "PanelLifetimeRows.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Properties.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "network/ConnectionFactory.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"
#include "network/ConnectionLatencyMeasuringController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/ImageTemplateMatchingAlgorithm.h"
#include "processing/SetImageStreamModality.h"
#include "processing/StreamForwarder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeImageTrackingStreamGroupAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageOutStream.h"
#include "stream/ImageStreamData.h"
#include "stream/OutputConnection.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "support/HostRegistry.h"
#include "support/NullConnection.h"
#include "support/OneSettingCamera.h"
#include "support/PassiveStream.h"
#include "support/TrackingTestStream.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/VideoCameraStream.h"
#include "video/VideoFileStream.h"
#include "video/VideoStreamExtractionAlgorithm.h"
#include "video/VideoStreamIoAlgorithm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Quellmar::PanelLifetime
{
	namespace
	{
		const char* const kStreamName = "Panel lifetime test stream";
		const char* const kNoThread =
			"never emits off the GUI thread: the loop emits its two signals as a worker setting a parameter does";

		std::shared_ptr<SharedImage> pattern(int seed)
		{
			constexpr int width = 40;
			constexpr int height = 30;
			auto mem = MemImage::create(ImageDescriptor(PixelTypes::UByte, width, height), nullptr, MemImage::Copy);
			auto* p = static_cast<std::uint8_t*>(mem->data());
			for (int i = 0; i < width * height; ++i)
				p[i] = static_cast<std::uint8_t>(((i * (7 + 6 * seed) + seed * 31) % 97) * 2);
			return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
		}

		/// An 8-bit 2D image stream whose producer is the loop: it emits frames of two patterns in turn.
		struct FrameSource
		{
			std::shared_ptr<Test::PassiveStream<ImageStream>> stream = std::make_shared<Test::PassiveStream<ImageStream>>(kStreamName);
			std::shared_ptr<const StreamData> frames[2];
			std::shared_ptr<std::atomic<int>> turn = std::make_shared<std::atomic<int>>(0);

			FrameSource()
			{
				for (int seed = 0; seed < 2; ++seed)
				{
					auto frame = std::make_shared<ImageStreamData>(stream.get());
					frame->setImages({pattern(seed)});
					frames[seed] = frame;
				}
			}
			std::function<void()> producer() const
			{
				ImageStream* s = stream.get();
				auto both = std::make_pair(frames[0], frames[1]);
				auto next = turn;
				return [s, both, next] { s->signalNewData.emitSignal(next->fetch_add(1) % 2 == 0 ? both.first : both.second); };
			}
		};

		class RowOutStream : public ImageOutStream
		{
		public:
			explicit RowOutStream(OutputConnection& connection)
				: ImageOutStream(connection, "Panel lifetime out-stream")
			{
			}
			~RowOutStream() override { closeForDestruction(); }
		};

		/// The out-stream a forwarder hands its input's frames to.
		struct ForwardTarget
		{
			Quellmar::Test::NullConnection connection;
			RowOutStream out{connection};
		};

		/// One kind of input the registry's algorithms are made for, tried in this order; the
		/// subject's `emits` says how an algorithm made for it emits.
		using Input = std::function<std::pair<DataList, Subject>()>;

		std::vector<Input> inputs()
		{
			return {
				[] {
					FrameSource source;
					Subject subject{source.stream, nullptr, source.producer(), {}, {}, "its stream's producer (the loop's thread), in its frame slot"};
					return std::make_pair(DataList{source.stream.get()}, std::move(subject));
				},
				[] {
					auto tracking = std::make_shared<Test::TestTrackingStream>();
					tracking->addInstruments(2);
					tracking->startProducing(20000.0);
					Test::TestTrackingStream* stream = tracking.get();
					Subject subject{tracking, nullptr, {}, [stream] { stream->stopProducing(); }, {},
						"its tracking stream's producer thread (20,000 samples a second), in its sample slot"};
					return std::make_pair(DataList{tracking.get()}, std::move(subject));
				},
				[] {
					auto input = std::make_shared<Test::PassiveStream<PolyDataStream>>(kStreamName);
					PolyDataStream* stream = input.get();
					auto packet = std::make_shared<PolyDataStreamData>(stream, "packet");
					packet->setPointClouds({std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})});
					Subject subject{input, nullptr, [stream, packet] { stream->signalNewData.emitSignal(packet); }, {}, {},
						"its stream's producer (the loop's thread), in its packet slot"};
					return std::make_pair(DataList{input.get()}, std::move(subject));
				},
				[] {
					auto set = std::make_shared<SharedImageSet>(pattern(0));
					return std::make_pair(DataList{set.get()}, Subject{set, nullptr, {}, {}, {}, kNoThread});
				},
				[] {
					auto camera = std::make_shared<Quellmar::Test::OneSettingCamera>(kStreamName, "Panel lifetime camera");
					return std::make_pair(DataList{camera.get()}, Subject{camera, nullptr, {}, {}, {}, kNoThread});
				},
				[] { return std::make_pair(DataList(), Subject{nullptr, nullptr, {}, {}, {}, kNoThread}); },
			};
		}

		/// A turn that does `rare` once in 1000 turns and `otherwise` in the others.
		std::function<void()> nowAndThen(std::function<void()> rare, std::function<void()> otherwise)
		{
			auto turn = std::make_shared<int>(0);
			return [turn, rare = std::move(rare), otherwise = std::move(otherwise)] {
				if (++*turn % 1000 == 0)
					rare();
				else
					otherwise();
			};
		}

		/// A recorder while it records a tracking stream of 20,000 samples a second (in memory):
		/// after every sample it announces its parameters on the stream's producer; the loop
		/// announces its output now and then, as its threads do when a recording stops or
		/// restarts. Its own panel
		/// stops the recording when it closes, so each panel finds it recording again.
		Subject recorder()
		{
			auto tracking = std::make_shared<Test::TestTrackingStream>();
			tracking->addInstruments(2);
			auto algorithm = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{tracking.get()});
			algorithm->setSaveToFile(false);
			algorithm->setTrackingQualityThreshold(0.0);
			algorithm->start();
			tracking->startProducing(20000.0);
			StreamRecorderAlgorithm* recording = algorithm.get();
			Test::TestTrackingStream* stream = tracking.get();
			// Its output changes when a recording stops or restarts: now and then.
			return Subject{tracking, std::move(algorithm),
				nowAndThen([recording] { recording->signalOutputChanged.emitSignal(); }, [] { std::this_thread::yield(); }),
				[recording, stream] {
					stream->stopProducing();
					recording->stop();
				},
				[recording] {
					if (!recording->isRecording())
						recording->start();
				},
				"its tracking stream's producer thread, after every sample"};
		}

		/// Template matching with two templates and matching on: every frame of the other pattern
		/// changes the selection and the similarity, both announced on the producer.
		Subject templateMatching()
		{
			FrameSource source;
			auto algorithm = std::make_unique<ImageTemplateMatchingAlgorithm>(source.stream.get());
			for (int seed = 0; seed < 2; ++seed)
			{
				algorithm->onStreamData(source.frames[seed]);
				EXPECT_NE(algorithm->addImageTemplate(), nullptr);
			}
			algorithm->setMatching(true);
			return Subject{source.stream, std::move(algorithm), source.producer(), {}, {},
				"its stream's producer (the loop's thread): the selection and the similarity"};
		}

		/// The latency test's receiving side: its connection's I/O thread hands it "START" and
		/// "STOP" in turn (the handler that thread runs), announced on `signalPeerStarted` and
		/// `signalPeerStopped`.
		Subject latency()
		{
			auto algorithm = std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>();
			Network::ConnectionLatencyMeasuringAlgorithm* measuring = algorithm.get();
			auto start = std::make_shared<const std::string>("START");
			auto stop = std::make_shared<const std::string>("STOP");
			auto turn = std::make_shared<int>(0);
			return Subject{nullptr, std::move(algorithm), [measuring, start, stop, turn] { measuring->onMessage(++*turn % 2 ? start : stop); }, {},
				{}, "its connection's I/O thread: signalPeerStarted and signalPeerStopped"};
		}

		const char* const kNullTextConnection = "Panel lifetime null connection";

		/// A text connection that sends nowhere and receives nothing.
		class NullTextConnection : public Network::TypedConnectionBase<std::string>
		{
		public:
			void sendMessage(std::string) override {}
		};

		/// The window in which the latency test's thread is inside an emission of
		/// `signalConnectionCreated`, held open for the GUI thread's next panel.
		struct ComputeHold
		{
			std::mutex mutex;
			std::condition_variable changed;
			bool wanted = false;    ///< the GUI thread waits for a hold
			bool holding = false;   ///< the computing thread is inside the emission, holding it
			int rounds = 0;
		};

		/// The latency test's receiving side whose slot of `signalPeerStarted` computes again, as the
		/// contract allows: `signalConnectionCreated` is emitted on that thread (the I/O thread in
		/// its real use) while panels connect to it and disconnect from it. Every tenth panel, the
		/// GUI thread waits until that thread is inside the emission, and the emission stays open
		/// while the panel is made (50 ms after the GUI thread went on): a panel that connects to
		/// the signal meanwhile uses it beside the emission. (Thread-safe, the connect waits.)
		Subject latencyComputingInThePeersSlot()
		{
			// A connection made and ended at once: the row computes on every "START".
			static const bool registered = Network::ConnectionFactory<std::string>::instance().registerBlueprint(
				{kNullTextConnection, [] { return Properties(); },
					[](const Properties&) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> { return std::make_unique<NullTextConnection>(); }});
			EXPECT_TRUE(registered);
			auto algorithm = std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>();
			Network::ConnectionLatencyMeasuringAlgorithm* measuring = algorithm.get();
			measuring->connectionProtocol.setValue(kNullTextConnection);
			auto hold = std::make_shared<ComputeHold>();
			measuring->signalConnectionCreated.connect([hold] {
				std::unique_lock<std::mutex> lock(hold->mutex);
				if (!hold->wanted)
					return;
				hold->holding = true;
				hold->changed.notify_all();
				hold->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !hold->wanted; });
				hold->changed.wait_for(lock, std::chrono::milliseconds(50), [] { return false; });
				hold->holding = false;
			});
			measuring->signalPeerStarted.connect([measuring] { measuring->compute(); });
			auto start = std::make_shared<const std::string>("START");
			auto stop = std::make_shared<const std::string>("STOP");
			auto turn = std::make_shared<int>(0);
			return Subject{nullptr, std::move(algorithm), [measuring, start, stop, turn] { measuring->onMessage(++*turn % 2 ? start : stop); },
				{},
				[hold] {
					std::unique_lock<std::mutex> lock(hold->mutex);
					if (hold->rounds++ % 10 != 0)
						return;
					hold->wanted = true;
					EXPECT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hold->holding; }))
						<< "the test's thread never computed in the slot of signalPeerStarted";
					hold->wanted = false;
					hold->changed.notify_all();
				},
				"its connection's I/O thread: signalPeerStarted, in whose slot it computes again (signalConnectionCreated)"};
		}

		AlgorithmController* mainWindowPanel(Algorithm* algorithm) { return MainWindowBase::createPanel(algorithm); }

		/// The latency test's panel, as library callers make it.
		AlgorithmController* latencyPanel(Algorithm* algorithm)
		{
			return new WholePanel<Network::ConnectionLatencyMeasuringController>(dynamic_cast<Network::ConnectionLatencyMeasuringAlgorithm*>(algorithm));
		}

		/// Subjects of registry algorithms that need more than an input of the table (their real
		/// use's state), by identifier.
		std::map<std::string, std::function<Subject()>> specialSubjects()
		{
			return {
				{"Stream.StreamRecorder", recorder},
				{"Stream.ImageTemplateMatching", templateMatching},
				{"Stream.LiveStreamingAlgorithm",
					[] {
						auto input = std::make_shared<FakeImageStream>(64, 48, 1, 1);
						return Subject{input, std::make_unique<LiveStreamingAlgorithm>(*input), {}, {}, {}, kNoThread};
					}},
				{"Stream.StreamForwarder",
					[] {
						FrameSource source;
						auto target = std::make_shared<ForwardTarget>();
						auto algorithm = std::make_unique<StreamForwarder>(source.stream.get(), &target->out);
						auto both = std::make_shared<std::pair<FrameSource, std::shared_ptr<ForwardTarget>>>(source, target);
						return Subject{both, std::move(algorithm), source.producer(), {}, {}, "its input stream's producer (the loop's thread), in its frame slot"};
					}},
				{"Stream.RemoveImageStreamModality",
					[] {
						FrameSource source;
						source.stream->setModality(Data::Modality::CT);
						auto algorithm = std::make_unique<RemoveImageStreamModalityAlgorithm>(std::vector<ImageStream*>{source.stream.get()});
						return Subject{source.stream, std::move(algorithm), source.producer(), {}, {}, kNoThread};
					}},
				{"Stream.VideoStreamExtraction",
					[] {
						auto stream = std::make_shared<VideoFileStream>();
						return Subject{stream, std::make_unique<VideoStreamExtractionAlgorithm>(*stream), {}, {}, {}, kNoThread};
					}},
				// Registered whatever the machine; offered only where a camera back-end exists.
				{"Stream.VideoStreamIoDevice", [] { return Subject{nullptr, std::make_unique<VideoStreamIoDevice>(), {}, {}, {}, kNoThread}; }},
				{"Stream.IgtlCreateDataIo",
					[] {
						auto algorithm = std::make_unique<IGTL::CreateDataIoAlgorithm>(nullptr, nullptr);
						IGTL::CreateDataIoAlgorithm* creating = algorithm.get();
						// A device is made now and then; the parameters change on the link thread too.
						return Subject{nullptr, std::move(algorithm),
							nowAndThen([creating] { creating->outputReady.emitSignal(); },
								[creating] {
									creating->signalOutputChanged.emitSignal();
									creating->signalParametersChanged.emitSignal();
								}),
							{}, {}, "the connection's link thread: outputReady once a device was made"};
					}},
			};
		}

		/// The registry's algorithm for the first input of the table it takes.
		Subject registrySubject(const std::string& id)
		{
			const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor(id, true);
			if (!descriptor)
				return {};
			for (const Input& input : inputs())
			{
				auto [data, subject] = input();
				if (descriptor->compatible && descriptor->compatible(data))
				{
					subject.algorithm = descriptor->create(data);
					return std::move(subject);
				}
				if (subject.end)
					subject.end();
			}
			return {};
		}

		std::string testName(const std::string& id)
		{
			std::string name;
			for (char c : id)
				if (c != '.')
					name += c;
			return name;
		}
	}

	void registerFactories()
	{
		Test::resetRegistryWithHostFactories();
		FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
		FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	}

	std::vector<Row> rows()
	{
		std::vector<Row> table;
		const auto special = specialSubjects();
		// The registry's algorithms, listed by hand: PanelLifetimeTable fails for a registered
		// algorithm that is missing here.
		for (const std::string& id : std::vector<std::string>{
				// the host's
				"Host.Threshold", "Host.BasicProcessing", "Host.ImageResampling",
				"Host.OperationsSequence", "Host.CommonFilters", "Host.MorphologicalOperations",
				// the plug-in's
				"Stream.StreamRecorder", "Stream.TrackingStreamVisualization", "Stream.PolyDataStreamVisualization",
				"Stream.StreamForwarder", "Stream.ImageStreamSpacingAttacher", "Stream.StreamAlgorithmExecutor",
				"Stream.ImageTemplateMatching", "Stream.BasicProcessingStream", "Stream.LiveStreamingAlgorithm",
				"Stream.CreateStreamIoFakeImage", "Stream.CreateStreamIoFakeTracking", "Stream.CreateStreamIoFakePolyData",
				"Stream.CreateRemoteVideoStream", "Stream.StreamToVideo", "Stream.RemoveImageStreamModality",
				"Stream.TrackingStreamProperties", "Stream.SetImageStreamModality", "Stream.Playback",
				"Stream.VideoCameraStreamPropertiesInspector", "Stream.VideoStreamExtraction", "Stream.VideoStreamIoFile",
				"Stream.IgtlCreateDataIo", "Stream.IgtlConnectionIo", "Stream.VideoStreamIoDevice",
			})
		{
			auto it = special.find(id);
			table.push_back({testName(id), id, it != special.end() ? it->second : std::function<Subject()>([id] { return registrySubject(id); }),
				mainWindowPanel});
		}
		// Library callers' panels and panels of the chain no registered algorithm reaches.
		table.push_back({"LatencyPanel", "", latency, latencyPanel});
		table.push_back({"LatencyPanelComputingInThePeersSlot", "", latencyComputingInThePeersSlot, latencyPanel});
		table.push_back({"GenericPanelOnARecorder", "", recorder,
			[](Algorithm* a) -> AlgorithmController* { return new WholePanel<DefaultAlgorithmController>(a); }});
		table.push_back({"FakeImageTrackingStreamGroupIo", "",
			[] { return Subject{nullptr, std::make_unique<FakeImageTrackingStreamGroupAlgorithm>(), {}, {}, {}, kNoThread}; }, mainWindowPanel});
		return table;
	}
}
