#pragma once

// Shared by the remote video tests: a camera with settings, a live-streaming server on two free
// ports, a scripted fake server, and a frame recorder.
#include "SettingsCamera.h"
#include "VideoTestUtils.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "network/WebsocketServer.h"
#include "stream/ImageStreamData.h"
#include "support/PeerProcess.h"
#include "support/TestWait.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoCameraStream.h"
#include "video/VideoEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::RemoteVideoTest
{
	using namespace std::chrono_literals;

	inline std::string block(const std::string& name, const std::function<void(Properties&)>& fill = {})
	{
		Properties p(name);
		if (fill)
			fill(p);
		return PropertiesIO::saveToString(p, PropertiesIO::Format::Text, "");
	}

	using VideoTest::NumberSetting;
	using VideoTest::RoiSetting;
	using VideoTest::SettingsCamera;

	/// A live-streaming server (software codec) on 127.0.0.1, on ports of the system's choice that
	/// the client takes (read back from the servers).
	struct StreamingServer
	{
		explicit StreamingServer(ImageStream& stream)
			: algorithm(stream)
		{
			algorithm.setHost("127.0.0.1");
			algorithm.setVideoTransferPort(0);
			algorithm.setControlTransferPort(0);
			algorithm.setEncoderId(VideoEncoder::Mpeg4);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), 0) << "the servers did not start";
			videoPort = algorithm.boundVideoPort();
			controlPort = algorithm.boundControlPort();
		}
		~StreamingServer() { algorithm.stopServers(); }
		LiveStreamingAlgorithm algorithm;
		int videoPort = 0;
		int controlPort = 0;
	};

	/// Records the frames of a stream (size and channels of each).
	class FrameRecorder
	{
	public:
		explicit FrameRecorder(Stream& stream)
		{
			m_connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				auto image = std::dynamic_pointer_cast<const ImageStreamData>(data);
				if (!image || image->images().empty())
					return;
				const ImageDescriptor d = image->images().front()->descriptor();
				std::lock_guard<std::mutex> lock(m_mutex);
				m_frames.push_back(d);
				m_arrivals.push_back(data->timestampArrival());
			});
		}
		~FrameRecorder() { m_connection->disconnect(); }
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames.size();
		}
		std::vector<ImageDescriptor> frames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames;
		}
		bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = 20s) const
		{
			return Test::waitFor([&] { return count() >= n; }, timeout);
		}

	private:
		std::shared_ptr<SignalConnection> m_connection;
		mutable std::mutex m_mutex;
		std::vector<ImageDescriptor> m_frames;
		std::vector<std::uint64_t> m_arrivals;
	};

	/// A scripted server on ports of the system's choice that the client takes: the control server answers each request through
	/// `respond` (several texts, or none), optionally sends a heartbeat every 100 ms, and the
	/// video server sends what the test gives it.
	class FakeServer
	{
	public:
		using Responder = std::function<std::vector<std::string>(const std::string& request)>;

		explicit FakeServer(bool heartbeat = true, bool withVideo = true)
		{
			if (withVideo)
			{
				video = Network::WebsocketServer<ByteBuffer>::onFreePortUpTo("127.0.0.1", RemoteVideoStream::maxPort, 1);
				videoPort = video->boundPort();
				video->signalClientEvent.connect([this](bool connected, std::string, int, bool*) {
					videoClients += connected ? 1 : -1;
				});
				EXPECT_TRUE(video->run());
			}
			else
			{
				// Nobody listens there.
				m_noVideo = Test::HeldPort::tcp(RemoteVideoStream::maxPort);
				videoPort = m_noVideo.port();
			}
			control = Network::WebsocketServer<std::string>::onFreePortUpTo("127.0.0.1", RemoteVideoStream::maxPort, 1);
			controlPort = control->boundPort();
			control->signalMessageReceived.connect([this](std::shared_ptr<const std::string> text) {
				if (!text)
					return;
				Responder responder;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_requests.push_back(*text);
					responder = m_respond;
				}
				m_requestArrived.notify_all();
				if (responder)
					for (const std::string& reply : responder(*text))
						control->sendMessage(reply);
			});
			EXPECT_TRUE(control->run());
			if (heartbeat)
				m_heartbeat = std::thread([this] {
					while (!m_stop)
					{
						if (m_beating)
							control->sendMessage("a");
						std::unique_lock<std::mutex> lock(m_mutex);
						m_stopped.wait_for(lock, 100ms, [&] { return m_stop.load(); });
					}
				});
		}
		~FakeServer()
		{
			m_stop = true;
			m_stopped.notify_all();
			if (m_heartbeat.joinable())
				m_heartbeat.join();
			video.reset();
			control.reset();
		}

		void setResponder(Responder respond)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_respond = std::move(respond);
		}
		std::vector<std::string> requests() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_requests;
		}
		/// Stops (or resumes) the heartbeat while the connections stay.
		void setBeating(bool on) { m_beating = on; }

		std::unique_ptr<Network::WebsocketServer<ByteBuffer>> video;
		std::unique_ptr<Network::WebsocketServer<std::string>> control;
		std::atomic<int> videoClients{0};
		int videoPort = 0;
		int controlPort = 0;

	private:
		Test::HeldPort m_noVideo;
		mutable std::mutex m_mutex;
		std::condition_variable m_requestArrived;
		std::condition_variable m_stopped;
		Responder m_respond;
		std::vector<std::string> m_requests;
		std::thread m_heartbeat;
		std::atomic<bool> m_stop{false};
		std::atomic<bool> m_beating{true};
	};

	/// An opened remote stream connected to a fake server.
	struct Connected
	{
		explicit Connected(bool heartbeat = true)
			: server(heartbeat)
		{
			EXPECT_TRUE(stream.openAsync().get());
			connected = stream.tryConnect("127.0.0.1", server.videoPort, server.controlPort);
			EXPECT_TRUE(connected);
			EXPECT_TRUE(Test::waitFor([&] { return stream.currentState() == Stream::Running; }, 10s));
		}
		FakeServer server;
		RemoteVideoStream stream;
		bool connected = false;
	};

	/// Encoded mpeg4 messages of a new sequence (frame ids from 0), 640 x 480 unless told otherwise.
	inline std::vector<ByteBuffer> encodedMessages(std::size_t count, int width = 640, int height = 480)
	{
		std::mutex mutex;
		std::vector<ByteBuffer> messages;
		VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> message, bool) {
			std::lock_guard<std::mutex> lock(mutex);
			messages.push_back(*message);
		});
		EXPECT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		for (std::size_t i = 0; i < count; ++i)
		{
			encoder.feedFrame(VideoTest::makePatternImage(width, height, 3, static_cast<int>(i)));
			const std::size_t want = i + 1;
			EXPECT_TRUE(Test::waitFor([&] {
				std::lock_guard<std::mutex> lock(mutex);
				return messages.size() >= want;
			}, 10s));
		}
		encoder.stop();
		return messages;
	}
}
