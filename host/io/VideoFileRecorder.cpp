/*
 * Turns a stream of in-memory images into an encoded video file through FFmpeg. Opening picks an
 * encoder and container, writes the header and starts a worker thread. Callers then hand over
 * images, which are copied into a bounded queue; the worker takes them off, converts them to YUV
 * 4:2:0, gives them a time slot, encodes them and writes the packets. The queue and its flags are
 * guarded by m_mutex, while the FFmpeg objects in Context belong to the worker until finish() has
 * joined it. Finishing drains the queue, flushes the encoder and writes the trailer, after which a
 * new recording can be initialized.
 */
#include "host/io/VideoFileRecorder.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace Quellmar
{
	namespace
	{
		const char* const kVideoFileRecorderCategory = "VideoFileRecorder";

		void logAt(Log::Level level, const std::string& message)
		{
			if (Log::isAccepted(level, kVideoFileRecorderCategory))
				Log::log(level, kVideoFileRecorderCategory, message, "", -1);
		}

		std::string avError(int code)
		{
			std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
			av_strerror(code, text.data(), text.size());
			return text.data();
		}

		// Goes by the capability flag first, then by the name. The listed pieces are searched for
		// anywhere in the name, not just at its end.
		bool isHardwareEncoder(const AVCodec* codec)
		{
			if (codec->capabilities & AV_CODEC_CAP_HARDWARE)
				return true;
			const std::string name = codec->name;
			for (const char* suffix : {"_nvenc", "_qsv", "_vaapi", "_v4l2m2m", "_amf", "_omx", "_videotoolbox", "_mf", "_vulkan"})
				if (name.find(suffix) != std::string::npos)
					return true;
			return false;
		}

		/// A software encoder of the same codec, or null.
		const AVCodec* softwareEncoderFor(const AVCodec* hardware)
		{
			// FFmpeg's default encoder for a codec id may itself be a hardware or experimental
			// one, so it is tested before use, and the full codec list is walked only if it does
			// not qualify.
			const AVCodec* preferred = avcodec_find_encoder(hardware->id);
			if (preferred && !isHardwareEncoder(preferred) && !(preferred->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
				return preferred;
			void* iterator = nullptr;
			while (const AVCodec* codec = av_codec_iterate(&iterator))
				if (av_codec_is_encoder(codec) && codec->id == hardware->id && !isHardwareEncoder(codec) &&
					!(codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
					return codec;
			return nullptr;
		}

		bool takesYuv420p(const AVCodec* codec)
		{
			if (!codec->pix_fmts)
				return true;   // the encoder does not say: let opening decide
			for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
				if (*f == AV_PIX_FMT_YUV420P)
					return true;
			return false;
		}

		// The caller owns the result and must free it with av_dict_free; no options give a null
		// dictionary, which FFmpeg accepts as empty.
		AVDictionary* dictionaryOf(const VideoFileRecorder::Options& options)
		{
			AVDictionary* dictionary = nullptr;
			for (const auto& [key, value] : options)
				av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
			return dictionary;
		}

		// AV_PIX_FMT_NONE doubles as the test for an unsupported channel count in encodeFrame, so
		// encodeOne only sees counts that have a format.
		AVPixelFormat sourceFormat(int channels)
		{
			switch (channels)
			{
				case 1: return AV_PIX_FMT_GRAY8;
				case 3: return AV_PIX_FMT_RGB24;
				case 4: return AV_PIX_FMT_RGBA;
				default: return AV_PIX_FMT_NONE;
			}
		}
	}

	// Owns the FFmpeg objects of one recording. The stream is the exception: it belongs to
	// formatContext and is freed with it.
	struct VideoFileRecorder::Context
	{
		const AVOutputFormat* outputFormat = nullptr;
		AVFormatContext* formatContext = nullptr;
		AVCodecContext* codecContext = nullptr;
		AVStream* stream = nullptr;
		AVFrame* frame = nullptr;
		AVPacket* packet = nullptr;
		SwsContext* sws = nullptr;
		// Slot of the last frame sent. Starting at -1 makes 0 the lowest slot a first frame can
		// get.
		std::int64_t lastPts = -1;
		bool fileOpen = false;

		// Also runs on a half-built context when initialize returns early; the FFmpeg free
		// functions used here accept null. The file has to be closed before formatContext, which
		// holds its handle, is freed.
		~Context()
		{
			sws_freeContext(sws);
			av_packet_free(&packet);
			av_frame_free(&frame);
			avcodec_free_context(&codecContext);
			if (formatContext)
			{
				if (fileOpen)
					avio_closep(&formatContext->pb);
				avformat_free_context(formatContext);
			}
		}
	};

	VideoFileRecorder::VideoFileRecorder() = default;

	VideoFileRecorder::~VideoFileRecorder()
	{
		// An exception leaving a destructor would end the program, so a failure while finishing is
		// only logged.
		try
		{
			clear();
		}
		catch (...)
		{
			logAt(Log::Error, "Exception while finishing the video file '" + m_path + "'");
		}
	}

	void VideoFileRecorder::setQueueCapacity(std::size_t capacity)
	{
		// A capacity of 0 would make the full-queue test in encodeFrame true even for an empty
		// queue, and every frame would be dropped.
		m_queueCapacity = capacity < 1 ? 1 : capacity;
	}

	// Gives the encoder really opened, which after a hardware fallback differs from the one asked
	// for. The name outlives the recording, until the next successful initialize.
	std::string VideoFileRecorder::encoderName() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_encoderName;
	}

	// Returns 0 on success and 1 on failure. Members are assigned only after the header is
	// written, so a failed call leaves the recorder's earlier state as it was.
	int VideoFileRecorder::initialize(int width, int height, int fps, int pixelFormat, const std::string& format,
		const std::string& encoder, Options options, const std::string& path)
	{
		if (m_context)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: it is still writing '" + m_path + "'; finalize it first");
			return 1;
		}
		if (pixelFormat != Yuv420p)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: unsupported output pixel format " + std::to_string(pixelFormat) +
				" (only 1, YUV 4:2:0)");
			return 1;
		}
		if (width < 1 || height < 1)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: invalid size " + std::to_string(width) + " x " + std::to_string(height) +
				" (width and height must be at least 1)");
			return 1;
		}
		if (fps < 1 || fps > 1000)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: invalid frame rate " + std::to_string(fps) + " (1 to 1000 frames per second)");
			return 1;
		}
		// YUV 4:2:0 stores one chroma sample per 2 x 2 pixels, so both sides are made even by
		// clearing the lowest bit: 641 becomes 640, and 1 becomes 0, which the next test refuses.
		const int evenWidth = width & ~1;
		const int evenHeight = height & ~1;
		if (evenWidth < 2 || evenHeight < 2)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: size " + std::to_string(width) + " x " + std::to_string(height) +
				" is too small for YUV 4:2:0 (at least 2 x 2)");
			return 1;
		}
		if (evenWidth != width || evenHeight != height)
			logAt(Log::Warning, "Video size " + std::to_string(width) + " x " + std::to_string(height) + " rounded down to " +
				std::to_string(evenWidth) + " x " + std::to_string(evenHeight) + " for YUV 4:2:0");
		if (path.empty())
		{
			logAt(Log::Error, "Cannot initialize the video recorder: no output path");
			return 1;
		}
		{
			// With the error_code overload a failing file system query yields false instead of
			// throwing, so it ends in the same message as a missing folder.
			std::error_code error;
			const std::filesystem::path folder = std::filesystem::path(path).parent_path();
			if (!folder.empty() && !std::filesystem::is_directory(folder, error))
			{
				logAt(Log::Error, "Cannot initialize the video recorder: the output folder '" + folder.string() + "' does not exist");
				return 1;
			}
		}

		const AVOutputFormat* outputFormat = format.empty() ? nullptr : av_guess_format(format.c_str(), nullptr, nullptr);
		if (!outputFormat)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: unknown container format '" + format + "'");
			return 1;
		}
		const AVCodec* codec = encoder.empty() ? nullptr : avcodec_find_encoder_by_name(encoder.c_str());
		if (!codec)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: unknown encoder '" + encoder + "'");
			return 1;
		}
		if (codec->type != AVMEDIA_TYPE_VIDEO)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: encoder '" + encoder + "' is not a video encoder");
			return 1;
		}
		// Only a definite "no" (0) is refused. A negative result means the container cannot tell,
		// and the attempt goes on.
		if (avformat_query_codec(outputFormat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
		{
			logAt(Log::Error, "Cannot initialize the video recorder: container format '" + format + "' cannot hold the codec of encoder '" +
				encoder + "'");
			return 1;
		}

		// From here on each early return frees what has been built so far through the Context
		// destructor. The options dictionary is not part of it and needs its own av_dict_free.
		auto context = std::make_unique<Context>();
		context->outputFormat = outputFormat;

		// Opens `candidate`; the options it did not use stay in `unused`.
		auto open = [&](const AVCodec* candidate, AVDictionary** unused, std::string* why) -> bool {
			avcodec_free_context(&context->codecContext);
			if (!takesYuv420p(candidate))
			{
				*why = "it does not take YUV 4:2:0 frames";
				return false;
			}
			AVCodecContext* c = avcodec_alloc_context3(candidate);
			if (!c)
			{
				*why = "out of memory";
				return false;
			}
			c->width = evenWidth;
			c->height = evenHeight;
			c->time_base = AVRational{1, fps};   // one tick per frame at the nominal rate
			c->framerate = AVRational{fps, 1};
			c->pix_fmt = AV_PIX_FMT_YUV420P;
			c->sample_aspect_ratio = AVRational{1, 1};
			// Such containers keep the codec's headers once in the file header rather than in the
			// stream. The flag must be set before the encoder is opened, since that is when it
			// produces them.
			if (outputFormat->flags & AVFMT_GLOBALHEADER)
				c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
			*unused = dictionaryOf(options);
			// Removes the options it recognizes from the dictionary. Each attempt therefore starts
			// from a fresh one, so that the fallback encoder sees the full set again.
			const int result = avcodec_open2(c, candidate, unused);
			if (result < 0)
			{
				*why = avError(result);
				av_dict_free(unused);
				avcodec_free_context(&c);
				return false;
			}
			context->codecContext = c;
			return true;
		};

		AVDictionary* unused = nullptr;
		std::string why;
		if (!open(codec, &unused, &why))
		{
			// Only a hardware encoder gets a second chance, as it can be compiled in and still
			// fail for want of a device or driver. For a software encoder the first error is
			// final.
			const AVCodec* software = isHardwareEncoder(codec) ? softwareEncoderFor(codec) : nullptr;
			if (!software)
			{
				logAt(Log::Error, "Cannot initialize the video recorder: could not open encoder '" + encoder + "' (" + why + ")");
				return 1;
			}
			logAt(Log::Warning, "Hardware encoder '" + encoder + "' could not be opened (" + why + "), falling back to the software encoder '" +
				software->name + "'");
			codec = software;
			if (!open(codec, &unused, &why))
			{
				logAt(Log::Error, "Cannot initialize the video recorder: could not open encoder '" + std::string(codec->name) + "' (" + why + ")");
				return 1;
			}
		}

		int result = avformat_alloc_output_context2(&context->formatContext, outputFormat, nullptr, path.c_str());
		if (result < 0 || !context->formatContext)
		{
			av_dict_free(&unused);
			logAt(Log::Error, "Cannot initialize the video recorder: could not set up container format '" + format + "' (" + avError(result) + ")");
			return 1;
		}
		context->stream = avformat_new_stream(context->formatContext, nullptr);
		context->frame = av_frame_alloc();
		context->packet = av_packet_alloc();
		if (!context->stream || !context->frame || !context->packet)
		{
			av_dict_free(&unused);
			logAt(Log::Error, "Cannot initialize the video recorder: out of memory");
			return 1;
		}
		// This is only a wish: writing the header may replace the stream's time base, which is why
		// drainEncoder rescales each packet.
		context->stream->time_base = context->codecContext->time_base;
		context->stream->avg_frame_rate = AVRational{fps, 1};
		// Needs the opened encoder, because the codec headers it copies exist only after opening.
		avcodec_parameters_from_context(context->stream->codecpar, context->codecContext);

		context->frame->format = AV_PIX_FMT_YUV420P;
		context->frame->width = evenWidth;
		context->frame->height = evenHeight;
		// Format, width and height must be set before this call, which sizes the planes from them;
		// 0 leaves the alignment to FFmpeg.
		result = av_frame_get_buffer(context->frame, 0);
		if (result < 0)
		{
			av_dict_free(&unused);
			logAt(Log::Error, "Cannot initialize the video recorder: out of memory (" + avError(result) + ")");
			return 1;
		}

		bool createdFile = false;
		// Containers with AVFMT_NOFILE do their own output and must not be given a file handle.
		if (!(outputFormat->flags & AVFMT_NOFILE))
		{
			result = avio_open(&context->formatContext->pb, path.c_str(), AVIO_FLAG_WRITE);
			if (result < 0)
			{
				av_dict_free(&unused);
				logAt(Log::Error, "Cannot initialize the video recorder: could not create '" + path + "' (" + avError(result) + ")");
				return 1;
			}
			context->fileOpen = true;
			createdFile = true;
		}
		// The options left over by the encoder go to the container here, so one option list serves
		// both. What remains afterwards was used by neither and is reported below without stopping
		// the recording.
		result = avformat_write_header(context->formatContext, &unused);
		if (result < 0)
		{
			av_dict_free(&unused);
			// Closes the file first, since some platforms refuse to delete an open one. The
			// remains of a file without a valid header are then removed.
			context.reset();
			if (createdFile)
				std::remove(path.c_str());
			logAt(Log::Error, "Cannot initialize the video recorder: could not write the header of '" + path + "' (" + avError(result) + ")");
			return 1;
		}
		const AVDictionaryEntry* entry = nullptr;
		while ((entry = av_dict_get(unused, "", entry, AV_DICT_IGNORE_SUFFIX)))
			logAt(Log::Warning, std::string("Option '") + entry->key + "' = '" + entry->value + "' was used by neither encoder '" + codec->name +
				"' nor container format '" + format + "'");
		av_dict_free(&unused);

		m_width = evenWidth;
		m_height = evenHeight;
		m_fps = fps;
		m_path = path;
		m_context = std::move(context);
		m_handedOver = 0;
		m_dropped = 0;
		m_encoded = 0;
		m_writeFailed = false;
		m_refusalLogged = false;
		m_scaleWarned = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_queue.clear();
			m_dropping = false;
			m_stopRequested = false;
			m_haveFirstTime = false;
			m_encoderName = codec->name;
		}
		// The worker reads m_context and the sizes without a lock, so they must be in place before
		// it starts. m_ok comes last, as encodeFrame turns images away until it is set.
		m_thread = std::make_unique<Threading::StoppableThread>(&VideoFileRecorder::encodeLoop, this);
		m_ok = true;
		logAt(Log::Info, "Recording video to '" + path + "': " + std::to_string(evenWidth) + " x " + std::to_string(evenHeight) + " at " +
			std::to_string(fps) + " fps, encoder '" + codec->name + "', format '" + format + "'");
		return 0;
	}

	// Returns true only if a copy of the image was queued. It does not wait for the encoder: with
	// a full queue the frame is dropped. A later encoding failure shows up as false on following
	// calls, through m_ok.
	bool VideoFileRecorder::encodeFrame(const MemImage& image)
	{
		if (!m_ok.load())
			return false;
		const ImageDescriptor& d = image.descriptor();
		if (d.pixelType != PixelTypes::UByte || d.slices != 1 || sourceFormat(d.channels) == AV_PIX_FMT_NONE || d.width < 1 || d.height < 1 ||
			!image.data())
		{
			// exchange returns the old value, so this is logged once per recording even with
			// several callers.
			if (!m_refusalLogged.exchange(true))
				logAt(Log::Error, "Refusing image " + d.toString() + ": only 8-bit single-slice images of 1, 3 or 4 channels are encoded");
			return false;
		}
		if ((d.width != m_width || d.height != m_height) && !m_scaleWarned.exchange(true))
			logAt(Log::Warning, "Images of " + std::to_string(d.width) + " x " + std::to_string(d.height) + " are scaled to the video's " +
				std::to_string(m_width) + " x " + std::to_string(m_height));

		// Taken before the lock, so that waiting for it does not shift the frame's time.
		const auto now = std::chrono::steady_clock::now();
		std::unique_lock<std::mutex> lock(m_mutex);
		++m_handedOver;
		if (m_queue.size() >= m_queueCapacity)
		{
			++m_dropped;
			// Only the first drop of a run is logged. The next frame that finds room ends the run,
			// and a later drop warns again.
			const bool burstStarts = !m_dropping;
			m_dropping = true;
			lock.unlock();
			if (burstStarts)
				logAt(Log::Warning, "The encoder is slower than the stream: dropping frames while " + std::to_string(m_queueCapacity) +
					" wait for it");
			return false;
		}
		m_dropping = false;
		if (!m_haveFirstTime)
		{
			m_haveFirstTime = true;
			m_firstTime = now;
		}
		const std::int64_t timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_firstTime).count();
		lock.unlock();

		// The copy is made outside the lock; its place in the queue is taken below.
		std::unique_ptr<MemImage> copy = image.clone();
		if (!copy)
		{
			++m_dropped;
			return false;
		}
		lock.lock();
		// finish() may have run while the image was being copied. The worker could already be
		// gone, and a frame queued now would not be encoded.
		if (m_stopRequested)
		{
			++m_dropped;
			return false;
		}
		m_queue.push_back(Frame{std::move(copy), timeMs});
		lock.unlock();
		m_wakeUp.notify_one();
		return true;
	}

	void VideoFileRecorder::encodeLoop()
	{
		try
		{
			while (true)
			{
				Frame frame;
				{
					// The lock covers only taking the frame out; converting and encoding happen
					// without it, so callers are not held up by a slow encoder.
					std::unique_lock<std::mutex> lock(m_mutex);
					m_wakeUp.wait(lock, [this] { return m_stopRequested || !m_queue.empty(); });
					if (m_queue.empty())
						break;   // stop requested and nothing waits
					frame = std::move(m_queue.front());
					m_queue.pop_front();
				}
				// After a failure the loop keeps emptying the queue without encoding, so finish()
				// can still join it.
				if (!m_writeFailed.load())
					encodeOne(frame);
				frame.image.reset();
			}
		}
		catch (const std::exception& e)
		{
			m_writeFailed = true;
			m_ok = false;
			logAt(Log::Error, std::string("Exception in the video recorder's encode thread: ") + e.what());
		}
		catch (...)
		{
			m_writeFailed = true;
			m_ok = false;
			logAt(Log::Error, "Unknown exception in the video recorder's encode thread");
		}
	}

	bool VideoFileRecorder::encodeOne(const Frame& frame)
	{
		Context& c = *m_context;
		const ImageDescriptor& d = frame.image->descriptor();
		// Reuses the converter while the image size and channel count stay the same and builds a
		// new one when they change, so images within one recording may differ. If that fails, only
		// this frame is skipped; m_writeFailed stays unset.
		c.sws = sws_getCachedContext(c.sws, d.width, d.height, sourceFormat(d.channels), m_width, m_height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
			nullptr, nullptr, nullptr);
		if (!c.sws)
		{
			logAt(Log::Error, "Could not convert an image of " + d.toString() + " for the video '" + m_path + "'");
			return false;
		}
		// The encoder may still hold a reference to the previous frame's planes. This call then
		// gives the frame new ones; writing into the old ones would alter a picture not yet
		// encoded.
		int result = av_frame_make_writable(c.frame);
		if (result < 0)
		{
			m_writeFailed = true;
			m_ok = false;
			logAt(Log::Error, "Could not prepare a video frame for '" + m_path + "' (" + avError(result) + ")");
			return false;
		}
		const std::uint8_t* source[1] = {static_cast<const std::uint8_t*>(frame.image->data())};
		// Takes the rows as tightly packed: 640 pixels of 3 channels give 1920 bytes per row.
		const int sourceStride[1] = {d.width * d.channels};
		sws_scale(c.sws, source, sourceStride, 0, d.height, c.frame->data, c.frame->linesize);

		// The frame's slot at the video's rate, counted from the first hand-over: a gap in the
		// frames leaves a gap in the video. Two frames in one slot (jitter, or a stream faster
		// than the rate) take the next free one.
		std::int64_t pts = static_cast<std::int64_t>(std::llround(static_cast<double>(frame.timeMs) * m_fps / 1000.0));
		if (pts <= c.lastPts)
			pts = c.lastPts + 1;
		c.lastPts = pts;
		c.frame->pts = pts;
		result = avcodec_send_frame(c.codecContext, c.frame);
		if (result < 0)
		{
			m_writeFailed = true;
			m_ok = false;
			logAt(Log::Error, "Could not encode a frame of '" + m_path + "' (" + avError(result) + ")");
			return false;
		}
		++m_encoded;
		// Emptying the encoder after each frame leaves it room to accept the next one.
		return drainEncoder();
	}

	// Writes out the packets that are ready. One frame may yield none, as encoders can hold frames
	// back, or several. Used by the worker after each frame and by finish() for the final flush.
	bool VideoFileRecorder::drainEncoder()
	{
		Context& c = *m_context;
		while (true)
		{
			int result = avcodec_receive_packet(c.codecContext, c.packet);
			// EAGAIN means the encoder wants more frames, EOF that a flush is complete; both are
			// normal ends.
			if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
				return true;
			if (result < 0)
			{
				m_writeFailed = true;
				m_ok = false;
				logAt(Log::Error, "Could not encode a frame of '" + m_path + "' (" + avError(result) + ")");
				return false;
			}
			av_packet_rescale_ts(c.packet, c.codecContext->time_base, c.stream->time_base);
			c.packet->stream_index = c.stream->index;
			// Takes over the packet's data and leaves the packet blank, so it can be reused
			// without an unref.
			result = av_interleaved_write_frame(c.formatContext, c.packet);
			if (result < 0)
			{
				m_writeFailed = true;
				m_ok = false;
				logAt(Log::Error, "Could not write to '" + m_path + "' (" + avError(result) + ")");
				return false;
			}
		}
	}

	// Needs an open m_context, which both callers check. Returns 0 only if encoding, trailer and
	// closing all succeeded.
	int VideoFileRecorder::finish()
	{
		// Turns new images away first; the stop flag then catches callers already past that check.
		// It is set under the lock so the worker cannot miss it between testing its condition and
		// going to sleep.
		m_ok = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_stopRequested = true;
		}
		m_wakeUp.notify_all();
		m_thread.reset();   // joins after the waiting frames are encoded

		int status = m_writeFailed.load() ? 1 : 0;
		Context& c = *m_context;
		if (!m_writeFailed.load())
		{
			// A null frame starts the flush, which releases the frames the encoder has held back.
			// Without it the end of the video would be lost.
			const int result = avcodec_send_frame(c.codecContext, nullptr);
			if (result < 0 || !drainEncoder())
				status = 1;
		}
		const int trailer = av_write_trailer(c.formatContext);
		if (trailer < 0)
		{
			logAt(Log::Error, "Could not finish '" + m_path + "' (" + avError(trailer) + ")");
			status = 1;
		}
		if (c.fileOpen)
		{
			// Closed here rather than left to the Context destructor, because writing out the last
			// buffered bytes can fail and only this path reports it. Clearing fileOpen keeps the
			// destructor from closing again.
			const int closed = avio_closep(&c.formatContext->pb);
			c.fileOpen = false;
			if (closed < 0)
			{
				logAt(Log::Error, "Could not close '" + m_path + "' (" + avError(closed) + ")");
				status = 1;
			}
		}
		m_context.reset();

		const std::size_t dropped = m_dropped.load();
		if (dropped > 0)
			logAt(Log::Warning, std::to_string(dropped) + " of " + std::to_string(m_handedOver.load()) +
				" frames dropped: the encoder was slower than the stream");
		logAt(status == 0 ? Log::Info : Log::Error, std::string(status == 0 ? "Finished" : "Finished with errors") + " the video '" + m_path +
			"': " + std::to_string(m_encoded.load()) + " frames");
		return status;
	}

	// Returns 1 when no recording is open, so a second call in a row reports 1 even if the first
	// succeeded.
	int VideoFileRecorder::finalize()
	{
		if (!m_context)
		{
			logAt(Log::Debug, "Nothing to finalize: no video file is open");
			return 1;
		}
		return finish();
	}

	// Ends a running recording but discards the status; a caller who needs to know whether the
	// file is complete uses finalize().
	void VideoFileRecorder::clear()
	{
		if (m_context)
			finish();
		m_ok = false;
	}
}
