/*
 * Runs an algorithm without a panel, doing what the panel's start button would. runAsItsPanelWould
 * picks the path by the dynamic type: live streaming and OpenIGTLink devices have functions of
 * their own, the rest share one sequence of compute, adding the output to the data model and
 * connecting what needs a connection. The outcome comes back as a StepResult. A device still
 * without its first message counts as a success, and isWaitingForData and collectWaiting let the
 * caller come back for its output. unknownPerFrameAlgorithm checks an executor's configured name
 * before the run, failedSinceItRan its status afterwards.
 */
#include "HeadlessSteps.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmUtils.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Connection.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/CreateDeviceController.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "processing/StreamForwarder.h"
#include "stream/ImageStream.h"
#include "stream/Stream.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoEncoder.h"
#include "video/VideoStreamIoAlgorithm.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace QuellmarApp
{
	using namespace Quellmar;

	namespace
	{
		std::string failedWithStatus(const Algorithm& algorithm)
		{
			return algorithm.factoryInfo().id + " failed with status " + std::to_string(algorithm.status());
		}

		/// A camera format as the user reads it: "1280x720 MJPG at 30 Hz".
		std::string describe(const VideoCameraStream::VideoStreamFrameFormat& format)
		{
			char rate[32];
			// %g leaves out trailing zeros: 30.0 reads "30", while 29.97 stays "29.97".
			std::snprintf(rate, sizeof rate, "%g", format.fps);
			return std::to_string(format.width) + "x" + std::to_string(format.height) + (format.codec.empty() ? "" : " " + format.codec) + " at " +
				rate + " Hz";
		}

		/// Why a camera that the configuration names did not open, when it is plain: no camera has
		/// its unique id ("devicePath"), naming the cameras there are, or the camera has no format at
		/// its "formatIdx", naming the formats it has. Empty otherwise.
		std::string whyTheCameraDidNotOpen(const std::string& devicePath, const Properties* config)
		{
			const std::vector<VideoCameraStream::VideoCameraDeviceInfo> cameras = VideoStreamIoAlgorithm::enumerateCameraStreams();
			std::string listed;
			for (const VideoCameraStream::VideoCameraDeviceInfo& camera : cameras)
			{
				// Cameras that do not match are gathered for the message at the end, which is
				// reached only when none matches.
				if (camera.devicePath != devicePath)
				{
					listed += (listed.empty() ? "" : ", ") + camera.name + ": '" + camera.devicePath + "'";
					continue;
				}
				int formatIdx = 0;
				// The format is blamed only when the configuration gives an index outside the
				// list. With 4 formats, 0 to 3 return an empty string, so the caller reports the
				// status alone, while 4 or -1 goes on to list the formats.
				if (!config || !config->param("formatIdx", formatIdx) || (formatIdx >= 0 && static_cast<std::size_t>(formatIdx) < camera.formats.size()))
					return std::string();
				std::string formats;
				for (std::size_t n = 0; n < camera.formats.size(); ++n)
					formats += (n ? ", " : "") + std::to_string(n) + ": " + describe(camera.formats[n]);
				return "the camera " + camera.name + " has no format " + std::to_string(formatIdx) + " (its \"formatIdx\"); " +
					(formats.empty() ? std::string("it has none") : "its formats: " + formats);
			}
			return "no camera has the unique id '" + devicePath + "'" + (devicePath.empty() ? " (no \"devicePath\" is configured)" : "") +
				(listed.empty() ? std::string("; there is no camera") : "; the cameras (name: unique id): " + listed);
		}

		/// The names an executor's "algorithmName" may give: the algorithms that take an image.
		std::string imageAlgorithmNames()
		{
			// Compatibility is asked with actual data, so a small throwaway image takes the place
			// of a frame. The names returned are those of the algorithms that accept this one
			// image.
			auto memory = std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelTypes::UByte, 8, 8)));
			if (!memory)
				return std::string();
			// Lives on the stack, and the query gets a pointer to it, so it has to stay in scope
			// until the loop below is done.
			SharedImageSet frame(std::make_shared<SharedImage>(std::shared_ptr<Image>(memory)));
			std::string names;
			// IO algorithms are left out even if they accept the image. The names are passed
			// through displayName, so they can differ from the descriptor's full name.
			for (const AlgorithmFactory::Descriptor* descriptor : FactoryRegistry::get().compatibleDescriptors(DataList{&frame}))
				if (descriptor && !descriptor->io)
					names += (names.empty() ? "'" : ", '") + AlgorithmUtils::displayName(descriptor->name) + "'";
			return names;
		}

		/// "Start" of the live streaming panel: the encoder of the panel's list that "Encoder" names
		/// (its FFmpeg name), else the one the panel selects first; then the servers.
		StepResult startLiveStreaming(LiveStreamingAlgorithm& algorithm, const Properties* config)
		{
			StepResult result;
			const std::vector<VideoEncoder::Codec> codecs = VideoEncoder::availableCodecs();
			std::string names;
			for (VideoEncoder::Codec codec : codecs)
				names += (names.empty() ? "" : ", ") + VideoEncoder::codecName(codec);
			std::string wanted;
			if (config)
				config->param("Encoder", wanted);
			// With no name wanted the first codec is taken. For an empty list begin() equals
			// end(), so having no encoder at all and naming an unknown one both end in the check
			// below, which tells them apart by `wanted`.
			const auto chosen = wanted.empty() ? codecs.begin() : std::find_if(codecs.begin(), codecs.end(), [&wanted](VideoEncoder::Codec codec) {
				return VideoEncoder::codecName(codec) == wanted;
			});
			if (chosen == codecs.end())
			{
				result.error = algorithm.factoryInfo().id + ": " +
					(wanted.empty() ? std::string("this FFmpeg build has none of the video encoders live streaming uses")
									: "the encoder '" + wanted + "' is not one of this FFmpeg build's (" + names + ")");
				return result;
			}
			const VideoEncoder::Codec codec = *chosen;
			// The encoder has to be chosen before compute(), which is what brings the server up.
			algorithm.setEncoderId(codec);
			algorithm.compute();
			// Success alone is not enough here: the step counts only if the server is running as
			// well, since serving is its whole purpose.
			if (algorithm.status() != Algorithm::StatusSuccess || !algorithm.isServerRunning())
			{
				result.error = failedWithStatus(algorithm);
				return result;
			}
			result.ok = true;
			result.note = algorithm.factoryInfo().name + ": serving video on " + algorithm.host() + ":" + std::to_string(algorithm.boundVideoPort()) +
				", control on port " + std::to_string(algorithm.boundControlPort()) + " (" + VideoEncoder::codecName(codec) + ")";
			return result;
		}

		/// "Compute" of the panel of "IGTLink Data IO".
		StepResult createDevice(IGTL::CreateDataIoAlgorithm& algorithm, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& helpers)
		{
			StepResult result;
			algorithm.compute();
			const int status = algorithm.status();
			const std::string device = "'" + algorithm.streamType.value() + "' (" + algorithm.type.value() + ", device name '" + algorithm.deviceName.value() + "')";
			// Not a failure: the device exists in name but no message has come yet. Nothing is
			// added to the model now; collectWaiting does that once the status has turned to
			// success.
			if (status == Algorithm::StatusIncomplete)
			{
				result.ok = true;
				result.note = algorithm.factoryInfo().name + ": " + device + " waits for its first message";
				return result;
			}
			if (status != Algorithm::StatusSuccess)
			{
				result.error = failedWithStatus(algorithm) + ": no device " + device + " on this connection";
				return result;
			}
			OwningDataList output = algorithm.takeOutput();
			if (output.size() == 0)
			{
				// An output data device that sent its input once; nothing is kept.
				result.ok = true;
				result.note = algorithm.factoryInfo().name + ": " + device + " sent " + (algorithm.inputData() ? algorithm.inputData()->name() : std::string("its data"));
				return result;
			}
			// The output is moved into the model, so from here on the data is reached through
			// `result.added` and not through `output`.
			result.added = model.add(std::move(output));
			result.ok = true;
			Data* input = algorithm.inputData();
			if (input && result.added.size() == 1)
			{
				// An output stream device is fed by the input stream, as the panel arranges.
				if (std::unique_ptr<StreamForwarder> forwarder{IGTL::CreateDeviceController::getStreamForwarder(input, result.added[0])})
				{
					result.note = algorithm.factoryInfo().name + ": " + result.added[0]->name() + " sends " + input->name();
					// The forwarder is handed to the caller, who has to keep it for as long as the
					// device is to be fed; left in the local pointer, it would be destroyed at the
					// end of this block.
					helpers.push_back(std::move(forwarder));
				}
			}
			return result;
		}

		/// "Start" of the remote video panel, with the panel's fields taken from the configuration.
		bool connectRemoteVideo(RemoteVideoStream& stream, const Properties* config, std::string& error, std::string& note)
		{
			// The stream's present settings are the starting values, and without a configuration
			// they are used as they are.
			std::string host = stream.host();
			int videoPort = stream.videoPort();
			int controlPort = stream.controlPort();
			if (config)
			{
				config->param("Host", host);
				config->param("VideoPort", videoPort);
				config->param("ControlPort", controlPort);
			}
			// Built from the values about to be tried, after the configuration was read, so that
			// the error and the note both name the address really used.
			const std::string where = host + " (video port " + std::to_string(videoPort) + ", control port " + std::to_string(controlPort) + ")";
			if (!stream.tryConnect(host, videoPort, controlPort))
			{
				error = stream.name() + " could not connect to the live streaming server on " + where;
				return false;
			}
			note = stream.name() + ": connected to " + where;
			return true;
		}
	}

	// Failures are returned in the result, including anything thrown as a std::exception; other
	// exceptions pass through. When a connection fails after the output went into the model, the
	// data stays there and `added` still lists it.
	StepResult runAsItsPanelWould(Algorithm& algorithm, const Properties* config, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& helpers)
	{
		StepResult result;
		try
		{
			if (auto* live = dynamic_cast<LiveStreamingAlgorithm*>(&algorithm))
				return startLiveStreaming(*live, config);
			if (auto* device = dynamic_cast<IGTL::CreateDataIoAlgorithm*>(&algorithm))
				return createDevice(*device, model, helpers);
			// "Start" of the executor's panel names the per-frame algorithm its list shows; without an
			// "algorithmName" in the configuration that is the list's first entry.
			auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(&algorithm);
			// Set before the check below, so that this default is tested like a configured name
			// and fails here if nobody registered it.
			if (executor && executor->streamAlgorithmName().empty())
				executor->setStreamAlgorithmName("Basic Processing");
			// The panel offers only algorithms there are; a name nobody registered would fail on the
			// first frame, after the run has started.
			const std::string unknown = unknownPerFrameAlgorithm(algorithm);
			if (!unknown.empty())
			{
				result.error = algorithm.factoryInfo().id + ": " + unknown;
				return result;
			}

			algorithm.compute();
			if (algorithm.status() != Algorithm::StatusSuccess)
			{
				result.error = failedWithStatus(algorithm);
				auto* video = dynamic_cast<VideoStreamIoAlgorithm*>(&algorithm);
				// Only a video algorithm in Device mode is looked up among the cameras; otherwise
				// the cause stays empty and the error gives just the status.
				const std::string cause = video && video->mode() == VideoStreamIoAlgorithm::StreamingMode::Device
					? whyTheCameraDidNotOpen(video->devicePath(), config)
					: std::string();
				if (!cause.empty())
					result.error += ": " + cause;
				return result;
			}
			result.added = model.add(algorithm.takeOutput());
			for (Data* data : result.added)
			{
				// A client link that did not connect has nothing to run on (it does not retry).
				auto* link = dynamic_cast<IGTL::Connection*>(data);
				// A server link passes unconnected, because its clients may come later.
				if (link && !link->isServer() && !link->isConnected())
				{
					result.error = link->name() + " could not connect to the OpenIGTLink server on " + link->host() + ":" + std::to_string(link->port());
					return result;
				}
				auto* remote = dynamic_cast<RemoteVideoStream*>(data);
				// A stream that is already starting or running needs no connecting, and other
				// kinds of data need nothing more.
				if (!remote || remote->isStateOneOf({Stream::Starting, Stream::Running}))
					continue;
				std::string note;
				if (!connectRemoteVideo(*remote, config, result.error, note))
					return result;
				// One line per stream connected here, so two remote streams give a note of two
				// lines.
				result.note += (result.note.empty() ? "" : "\n") + note;
			}
			// Set only after each data object has passed the loop, so the early returns above
			// leave it false and count as failures.
			result.ok = true;
		}
		catch (const std::exception& e)
		{
			result.ok = false;
			result.error = algorithm.factoryInfo().id + " failed: " + e.what();
		}
		return result;
	}

	// An empty result means there is nothing to object to: the algorithm is no executor, its name
	// is not set yet, or the name is registered. Since an unset name passes, runAsItsPanelWould
	// fills in its default before asking.
	std::string unknownPerFrameAlgorithm(const Algorithm& algorithm)
	{
		const auto* executor = dynamic_cast<const StreamAlgorithmExecutor*>(&algorithm);
		if (!executor || executor->streamAlgorithmName().empty() || FactoryRegistry::get().algorithmDescriptor(executor->streamAlgorithmName(), true))
			return std::string();
		const std::string names = imageAlgorithmNames();
		return "no algorithm is registered as '" + executor->streamAlgorithmName() + "' (its \"algorithmName\")\n" +
			(names.empty() ? std::string("no algorithm takes an image") : "the algorithms that take an image: " + names);
	}

	// Each status other than success counts as a failure, incomplete and unknown included, so the
	// question makes sense only after compute() has succeeded once. For algorithms that are not
	// executors the answer is empty whatever their status.
	std::string failedSinceItRan(const Algorithm& algorithm)
	{
		const auto* executor = dynamic_cast<const StreamAlgorithmExecutor*>(&algorithm);
		if (!executor || algorithm.status() == Algorithm::StatusSuccess)
			return std::string();
		const ImageStream* input = executor->inputStream();
		return failedWithStatus(algorithm) + ": its per-frame algorithm could not be made for the frames of " +
			(input ? input->name() : std::string("its input"));
	}

	// The type is tested along with the status, because for other algorithms runAsItsPanelWould
	// treats an incomplete status as a failure, not as waiting.
	bool isWaitingForData(const Algorithm& algorithm)
	{
		return dynamic_cast<const IGTL::CreateDataIoAlgorithm*>(&algorithm) && algorithm.status() == Algorithm::StatusIncomplete;
	}

	// An empty list can mean that the device still waits, that it failed or that the algorithm is
	// no device at all; the caller tells these apart with isWaitingForData and the status.
	DataList collectWaiting(Algorithm& algorithm, DataModel& model)
	{
		if (!dynamic_cast<IGTL::CreateDataIoAlgorithm*>(&algorithm) || algorithm.status() != Algorithm::StatusSuccess)
			return DataList();
		return model.add(algorithm.takeOutput());
	}
}
