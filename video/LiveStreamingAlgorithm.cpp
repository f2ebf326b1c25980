// The live streaming algorithm: the video and control servers, their clients, the encoder and
// the frames of the input stream fed to it (see LiveStreamingAlgorithmDetail.h for the other part).
#include "video/LiveStreamingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/core/StoppableThread.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "network/WebsocketServer.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "video/LiveStreamingAlgorithmDetail.h"
#include "video/VideoCameraStream.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace Quellmar
{
	using LiveStreamingAlgorithmDetail::client;
	using LiveStreamingAlgorithmDetail::kLiveStreamingAlgorithmCategory;

	namespace
	{
		constexpr int kMinPort = 1025;
		constexpr int kMaxPort = 65535;

		/// A port of 1025 to 65535, or 0: each server binds a free port of the system's choice
		/// (`boundVideoPort`, `boundControlPort`).
		bool validPort(int port) { return port == 0 || (port >= kMinPort && port <= kMaxPort); }

		/// The messages of the frame checks, in the order of `LiveStreamingAlgorithm::FrameCheck`.
		struct FrameCheckMessage
		{
			Log::Level level;
			const char* text;
		};
		const FrameCheckMessage kFrameCheckMessages[] = {
			{Log::Warning, "Ignoring images with multiple slices"},
			{Log::Warning, "Ignoring non-8bit image"},
			{Log::Error, "Only image with 3 or 4 channels are supported"},
		};

		/// The streaming problem while no video client takes messages: frames go nowhere.
		const char* const kWaitingForViewer = "Waiting for a viewer";

		// Why a client is refused, and what to do.
		const char* const kServersStopping = "the servers are stopping. Connect again once they are started";
		const char* const kNoEncoder = "no encoder could be opened (failed to start encoder for streaming). Choose another encoder";
		const char* const kOneViewerAtATime = "One viewer is served at a time: close the other viewer first";

		void logFrameCheck(const FrameCheckMessage& message, const std::string& text)
		{
			QLM_LOG(message.level, kLiveStreamingAlgorithmCategory, text);
		}

		std::string skippedCountText(const FrameCheckMessage& message, std::uint64_t count)
		{
			return std::string(message.text) + " (" + std::to_string(count) + (count == 1 ? " more frame" : " more frames") + " skipped since the last report)";
		}

		/// A server on the port with one I/O thread, not running yet; for port 0 on a free port of
		/// the system's choice that the viewer takes (`LiveStreamingAlgorithm::maxViewerPort`).
		template<typename T>
		std::unique_ptr<Network::WebsocketServer<T>> makeServer(const std::string& address, int port)
		{
			if (port == 0)
				return Network::WebsocketServer<T>::onFreePortUpTo(address, LiveStreamingAlgorithm::maxViewerPort, 1);
			return std::make_unique<Network::WebsocketServer<T>>(address, port, 1);
		}

		/// The limits of a server's clients: the answer limit, the handshake limit (the answer
		/// limit, or the default one where there is none) and the channel's read limit.
		template<typename T>
		void setLimits(Network::WebsocketServer<T>& server, std::chrono::milliseconds answerLimit, std::size_t readLimit)
		{
			server.setAnswerLimit(answerLimit);
			server.setHandshakeLimit(answerLimit.count() > 0 ? answerLimit : LiveStreamingAlgorithm::defaultViewerAnswerLimit);
			server.setReadLimit(readLimit);
		}

		/// The rate the stream is meant to deliver: a camera's format's, or the "fps" of its
		/// configuration (a simulated stream), else `kDefaultRate`. On the application's thread.
		int nominalRateOf(const ImageStream& stream)
		{
			constexpr int kDefaultRate = 30;
			double rate = 0.0;
			if (const auto* camera = dynamic_cast<const VideoCameraStream*>(&stream))
				rate = camera->format().fps;
			if (!(rate >= 1.0))
			{
				Properties configuration;
				stream.configuration(&configuration);
				if (!configuration.param("fps", rate))
					rate = 0.0;
			}
			return rate >= 1.0 && rate < 1000.0 ? static_cast<int>(std::lround(rate)) : kDefaultRate;
		}

		bool isNvencCodec(VideoEncoder::Codec codec)
		{
			return codec == VideoEncoder::HevcNvenc || codec == VideoEncoder::H264Nvenc || codec == VideoEncoder::Av1Nvenc;
		}
	}

	LiveStreamingAlgorithm::LiveStreamingAlgorithm(ImageStream& inputStream)
		: m_inputStream(inputStream)
	{
		m_encoder = std::make_unique<VideoEncoder>(
			[this](std::unique_ptr<ByteBuffer> packet, bool firstOfSequence) { onPacket(std::move(packet), firstOfSequence); });
		m_encoder->setFailureCallback([this] { onEncoderFailed(); });
		if (QCoreApplication* application = QCoreApplication::instance())
		{
			m_applicationThreadContext = std::make_unique<QObject>();
			m_applicationThreadContext->moveToThread(application->thread());
		}

		m_fps.setNumberOfFrames(60);
		m_fps.setUpdateInterval(2.0);
		m_fps.setRounding(1);
		m_fps.connect(&m_inputStream);

		m_dataConnection = m_inputStream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
		m_parametersConnection = m_inputStream.signalParametersChanged.connect([this] {
			// A configuration forwarded by the viewer restarts the encoder once, after it is applied.
			if (m_streaming && !m_configuringInput)
				m_encoder->restartEncoder();
		});
	}

	LiveStreamingAlgorithm::~LiveStreamingAlgorithm()
	{
		if (m_dataConnection)
			m_dataConnection->disconnect();
		if (m_parametersConnection)
			m_parametersConnection->disconnect();
		stopStreaming();
		stopServers();
		m_applicationThreadContext.reset();
		m_fps.disconnect(&m_inputStream);
	}

	bool LiveStreamingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data[0]);
		if (!stream || stream->kind() != Data::Kind::ImageStream)
			return false;
		if (out)
			*out = new LiveStreamingAlgorithm(*stream);
		return true;
	}

	std::string LiveStreamingAlgorithm::host() const
	{
		std::lock_guard<std::mutex> lock(m_hostMutex);
		return m_host;
	}

	void LiveStreamingAlgorithm::setHost(const std::string& host)
	{
		std::lock_guard<std::mutex> lock(m_hostMutex);
		m_host = host;
	}

	void LiveStreamingAlgorithm::setVideoTransferPort(int port)
	{
		if (!validPort(port))
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Video port value should be between: " + std::to_string(kMinPort) + " and " + std::to_string(kMaxPort));
			return;
		}
		m_videoTransferPort = port;
	}

	void LiveStreamingAlgorithm::setControlTransferPort(int port)
	{
		if (!validPort(port))
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Control port value should be between: " + std::to_string(kMinPort) + " and " + std::to_string(kMaxPort));
			return;
		}
		m_controlTransferPort = port;
	}

	void LiveStreamingAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		std::string host;
		if (properties->param("Host", host) && !host.empty())
			setHost(host);
		int port = 0;
		if (properties->param("VideoPort", port) && validPort(port))
			m_videoTransferPort = port;
		if (properties->param("ControlPort", port) && validPort(port))
			m_controlTransferPort = port;
		int preset = 0;
		if (properties->param("Preset", preset) && preset >= 0 && preset <= 2)
			m_preset = static_cast<VideoEncoder::Preset>(preset);
	}

	void LiveStreamingAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("Host", host());
		properties->setParam("VideoPort", m_videoTransferPort.load());
		properties->setParamAttributes("VideoPort", "min: 1025, max: 65535");
		properties->setParam("ControlPort", m_controlTransferPort.load());
		properties->setParamAttributes("ControlPort", "min: 1025, max: 65535");
		properties->setParam("Preset", static_cast<int>(m_preset.load()));
		properties->setParamAttributes("Preset", "min: 0, max: 2");
	}

	void LiveStreamingAlgorithm::compute()
	{
		setStatus(StatusError);
		if (m_streaming)
		{
			QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, "currently streaming ... cannot start a new stream");
			return;
		}
		const int videoPort = m_videoTransferPort;
		const int controlPort = m_controlTransferPort;
		if (videoPort == controlPort && videoPort != 0)
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Video port must be different to control port");
			return;
		}

		// The servers bind to address literals only; the default name of the loopback interface
		// stands for its IPv4 address.
		std::string address = host();
		if (address == "localhost")
			address = "127.0.0.1";

		m_nominalRate = nominalRateOf(m_inputStream);
		const bool hadVideoServer = static_cast<bool>(m_videoServer);
		const bool hadControlServer = static_cast<bool>(m_controlServer);
		bool failed = false;
		try
		{
			// Both servers are in place before either I/O thread runs: a video client may connect
			// at once, and streaming to it sends the heartbeat through the control server.
			const bool makeVideo = !m_videoServer;
			const bool makeControl = !m_controlServer;
			// A new server has no client yet: nothing stays registered from an earlier one.
			{
				std::lock_guard<std::mutex> lock(m_clientMutex);
				if (makeVideo)
				{
					m_videoClientHost.clear();
					m_videoClientPort = -1;
				}
				if (makeControl)
				{
					m_controlClientHost.clear();
					m_controlClientPort = -1;
				}
			}
			if (makeVideo)
			{
				auto server = makeServer<ByteBuffer>(address, videoPort);
				server->setOutgoingMessageLimit(maxQueuedPackets);
				setLimits(*server, viewerAnswerLimit(), maxVideoChannelMessageSize);
				server->signalClientEvent.connect(
					[this](bool connected, std::string clientHost, int clientPort, bool* refuse) { onVideoClientEvent(connected, clientHost, clientPort, refuse); });
				m_videoServer = std::move(server);
			}
			if (makeControl)
			{
				auto server = makeServer<std::string>(address, controlPort);
				setLimits(*server, viewerAnswerLimit(), maxControlMessageSize);
				server->signalClientEvent.connect([this](bool connected, std::string clientHost, int clientPort, bool* refuse) {
					onControlClientEvent(connected, clientHost, clientPort, refuse);
				});
				m_requestConnection = server->signalMessageReceived.connect([this](std::shared_ptr<const std::string> text) {
					if (text)
						onReceiveMessage(*text);
				});
				m_controlServer = std::move(server);
			}
			setServing(true);
			if (makeVideo && (!m_videoServer->isReadyToRun() || !m_videoServer->run()))
			{
				QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Video server could not listen on " + client(address, videoPort));
				failed = true;
			}
			if (!failed && makeControl && (!m_controlServer->isReadyToRun() || !m_controlServer->run()))
			{
				QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Control server could not listen on " + client(address, controlPort));
				failed = true;
			}
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Host " + host() + " is no address the servers can listen on (ports " + std::to_string(videoPort) + " and " +
				std::to_string(controlPort) + "): " + e.what());
			failed = true;
		}

		if (failed)
		{
			setServing(false);
			// Nothing is left half running: the servers made by this call go again, after a
			// client that reached the new video server has been stopped.
			stopStreaming();
			{
				std::lock_guard<std::mutex> lock(m_clientMutex);
				if (!hadVideoServer)
				{
					m_videoClientHost.clear();
					m_videoClientPort = -1;
				}
				if (!hadControlServer)
				{
					m_controlClientHost.clear();
					m_controlClientPort = -1;
				}
			}
			if (!hadVideoServer && m_videoServer)
			{
				m_videoServer->signalClientEvent.disconnectAll();
				m_videoServer.reset();
			}
			if (!hadControlServer && m_controlServer)
			{
				if (m_requestConnection)
					m_requestConnection->disconnect();
				m_controlServer->signalClientEvent.disconnectAll();
				m_controlServer.reset();
			}
			if (m_videoServer)
				setServing(true);   // an earlier call's servers keep serving
			return;
		}
		setStatus(StatusSuccess);
	}

	bool LiveStreamingAlgorithm::isServerRunning() const
	{
		if (m_videoServer)
			return true;
		if (!m_controlServer)
			return false;
		QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, "data server is not running while control server is running");
		return true;
	}

	unsigned short LiveStreamingAlgorithm::boundVideoPort() const
	{
		return m_videoServer ? m_videoServer->boundPort() : 0;
	}

	unsigned short LiveStreamingAlgorithm::boundControlPort() const
	{
		return m_controlServer ? m_controlServer->boundPort() : 0;
	}

	std::size_t LiveStreamingAlgorithm::droppedVideoPackets() const
	{
		return m_videoServer ? m_videoServer->droppedMessages() : 0;
	}

	void LiveStreamingAlgorithm::onVideoClientEvent(bool connected, const std::string& clientHost, int clientPort, bool* refuse)
	{
		const std::string name = client(clientHost, clientPort);
		if (connected)
		{
			if (const std::optional<std::string> refusal = admitVideoClient(clientHost, clientPort))
			{
				QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, "Video client " + name + " refused: " + *refusal);
				if (refuse)
					*refuse = true;
			}
			return;
		}

		bool registered = false;
		{
			std::lock_guard<std::mutex> lock(m_clientMutex);
			registered = m_videoClientHost == clientHost && m_videoClientPort == clientPort;
		}
		if (!registered)
		{
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Ignoring disconnection from video client " + clientHost + " : " + std::to_string(clientPort) + " which we are not streaming to");
			return;
		}
		QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "Video client " + name + " disconnected. Stopping streaming.");
		// No lock of ours is held here: stopping joins the heartbeat and the encoder.
		stopStreaming();
		std::lock_guard<std::mutex> lock(m_clientMutex);
		m_videoClientHost.clear();
		m_videoClientPort = -1;
	}

	std::optional<std::string> LiveStreamingAlgorithm::admitVideoClient(const std::string& clientHost, int clientPort)
	{
		// Admission and registration are one step: a stop of the servers comes before it (and the
		// client is refused) or after it (and finds the client to forget).
		std::lock_guard<std::mutex> lock(m_streamingMutex);
		if (!m_serving)
			return std::string(kServersStopping);
		{
			std::lock_guard<std::mutex> clientLock(m_clientMutex);
			if (!m_videoClientHost.empty() || m_videoClientPort != -1)
				return "another viewer is being served (" + client(m_videoClientHost, m_videoClientPort) + "). " + kOneViewerAtATime;
		}
		if (m_streaming)
			return std::string("streaming is under way without a viewer of this server. ") + kOneViewerAtATime;
		QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "Starting streaming to video client " + client(clientHost, clientPort));
		if (const char* failure = startStreamingLocked())
			return std::string(failure);
		if (m_admissionHook)
			m_admissionHook();
		std::lock_guard<std::mutex> clientLock(m_clientMutex);
		m_videoClientHost = clientHost;
		m_videoClientPort = clientPort;
		return std::nullopt;
	}

	void LiveStreamingAlgorithm::onControlClientEvent(bool connected, const std::string& clientHost, int clientPort, bool* refuse)
	{
		const std::string name = client(clientHost, clientPort);
		if (connected)
		{
			std::optional<std::string> refusal;
			{
				// As for the video client: a stop of the servers leaves no registration behind.
				std::lock_guard<std::mutex> lock(m_streamingMutex);
				std::lock_guard<std::mutex> clientLock(m_clientMutex);
				if (!m_serving)
					refusal = kServersStopping;
				else if (!m_controlClientHost.empty() || m_controlClientPort != -1)
					refusal = "another viewer's control channel is open (" + client(m_controlClientHost, m_controlClientPort) + "). " + kOneViewerAtATime;
				else
				{
					m_controlClientHost = clientHost;
					m_controlClientPort = clientPort;
				}
			}
			if (refusal)
			{
				QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, "Control client " + name + " refused: " + *refusal);
				if (refuse)
					*refuse = true;
				return;
			}
			QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "Established control channel to remote host: " + name);
			return;
		}
		std::lock_guard<std::mutex> lock(m_clientMutex);
		if (m_controlClientHost == clientHost && m_controlClientPort == clientPort)
		{
			QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "Control client " + name + " disconnected.");
			m_controlClientHost.clear();
			m_controlClientPort = -1;
			return;
		}
		QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Ignoring disconnection from control client " + clientHost + " : " + std::to_string(clientPort) + " which we are not streaming to");
	}

	bool LiveStreamingAlgorithm::startStreaming()
	{
		std::lock_guard<std::mutex> lock(m_streamingMutex);
		if (const char* failure = startStreamingLocked())
		{
			QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, std::string("Streaming not started: ") + failure);
			return false;
		}
		return true;
	}

	const char* LiveStreamingAlgorithm::startStreamingLocked()
	{
		if (m_streaming)
			return "streaming is under way already";
		if (!m_serving)
			return kServersStopping;   // a client that got in just now gets no stream
		// The measured rate once there is one; until then (a viewer that comes right after the
		// stream's start) the stream's nominal rate.
		int rate = static_cast<int>(std::lround(m_fps.fps()));
		if (rate <= 0)
			rate = m_nominalRate.load();
		rate = std::clamp(rate, 1, 999);
		const VideoEncoder::Preset preset = m_preset;
		m_seenDrops = droppedVideoPackets();
		{
			std::lock_guard<std::mutex> requestLock(m_sequenceRequestMutex);
			m_lastSequenceRequest.reset();
		}
		if (!m_encoder->start(m_encoderId, rate, preset))
		{
			m_encoder->stop();
			return kNoEncoder;
		}
		for (SkipReport& report : m_skipReports)
			report = SkipReport();
		m_skippedFrames = 0;
		// The client's handshake is still under way: nothing goes out before it takes messages.
		setStreamingProblem(kWaitingForViewer);
		QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "start streaming: Host: " + host() + " | FPS: " + std::to_string(rate) + " | Video Port: " +
			std::to_string(boundVideoPort()) + " | Control Port: " + std::to_string(boundControlPort()) +
			" | preset: " + std::to_string(static_cast<int>(preset)));
		m_streaming = true;
		m_servingWithoutViewer = false;
		m_heartbeat.startThread([this] { heartbeatControlChannelLoop(); });
		return nullptr;
	}

	void LiveStreamingAlgorithm::stopStreaming()
	{
		std::lock_guard<std::mutex> lock(m_streamingMutex);
		if (!m_streaming)
			return;
		QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "stopped streaming: Host: " + host() + " | Video Port: " + std::to_string(boundVideoPort()) +
			" | Control Port: " + std::to_string(boundControlPort()));
		m_streaming = false;
		m_heartbeat.endThreads();
		m_heartbeat.joinEnded();
		m_encoder->stop();
		flushSkippedFrameReports();
		setStreamingProblem(nullptr);
		m_servingWithoutViewer = m_serving;
	}

	void LiveStreamingAlgorithm::reportSkippedFrame(FrameCheck check, std::chrono::steady_clock::time_point now)
	{
		SkipReport& report = m_skipReports[check];
		const FrameCheckMessage& message = kFrameCheckMessages[check];
		if (!report.logged)
		{
			report.logged = true;
			report.lastReport = now;
			logFrameCheck(message, message.text);
			return;
		}
		++report.unreported;
		if (now - report.lastReport >= std::chrono::milliseconds(m_skipReportIntervalMs.load()))
		{
			logFrameCheck(message, skippedCountText(message, report.unreported));
			report.unreported = 0;
			report.lastReport = now;
		}
	}

	void LiveStreamingAlgorithm::flushSkippedFrameReports()
	{
		for (int check = 0; check < FrameCheckCount; ++check)
		{
			SkipReport& report = m_skipReports[check];
			if (report.unreported > 0)
				logFrameCheck(kFrameCheckMessages[check], skippedCountText(kFrameCheckMessages[check], report.unreported));
			report = SkipReport();
		}
	}

	void LiveStreamingAlgorithm::setStreamingProblem(const char* reason) { m_streamingProblem.store(reason); }

	std::string LiveStreamingAlgorithm::streamingProblem() const
	{
		if (const char* reason = m_streamingProblem.load())
			return reason;
		// Serving without a video client: no frame goes out until a viewer comes.
		return m_servingWithoutViewer.load() ? kWaitingForViewer : "";
	}

	std::uint64_t LiveStreamingAlgorithm::skippedFrames() const { return m_skippedFrames.load(); }

	void LiveStreamingAlgorithm::setSkippedFrameReportInterval(std::chrono::milliseconds interval)
	{
		m_skipReportIntervalMs = std::max<std::int64_t>(interval.count(), 0);
	}

	void LiveStreamingAlgorithm::setServing(bool serving)
	{
		std::lock_guard<std::mutex> lock(m_streamingMutex);
		m_serving = serving;
		m_servingWithoutViewer = m_serving && !m_streaming;
	}

	void LiveStreamingAlgorithm::stopServers()
	{
		// From here on no client starts a stream (and with it a heartbeat reading the control
		// server being reset below), even one the server accepts in the meantime.
		setServing(false);
		stopStreaming();
		{
			std::lock_guard<std::mutex> lock(m_clientMutex);
			m_videoClientHost.clear();
			m_videoClientPort = -1;
			m_controlClientHost.clear();
			m_controlClientPort = -1;
		}
		if (m_videoServer)
		{
			m_videoServer->stop();
			m_videoServer->signalClientEvent.disconnectAll();
			m_videoServer.reset();
		}
		if (m_controlServer)
		{
			m_controlServer->stop();
			if (m_requestConnection)
				m_requestConnection->disconnect();
			m_requestConnection.reset();
			m_controlServer.reset();
		}
	}

	void LiveStreamingAlgorithm::heartbeatControlChannelLoop()
	{
		try
		{
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Heartbeat signaling started");
			while (!Threading::CallbackGate::threadEnded())
			{
				if (m_controlServer)
					m_controlServer->sendMessage(std::string("a"));
				closeStalledVideoClient();
				// Wakes within 5 ms of the end of streaming.
				Threading::StoppableThread::sleepFor(std::chrono::milliseconds(100));
			}
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Heartbeat signaling stop");
		}
		catch (const Threading::StoppableThread::StopException&)
		{
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Heartbeat signaling stop");
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, std::string("Heartbeat thread ended by an exception: ") + e.what());
		}
	}

	void LiveStreamingAlgorithm::closeStalledVideoClient()
	{
		if (!m_videoServer)
			return;
		for (const auto& [clientHost, clientPort] : m_videoServer->stalledClients(stalledClientTimeout))
		{
			QLM_LOG_WARN(kLiveStreamingAlgorithmCategory, "Video client " + client(clientHost, clientPort) + " has taken nothing for " +
				std::to_string(stalledClientTimeout.count()) + " s with " + std::to_string(maxQueuedPackets) +
				" packets waiting (and the connection's buffers full before them). Disconnecting it.");
			m_videoServer->closeClient(clientHost, clientPort);
		}
	}

	void LiveStreamingAlgorithm::onPacket(std::unique_ptr<ByteBuffer> packet, bool firstOfSequence)
	{
		if (!packet || !m_videoServer)
			return;
		// The first packet a client gets begins a coded sequence: it carries the stream's header,
		// which every later packet of the sequence needs. The rest of a sequence whose beginning
		// reached no client goes nowhere.
		if (m_awaitingSequenceStart && !firstOfSequence)
			return;
		if (m_videoServer->broadcast(std::move(*packet)) == 0)
		{
			// No client took it (it left, or it was not ready after all: images are fed only while
			// one takes packets). Not sent; the encoder restarts once, and its next image, fed when a
			// client takes packets again, begins a new sequence. The rest of this one goes nowhere.
			m_awaitingSequenceStart = true;
			m_encoder->restartEncoder();
			return;
		}
		m_awaitingSequenceStart = false;
		m_sentVideoPackets.fetch_add(1, std::memory_order_relaxed);
		// Packets dropped for a slow client leave it a broken sequence: the next packet begins a new one.
		const std::size_t drops = m_videoServer->droppedMessages();
		if (drops != m_seenDrops)
		{
			m_seenDrops = drops;
			m_encoder->restartEncoder();
		}
	}

	void LiveStreamingAlgorithm::onEncoderFailed()
	{
		std::string clientHost;
		int clientPort = -1;
		{
			std::lock_guard<std::mutex> lock(m_clientMutex);
			clientHost = m_videoClientHost;
			clientPort = m_videoClientPort;
		}
		QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "The video encoder ended: closing the session of video client " + client(clientHost, clientPort));
		// Its departure stops streaming on the video server's thread, as any client's departure
		// does, and frees the client slot for the next viewer.
		if (m_videoServer && clientPort != -1)
			m_videoServer->closeClient(clientHost, clientPort);
	}

	void LiveStreamingAlgorithm::onStreamData(std::shared_ptr<const StreamData> data)
	{
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame)
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "LiveStreamingAlgorithm: received data is not of type ImageStreamData");
			return;
		}
		std::lock_guard<std::mutex> lock(m_streamingMutex);
		if (!m_streaming)
			return;
		const VideoEncoder::Codec codec = m_encoderId;
		// Streaming starts when the video client is accepted, before its WebSocket handshake ends:
		// until it takes messages, frames are checked but not encoded. Encoded, they would reach no
		// one, and each would begin a new sequence (a codec opening) for the client's sake. The
		// servers exist while streaming (stopServers stops streaming first).
		const bool clientReady = m_videoServer && m_videoServer->readyClients() > 0;
		// A frame the checks skip (wholly or in part) counts once for each check that failed.
		std::optional<FrameCheck> failed;   // the first
		unsigned failedChecks = 0;
		bool fed = false;   // an image passed the checks and went to the encoder
		const auto skip = [&](FrameCheck check) {
			if (!failed)
				failed = check;
			failedChecks |= 1u << check;
		};
		for (const auto& image : frame->images())
		{
			if (!image)
				continue;
			if (image->slices() > 1)
			{
				skip(MultipleSlices);
				continue;
			}
			if (image->pixelType() != PixelTypes::UByte)
			{
				skip(NotEightBit);
				continue;
			}
			if (image->channels() != 3 && image->channels() != 4)
			{
				skip(ChannelCount);
				break;
			}
			if (!clientReady)
				continue;
			if (image->location() == Image::OpenGL && isNvencCodec(codec))
			{
				auto rgba = MemImage::create(ImageDescriptor(PixelTypes::UByte, image->width(), image->height(), 1, 4));
				const GlImage* texture = image->gl();
				if (rgba && texture && texture->readRgba8(static_cast<unsigned char*>(rgba->data())))
				{
					m_encoder->feedFrame(std::move(rgba));
					fed = true;
				}
				continue;
			}
			const MemImage* mem = image->mem();
			if (mem)
			{
				m_encoder->feedFrame(mem->clone());
				fed = true;
			}
		}
		if (failed)
		{
			m_skippedFrames.fetch_add(1, std::memory_order_relaxed);
			const auto now = std::chrono::steady_clock::now();
			for (int check = 0; check < FrameCheckCount; ++check)
				if (failedChecks & (1u << check))
					reportSkippedFrame(static_cast<FrameCheck>(check), now);
		}
		// The reason shows while frames go nowhere; the first frame fed clears it. A frame the checks
		// pass goes nowhere while no client takes messages: the server waits for a viewer.
		if (fed)
			setStreamingProblem(nullptr);
		else if (failed)
			setStreamingProblem(kFrameCheckMessages[*failed].text);
		else if (!clientReady)
			setStreamingProblem(kWaitingForViewer);
	}
}
