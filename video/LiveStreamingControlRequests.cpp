// The requests of the live streaming algorithm's control client: the input stream's
// configuration, the camera's settings (region of interest, frame rate, gain, exposure) read and
// set, settings applied, and any other request forwarded to the input stream as its configuration.
#include "video/LiveStreamingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/QtHelpers.h"
#include "network/WebsocketServer.h"
#include "stream/ImageStream.h"
#include "video/LiveStreamingAlgorithmDetail.h"
#include "video/VideoCameraStream.h"

#include <QThread>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace Quellmar
{
	using LiveStreamingAlgorithmDetail::client;
	using LiveStreamingAlgorithmDetail::kLiveStreamingAlgorithmCategory;

	namespace
	{
		std::string serialise(const Properties& block) { return PropertiesIO::saveToString(block, PropertiesIO::Format::Text, ""); }

		std::string named(const std::string& name)
		{
			Properties block(name);
			return serialise(block);
		}

		/// The reply block of a numeric camera setting: value, maximum, minimum.
		template<typename Setting>
		std::string numericSettingReply(VideoCameraStream* camera)
		{
			Setting* setting = camera ? camera->settings<Setting>() : nullptr;
			if (!setting)
				return named("NotImplemented");
			Properties reply;
			reply.setParam("value", setting->value());
			reply.setParam("maximum", setting->maximum());
			reply.setParam("minimum", setting->minimum());
			return serialise(reply);
		}

		/// Sets a numeric camera setting from the request's "value" (a number: integer or floating point).
		template<typename Setting>
		std::string setNumericSetting(VideoCameraStream* camera, const Properties& request, const std::string& name)
		{
			Setting* setting = camera ? camera->settings<Setting>() : nullptr;
			double value = 0.0;
			const bool ok = setting && request.param("value", value) && std::isfinite(value) && setting->set(value);
			return named("set" + name + (ok ? "Success" : "Failed"));
		}
	}

	void LiveStreamingAlgorithm::sendControl(const std::string& text)
	{
		if (text.empty())
		{
			QLM_LOG_ERROR(kLiveStreamingAlgorithmCategory, "Could not serialise the reply to a control request");
			return;
		}
		if (m_controlServer)
			m_controlServer->sendMessage(text);
	}

	void LiveStreamingAlgorithm::takeSequenceRequest()
	{
		// A viewer's decoder lost the sequence: the next image begins a new one, with its header.
		// No reply: replies carry no identifier and would answer another request. Each restart
		// opens the codec anew, so a viewer (or anyone on the control channel) that keeps asking
		// gets one every `sequenceRequestInterval` at most.
		if (m_encoder->restartPending())
		{
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Request for a new coded sequence: one is pending already");
			return;
		}
		const auto now = std::chrono::steady_clock::now();
		{
			std::lock_guard<std::mutex> lock(m_sequenceRequestMutex);
			if (m_lastSequenceRequest && now - *m_lastSequenceRequest < sequenceRequestInterval)
			{
				QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "Request for a new coded sequence dropped: one was taken less than " +
					std::to_string(sequenceRequestInterval.count()) + " ms ago");
				return;
			}
			m_lastSequenceRequest = now;
		}
		QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "A new coded sequence was requested by the viewer");
		m_encoder->restartEncoder();
	}

	void LiveStreamingAlgorithm::onReceiveMessage(std::string_view text)
	{
		if (text.size() <= 4)
			return;
		if (text.size() > maxControlMessageSize)
		{
			QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "message received: " + std::to_string(text.size()) + " bytes, over the limit of " +
				std::to_string(maxControlMessageSize) + ": dropped");
			return;
		}
		QLM_LOG_DEBUG(kLiveStreamingAlgorithmCategory, "message received: " + std::string(text));
		auto request = PropertiesIO::loadFromString(text, PropertiesIO::Format::Text);
		if (!request)
			return;
		if (!m_streaming)
			return;

		const std::string notImplemented = named("NotImplemented");
		auto* camera = dynamic_cast<VideoCameraStream*>(&m_inputStream);
		const std::string& name = request->name();

		if (name == "configuration")
		{
			Properties reply;
			m_inputStream.configuration(&reply);
			sendControl(serialise(reply));
		}
		else if (name == "roiSettings")
		{
			auto* roi = camera ? camera->settings<VideoStreamSettings::RegionOfInterest>() : nullptr;
			if (!roi)
			{
				sendControl(notImplemented);
				return;
			}
			Properties reply;
			const std::pair<const char*, VideoStreamSettings::RegionOfInterest::ROI> groups[] = {
				{"", roi->value()}, {"Increment/", roi->increment()}, {"Maximum/", roi->maximum()}, {"Minimum/", roi->minimum()}};
			for (const auto& [prefix, rect] : groups)
			{
				reply.setParam(std::string(prefix) + "x", static_cast<int>(rect.x));
				reply.setParam(std::string(prefix) + "y", static_cast<int>(rect.y));
				reply.setParam(std::string(prefix) + "w", static_cast<int>(rect.w));
				reply.setParam(std::string(prefix) + "h", static_cast<int>(rect.h));
			}
			sendControl(serialise(reply));
		}
		else if (name == "FramerateSettings")
			sendControl(numericSettingReply<VideoStreamSettings::Framerate>(camera));
		else if (name == "GainSettings")
			sendControl(numericSettingReply<VideoStreamSettings::Gain>(camera));
		else if (name == "ExposureSettings")
			sendControl(numericSettingReply<VideoStreamSettings::Exposure>(camera));
		else if (name == "setRoiSettings")
		{
			auto* roi = camera ? camera->settings<VideoStreamSettings::RegionOfInterest>() : nullptr;
			VideoStreamSettings::RegionOfInterest::ROI rect;
			// A request lacking a value leaves the camera untouched.
			const bool complete = request->param("x", rect.x) && request->param("y", rect.y) && request->param("w", rect.w) && request->param("h", rect.h);
			const bool ok = roi && complete && roi->set(rect);
			sendControl(named(ok ? "setRoiSettingsSuccess" : "setRoiSettingsFailed"));
			m_encoder->restartEncoder();
		}
		else if (name == "setFramerate")
			sendControl(setNumericSetting<VideoStreamSettings::Framerate>(camera, *request, "Framerate"));
		else if (name == "setGain")
			sendControl(setNumericSetting<VideoStreamSettings::Gain>(camera, *request, "Gain"));
		else if (name == "setExposure")
			sendControl(setNumericSetting<VideoStreamSettings::Exposure>(camera, *request, "Exposure"));
		else if (name == "requestKeyFrame")
			takeSequenceRequest();
		else if (name == "tryApplySettings" || name == "forceApplySettings")
		{
			if (!camera)
			{
				sendControl(notImplemented);
				m_encoder->restartEncoder();
				return;
			}
			const Properties reply = name == "tryApplySettings" ? camera->tryApplySettings(request.get()) : camera->forceApplySettings(request.get());
			sendControl(serialise(reply));
		}
		else
		{
			// Any other request configures the input stream (the remote stream's own settings travel so).
			QLM_LOG_INFO(kLiveStreamingAlgorithmCategory, "Configuring the input stream with the request \"" + name + "\" of control client " + [this] {
				std::lock_guard<std::mutex> lock(m_clientMutex);
				return client(m_controlClientHost, m_controlClientPort);
			}());
			std::shared_ptr<const Properties> settings(std::move(request));
			auto configureStream = [this, settings] {
				// One restart for the whole configuration: a restart per changed parameter would
				// begin a second sequence right after the first (frame id 0 twice).
				m_configuringInput = true;
				m_inputStream.configure(settings.get());
				m_configuringInput = false;
				m_encoder->restartEncoder();
			};
			if (m_applicationThreadContext && QThread::currentThread() != m_applicationThreadContext->thread())
				QtHelpers::postTo(m_applicationThreadContext.get(), configureStream);
			else
				configureStream();
		}
	}
}
