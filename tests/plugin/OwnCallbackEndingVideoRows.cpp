// The video rows of EndedInItsOwnCallbackNet: the decoder, the encoder, the camera and video file
// streams and the remote video stream, each ended or destroyed from inside its own callback.
#include "OwnCallbackEnding.h"

#include "host/core/ByteBuffer.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "support/TestWait.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

	/// Runs `step` every few milliseconds on a thread of its own, from construction to destruction.
	class Pacer
	{
	public:
		explicit Pacer(std::function<void()> step)
			: m_thread([this, step = std::move(step)] {
				while (!m_quit.load())
				{
					step();
					std::this_thread::sleep_for(2ms);
				}
			})
		{
		}
		~Pacer()
		{
			m_quit = true;
			m_thread.join();
		}

	private:
		std::atomic<bool> m_quit{false};
		std::thread m_thread;
	};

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
			m_feeder = std::make_unique<Pacer>([this] { feed(); });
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
		std::unique_ptr<Pacer> m_feeder;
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
			m_feeder = std::make_unique<Pacer>([this] {
				std::lock_guard<std::mutex> lock(m_mutex);
				if (m_encoder)
					m_encoder->feedFrame(frame(m_next++));
			});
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
		std::unique_ptr<Pacer> m_feeder;
	};

	std::vector<CallbackOwnerCase> videoRows()
	{
		return {
			{"VideoDecoderStop", [] { return std::make_unique<DecoderRow>(); }},
			{"VideoEncoderStop", [] { return std::make_unique<EncoderRow>(false); }},
			{"VideoEncoderFailureStop", [] { return std::make_unique<EncoderRow>(true); }},
		};
	}

	INSTANTIATE_TEST_SUITE_P(Video, EndedInItsOwnCallbackNet, ::testing::ValuesIn(videoRows()), Test::callbackOwnerCaseName);
}
