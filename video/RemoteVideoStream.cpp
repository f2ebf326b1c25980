#include "video/RemoteVideoStream.h"

#include "host/core/ByteSize.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "network/WebsocketClient.h"
#include "stream/ImageStreamData.h"
#include "video/RemoteVideoStreamDetail.h"
#include "video/VideoDecoder.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <iomanip>
#include <sstream>

namespace Quellmar
{
	namespace RemoteVideoStreamInternal
	{
		const char* const kNotImplemented = "NotImplemented";

		bool endsWith(const std::string& text, const std::string& suffix)
		{
			return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
		}
	}

	using namespace RemoteVideoStreamInternal;

	struct RemoteVideoStream::Impl
	{
		explicit Impl(RemoteVideoStream* stream)
			: roi(stream)
			, framerate(stream)
			, gain(stream)
			, exposure(stream)
		{
		}
		ROISettings roi;
		RemoteStreamFramerate framerate;
		RemoteStreamGain gain;
		RemoteStreamExposure exposure;
	};

	RemoteVideoStream::RemoteVideoStream()
		: ImageStream("Remote Camera Stream")
		, VideoCameraStream("Remote Camera Stream")
		, m_impl(std::make_unique<Impl>(this))
		, m_lastDescriptor(PixelTypes::UByte, 1280, 720, 1, 3)
	{
	}

	RemoteVideoStream::~RemoteVideoStream()
	{
		// The close keeps what a callback that waits for it still runs in; destroyed in one of
		// those callbacks, the stream destroys that part on its own thread, which then ends by itself.
		closeForDestruction();
		signalControlMessageReceived.disconnectAll();
		tearDown(/*forDestruction*/ true);
		m_impl.reset();
	}

	bool RemoteVideoStream::tryConnect(const std::string& host, int videoPort, int controlPort)
	{
		if (videoPort == controlPort)
		{
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, "video port must be different to control port");
			return false;
		}
		if (videoPort < minPort || videoPort > maxPort || controlPort < minPort || controlPort > maxPort)
		{
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, "video and control port must be between: " + std::to_string(minPort) + " and " + std::to_string(maxPort));
			return false;
		}
		// The start requested below belongs to this connection.
		m_reconnectOnStart = false;
		m_closeChannelsOnStop = false;
		if (openChannels(host, videoPort, controlPort, /*requestStart*/ true))
			return true;
		// A viewer that is not served holds nothing of the server's: a control channel that stands
		// while the video channel was refused would keep the server's one control slot.
		tearDown();
		return false;
	}

	RemoteVideoStream::Channels RemoteVideoStream::makeChannels(const std::string& host, int videoPort, int controlPort)
	{
		Channels channels;
		channels.decoder = std::make_unique<VideoDecoder>();
		channels.decoder->setUseHardwareAcceleration(m_useHardwareAcceleration.load());
		// A decoder ends before the stream goes: its frames never outlive it.
		channels.decoder->signalNewImage.connect([this](std::shared_ptr<SharedImage> image) { onDecodedImage(image); });
		channels.video = std::make_unique<Network::WebsocketClient<ByteBuffer>>(host, videoPort);
		channels.control = std::make_unique<Network::WebsocketClient<std::string>>(host, controlPort);
		// A server that refuses a channel (another viewer is served) shuts it at once: the viewer
		// learns of it then, not at the end of the connect time-out.
		channels.video->setConnectReturnsOnRefusal(true);
		channels.control->setConnectReturnsOnRefusal(true);
		channels.controlGate = std::make_shared<Threading::CallbackGate>("Remote video control channel");
		// The video client feeds its own decoder, which outlives it (clients are always destroyed
		// first), and calls nothing back.
		VideoDecoder* decoder = channels.decoder.get();
		channels.video->signalMessageReceived.connect([this, decoder](std::shared_ptr<const ByteBuffer> message) { onVideoMessage(*decoder, message); });
		channels.control->signalMessageReceived.connect(
			[this, gate = channels.controlGate->ref(), texts = m_controlTexts.ref()](std::shared_ptr<const std::string> text) {
				// Refused once the stream was stopped or closed; a slot of the text may destroy the stream.
				Threading::CallbackGate::Pass pass(gate);
				if (!pass || !text)
					return;
				// Behind a slot of an earlier connection's text that still runs, this one waits here,
				// where a stop or close refuses it, not on the lock of the stream's signal.
				Threading::CallbackGate::Pass serial(texts);
				if (serial)
					onReceivedControlMessage(*text);
			});
		return channels;
	}

	bool RemoteVideoStream::openChannels(const std::string& host, int videoPort, int controlPort, bool requestStart)
	{
		// Clients first: no video message may reach a decoder that is going away.
		m_watchConnections = false;
		tearDown();

		Channels channels = makeChannels(host, videoPort, controlPort);
		Network::WebsocketClient<ByteBuffer>& videoClient = *channels.video;
		Network::WebsocketClient<std::string>& controlClient = *channels.control;
		VideoDecoder& decoder = *channels.decoder;
		{
			std::lock_guard<std::mutex> serial(m_requestMutex);
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			m_videoClient = std::move(channels.video);
			m_controlClient = std::move(channels.control);
			m_decoder = std::move(channels.decoder);
			m_controlGate = std::move(channels.controlGate);
		}

		if (!controlClient.connect(connectTimeoutMs))
			return false;

		decoder.start();
		// Asked for while the video channel connects, and not waited for: a start from Closed waits
		// for a callback of the stream under way on another thread, which may be one that closed it.
		std::shared_future<bool> started;
		if (requestStart)
		{
			m_connectionStart = ConnectionStart::Asked;
			started = startAsync();
		}
		const auto refusedAtOnce = [&started] { return started.valid() && started.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !started.get(); };

		if (videoClient.connect(connectTimeoutMs))
		{
			m_watchConnections = true;
			{
				std::lock_guard<std::mutex> lock(m_hostMutex);
				m_host = host;
			}
			m_videoPort = videoPort;
			m_controlPort = controlPort;
			if (!refusedAtOnce())
				return true;
			m_connectionStart = ConnectionStart::None;
			// Connected, but the stream did not start (a request of another thread came first):
			// the caller closes the channels, as after a failed connection.
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, "Connected to the remote video server " + host + ", but the stream did not start; it is " +
				Stream::stateToString(currentState()));
			return false;
		}
		QLM_LOG_WARN(kRemoteVideoStreamCategory, "Could not connect to the video channel of the remote video server " + host + " (video port " +
			std::to_string(videoPort) + ")");
		if (requestStart && refusedAtOnce())
			m_connectionStart = ConnectionStart::None;
		else if (requestStart)
		{
			ConnectionStart asked = ConnectionStart::Asked;
			// The start's hook has not run yet: it fails, and the stream stays as it was. Otherwise the
			// start has begun (a stop asked for while it is under way would be refused and leave the
			// stream running without video once the start has settled): it is waited for, then stopped.
			if (!m_connectionStart.compare_exchange_strong(asked, ConnectionStart::Abandoned) && started.get() && !stopAsync().get())
				QLM_LOG_ERROR(kRemoteVideoStreamCategory, "The video connection to " + host + " failed, and the stream could not be stopped; it is " +
					Stream::stateToString(currentState()));
		}
		decoder.stop();
		return false;
	}

	void RemoteVideoStream::onVideoMessage(VideoDecoder& decoder, const std::shared_ptr<const ByteBuffer>& message)
	{
		if (!message)
			return;
		m_receivedVideoMessages.fetch_add(1, std::memory_order_relaxed);
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(*message));
	}

	bool RemoteVideoStream::hasChannels() const
	{
		if (m_closing->load())
			return true;
		{
			std::lock_guard<std::mutex> lock(m_keptMutex);
			if (!m_kept.empty())
				return true;
		}
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_videoClient || m_controlClient || m_decoder;
	}

	std::uint64_t RemoteVideoStream::droppedVideoMessages() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_decoder ? m_decoder->droppedMessages() : 0;
	}

	std::uint64_t RemoteVideoStream::processedVideoMessages() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_decoder ? m_decoder->messagesProcessed() : 0;
	}

	void RemoteVideoStream::onDecodedImage(const std::shared_ptr<SharedImage>& image)
	{
		// Refused once a stop or close has begun; a slot of the frame may destroy the stream.
		Threading::CallbackGate::Pass pass(callbackGate());
		if (!pass || !image || !isStateOneOf({Starting, Running}))
			return;
		{
			std::lock_guard<std::mutex> lock(m_descriptorMutex);
			m_lastDescriptor = image->descriptor();
		}
		auto data = std::make_shared<ImageStreamData>(this, image);
		data->setTimestampArrival(std::chrono::system_clock::now());
		emitNewData(std::shared_ptr<const StreamData>(std::move(data)));
	}

	void RemoteVideoStream::askForSequenceStart()
	{
		const std::int64_t now = steadyNowNs();
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		if (!m_decoder || !m_controlClient || !m_decoder->awaitsSequenceStart())
			return;
		if (m_lastSequenceRequest != 0 && now - m_lastSequenceRequest < std::chrono::nanoseconds(sequenceRequestInterval).count())
			return;
		m_lastSequenceRequest = now;
		QLM_LOG_INFO(kRemoteVideoStreamCategory, "The video decoder lost the coded sequence: asking the server for a new one");
		// No reply comes: the request in flight, if any, keeps waiting for its own.
		m_controlClient->sendMessage(propertiesText(Properties("requestKeyFrame")));
	}

	void RemoteVideoStream::onReceivedControlMessage(const std::string& text)
	{
		if (!isStateOneOf({Starting, Running}))
			return;
		m_lastControlTraffic = steadyNowNs();
		if (text.size() <= 3)
			return;
		if (text.size() > maxControlMessageSize)
		{
			if (m_droppedControlMessages.fetch_add(1) == 0)
				QLM_LOG_WARN(kRemoteVideoStreamCategory, "dropped a control message of " + std::to_string(text.size()) + " bytes (more than " +
											std::to_string(maxControlMessageSize) + ")");
			return;
		}
		signalControlMessageReceived.emitSignal(text);
	}

	std::unique_ptr<Properties> RemoteVideoStream::sendMessageAndWaitForReply(const std::string& message, int timeoutMs, const ReplyFilter& accepts) const
	{
		std::lock_guard<std::mutex> serial(m_requestMutex);
		if (!m_controlClient)
		{
			QLM_LOG_WARN(kRemoteVideoStreamCategory, "could not send message, client not connected");
			return nullptr;
		}
		QLM_LOG_DEBUG(kRemoteVideoStreamCategory, "sending request message: " + message);

		// With no time to wait, nothing can be this request's reply: a text taken now would be
		// the late reply of an earlier request.
		if (timeoutMs <= 4)
		{
			m_controlClient->sendMessage(message);
			return nullptr;
		}

		// The slot is fresh for every request and takes texts only once the request is sent, so
		// an earlier reply never answers this one; a text that does not fit the request is
		// discarded while the wait goes on.
		struct Slot
		{
			std::mutex mutex;
			std::condition_variable arrived;
			bool sent = false;
			bool done = false;
			std::unique_ptr<Properties> reply;
		};
		auto slot = std::make_shared<Slot>();
		auto connection = signalControlMessageReceived.connect([slot, accepts](const std::string& text) {
			{
				std::lock_guard<std::mutex> lock(slot->mutex);
				if (!slot->sent || slot->done)
					return;
			}
			std::unique_ptr<Properties> block;
			bool notImplemented = text == kNotImplemented;
			if (!notImplemented)
			{
				block = PropertiesIO::loadFromString(text, PropertiesIO::Format::Text);
				if (!block)
					return;
				notImplemented = block->name() == kNotImplemented;
				if (!notImplemented && accepts && !accepts(*block))
					return;
			}
			std::lock_guard<std::mutex> lock(slot->mutex);
			if (slot->done)
				return;
			slot->done = true;
			if (!notImplemented)
				slot->reply = std::move(block);
			slot->arrived.notify_all();
		});

		{
			// Marked before sending: the reply may arrive before `sendMessage` returns.
			std::lock_guard<std::mutex> lock(slot->mutex);
			slot->sent = true;
		}
		m_controlClient->sendMessage(message);
		{
			std::unique_lock<std::mutex> lock(slot->mutex);
			slot->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return slot->done; });
		}
		if (connection)
			connection->disconnect();
		std::lock_guard<std::mutex> lock(slot->mutex);
		slot->done = true;
		return std::move(slot->reply);
	}

	std::string RemoteVideoStream::host() const
	{
		std::lock_guard<std::mutex> lock(m_hostMutex);
		return m_host;
	}

	void RemoteVideoStream::setUseHardwareAcceleration(bool on)
	{
		m_useHardwareAcceleration = on;
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		if (m_decoder)
			m_decoder->setUseHardwareAcceleration(on);
	}

	bool RemoteVideoStream::useHardwareAcceleration() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		if (m_decoder)
			return m_decoder->useHardwareAcceleration();
		return m_useHardwareAcceleration.load();
	}

	int RemoteVideoStream::width() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_lastDescriptor.width;
	}

	int RemoteVideoStream::height() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_lastDescriptor.height;
	}

	ImageDescriptor RemoteVideoStream::descriptor() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_lastDescriptor;
	}

	std::uint64_t RemoteVideoStream::estimatedBytesPerSeconds() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_decoder ? m_decoder->estimatedBytesPerSeconds() : 0;
	}

	double RemoteVideoStream::estimatedFPS() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_decoder ? m_decoder->estimatedFPS() : 0.0;
	}

	void RemoteVideoStream::configure(const Properties* properties)
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		if (!properties || !isStateOneOf({Starting, Running}) || !m_videoClient || !m_controlClient || !m_decoder)
			return;
		const std::string text = propertiesText(*properties);
		// Asked for before the server can answer: the new sequence it begins may arrive at once, and
		// the restart waits for the first sequence start the decoder takes after this call.
		m_decoder->restartDecoder();
		m_controlClient->sendMessage(text);
		QLM_LOG_DEBUG(kRemoteVideoStreamCategory, "configure received: " + text);
	}

	void RemoteVideoStream::configuration(Properties* properties) const
	{
		if (!properties || !isStateOneOf({Starting, Running}))
			return;
		{
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			if (!m_videoClient || !m_controlClient || !m_decoder)
				return;
		}
		auto reply = sendMessageAndWaitForReply(propertiesText(Properties("configuration")), 2000,
			[](const Properties& reply) { return reply.name().empty(); });
		if (reply)
			properties->copyFrom(*reply);
	}

	std::string RemoteVideoStream::describe() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		if (currentState() != Running || !m_decoder)
			return "Remote Video Stream";
		const Eigen::Vector2i size = m_decoder->detectedImageSize();
		std::ostringstream text;
		text << "Remote video with resolution: w: " << size.x() << ", h: " << size.y() << " | FPS: " << std::fixed << std::setprecision(1)
			 << m_decoder->estimatedFPS() << " | " << ByteSize::toString(m_decoder->estimatedBytesPerSeconds()) << "/s";
		return text.str();
	}

	Properties RemoteVideoStream::applySettings(const Properties* settings, const char* command)
	{
		if (!settings)
			return Properties();
		Properties request(*settings);
		request.setName(command);
		// The camera's answer is a settings block: neither the reply of a "set..." command nor
		// a read's value block.
		auto reply = sendMessageAndWaitForReply(propertiesText(request), 2000, [](const Properties& reply) {
			const std::string& name = reply.name();
			if (name.rfind("set", 0) == 0 && (endsWith(name, "Success") || endsWith(name, "Failed")))
				return false;
			return true;
		});
		if (!reply)
			return Properties();
		if (reply->paramCount(true) > 0)
			signalParametersChanged.emitSignal();
		return Properties(*reply);
	}

	Properties RemoteVideoStream::tryApplySettings(const Properties* settings) { return applySettings(settings, "tryApplySettings"); }

	Properties RemoteVideoStream::forceApplySettings(const Properties* settings) { return applySettings(settings, "forceApplySettings"); }

	std::any RemoteVideoStream::getSettings(const std::string& name)
	{
		if (name == "RegionOfInterest")
		{
			if (!m_impl->roi.refresh())
				return std::any();
			return static_cast<VideoStreamSettings::RegionOfInterest*>(&m_impl->roi);
		}
		if (name == "Framerate")
		{
			if (!m_impl->framerate.refresh())
				return std::any();
			return static_cast<VideoStreamSettings::Framerate*>(&m_impl->framerate);
		}
		if (name == "Gain")
		{
			if (!m_impl->gain.refresh())
				return std::any();
			return static_cast<VideoStreamSettings::Gain*>(&m_impl->gain);
		}
		if (name == "Exposure")
		{
			if (!m_impl->exposure.refresh())
				return std::any();
			return static_cast<VideoStreamSettings::Exposure*>(&m_impl->exposure);
		}
		return std::any();
	}
}
