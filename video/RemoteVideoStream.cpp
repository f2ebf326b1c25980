#include "video/RemoteVideoStream.h"

#include "host/core/ByteSize.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "network/WebsocketClient.h"
#include "stream/ImageStreamData.h"
#include "video/VideoDecoder.h"

#include <condition_variable>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <thread>

namespace Quellmar
{
	// Named (not anonymous): RemoteVideoStream::Impl holds its parameter records.
	namespace RemoteVideoStreamInternal
	{
		const char* const kRemoteVideoStreamCategory = "Stream.RemoteVideoStream";
		const char* const kNotImplemented = "NotImplemented";

		std::int64_t steadyNowNs()
		{
			return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		std::string propertiesText(const Properties& block) { return PropertiesIO::saveToString(block, PropertiesIO::Format::Text, ""); }

		bool endsWith(const std::string& text, const std::string& suffix)
		{
			return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
		}

		/// A reply to a "set..." command: its Success or Failed block.
		RemoteVideoStream::ReplyFilter setReply(const std::string& command)
		{
			return [command](const Properties& reply) { return reply.name() == command + "Success" || reply.name() == command + "Failed"; };
		}

		/// A reply to a read: a block without a name whose keys `keys` all read as numbers.
		template <typename T>
		RemoteVideoStream::ReplyFilter readReply(std::vector<std::string> required, std::vector<std::string> optional = {})
		{
			return [required = std::move(required), optional = std::move(optional)](const Properties& reply) {
				if (!reply.name().empty())
					return false;
				T value{};
				for (const std::string& key : required)
					if (!reply.param(key, value))
						return false;
				for (const std::string& key : optional)
					if (reply.hasParam(key) && !reply.param(key, value))
						return false;
				return true;
			};
		}

		/// The shared part of the three numeric proxies.
		class RemoteStreamSettingsBase
		{
		public:
			RemoteStreamSettingsBase(RemoteVideoStream* stream, const char* name)
				: m_stream(stream)
				, m_name(name)
			{
			}

			/// Reads value and limits from the server; false (cache unchanged) without a fitting reply.
			bool refresh()
			{
				const std::string command = m_name + "Settings";
				auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(Properties(command)), 2000, readReply<double>({"value"}, {"minimum", "maximum"}));
				if (!reply)
					return false;
				double value = 0, minimum = 0, maximum = 0;
				reply->param("value", value);
				reply->param("maximum", maximum);
				reply->param("minimum", minimum);
				std::lock_guard<std::mutex> lock(m_mutex);
				m_value = value;
				m_minimum = minimum;
				m_maximum = maximum;
				m_valueSet = m_minimumSet = m_maximumSet = true;
				return true;
			}

		protected:
			bool setRemote(double v)
			{
				const std::string command = "set" + m_name;
				Properties request(command);
				request.setParam("value", v);
				auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(request), 300, setReply(command));
				const bool accepted = reply && reply->name() == command + "Success";
				// A refused value is not the camera's: the cache keeps the previous one.
				if (accepted)
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_value = v;
					m_valueSet = true;
				}
				return accepted;
			}

			double cached(const double& number, const bool& isSet, const char* what) const
			{
				double result = 0;
				bool known = false;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					result = number;
					known = isSet;
				}
				if (!known)
					QLM_LOG_ERROR(kRemoteVideoStreamCategory, std::string(" RemoteStream ") + what);
				return result;
			}

			double valueCached() const { return cached(m_value, m_valueSet, " value is not set, use setLocal before calling"); }
			double minimumCached() const { return cached(m_minimum, m_minimumSet, " min value is not set, use setLocal before calling"); }
			double maximumCached() const { return cached(m_maximum, m_maximumSet, " max value is not set, use setLocal before calling"); }

		private:
			RemoteVideoStream* m_stream;
			std::string m_name;
			mutable std::mutex m_mutex;
			// "Not set" is a flag of its own: negative gains and exposures are valid values.
			double m_value = -1.0;
			double m_minimum = -1.0;
			double m_maximum = -1.0;
			bool m_valueSet = false;
			bool m_minimumSet = false;
			bool m_maximumSet = false;
		};

		class RemoteStreamFramerate
			: public virtual VideoStreamSettings::Framerate
			, public RemoteStreamSettingsBase
		{
		public:
			explicit RemoteStreamFramerate(RemoteVideoStream* stream)
				: RemoteStreamSettingsBase(stream, "Framerate")
			{
			}
			~RemoteStreamFramerate() override = default;
			bool set(double v) override { return setRemote(v); }
			double value() const override { return valueCached(); }
			double minimum() const override { return minimumCached(); }
			double maximum() const override { return maximumCached(); }
		};

		class RemoteStreamGain
			: public VideoStreamSettings::Gain
			, public RemoteStreamSettingsBase
		{
		public:
			explicit RemoteStreamGain(RemoteVideoStream* stream)
				: RemoteStreamSettingsBase(stream, "Gain")
			{
			}
			~RemoteStreamGain() override = default;
			bool set(double v) override { return setRemote(v); }
			double value() const override { return valueCached(); }
			double minimum() const override { return minimumCached(); }
			double maximum() const override { return maximumCached(); }
		};

		class RemoteStreamExposure
			: public VideoStreamSettings::Exposure
			, public RemoteStreamSettingsBase
		{
		public:
			explicit RemoteStreamExposure(RemoteVideoStream* stream)
				: RemoteStreamSettingsBase(stream, "Exposure")
			{
			}
			~RemoteStreamExposure() override = default;
			bool set(double v) override { return setRemote(v); }
			double value() const override { return valueCached(); }
			double minimum() const override { return minimumCached(); }
			double maximum() const override { return maximumCached(); }
		};

		class ROISettings : public VideoStreamSettings::RegionOfInterest
		{
		public:
			explicit ROISettings(RemoteVideoStream* stream)
				: m_stream(stream)
			{
			}
			~ROISettings() override = default;

			bool refresh()
			{
				auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(Properties("roiSettings")), 2000,
					readReply<int>({"x", "y", "w", "h"}, {"Increment/x", "Increment/y", "Increment/w", "Increment/h", "Maximum/x", "Maximum/y",
															  "Maximum/w", "Maximum/h", "Minimum/x", "Minimum/y", "Minimum/w", "Minimum/h"}));
				if (!reply)
					return false;
				auto read = [&](const std::string& prefix) {
					ROI roi;   // a missing key reads 0
					reply->param(prefix + "x", roi.x);
					reply->param(prefix + "y", roi.y);
					reply->param(prefix + "w", roi.w);
					reply->param(prefix + "h", roi.h);
					return roi;
				};
				std::lock_guard<std::mutex> lock(m_mutex);
				m_value = read("");
				m_increment = read("Increment/");
				m_maximum = read("Maximum/");
				m_minimum = read("Minimum/");
				m_limitsSet = true;
				return true;
			}

			bool set(ROI& roi) override
			{
				Properties request("setRoiSettings");
				request.setParam("x", roi.x);
				request.setParam("y", roi.y);
				request.setParam("w", roi.w);
				request.setParam("h", roi.h);
				auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(request), 300, setReply("setRoiSettings"));
				const bool accepted = reply && reply->name() == "setRoiSettingsSuccess";
				if (accepted)
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_value = roi;
				}
				return accepted;
			}

			ROI value() const override
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_value;
			}
			ROI increment() const override { return limit(m_increment, "increment ROI is not set, use setLocal before calling"); }
			ROI minimum() const override { return limit(m_minimum, "minimum ROI is not set, use setLocal before calling"); }
			ROI maximum() const override { return limit(m_maximum, "maximum ROI is not set, use setLocal before calling"); }

		private:
			ROI limit(const ROI& roi, const char* message) const
			{
				ROI result;
				bool known = false;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					result = roi;
					known = m_limitsSet;
				}
				if (!known)
					QLM_LOG_ERROR(kRemoteVideoStreamCategory, message);
				return result;
			}

			static constexpr ROI notSet{-1, -1, -1, -1};
			RemoteVideoStream* m_stream;
			mutable std::mutex m_mutex;
			ROI m_value = notSet;
			ROI m_increment = notSet;
			ROI m_maximum = notSet;
			ROI m_minimum = notSet;
			bool m_limitsSet = false;
		};
	}

	using namespace RemoteVideoStreamInternal;

	/// The way of one connection's callbacks (decoded frames, control texts, video messages) into
	/// the stream. Shut when the connection is taken away: from then on no callback reaches the
	/// stream, which may be gone, and the closing side learns whether one is still under way.
	struct RemoteVideoStream::CallbackGate
	{
		/// The gate whose callback the calling thread runs, or null.
		static thread_local const CallbackGate* current;

		std::mutex mutex;
		std::condition_variable left;
		bool shut = false;
		int underWay = 0;

		/// Runs `call` unless the gate is shut. `call` may destroy the stream: nothing of it is
		/// touched after it.
		template <typename F>
		void pass(F&& call)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (shut)
					return;
				++underWay;
			}
			const CallbackGate* const outer = current;
			current = this;
			try
			{
				call();
			}
			catch (...)
			{
				leave(outer);
				throw;
			}
			leave(outer);
		}

		/// Shuts the gate; true when a callback is under way.
		bool shutDown()
		{
			std::lock_guard<std::mutex> lock(mutex);
			shut = true;
			return underWay > 0;
		}

		/// Waits until no callback is under way but the calling thread's own: the callbacks of the
		/// other threads still use the stream.
		void waitForOtherThreads()
		{
			const int own = current == this ? 1 : 0;
			std::unique_lock<std::mutex> lock(mutex);
			left.wait(lock, [&] { return underWay <= own; });
		}

	private:
		void leave(const CallbackGate* outer)
		{
			current = outer;
			std::lock_guard<std::mutex> lock(mutex);
			--underWay;
			left.notify_all();
		}
	};

	thread_local const RemoteVideoStream::CallbackGate* RemoteVideoStream::CallbackGate::current = nullptr;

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
		closeForDestruction();
		signalControlMessageReceived.disconnectAll();
		tearDown();
		// Channels closed in the background are waited for; destroyed from one of their callbacks,
		// the stream waits only for the callbacks under way on other threads.
		waitForClosingChannels();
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
		return openChannels(host, videoPort, controlPort, /*requestStart*/ true);
	}

	std::unique_ptr<VideoDecoder> RemoteVideoStream::makeDecoder(const std::shared_ptr<CallbackGate>& gate)
	{
		auto decoder = std::make_unique<VideoDecoder>();
		decoder->setUseHardwareAcceleration(m_useHardwareAcceleration.load());
		decoder->signalNewImage.connect([this, gate](std::shared_ptr<SharedImage> image) { gate->pass([&] { onDecodedImage(image); }); });
		return decoder;
	}

	bool RemoteVideoStream::openChannels(const std::string& host, int videoPort, int controlPort, bool requestStart)
	{
		// Clients first: no video message may reach a decoder that is going away.
		m_watchConnections = false;
		tearDown();

		auto gate = std::make_shared<CallbackGate>();
		std::unique_ptr<VideoDecoder> decoder = makeDecoder(gate);
		VideoDecoder* decoderPtr = decoder.get();
		auto video = std::make_unique<Network::WebsocketClient<ByteBuffer>>(host, videoPort);
		auto control = std::make_unique<Network::WebsocketClient<std::string>>(host, controlPort);
		Network::WebsocketClient<ByteBuffer>& videoClient = *video;
		Network::WebsocketClient<std::string>& controlClient = *control;
		// Each client feeds its own decoder, which outlives it (clients are always destroyed first).
		m_videoConnection = video->signalMessageReceived.connect([this, decoderPtr, gate](std::shared_ptr<const ByteBuffer> message) {
			gate->pass([&] { onVideoMessage(*decoderPtr, message); });
		});
		m_controlConnection = control->signalMessageReceived.connect([this, gate](std::shared_ptr<const std::string> text) {
			if (text)
				gate->pass([&] { onReceivedControlMessage(*text); });
		});
		{
			std::lock_guard<std::mutex> serial(m_requestMutex);
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			m_videoClient = std::move(video);
			m_controlClient = std::move(control);
			m_decoder = std::move(decoder);
			m_gate = gate;
		}

		if (!controlClient.connect(connectTimeoutMs))
			return false;

		decoderPtr->start();
		if (requestStart)
			startAsync();

		if (videoClient.connect(connectTimeoutMs))
		{
			m_watchConnections = true;
			{
				std::lock_guard<std::mutex> lock(m_hostMutex);
				m_host = host;
			}
			m_videoPort = videoPort;
			m_controlPort = controlPort;
			return true;
		}
		if (requestStart)
			stopAsync().wait();
		decoderPtr->stop();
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
		{
			std::lock_guard<std::mutex> lock(m_closingMutex);
			if (m_closingChannels.valid() && m_closingChannels.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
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
		if (!image || !isStateOneOf({Starting, Running}))
			return;
		{
			std::lock_guard<std::mutex> lock(m_descriptorMutex);
			m_lastDescriptor = image->descriptor();
		}
		auto data = std::make_shared<ImageStreamData>(this, image);
		data->setTimestampArrival(std::chrono::system_clock::now());
		signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::move(data)));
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
		m_controlClient->sendMessage(text);
		QLM_LOG_DEBUG(kRemoteVideoStreamCategory, "configure received: " + text);
		m_decoder->restartDecoder();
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

	bool RemoteVideoStream::startImpl()
	{
		// The heartbeat watch counts from the first control text after this start.
		m_lastControlTraffic = 0;
		if (!m_reconnectOnStart.load())
			return true;
		// The watch's stop closed the channels: this start connects again (the stream is
		// Starting meanwhile, so replies and frames pass at once).
		const std::string address = host();
		const int videoPort = m_videoPort.load();
		const int controlPort = m_controlPort.load();
		if (!openChannels(address, videoPort, controlPort, /*requestStart*/ false))
		{
			QLM_LOG_WARN(kRemoteVideoStreamCategory, "Could not connect again to the remote video server " + address + " (video port " +
				std::to_string(videoPort) + ", control port " + std::to_string(controlPort) + ")");
			m_watchConnections = false;
			tearDown();
			return false;
		}
		m_reconnectOnStart = false;
		return true;
	}

	bool RemoteVideoStream::stopImpl()
	{
		if (!m_closeChannelsOnStop.exchange(false))
			return true;
		// The server is gone or frozen: nothing more is decoded, and the channels close in the
		// background, so that the stop does not wait for a closing handshake that a frozen
		// server never answers. Once they are closed, the server takes its next viewer.
		m_watchConnections = false;
		bool busy = false;
		Channels channels = takeChannels(busy);
		if (channels.decoder && !busy)
			channels.decoder->stop();
		m_reconnectOnStart = true;
		closeChannelsInBackground(std::move(channels));
		return true;
	}

	RemoteVideoStream::WorkResult RemoteVideoStream::doWork()
	{
		WorkResult result;
		result.keepWorking = true;
		result.nextCall = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
		if (currentState() != Running || !m_watchConnections.load())
			return result;
		std::string reason;
		{
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			if (!m_controlClient || !m_controlClient->isConnected())
				reason = "control connection lost";
			else if (!m_videoClient || !m_videoClient->isConnected())
				reason = "video connection lost";
		}
		if (reason.empty())
		{
			const std::int64_t last = m_lastControlTraffic.load();
			if (last != 0 && steadyNowNs() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeatTimeout).count())
				reason = "no heartbeat for " + std::to_string(heartbeatTimeout.count()) + " ms";
		}
		if (reason.empty())
			return result;
		QLM_LOG_WARN(kRemoteVideoStreamCategory, "Remote video server " + host() + " is gone (" + reason + "), stopping the stream");
		m_watchConnections = false;
		m_closeChannelsOnStop = true;
		stopAsync();
		result.keepWorking = false;
		return result;
	}

	RemoteVideoStream::Channels RemoteVideoStream::takeChannels(bool& busy)
	{
		Channels channels;
		{
			std::lock_guard<std::mutex> serial(m_requestMutex);
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			channels.video = std::move(m_videoClient);
			channels.control = std::move(m_controlClient);
			channels.decoder = std::move(m_decoder);
			channels.gate = std::move(m_gate);
		}
		busy = channels.gate && channels.gate->shutDown();
		// The shut gate keeps the connections' slots away from the stream. Disconnecting waits for
		// a slot under way, which may be waiting for this very close: done only when none is.
		if (!busy)
		{
			if (m_videoConnection)
				m_videoConnection->disconnect();
			if (m_controlConnection)
				m_controlConnection->disconnect();
		}
		m_videoConnection.reset();
		m_controlConnection.reset();
		return channels;
	}

	void RemoteVideoStream::closeChannels(Channels channels)
	{
		try
		{
			// Video first: the server stops streaming before its control client leaves.
			channels.video.reset();
			channels.control.reset();
			if (channels.decoder)
				channels.decoder->stop();
			channels.decoder.reset();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, std::string("Closing the channels failed: ") + e.what());
		}
	}

	void RemoteVideoStream::closeChannelsInBackground(Channels channels)
	{
		auto closed = std::make_shared<std::promise<void>>();
		std::shared_future<void> done = closed->get_future().share();
		std::shared_ptr<CallbackGate> gate = channels.gate;
		// The thread holds everything it closes, so it may outlive a stream destroyed from one of
		// the channels' callbacks; it ends once the callbacks under way have returned.
		std::thread([channels = std::move(channels), closed]() mutable {
			closeChannels(std::move(channels));
			closed->set_value();
		}).detach();
		std::lock_guard<std::mutex> lock(m_closingMutex);
		m_closingChannels = std::move(done);
		m_closingGate = std::move(gate);
	}

	void RemoteVideoStream::waitForClosingChannels()
	{
		std::shared_future<void> closing;
		std::shared_ptr<CallbackGate> gate;
		{
			std::lock_guard<std::mutex> lock(m_closingMutex);
			closing = m_closingChannels;
			gate = m_closingGate;
		}
		// Inside a callback of those channels their close waits for this thread, which is left to
		// end by itself; the callbacks under way on other threads are waited for.
		if (closing.valid())
		{
			if (gate && CallbackGate::current == gate.get())
				gate->waitForOtherThreads();
			else
				closing.wait();
		}
		std::lock_guard<std::mutex> lock(m_closingMutex);
		m_closingChannels = std::shared_future<void>();
		m_closingGate.reset();
	}

	void RemoteVideoStream::tearDown()
	{
		m_watchConnections = false;
		waitForClosingChannels();
		bool busy = false;
		Channels channels = takeChannels(busy);
		if (busy)
			closeChannelsInBackground(std::move(channels));
		else
			closeChannels(std::move(channels));
	}

	bool RemoteVideoStream::closeImpl()
	{
		m_closeChannelsOnStop = false;
		m_reconnectOnStart = false;
		tearDown();
		return true;
	}
}
