#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/LoggingTimer.h"
#include "video/CodecThreads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace Quellmar
{
	class MemImage;

	/// Encodes the images of a live stream into video packet messages for a remote viewer.
	///
	/// The owner starts it with a codec, a frame rate and a preset and feeds it images from any
	/// thread; an encode thread of its own encodes them with FFmpeg and hands every packet, behind
	/// a `VideoPacketHeader`, to the output callback. Only the newest image waits: feeding never
	/// blocks on encoding and an image still waiting is replaced by the next one.
	///
	/// A coded sequence (frame ids from 0, the first two frames intra) begins with the first image
	/// after `start` or `restartEncoder` and with every image whose size or channel count differs
	/// from the sequence's. Hardware encoders (codecs 0 to 4) that are missing or fail to open are
	/// replaced by the software "mpeg4" encoder until the next `start`; the messages then carry the
	/// codec `Mpeg4`, so receivers open the matching decoder.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the encode thread belongs to a `Threading::CallbackGate`, and the output and
	/// failure callbacks pass it. Either callback (on the encode thread) may stop or destroy the
	/// encoder: no further message is handed out, and the encode thread returns without touching
	/// the encoder; it is waited for by the next `start`, `stop` or the destructor from another
	/// thread, or ends by itself when the encoder was destroyed. A stop from another thread waits
	/// for a callback under way, unless it asked for an end it may wait for; a `start` on the
	/// encode thread is refused (false, with a logged error that names the rule).
	class VideoEncoder : private CodecThreads
	{
	public:
		/// The codec of a coded sequence; its value travels in every packet header.
		enum Codec : int
		{
			HevcNvenc = 0,
			HevcQsv = 1,
			H264Nvenc = 2,
			H264Qsv = 3,
			Av1Nvenc = 4,
			LibaomAv1 = 5,
			Mpeg4 = 6
		};

		/// The option set of the encoder; other values are accepted (see `encoderSettings`).
		enum Preset : int
		{
			LowLatency = 0,
			Balanced = 1,
			HighQuality = 2
		};

		/// Pixel formats the encoder hands to FFmpeg.
		enum class PixelFormat
		{
			None,
			Yuv420p,   ///< planar YUV 4:2:0
			Nv12,      ///< YUV 4:2:0 with interleaved chroma (Quick Sync)
			Rgb0       ///< packed RGB with an ignored fourth byte (4-channel images, NVENC)
		};

		/// Everything the encoder sets for one encoder name, preset and channel count before it
		/// opens the codec.
		struct EncoderSettings
		{
			/// False for an encoder name the encoder does not know.
			bool supported = false;
			/// Entries of the options dictionary passed to `avcodec_open2`, in order.
			std::vector<std::pair<std::string, std::string>> options;
			/// Pixel format of the frames.
			PixelFormat pixelFormat = PixelFormat::None;
			/// Set the codec context's fixed-quantiser flag (`AV_CODEC_FLAG_QSCALE`).
			bool fixedQuantizer = false;
			/// The codec context's `qmin`, -1 when left at FFmpeg's default.
			int qmin = -1;
			/// Warning to log for the preset (empty when none).
			std::string warning;
		};

		/// Receives each packet message (header and packet) and whether it is the first message of
		/// a new coded sequence. Runs on the encode thread.
		using OutputCallback = std::function<void(std::unique_ptr<ByteBuffer>, bool)>;

		/// Stores the callback; starts nothing.
		explicit VideoEncoder(OutputCallback callback);
		/// Stops the encode thread (as `stop`), then frees the codec, the converter and a waiting
		/// image. Called from the output or failure callback (on the encode thread), it lets the
		/// encode thread end by itself once the callback returns, without touching the destroyed
		/// encoder.
		~VideoEncoder();
		VideoEncoder(const VideoEncoder&) = delete;
		VideoEncoder& operator=(const VideoEncoder&) = delete;

		/// Starts the encode thread with the given settings. False, changing nothing, while an
		/// encode thread runs (also one ended after a failed open and not yet stopped), and for a
		/// frame rate below 1 (logged). Encode threads that an earlier stop left to end are waited
		/// for first, where they may be. Refused (false, an error logged) on the encode thread.
		bool start(Codec codec, int fps, Preset preset);
		/// Stops the encode thread: no message is handed out from then on. False when there was no
		/// thread to stop. Waits for the thread, but for one left to end by itself: the calling
		/// thread (called from the output or failure callback), or one whose callback asked for an
		/// end it may wait for. Such a thread touches nothing of the encoder once its callback
		/// returns, and the next `start`, `stop` or the destructor waits for it.
		bool stop();
		/// Hands an image to the encode thread. A null pointer does nothing; an image that is not a
		/// single-slice, 8-bit, 3- or 4-channel image of 1 to 16384 pixels each way is refused with
		/// a logged error. An image still waiting is replaced.
		void feedFrame(std::unique_ptr<MemImage> image);
		/// The next image begins a new coded sequence.
		void restartEncoder();
		/// True while a new coded sequence has been asked for (by `start` or `restartEncoder`) and
		/// no image has begun it yet. Any thread.
		bool restartPending() const;
		/// True when the most recently accepted image found no image waiting; false when it
		/// replaced a waiting one, and before the first accepted image.
		bool lastImageProcessed() const;

		/// True once the encode thread has ended by itself because no encoder could be opened;
		/// cleared by `start`. The owner should stop streaming.
		bool hasFailed() const;
		/// Called once on the encode thread when it ends after a failed open. Set it before
		/// `start`; it may stop or destroy the encoder.
		void setFailureCallback(std::function<void()> callback);
		/// The codec written into the messages of the current sequence: the started codec, or
		/// `Mpeg4` after a fall-back.
		Codec activeCodec() const;
		/// The gate of the output callback, which owns the encode thread; for tests and diagnostics
		/// (`Threading::CallbackGate::threadsWaiting`).
		const Threading::CallbackGate& gate() const { return m_gate; }

		/// The FFmpeg encoder name of a codec, "unknown" for values outside 0 to 6.
		static std::string codecName(Codec codec);
		/// The codecs 0 to 6 whose encoder this FFmpeg build has (not opened, so hardware
		/// encoders may still fail to open).
		static std::vector<Codec> availableCodecs();
		/// The options, pixel format and context settings of an encoder name with a preset and a
		/// channel count (3 or 4). Opens nothing.
		static EncoderSettings encoderSettings(const std::string& encoderName, int preset, int channels);
		/// FFmpeg's name of a pixel format ("yuv420p", "nv12", "rgb0"; "none").
		static const char* pixelFormatName(PixelFormat format);

		/// Group-of-pictures length of every coded sequence.
		static constexpr int gopSize = 200;

	private:
		/// Encodes until the thread is ended. Returns at once, touching nothing of the encoder,
		/// when a callback ended or destroyed it.
		void encodeLoop(const OutputCallback& callback);
		void wakeThreads() override;
		void releaseCodec() override;
		bool initEncoder(int width, int height, int channels);
		bool tryCodec(const std::string& name, int width, int height, int channels);
		std::vector<std::unique_ptr<ByteBuffer>> encodeFrame(const MemImage& image);
		void freeCodecContext();
		/// Runs the failure callback (through the gate); the encoder may be gone afterwards.
		void reportFailure();

		/// Held by the encode thread while it runs: an encoder destroyed from its output callback
		/// does not take the callback away while it runs.
		const std::shared_ptr<const OutputCallback> m_output;

		// Settings of the running encode thread, written by `start` before the thread exists.
		Codec m_codec = HevcNvenc;
		int m_fps = 30;
		Preset m_preset = LowLatency;

		mutable std::mutex m_mutex;   ///< guards the pending image, the restart request, the flag and the failure callback
		std::condition_variable m_wakeUp;
		bool m_restartRequested = true;
		std::unique_ptr<MemImage> m_pendingImage;
		bool m_lastImageProcessed = false;
		std::function<void()> m_failureCallback;

		std::atomic<bool> m_failed{false};
		std::atomic<int> m_activeCodec{HevcNvenc};

		// Owned by the encode thread while it runs.
		Codec m_sequenceCodec = HevcNvenc;   ///< codec to open for the next sequence (after a fall-back: Mpeg4)
		std::int32_t m_frameId = 0;         ///< id of the next packet of the sequence
		std::int64_t m_pts = 0;             ///< pts of the next frame sent to the codec
		int m_sequenceChannels = -1;
		int m_sequenceWidth = 0;
		int m_sequenceHeight = 0;
		int m_targetFormat = -1;            ///< AVPixelFormat of the frames of the open codec
		AVCodecContext* m_codecContext = nullptr;
		SwsContext* m_swsContext = nullptr;

		LoggingTimer m_frameTimer{"encodeFrame", "VideoEncoder", false, Log::Info, true};
	};
}
