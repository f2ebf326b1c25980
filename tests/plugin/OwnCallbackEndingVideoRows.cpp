// The video rows of EndedInItsOwnCallbackNet: the decoder, the encoder, the camera and video file
// streams and the remote video stream, each ended or destroyed from inside its own callback.
#include "OwnCallbackEnding.h"

#include "host/capture/CaptureFake.h"
#include "host/core/ByteBuffer.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "network/WebsocketServer.h"
#include "stream/StreamData.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"
#include "support/TestWait.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoCameraStreamOpenPnp.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"
#include "video/VideoFileStream.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::OwnCallbackEndingVideoRows
{
	using namespace std::chrono_literals;
	using Test::CallbackOwner;
	using Test::CallbackOwnerCase;
	using Test::EndedInItsOwnCallbackNet;

	/// A small RGB frame whose content moves with `index`.
	std::unique_ptr<MemImage> frame(int index, int width = 64, int height = 48)
	{
		auto image = TypedImage<std::uint8_t>::create(width, height, 1, 3);
		std::uint8_t* pixels = image->pointer();
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				for (int c = 0; c < 3; ++c)
					pixels[(y * width + x) * 3 + c] = static_cast<std::uint8_t>((x + y + index * 8) * (c + 1));
		return image;
	}

	/// Two intra-coded messages of the software codec (the first two of a coded sequence), made once.
	const std::vector<ByteBuffer>& intraMessages()
	{
		static const std::vector<ByteBuffer> messages = [] {
			std::mutex mutex;
			std::condition_variable arrived;
			std::vector<ByteBuffer> out;
			VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> message, bool) {
				std::lock_guard<std::mutex> lock(mutex);
				out.push_back(*message);
				arrived.notify_all();
			});
			encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::Balanced);
			for (std::size_t i = 0; i < 2; ++i)
			{
				encoder.feedFrame(frame(static_cast<int>(i)));
				std::unique_lock<std::mutex> lock(mutex);
				arrived.wait_for(lock, 30s * Test::kWaitScale, [&] { return out.size() > i; });
			}
			encoder.stop();
			return out;
		}();
		return messages;
	}

	/// Frames are fed and sent every 2 ms.
	constexpr std::chrono::milliseconds kFeedPeriod{2};

	/// The decoder, fed intra-coded messages for as long as it exists; it calls back with each
	/// decoded image on its decode thread.
	class DecoderRow : public CallbackOwner
	{
	public:
		DecoderRow()
			: m_decoder(std::make_unique<VideoDecoder>())
		{
			m_decoder->setUseHardwareAcceleration(false);
			m_decoder->signalNewImage.connect([this](std::shared_ptr<SharedImage>) {
				callback();
				// A receiver that goes on for a while after its call: an end it made must hold
				// while it still runs, whatever the test's thread does meanwhile.
				std::this_thread::sleep_for(20ms);
			});
			m_feeder = std::make_unique<Test::Pacer>([this] { feed(); }, kFeedPeriod);
		}
		~DecoderRow() override
		{
			m_feeder.reset();
			destroy();
		}

		bool start() override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_decoder && m_decoder->start();
		}
		void end() override { m_decoder->stop(); }
		void destroy() override
		{
			std::unique_ptr<VideoDecoder> decoder;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				decoder = std::move(m_decoder);
			}
			decoder.reset();
		}

	private:
		void feed()
		{
			const std::vector<ByteBuffer>& messages = intraMessages();
			if (messages.empty())
				return;
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_decoder || m_decoder->queuedMessages() > 2)
				return;
			// Frame ids go on without a gap: the decoder takes them for one sequence.
			auto message = std::make_unique<ByteBuffer>(messages[m_next % messages.size()]);
			const std::int32_t id = static_cast<std::int32_t>(m_next++);
			std::memcpy(message->data() + 4, &id, sizeof(id));
			m_decoder->feedByteBuffer(std::move(message));
		}

		std::mutex m_mutex;   ///< the decoder pointer against the feeder
		std::unique_ptr<VideoDecoder> m_decoder;
		std::size_t m_next = 0;
		std::unique_ptr<Test::Pacer> m_feeder;
	};

	/// The encoder, fed frames for as long as it exists. With a codec it can open it calls back
	/// with each packet on its encode thread; with one it cannot open, its failure callback comes
	/// once per start, on the encode thread as well.
	class EncoderRow : public CallbackOwner
	{
	public:
		explicit EncoderRow(bool failing)
			: m_codec(failing ? static_cast<VideoEncoder::Codec>(7) : VideoEncoder::Mpeg4)
			, m_encoder(std::make_unique<VideoEncoder>([this, failing](std::unique_ptr<ByteBuffer>, bool) {
				if (!failing)
					callback();
			}))
		{
			if (failing)
				m_encoder->setFailureCallback([this] { callback(); });
			m_feeder = std::make_unique<Test::Pacer>([this] {
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_encoder)
					m_encoder->feedFrame(frame(m_next++));
			}, kFeedPeriod);
		}
		~EncoderRow() override
		{
			m_feeder.reset();
			destroy();
		}

		bool start() override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_encoder && m_encoder->start(m_codec, 30, VideoEncoder::LowLatency);
		}
		void end() override { m_encoder->stop(); }
		void destroy() override
		{
			std::unique_ptr<VideoEncoder> encoder;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				encoder = std::move(m_encoder);
			}
			encoder.reset();
		}

	private:
		const VideoEncoder::Codec m_codec;
		std::mutex m_mutex;   ///< the encoder pointer against the feeder
		std::unique_ptr<VideoEncoder> m_encoder;
		int m_next = 0;
		std::unique_ptr<Test::Pacer> m_feeder;
	};

	/// How a row ends a stream: a stop or a close, each waited for.
	enum class StreamEnding
	{
		Stop,
		Close
	};

	/// Stops or closes `stream` and waits for it, as a slot of its frames may.
	void endStream(Stream& stream, StreamEnding ending)
	{
		if (ending == StreamEnding::Stop)
			stream.stopAsync().wait();
		else
			stream.closeAsync().wait();
	}

	/// A camera or video file stream, calling back with each frame on its capture thread.
	template <typename StreamType>
	class StreamRow : public CallbackOwner
	{
	public:
		StreamRow(std::unique_ptr<StreamType> stream, StreamEnding ending)
			: m_stream(std::move(stream))
			, m_ending(ending)
		{
			m_connection = m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData>) {
				if (m_started.load())
					callback();
			});
		}
		~StreamRow() override { destroy(); }

		bool start() override
		{
			// Held back until the start has returned: the callback may destroy the stream.
			m_started = false;
			const bool started = m_stream->startAsync().get();
			m_started = true;
			return started;
		}
		void end() override { endStream(*m_stream, m_ending); }
		void destroy() override { m_stream.reset(); }

	private:
		std::unique_ptr<StreamType> m_stream;
		const StreamEnding m_ending;
		std::atomic<bool> m_started{false};
		std::shared_ptr<SignalConnection> m_connection;
	};

	/// A fake camera delivering small frames as fast as they are read, registered while the row lives.
	class CameraRow : public StreamRow<VideoCameraStreamOpenPnp>
	{
	public:
		explicit CameraRow(StreamEnding ending)
			: CameraRow(ending, registerDevice())
		{
		}
		~CameraRow() override
		{
			destroy();
			CaptureFake::removeDevice(m_device.first);
		}

	private:
		using Device = std::pair<int, std::string>;

		CameraRow(StreamEnding ending, Device device)
			: StreamRow(makeCamera(device.second), ending)
			, m_device(std::move(device))
		{
		}

		static Device registerDevice()
		{
			static std::atomic<int> count{0};
			CaptureFake::Device device;
			device.name = "Own Callback Camera";
			device.uniqueId = "fake:own-callback-" + std::to_string(count++);
			CaptureFake::Format format;
			format.width = 64;
			format.height = 48;
			format.fps = 0;   // read unpaced
			device.formats = {format};
			device.deliveryFps = 0.0;
			return {CaptureFake::addDevice(device), device.uniqueId};
		}

		static std::unique_ptr<VideoCameraStreamOpenPnp> makeCamera(const std::string& uniqueId)
		{
			auto camera = std::make_unique<VideoCameraStreamOpenPnp>(uniqueId);
			camera->setFormat(0);
			return camera;
		}

		Device m_device;
	};

	/// A short video file (motion JPEG), written once per process into the build tree.
	std::string videoFile()
	{
		static const std::string path = [] {
			const std::filesystem::path folder = std::filesystem::path(Test::buildDir()) / "test-videos";
			std::filesystem::create_directories(folder);
			const std::filesystem::path file = folder / "own-callback-ending.avi";
			const std::filesystem::path temporary = folder / ("own-callback-ending." + std::to_string(::getpid()) + ".avi");
			cv::VideoWriter writer(temporary.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 100.0, cv::Size(64, 48));
			if (!writer.isOpened())
				return std::string();
			for (int i = 0; i < 20; ++i)
				writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 10, 255 - i * 10, 128)));
			writer.release();
			std::error_code error;
			std::filesystem::rename(temporary, file, error);
			return error ? std::string() : file.string();
		}();
		return path;
	}

	/// A video file played in a loop.
	std::unique_ptr<VideoFileStream> makeVideoFileStream()
	{
		auto stream = std::make_unique<VideoFileStream>();
		stream->setFilename(videoFile());
		stream->setLooping(true);
		return stream;
	}

	/// A server on 127.0.0.1 at a free port that the remote video stream accepts.
	template <typename T>
	std::unique_ptr<Network::WebsocketServer<T>> listen(int& port)
	{
		for (int attempt = 0; attempt < 50; ++attempt)
		{
			const int candidate = Test::freeTcpPort();
			if (candidate < RemoteVideoStream::minPort || candidate > RemoteVideoStream::maxPort)
				continue;
			auto server = std::make_unique<Network::WebsocketServer<T>>("127.0.0.1", candidate, 1);
			if (server->isReadyToRun() && server->run())
			{
				port = candidate;
				return server;
			}
		}
		ADD_FAILURE() << "no free port for a server";
		return nullptr;
	}

	/// Which callback of the remote video stream a row takes.
	enum class RemoteCallback
	{
		Frame,    ///< `signalNewData`, on the decoder's thread
		Control   ///< `signalControlMessageReceived`, on the control client's I/O thread
	};

	/// A remote video stream connected to two plain servers that keep sending: intra-coded video
	/// messages and control texts long enough to be passed on.
	class RemoteRow : public CallbackOwner
	{
	public:
		RemoteRow(RemoteCallback kind, StreamEnding ending)
			: m_ending(ending)
			, m_video(listen<ByteBuffer>(m_videoPort))
			, m_control(listen<std::string>(m_controlPort))
			, m_stream(std::make_unique<RemoteVideoStream>())
		{
			intraMessages();   // encoded before anything connects
			m_stream->setUseHardwareAcceleration(false);
			// Called back once the stream runs (frames and texts pass from its start on), so that
			// it is ended from `Running` as a viewer's slot would end it, and once the start has
			// returned (the callback may destroy the stream).
			RemoteVideoStream* stream = m_stream.get();
			const auto onCallback = [this, stream] {
				if (m_started.load() && stream->currentState() == Stream::Running)
					callback();
			};
			if (kind == RemoteCallback::Frame)
				m_connection = m_stream->signalNewData.connect([onCallback](std::shared_ptr<const StreamData>) { onCallback(); });
			else
				m_connection = m_stream->signalControlMessageReceived.connect([onCallback](const std::string&) { onCallback(); });
			m_sender = std::make_unique<Test::Pacer>([this] { send(); }, kFeedPeriod);
		}
		~RemoteRow() override
		{
			destroy();
			m_sender.reset();
		}

		bool start() override
		{
			if (!m_video || !m_control)
				return false;
			m_started = false;
			bool started = false;
			if (m_stream->currentState() == Stream::Closed)
			{
				// After a close the stream connects anew. Each connection has 5 s: on a machine whose
				// cores are all busy (the decode thread setting up its OpenGL context meanwhile) a
				// connection may take longer, so a failed attempt is made again.
				for (int attempt = 0; attempt < 3 && !started; ++attempt)
					started = m_stream->tryConnect("127.0.0.1", m_videoPort, m_controlPort);
			}
			else
				started = m_stream->startAsync().get();   // after a stop its channels still stand
			m_started = true;
			return started;
		}
		void end() override { endStream(*m_stream, m_ending); }
		void destroy() override { m_stream.reset(); }

	private:
		void send()
		{
			if (!m_video || !m_control || ++m_step % 3 != 0)
				return;
			const std::vector<ByteBuffer>& messages = intraMessages();
			if (messages.empty())
				return;
			ByteBuffer message = messages[m_next % messages.size()];
			const std::int32_t id = static_cast<std::int32_t>(m_next++);
			std::memcpy(message.data() + 4, &id, sizeof(id));
			m_video->sendMessage(std::move(message));
			m_control->sendMessage(std::string("ping"));
		}

		const StreamEnding m_ending;
		int m_videoPort = 0;
		int m_controlPort = 0;
		std::unique_ptr<Network::WebsocketServer<ByteBuffer>> m_video;
		std::unique_ptr<Network::WebsocketServer<std::string>> m_control;
		std::unique_ptr<RemoteVideoStream> m_stream;
		std::atomic<bool> m_started{false};
		std::shared_ptr<SignalConnection> m_connection;
		std::size_t m_step = 0;
		std::size_t m_next = 0;
		std::unique_ptr<Test::Pacer> m_sender;
	};

	std::vector<CallbackOwnerCase> videoRows()
	{
		return {
			{"VideoDecoderStop", [] { return std::make_unique<DecoderRow>(); }},
			{"VideoEncoderStop", [] { return std::make_unique<EncoderRow>(false); }},
			{"VideoEncoderFailureStop", [] { return std::make_unique<EncoderRow>(true); }},
			{"VideoCameraStop", [] { return std::make_unique<CameraRow>(StreamEnding::Stop); }},
			{"VideoCameraClose", [] { return std::make_unique<CameraRow>(StreamEnding::Close); }},
			{"VideoFileStop", [] { return std::make_unique<StreamRow<VideoFileStream>>(makeVideoFileStream(), StreamEnding::Stop); }},
			{"VideoFileClose", [] { return std::make_unique<StreamRow<VideoFileStream>>(makeVideoFileStream(), StreamEnding::Close); }},
			{"RemoteVideoFrameStop", [] { return std::make_unique<RemoteRow>(RemoteCallback::Frame, StreamEnding::Stop); }},
			{"RemoteVideoFrameClose", [] { return std::make_unique<RemoteRow>(RemoteCallback::Frame, StreamEnding::Close); }},
			{"RemoteVideoControlStop", [] { return std::make_unique<RemoteRow>(RemoteCallback::Control, StreamEnding::Stop); }},
			{"RemoteVideoControlClose", [] { return std::make_unique<RemoteRow>(RemoteCallback::Control, StreamEnding::Close); }},
		};
	}

	INSTANTIATE_TEST_SUITE_P(Video, EndedInItsOwnCallbackNet, ::testing::ValuesIn(videoRows()), Test::callbackOwnerCaseName);
}
