/*
 * Turns images fed from any thread into packet messages, using FFmpeg on an encode thread.
 * `feedFrame` puts an image into a single slot under `m_mutex`; `encodeLoop` takes it out, opens a
 * codec through `initEncoder` when a new sequence begins, and passes what `encodeFrame` returns to
 * the output callback through the gate. The codec context, the converter and the sequence counters
 * have no lock: they belong to the encode thread while it runs, so other threads may touch them
 * only once it has ended. A callback may destroy the encoder, so no member may be used after one
 * until the gate's pass has been tested.
 */
#include "video/VideoEncoder.h"

#include "host/core/ThreadName.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "video/VideoFrameConversion.h"
#include "video/VideoPacketHeader.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

// FFmpeg's headers are plain C without linkage guards of their own; without this block the linker
// would look for C++ names.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace Quellmar
{
	namespace
	{
		const char* const kVideoEncoderCategory = "Stream.VideoEncoder";

		AVPixelFormat toAv(VideoEncoder::PixelFormat format)
		{
			switch (format)
			{
				case VideoEncoder::PixelFormat::Yuv420p: return AV_PIX_FMT_YUV420P;
				case VideoEncoder::PixelFormat::Nv12: return AV_PIX_FMT_NV12;
				case VideoEncoder::PixelFormat::Rgb0: return AV_PIX_FMT_RGB0;
				case VideoEncoder::PixelFormat::None: break;
			}
			return AV_PIX_FMT_NONE;
		}

		// Relies on the hardware codecs having adjacent values, 0 to 4; a codec added between them
		// counts as hardware and gets the fall-back in `initEncoder`.
		bool isHardwareCodec(VideoEncoder::Codec codec) { return codec >= VideoEncoder::HevcNvenc && codec <= VideoEncoder::Av1Nvenc; }
	}

	VideoEncoder::VideoEncoder(OutputCallback callback)
		: CodecThreads("VideoEncoder", kVideoEncoderCategory)
		, m_output(std::make_shared<const OutputCallback>(std::move(callback)))
	{
	}

	VideoEncoder::~VideoEncoder()
	{
		// Must come first: `encodeLoop` uses the codec and the converter freed below.
		endForDestruction();
		freeCodecContext();
		sws_freeContext(m_swsContext);
		m_swsContext = nullptr;
	}

	// The names are also the keys `encoderSettings` compares against, so a name changed here must
	// change there too, or `tryCodec` refuses it as unsupported.
	std::string VideoEncoder::codecName(Codec codec)
	{
		switch (codec)
		{
			case HevcNvenc: return "hevc_nvenc";
			case HevcQsv: return "hevc_qsv";
			case H264Nvenc: return "h264_nvenc";
			case H264Qsv: return "h264_qsv";
			case Av1Nvenc: return "av1_nvenc";
			case LibaomAv1: return "libaom-av1";
			case Mpeg4: return "mpeg4";
		}
		return "unknown";
	}

	std::vector<VideoEncoder::Codec> VideoEncoder::availableCodecs()
	{
		std::vector<Codec> result;
		std::vector<std::string> names;
		// Walks the enum by value, so the codecs must stay without gaps and `Mpeg4` must stay the
		// last.
		for (int value = HevcNvenc; value <= Mpeg4; ++value)
		{
			const auto codec = static_cast<Codec>(value);
			const std::string name = codecName(codec);
			if (avcodec_find_encoder_by_name(name.c_str()))
			{
				result.push_back(codec);
				names.push_back(name);
			}
		}
		if (Log::isAccepted(Log::Debug, kVideoEncoderCategory))
			Log::log(Log::Debug, kVideoEncoderCategory, fmt::format("Available Encoders: {}", fmt::join(names, ", ")), "", -1);
		return result;
	}

	const char* VideoEncoder::pixelFormatName(PixelFormat format)
	{
		switch (format)
		{
			case PixelFormat::Yuv420p: return "yuv420p";
			case PixelFormat::Nv12: return "nv12";
			case PixelFormat::Rgb0: return "rgb0";
			case PixelFormat::None: break;
		}
		return "none";
	}

	VideoEncoder::EncoderSettings VideoEncoder::encoderSettings(const std::string& name, int preset, int channels)
	{
		EncoderSettings s;
		auto add = [&s](const char* key, const char* value) { s.options.emplace_back(key, value); };
		auto presetWarning = [&]() { s.warning = "Unknown Preset level: " + std::to_string(preset) + " for codec: " + name; };

		// Quick Sync ignores both the preset and the channel count: 4-channel images become NV12
		// as well.
		if (name == "hevc_qsv" || name == "h264_qsv")
		{
			s.supported = true;
			s.pixelFormat = PixelFormat::Nv12;
			add("profile", "main");
			add("preset", "veryfast");
			return s;
		}

		// Only the NVENC encoders take RGB0 frames; the software encoders get 4-channel images
		// converted to YUV 4:2:0 like 3-channel ones.
		const bool nvenc = name == "h264_nvenc" || name == "hevc_nvenc" || name == "av1_nvenc";
		s.pixelFormat = (nvenc && channels == 4) ? PixelFormat::Rgb0 : PixelFormat::Yuv420p;

		if (name == "h264_nvenc")
		{
			s.supported = true;
			add("preset", "llhq");
			add("profile", "main");
			add("delay", "0");
			add("zerolatency", "1");
			add("rc", "vbr");
			// Makes NVENC code the intra frames that `encodeFrame` forces as IDR frames, from
			// which a decoder can start afresh.
			add("forced-idr", "1");
			switch (preset)
			{
				// Bit rates in bits per second, as multiples of 1048576: 2, 14 and 20 times that.
				case LowLatency: add("b", "2097152"); break;
				case Balanced: add("b", "14680064"); break;
				case HighQuality: add("b", "20971520"); break;
				// The encoder stays supported and opens with its default bit rate; only the
				// warning tells of the unknown preset.
				default: presetWarning(); break;
			}
		}
		else if (name == "hevc_nvenc" || name == "av1_nvenc")
		{
			s.supported = true;
			if (name == "hevc_nvenc")
				add("profile", "main");
			add("forced-idr", "1");
			switch (preset)
			{
				case LowLatency:
					add("preset", "ll");
					add("delay", "0");
					add("zerolatency", "1");
					break;
				case Balanced:
					add("preset", "llhq");
					add("cq", "29");
					add("delay", "0");
					add("zerolatency", "1");
					break;
				// Sets neither `delay` nor `zerolatency`, so the encoder may hold frames back; the
				// receive loop in `encodeFrame` allows for that.
				case HighQuality:
					add("preset", "fast");
					add("cq", "9");
					break;
				default: presetWarning(); break;
			}
		}
		else if (name == "libaom-av1")
		{
			s.supported = true;
			switch (preset)
			{
				case LowLatency: add("crf", "38"); add("usage", "realtime"); break;
				case Balanced: add("crf", "30"); add("usage", "realtime"); break;
				case HighQuality: add("crf", "20"); add("usage", "realtime"); break;
				// An unknown preset leaves the encoder's defaults in place, without a warning.
				default: break;
			}
		}
		else if (name == "mpeg4")
		{
			s.supported = true;
			// `qmin` bounds the quantiser from below, and a lower quantiser keeps more detail at
			// the cost of larger packets. Low latency and unknown presets share the coarsest
			// value, 29.
			s.fixedQuantizer = true;
			switch (preset)
			{
				case Balanced: s.qmin = 18; break;
				case HighQuality: s.qmin = 3; break;
				default: s.qmin = 29; break;
			}
		}
		else
		{
			s.pixelFormat = PixelFormat::None;
		}
		return s;
	}

	bool VideoEncoder::start(Codec codec, int fps, Preset preset)
	{
		if (!mayStartHere("VideoEncoder: a start from its own output or failure callback is refused; a callback may stop or "
						  "destroy the encoder (\"Ending an owner from its own callback\")"))
			return false;
		std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
		if (m_gate.hasThreads())
			return false;
		// The rate becomes the denominator of the time base in `tryCodec`, so zero must not get
		// through.
		if (fps < 1)
		{
			log(Log::Error, "Invalid frame rate for the VideoEncoder: " + std::to_string(fps));
			return false;
		}
		// Waits for the threads an earlier stop left to end, where it may: they use the codec. One
		// still in the callback that stopped the encoder is not waited for: it returns from there
		// touching nothing of the encoder (its pass is no longer open).
		if (m_gate.joinEndedForStart())
			freeCodecContext();
		m_codec = codec;
		m_fps = fps;
		m_preset = preset;
		// Undoes a fall-back from an earlier run, so the requested hardware codec gets another
		// chance.
		m_sequenceCodec = codec;
		m_activeCodec.store(codec);
		m_failed.store(false);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Drops an image left from an earlier run. The restart request below is needed because
			// the sequence's size and channel count outlive a stop: a first image of the same size
			// would otherwise go to `encodeFrame` with no codec open.
			m_pendingImage.reset();
			m_restartRequested = true;
		}
		m_gate.open();
		m_gate.startThread([this, output = m_output]() {
			try
			{
				encodeLoop(*output);
			}
			catch (...)
			{
				// Outside any callback, so the encoder still exists. The thread ends (its thread
				// object logs the exception); the owner learns of it.
				freeCodecContext();
				// Comes after the codec is freed because the callback may destroy the encoder;
				// rethrowing then needs no member.
				reportFailure();
				throw;
			}
		});
		return true;
	}

	bool VideoEncoder::stop() { return stopThreads().running; }

	void VideoEncoder::wakeThreads()
	{
		{
			// The encode thread tests its stop under this lock before it waits: it misses no wake-up.
			std::lock_guard<std::mutex> lock(m_mutex);
		}
		m_wakeUp.notify_all();
	}

	void VideoEncoder::releaseCodec() { freeCodecContext(); }

	// Checks the image before taking the lock, so a refused one leaves the waiting image and
	// `m_lastImageProcessed` as they were.
	void VideoEncoder::feedFrame(std::unique_ptr<MemImage> image)
	{
		if (!image)
			return;
		const ImageDescriptor& d = image->descriptor();
		if (d.slices != 1)
		{
			log(Log::Error, "Images with multiple slices are not supported");
			return;
		}
		if (d.pixelType != PixelTypes::UByte)
		{
			log(Log::Error, "Only 8bit images are accepted");
			return;
		}
		if (d.channels != 3 && d.channels != 4)
		{
			log(Log::Error, "number of channels of the image must be 3 or 4, provided number of channels: " + std::to_string(d.channels));
			return;
		}
		// An image without pixel data is refused here too, under the same message.
		if (d.width < 1 || d.height < 1 || d.width > VideoPacketHeader::maxDimension || d.height > VideoPacketHeader::maxDimension ||
			!image->data())
		{
			log(Log::Error, "Image size must be from 1 to " + std::to_string(VideoPacketHeader::maxDimension) +
				" pixels each way, provided size: " + std::to_string(d.width) + "x" + std::to_string(d.height));
			return;
		}
		std::unique_ptr<MemImage> replaced;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Must be read before the slot is refilled. Image A meets an empty slot and gives
			// true; if B comes while A still waits, it gives false and A is dropped.
			m_lastImageProcessed = !m_pendingImage;
			replaced = std::move(m_pendingImage);
			m_pendingImage = std::move(image);
		}
		m_wakeUp.notify_one();
		// `replaced` (an image that was still waiting) is freed here, outside the lock.
	}

	// Does not wake the encode thread: the request takes effect with the next image taken from the
	// slot, which may be one already waiting.
	void VideoEncoder::restartEncoder()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_restartRequested = true;
	}

	bool VideoEncoder::restartPending() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_restartRequested;
	}

	bool VideoEncoder::lastImageProcessed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_lastImageProcessed;
	}

	bool VideoEncoder::hasFailed() const { return m_failed.load(); }

	void VideoEncoder::setFailureCallback(std::function<void()> callback)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_failureCallback = std::move(callback);
	}

	VideoEncoder::Codec VideoEncoder::activeCodec() const { return static_cast<Codec>(m_activeCodec.load()); }

	// May be called repeatedly, with or without an open codec. The converter is not freed here, so
	// it outlives a change of codec.
	void VideoEncoder::freeCodecContext()
	{
		if (m_codecContext)
			avcodec_free_context(&m_codecContext);
		m_codecContext = nullptr;
		m_targetFormat = AV_PIX_FMT_NONE;
	}

	void VideoEncoder::reportFailure()
	{
		// Set before the callback runs, so `hasFailed` already returns true inside it.
		m_failed.store(true);
		std::function<void()> callback;
		{
			// The lock covers only the copy. Calling back while holding it would deadlock as soon
			// as the callback used a method that locks `m_mutex`, such as `setFailureCallback`.
			std::lock_guard<std::mutex> lock(m_mutex);
			callback = m_failureCallback;
		}
		if (!callback)
			return;
		// The callback is the thread's own copy: an encoder destroyed in it does not take it away.
		Threading::CallbackGate::Pass pass(m_gate);
		if (!pass)
			return;
		try
		{
			callback();
		}
		catch (const std::exception& e)
		{
			log(Log::Error, std::string("Exception in the VideoEncoder's failure callback: ") + e.what());
		}
		catch (...)
		{
			log(Log::Error, "Unknown exception in the VideoEncoder's failure callback");
		}
	}

	// Handles one image per round: take it, open a codec if a sequence begins, encode, hand out
	// the messages. It leaves in three ways: the thread was ended, no codec could be opened, or a
	// callback ended the encoder.
	void VideoEncoder::encodeLoop(const OutputCallback& callback)
	{
		Threading::setCurrentThreadName("VideoEncoder");
		while (true)
		{
			std::unique_ptr<MemImage> image;
			bool restart = false;
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				// The loop guards against spurious wake-ups. An end takes precedence over a
				// waiting image, which then stays unencoded.
				while (!m_pendingImage && !Threading::CallbackGate::threadEnded())
					m_wakeUp.wait(lock);
				if (Threading::CallbackGate::threadEnded())
					break;
				image = std::move(m_pendingImage);
				// Read and cleared under the same lock that takes the image, so a request made
				// while this image is being encoded stays set for the next one.
				restart = m_restartRequested;
				m_restartRequested = false;
			}

			const ImageDescriptor& d = image->descriptor();
			if (d.channels != m_sequenceChannels)
			{
				// -1 stands for no image yet, which is not worth logging as a change.
				if (m_sequenceChannels != -1)
					log(Log::Info, "number of channels changed from " + std::to_string(m_sequenceChannels) + " to " + std::to_string(d.channels));
				m_sequenceChannels = d.channels;
				restart = true;
			}
			// An open codec context is fixed to one frame size, so going from 1920x1080 to
			// 1280x720, say, needs a new one.
			if (d.width != m_sequenceWidth || d.height != m_sequenceHeight)
			{
				m_sequenceWidth = d.width;
				m_sequenceHeight = d.height;
				restart = true;
			}

			const bool newSequence = restart;
			if (newSequence)
			{
				// Both counters restart together: id 0 marks the first message of the sequence,
				// and pts 0 and 1 force intra frames.
				m_frameId = 0;
				m_pts = 0;
				if (Log::isAccepted(Log::Info, kVideoEncoderCategory))
					Log::log(Log::Info, kVideoEncoderCategory,
						fmt::format("[Server] Reconfiguring VideoEncoder to: {}x{} | num channels: {}", m_sequenceWidth, m_sequenceHeight, m_sequenceChannels), "",
						-1);
				if (!initEncoder(m_sequenceWidth, m_sequenceHeight, m_sequenceChannels))
				{
					log(Log::Error, "Invalid VideoEncoder, aborting");
					image.reset();
					// The thread ends here; its callback may stop or destroy the encoder.
					reportFailure();
					return;
				}
			}

			// Taken before `encodeFrame`, which advances `m_frameId` with every message.
			const std::int32_t firstId = m_frameId;
			std::vector<std::unique_ptr<ByteBuffer>> messages = encodeFrame(*image);
			image.reset();

			for (std::size_t i = 0; i < messages.size(); ++i)
			{
				// With `firstId` 0 and two messages, the ids are 0 and 1 and only the first is
				// marked. If the first image gave no packet, `m_frameId` is still 0 and the mark
				// falls on the first message of a later image.
				const bool firstOfSequence = firstId + static_cast<std::int32_t>(i) == 0;
				// Each message passes the gate on its own: once a stop has begun, or a callback has
				// stopped the encoder, none is handed out any more.
				Threading::CallbackGate::Pass pass(m_gate);
				// Leaves only the message loop; the outer loop tests for the end itself.
				if (!pass)
					break;
				try
				{
					callback(std::move(messages[i]), firstOfSequence);
				}
				catch (const std::exception& e)
				{
					log(Log::Error, std::string("Exception in the VideoEncoder's output callback: ") + e.what());
				}
				catch (...)
				{
					log(Log::Error, "Unknown exception in the VideoEncoder's output callback");
				}
				// Stopped or destroyed by the callback: nothing of the encoder is touched.
				if (!pass.open())
					return;
			}
		}
		// Reached only when the thread was ended. After a failed open `tryCodec` has already freed
		// the context, and after an end from a callback the encoder may not be touched.
		freeCodecContext();
	}

	// Opens the sequence's codec or, for a hardware codec that fails, `Mpeg4`. `m_activeCodec` is
	// stored only after a successful open, so packet headers name the codec really in use. A
	// software codec that fails has no replacement, which ends the encode thread.
	bool VideoEncoder::initEncoder(int width, int height, int channels)
	{
		if (tryCodec(codecName(m_sequenceCodec), width, height, channels))
		{
			m_activeCodec.store(m_sequenceCodec);
			log(Log::Info, "using VideoEncoder '" + codecName(m_sequenceCodec) + "'");
			return true;
		}
		if (!isHardwareCodec(m_sequenceCodec))
			return false;

		const std::string failed = codecName(m_sequenceCodec);
		log(Log::Warning, "VideoEncoder '" + failed + "' is not available, falling back to the software encoder '" + codecName(Mpeg4) +
			"' (codec " + std::to_string(Mpeg4) + ") until the next start");
		// Kept for later sequences as well: they open `Mpeg4` directly instead of trying the
		// hardware again at each change of size.
		m_sequenceCodec = Mpeg4;
		if (!tryCodec(codecName(Mpeg4), width, height, channels))
			return false;
		m_activeCodec.store(Mpeg4);
		log(Log::Info, "using VideoEncoder '" + codecName(Mpeg4) + "'");
		return true;
	}

	bool VideoEncoder::tryCodec(const std::string& name, int width, int height, int channels)
	{
		// The old context is not flushed, so packets it still holds back are dropped with the
		// sequence they belong to.
		freeCodecContext();
		const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
		if (!codec)
		{
			log(Log::Debug, "could not find VideoEncoder: " + name);
			return false;
		}
		const EncoderSettings settings = encoderSettings(name, m_preset, channels);
		if (!settings.supported)
		{
			log(Log::Error, "unsupported VideoEncoder: " + name);
			return false;
		}

		m_codecContext = avcodec_alloc_context3(codec);
		if (!m_codecContext)
		{
			log(Log::Error, "could not allocate the codec context of VideoEncoder: " + name);
			return false;
		}
		m_codecContext->width = width;
		m_codecContext->height = height;
		// One pts step is one frame: at 30 frames per second, pts 60 lies two seconds into the
		// sequence.
		m_codecContext->time_base = AVRational{1, m_fps};
		m_codecContext->framerate = AVRational{m_fps, 1};
		m_codecContext->gop_size = gopSize;
		m_codecContext->keyint_min = 1;
		m_codecContext->pix_fmt = toAv(settings.pixelFormat);
		if (settings.fixedQuantizer)
			m_codecContext->flags |= AV_CODEC_FLAG_QSCALE;
		// A negative value means the settings leave FFmpeg's default alone.
		if (settings.qmin >= 0)
			m_codecContext->qmin = settings.qmin;
		if (!settings.warning.empty())
			log(Log::Warning, settings.warning);

		AVDictionary* options = nullptr;
		for (const auto& [key, value] : settings.options)
			av_dict_set(&options, key.c_str(), value.c_str(), 0);
		// `avcodec_open2` removes the options it recognises and leaves the others in the
		// dictionary. What remains is logged below, and it must be freed whether or not the open
		// succeeded.
		const int result = avcodec_open2(m_codecContext, codec, &options);
		if (result >= 0 && options && Log::isAccepted(Log::Debug, kVideoEncoderCategory))
		{
			const AVDictionaryEntry* unused = nullptr;
			while ((unused = av_dict_get(options, "", unused, AV_DICT_IGNORE_SUFFIX)))
				Log::log(Log::Debug, kVideoEncoderCategory, std::string("option not used by ") + name + ": " + unused->key, "", -1);
		}
		av_dict_free(&options);
		if (result < 0)
		{
			log(Log::Error, "Could not use: " + name + " codec. Possible reasons: unsupported hardware, or faulty codec options");
			freeCodecContext();
			return false;
		}
		m_targetFormat = m_codecContext->pix_fmt;
		return true;
	}

	// An empty result can mean a failed step or an encoder still holding the frame back; the
	// caller treats both alike and goes on with the next image.
	std::vector<std::unique_ptr<ByteBuffer>> VideoEncoder::encodeFrame(const MemImage& image)
	{
		auto timer = m_frameTimer.startScopedTimer(10000);
		std::vector<std::unique_ptr<ByteBuffer>> messages;

		AVFrame* frame = nullptr;
		AVPacket* packet = nullptr;
		if (!allocateStep(frame, packet))
			return messages;

		frame->width = m_sequenceWidth;
		frame->height = m_sequenceHeight;
		frame->format = m_targetFormat;
		frame->sample_aspect_ratio = AVRational{1, 1};
		frame->pts = m_pts;
		// `m_pts` advances only once the codec has accepted a frame, so a failure on the first
		// image leaves the next one to be forced intra in its place.
		if (m_pts == 0 || m_pts == 1)
			frame->pict_type = AV_PICTURE_TYPE_I;
		// Allocates by the width, height and format set above, so these must come first; 32 is the
		// buffer alignment.
		if (av_frame_get_buffer(frame, 32) < 0)
		{
			failStep(frame, packet, "could not get ffmpeg frame buffer");
			return messages;
		}
		// The converter is passed by address and kept between frames; the destructor frees it.
		if (const char* error = VideoFrameConversion::fillFrame(frame, image, &m_swsContext))
		{
			failStep(frame, packet, error);
			return messages;
		}

		if (avcodec_send_frame(m_codecContext, frame) < 0)
		{
			failStep(frame, packet, "failed to send the frame to VideoEncoder");
			return messages;
		}
		++m_pts;

		// An encoder may hold frames back (EAGAIN: no packet yet) or return several at once.
		while (true)
		{
			const int result = avcodec_receive_packet(m_codecContext, packet);
			if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
				break;
			// Messages collected before the error are still returned.
			if (result < 0)
			{
				log(Log::Error, "failed to receive the packet from VideoEncoder");
				break;
			}
			VideoPacketHeader header;
			header.codec = m_activeCodec.load();
			header.frameId = m_frameId;
			header.sendTime = clockMs();
			header.width = m_sequenceWidth;
			header.height = m_sequenceHeight;
			header.payloadSize = packet->size;
			auto message = std::make_unique<ByteBuffer>(header.makeMessage(packet->data));
			// Releases the packet's data, so the message must hold its own bytes by now.
			av_packet_unref(packet);
			if (message->empty())
			{
				log(Log::Error, "failed to receive the packet from VideoEncoder");
				continue;
			}
			// Counts messages, not frames, and skips failed ones, so ids have no gaps. If an
			// encoder holds back three frames and returns one packet on the fourth, `m_pts` is 4
			// and `m_frameId` is 1.
			++m_frameId;
			messages.push_back(std::move(message));
		}
		av_frame_free(&frame);
		av_packet_free(&packet);
		return messages;
	}
}
