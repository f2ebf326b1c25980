#include "video/VideoDecoder.h"

#include "host/core/ThreadName.h"
#include "host/gl/ContextManager.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "video/VideoEncoder.h"
#include "video/VideoFrameConversion.h"
#include "video/VideoPacketHeader.h"
#include "video/VideoPayloadProbe.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace Quellmar
{
	namespace
	{
		const char* const kVideoDecoderCategory = "Stream.VideoDecoder";

		/// Device types tried in order for hardware decoding.
		struct HardwareDevice
		{
			AVHWDeviceType type;
			const char* name;
		};
		const HardwareDevice kHardwareDevices[] = {{AV_HWDEVICE_TYPE_CUDA, "CUDA"}};

		std::atomic<int> g_unavailableCodec{-1};
		/// The clock of the pauses between tries to open (`setReopenClockForTesting`); null: the steady clock.
		std::atomic<VideoDecoderReopen::Now> g_reopenClock{nullptr};

		VideoDecoderReopen::Clock::time_point reopenClockNow()
		{
			const VideoDecoderReopen::Now now = g_reopenClock.load();
			return now ? now() : VideoDecoderReopen::Clock::now();
		}

		bool isHardwareFormat(int format)
		{
			const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
			return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL);
		}

		bool isKeyFrame(const AVFrame* frame)
		{
#ifdef AV_FRAME_FLAG_KEY
			return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
			return frame->key_frame != 0;
#endif
		}
	}

	std::string FFmpegResultMessage(int result)
	{
		if (result == 0)
			return "success";
		if (result == AVERROR(EAGAIN))
			return "output is not available";
		if (result == AVERROR_EOF)
			return "the VideoDecoder has been fully flushed, and there will be no more output frames ";
		if (result == AVERROR(EINVAL))
			return " codec not opened, or it is an encoder > ";
		return "unknown result, code: " + std::to_string(result);
	}

	VideoDecoder::VideoDecoder()
		: CodecThreads("VideoDecoder", kVideoDecoderCategory)
		, m_reopen(&reopenClockNow)
	{
	}

	VideoDecoder::~VideoDecoder()
	{
		// Destroyed by a receiver of its images, on the decode thread: the statistics thread is
		// waited for, the decode thread ends by itself.
		endForDestruction();
		freeCodecContext();
		sws_freeContext(m_swsContext);
		m_swsContext = nullptr;
	}

	std::string VideoDecoder::decoderName(int codec, bool hardwareDevice)
	{
		switch (codec)
		{
			case VideoEncoder::H264Nvenc:
			case VideoEncoder::H264Qsv: return "h264";
			case VideoEncoder::Av1Nvenc:
			case VideoEncoder::LibaomAv1: return hardwareDevice ? "av1" : "libaom-av1";
			case VideoEncoder::Mpeg4: return "mpeg4";
			default: return "hevc";
		}
	}

	bool VideoDecoder::start()
	{
		if (!mayStartHere("VideoDecoder: a start from a receiver of its images is refused; a receiver may stop or destroy the "
						  "decoder (\"Ending an owner from its own callback\")"))
			return false;
		std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
		if (m_gate.hasThreads())
			return false;
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_stopRequested = false;
		}
		{
			std::lock_guard<std::mutex> lock(m_statsMutex);
			m_estimatedFps = 0.0;
			m_estimatedBytesPerSecond = 0;
		}
		m_decodeThreadEnded.store(false);
		m_gate.open();
		// Each thread waits for the threads ended before it that may be waited for now.
		m_gate.startThread([this, frameTimer = m_frameTimer]() {
			try
			{
				decodeLoop(*frameTimer);
			}
			catch (...)
			{
				// Outside any receiver, so the decoder still exists. The thread ends (its thread
				// object logs the exception): later messages are dropped.
				m_decodeThreadEnded.store(true);
				freeCodecContext();
				throw;
			}
		});
		m_gate.startThread([this]() { statsEstimationLoop(); });
		return true;
	}

	bool VideoDecoder::stop()
	{
		const bool fromOwnThread = m_gate.isOwnThread();
		const bool ended = stopThreads().ended;
		if (!fromOwnThread)
			m_decodeThreadEnded.store(false);
		return ended;
	}

	void VideoDecoder::wakeThreads()
	{
		{
			// The threads test their stop under this lock before they wait: none misses the wake-up.
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_queue.clear();
			m_queuedBytes = 0;
			m_droppedInBurst = 0;
			m_stopRequested = true;
		}
		m_wakeUp.notify_all();
		m_statsWakeUp.notify_all();
	}

	void VideoDecoder::releaseCodec() { freeCodecContext(); }

	void VideoDecoder::feedByteBuffer(std::unique_ptr<ByteBuffer> message)
	{
		if (!message)
			return;
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_stopRequested)
			{
				++m_droppedTotal;
				log(Log::Debug, "VideoDecoder is stopped, video message dropped");
				return;
			}
			if (m_decodeThreadEnded.load())
			{
				countDrop("the decode thread has ended after a failed initialisation", true);
				return;
			}
			m_queuedBytes += message->size();
			m_queue.push_back(std::move(message));
			enforceQueueLimitsLocked();
		}
		m_wakeUp.notify_one();
	}

	void VideoDecoder::enforceQueueLimitsLocked()
	{
		while (!m_queue.empty() && (m_queue.size() > m_maxQueuedMessages || m_queuedBytes > m_maxQueuedBytes))
		{
			m_queuedBytes -= m_queue.front()->size();
			m_queue.pop_front();
			countDrop("the queue is full, dropping the oldest messages", true);
		}
	}

	void VideoDecoder::skipToNewestSequenceStartLocked()
	{
		for (std::size_t index = m_queue.size(); index-- > 1;)
		{
			const auto header = VideoPacketHeader::read(m_queue[index]->view());
			if (!header || header->frameId != 0)
				continue;
			// Finished with by the decode thread as much as the messages it drops after taking them.
			m_droppedTotal += index;
			m_messagesProcessed.fetch_add(index);
			for (; index > 0; --index)
			{
				m_queuedBytes -= m_queue.front()->size();
				m_queue.pop_front();
			}
			return;
		}
	}

	void VideoDecoder::countTakenDrop()
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		++m_droppedTotal;
	}

	void VideoDecoder::countDrop(const char* reason, bool warn)
	{
		++m_droppedTotal;
		if (m_droppedInBurst++ == 0 && warn)
			log(Log::Warning, std::string("VideoDecoder drops video messages: ") + reason);
	}

	void VideoDecoder::restartDecoder()
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		m_sequenceRestartRequested = true;
	}

	void VideoDecoder::reinitialiseBeforeNextMessage()
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		m_restartRequested = true;
	}

	bool VideoDecoder::awaitsSequenceStart() const { return m_awaitsSequenceStart.load(); }

	void VideoDecoder::loseSequence(const std::string& why)
	{
		// The next sequence start comes with the header; a fresh decoder takes it.
		m_restartAtSequenceStart = true;
		if (m_awaitsSequenceStart.exchange(true))
			return;
		// The frames held as references are missing or damaged: none of them may serve a later frame.
		if (m_codecContext)
			avcodec_flush_buffers(m_codecContext);
		log(Log::Warning, "VideoDecoder lost the coded sequence (" + why + "): no frame until the start of a new one or a clean key frame");
	}

	void VideoDecoder::setUseHardwareAcceleration(bool on) { m_useHardwareAcceleration.store(on); }

	bool VideoDecoder::useHardwareAcceleration() const { return m_useHardwareAcceleration.load(); }

	bool VideoDecoder::hardwareAccelerationUsed() const { return m_hardwareAccelerationUsed.load(); }

	void VideoDecoder::restartWithoutHardwareAcceleration()
	{
		if (!m_hardwareAccelerationUsed.load())
			return;
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_useHardwareAcceleration.store(false);
			m_hardwareAccelerationUsed.store(false);
			m_restartRequested = true;
		}
		log(Log::Info, "Decoding failed! retrying without hardware acceleration");
	}

	double VideoDecoder::estimatedFPS() const
	{
		std::lock_guard<std::mutex> lock(m_statsMutex);
		return m_estimatedFps;
	}

	std::uint64_t VideoDecoder::estimatedBytesPerSeconds() const
	{
		std::lock_guard<std::mutex> lock(m_statsMutex);
		return m_estimatedBytesPerSecond;
	}

	Eigen::Vector2i VideoDecoder::detectedImageSize() const
	{
		std::lock_guard<std::mutex> lock(m_sizeMutex);
		return m_detectedSize;
	}

	void VideoDecoder::setQueueLimits(std::size_t maxMessages, std::size_t maxBytes)
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		m_maxQueuedMessages = maxMessages > 0 ? maxMessages : 1;
		m_maxQueuedBytes = maxBytes > 0 ? maxBytes : 1;
		enforceQueueLimitsLocked();
	}

	std::size_t VideoDecoder::maxQueuedMessages() const
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		return m_maxQueuedMessages;
	}

	std::size_t VideoDecoder::maxQueuedBytes() const
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		return m_maxQueuedBytes;
	}

	std::size_t VideoDecoder::queuedMessages() const
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		return m_queue.size();
	}

	std::uint64_t VideoDecoder::droppedMessages() const
	{
		std::lock_guard<std::mutex> lock(m_queueMutex);
		return m_droppedTotal;
	}

	bool VideoDecoder::hasFailed() const { return m_decodeThreadEnded.load(); }

	std::uint64_t VideoDecoder::messagesProcessed() const { return m_messagesProcessed.load(); }

	void VideoDecoder::setUnavailableCodecForTesting(int codec) { g_unavailableCodec.store(codec); }

	void VideoDecoder::setReopenClockForTesting(VideoDecoderReopen::Now now) { g_reopenClock.store(now); }

	void VideoDecoder::freeCodecContext()
	{
		if (m_codecContext)
			avcodec_free_context(&m_codecContext);
		m_codecContext = nullptr;
		if (m_hardwareDevice)
			av_buffer_unref(&m_hardwareDevice);
		m_hardwareDevice = nullptr;
	}

	void VideoDecoder::decodeLoop(LoggingTimer& frameTimer)
	{
		Threading::setCurrentThreadName("VideoDecoder");
		GL::ContextManager::get().ensureLocalContext();

		auto endByItself = [this]() {
			freeCodecContext();
			m_decoderValid = false;
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_decodeThreadEnded.store(true);
			m_queue.clear();
			m_queuedBytes = 0;
		};

		m_reopen = VideoDecoderReopen(&reopenClockNow);
		m_decoderValid = initDecoder();
		if (!m_decoderValid)
		{
			endByItself();
			return;
		}

		while (true)
		{
			// The decode thread is the only writer of the detected size: reading it before taking the
			// queue lock keeps the lock order (size before queue).
			const Eigen::Vector2i size = detectedImageSize();
			std::unique_ptr<ByteBuffer> message;
			bool initialise = false;
			std::uint64_t droppedInBurst = 0;
			{
				std::unique_lock<std::mutex> lock(m_queueMutex);
				// The thread's own stop: a new start may already have cleared the decoder's.
				while (m_queue.empty() && !Threading::CallbackGate::threadEnded())
					m_wakeUp.wait(lock);
				if (Threading::CallbackGate::threadEnded())
					break;
				// Without its sequence the decoder shows nothing before the next sequence start: a
				// start already queued is taken next (a decoder that falls behind, drops and asks for
				// a new sequence would otherwise find that start dropped from a full queue too).
				if (m_awaitsSequenceStart.load())
					skipToNewestSequenceStartLocked();
				message = std::move(m_queue.front());
				m_queue.pop_front();
				m_queuedBytes -= message->size();
				if (m_restartRequested && size.x() > 0 && size.y() > 0)
				{
					m_restartRequested = false;
					initialise = true;
				}
				if (m_sequenceRestartRequested)
				{
					m_sequenceRestartRequested = false;
					m_restartAtSequenceStart = true;
				}
				droppedInBurst = m_droppedInBurst;
				m_droppedInBurst = 0;
			}
			if (droppedInBurst > 0)
				log(Log::Warning, "VideoDecoder dropped " + std::to_string(droppedInBurst) + " video messages");

			if (initialise)
			{
				m_decoderValid = initDecoder();
				if (!m_decoderValid)
				{
					m_messagesProcessed.fetch_add(1);
					endByItself();
					return;
				}
			}
			if (!decodeFrame(*message, frameTimer))
			{
				// Stopped (a receiver's stop, or one that began meanwhile) or destroyed by a
				// receiver: whoever joins this thread, or the next start, frees the codec context.
				return;
			}
			m_messagesProcessed.fetch_add(1);
		}
		freeCodecContext();
	}

	void VideoDecoder::statsEstimationLoop()
	{
		Threading::setCurrentThreadName("VideoDecoderStats");
		const auto window = std::chrono::seconds(statisticsWindowSeconds);
		auto periodEnd = std::chrono::steady_clock::now() + window;
		while (true)
		{
			{
				std::unique_lock<std::mutex> lock(m_queueMutex);
				if (m_statsWakeUp.wait_until(lock, periodEnd, [] { return Threading::CallbackGate::threadEnded(); }))
					return;
			}
			periodEnd += window;
			std::lock_guard<std::mutex> lock(m_statsMutex);
			const std::size_t n = m_frameStats.size();
			m_estimatedFps = static_cast<double>(n) / statisticsWindowSeconds;
			std::uint64_t bytes = 0;
			for (const FrameStats& stats : m_frameStats)
				bytes += stats.messageSize;
			m_estimatedBytesPerSecond = n == 0 ? 0 : bytes / static_cast<std::uint64_t>(statisticsWindowSeconds);
			m_frameStats.clear();
		}
	}

	bool VideoDecoder::initDecoder(std::string* failure)
	{
		freeCodecContext();
		m_hardwareAccelerationUsed.store(false);
		const int codec = m_currentCodec;

		// The device is tried first: the decoder of the AV1 codecs depends on whether one exists.
		bool device = false;
		if (m_useHardwareAcceleration.load())
		{
			if (codec >= VideoEncoder::HevcNvenc && codec <= VideoEncoder::LibaomAv1)
			{
				log(Log::Info, "Requesting hardware acceleration");
				for (const HardwareDevice& entry : kHardwareDevices)
				{
					if (av_hwdevice_ctx_create(&m_hardwareDevice, entry.type, nullptr, nullptr, 0) >= 0)
					{
						log(Log::Info, std::string("Using '") + entry.name + "' hardware acceleration for decoding");
						device = true;
						break;
					}
					m_hardwareDevice = nullptr;
				}
				if (!device)
					log(Log::Warning, "Could not find any device for hardware acceleration, reverting to CPU based decoding");
			}
			else
				log(Log::Info, "Hardware acceleration is not supported for '" + decoderName(codec, false) + "'. Option ignored!");
		}

		const std::string name = decoderName(codec, device);
		if (Log::isAccepted(Log::Info, kVideoDecoderCategory))
		{
			const Eigen::Vector2i size = detectedImageSize();
			Log::log(Log::Info, kVideoDecoderCategory, fmt::format("[Client] Configuring VideoDecoder to: {}x{} | codec decoder: {}", size.x(), size.y(), name),
				"", -1);
		}

		// The messages are dropped until a decoder opens.
		const auto fail = [&](const std::string& cause) {
			const std::string text = "Could not open the video decoder '" + name + "' for codec " + std::to_string(codec) + ": " + cause;
			if (failure)
				*failure = text;
			else
				log(Log::Error, text);
			freeCodecContext();
			m_hardwareAccelerationUsed.store(false);
			return false;
		};
		const AVCodec* decoder = codec == g_unavailableCodec.load() ? nullptr : avcodec_find_decoder_by_name(name.c_str());
		if (!decoder)
			return fail("this FFmpeg has no such decoder");
		m_codecContext = avcodec_alloc_context3(decoder);
		if (!m_codecContext)
			return fail("no memory for its context");
		m_codecContext->max_pixels = maxFramePixels;
		if (device)
		{
			m_codecContext->hw_device_ctx = av_buffer_ref(m_hardwareDevice);
			m_hardwareAccelerationUsed.store(true);
			log(Log::Warning,
				"Current build does NOT support CUDA based color conversion! Thus, hardware acceleration is slowed by downloading the frame to RAM.");
		}
		const int opened = avcodec_open2(m_codecContext, decoder, nullptr);
		if (opened < 0)
		{
			char text[AV_ERROR_MAX_STRING_SIZE] = {};
			av_strerror(opened, text, sizeof(text));
			return fail(text);
		}
		return true;
	}

	bool VideoDecoder::openDecoder()
	{
		std::string failure;
		const bool opened = initDecoder(&failure);
		const auto lines = opened ? m_reopen.opened(decoderName(m_currentCodec, m_hardwareAccelerationUsed.load())) : m_reopen.failed(failure);
		for (const VideoDecoderReopen::Line& line : lines)
			log(line.level, line.text);
		return opened;
	}

	bool VideoDecoder::decodeFrame(const ByteBuffer& message, LoggingTimer& frameTimer)
	{
		auto timer = frameTimer.startScopedTimer(10000);

		std::string error;
		const std::optional<VideoPacketHeader> header = VideoPacketHeader::read(message.view(), &error);
		if (!header)
		{
			log(Log::Error, error + "; message dropped");
			countTakenDrop();
			return true;
		}
		if (header->payloadSize == 0)
		{
			// An empty packet would put FFmpeg's decoder into draining mode for good.
			log(Log::Error, "Video message without payload (frame id " + std::to_string(header->frameId) + "); message dropped");
			countTakenDrop();
			return true;
		}

		// A restart asked for waits for the start of a coded sequence: the header of the sequence
		// comes with its first message, and a decoder opened after it could not decode the rest. A
		// decoder that failed to open tries again at a sequence start, and otherwise after a pause
		// (`VideoDecoderReopen`); the message is not parsed for that.
		const bool beginsSequence = header->frameId == 0;
		const bool restartHere = beginsSequence && m_restartAtSequenceStart;
		const ByteBufferView payload = header->payload(message.view());
		const bool retryOpen = !m_decoderValid && header->codec == m_currentCodec && m_reopen.mayTry(beginsSequence);
		if (header->codec != m_currentCodec || restartHere || retryOpen)
		{
			if (header->codec < VideoEncoder::HevcNvenc || header->codec > VideoEncoder::Mpeg4)
				log(Log::Error, "Unknown codec in video message: " + std::to_string(header->codec) + ", decoding it with '" +
					decoderName(header->codec, false) + "'");
			m_currentCodec = header->codec;
			if (beginsSequence)
				m_restartAtSequenceStart = false;
			m_decoderValid = openDecoder();
			// Opened within a sequence, the decoder lacks what came before: it shows nothing before
			// a clean key frame.
			if (m_decoderValid && !beginsSequence)
				loseSequence("its decoder opened within a coded sequence");
		}
		if (!m_decoderValid)
		{
			countTakenDrop();
			return true;
		}

		bool gap = false;
		{
			std::lock_guard<std::mutex> lock(m_statsMutex);
			m_frameStats.push_back(FrameStats{header->frameId, header->sendTime, clockMs(), static_cast<std::uint64_t>(message.size())});
			if (static_cast<std::int64_t>(header->frameId) != static_cast<std::int64_t>(m_lastFrameId) + 1)
			{
				gap = true;
				log(Log::Error, "Gap in frame ids: " + std::to_string(m_lastFrameId) + " -> " + std::to_string(header->frameId));
			}
			m_lastFrameId = header->frameId;
		}
		// Messages of the sequence are missing (or the decoder began after its start): the frames
		// that refer to them cannot be decoded right.
		if (gap && !beginsSequence)
			loseSequence("a gap in the frame ids");
		// Between a lost sequence and the start of the next one (or a clean key frame) every frame
		// would be wrong, and a live image must not show a wrong frame as if it were good: only a
		// key frame decoded without errors is shown, and it ends the wait. A message the codec's
		// parser does not read as a key frame is dropped undecoded (counted).
		const bool waiting = m_awaitsSequenceStart.load() && !beginsSequence;
		if (waiting && !payloadIsKeyFrame(header->codec, payload, m_keyFrameProbes))
		{
			countTakenDrop();
			return true;
		}
		const Log::Level failureLevel = waiting ? Log::Debug : Log::Error;

		AVFrame* frame = nullptr;
		AVPacket* packet = nullptr;
		if (!allocateStep(frame, packet))
			return true;

		// The payload is not copied: FFmpeg copies a packet without its own buffer into a padded one.
		packet->data = reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data()));
		packet->size = static_cast<int>(payload.size());

		const int sent = avcodec_send_packet(m_codecContext, packet);
		if (sent != 0)
		{
			av_frame_free(&frame);
			av_packet_free(&packet);
			log(failureLevel, "failed on avcodec_send_packet, " + FFmpegResultMessage(sent));
			loseSequence("a message it could not decode");
			restartWithoutHardwareAcceleration();
			countTakenDrop();
			return true;
		}
		if (beginsSequence && m_awaitsSequenceStart.exchange(false))
			log(Log::Info, "VideoDecoder found the start of a coded sequence: decoding again");

		// Take every frame the decoder has ready; EAGAIN means it needs more packets first.
		bool gotFrame = false;
		bool shown = false;
		bool refused = waiting;   // the message is dropped unless one of its frames is shown
		while (true)
		{
			const int received = avcodec_receive_frame(m_codecContext, frame);
			if (received == 0)
			{
				if (!gotFrame)
				{
					gotFrame = true;
					std::lock_guard<std::mutex> sizeLock(m_sizeMutex);
					if (header->width != m_detectedSize.x() || header->height != m_detectedSize.y())
					{
						// The first size is only recorded: the open decoder is already right for it.
						const bool known = m_detectedSize.x() > 0 && m_detectedSize.y() > 0;
						m_detectedSize = Eigen::Vector2i(header->width, header->height);
						if (known)
							reinitialiseBeforeNextMessage();
					}
				}
				const bool damaged = (frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags;
				if (damaged)
				{
					// A frame the codec patched up is wrong, and so is every frame that refers to it:
					// none of them is shown.
					log(failureLevel, "Decoded frame of frame id " + std::to_string(header->frameId) +
						" is damaged, errors were concealed (flags " + std::to_string(frame->decode_error_flags) + "); frame dropped");
					loseSequence("a damaged frame");
					refused = true;
				}
				else if (m_awaitsSequenceStart.load())
				{
					// Only a key frame refers to nothing that was lost.
					if (isKeyFrame(frame))
					{
						m_awaitsSequenceStart.store(false);
						log(Log::Info, "VideoDecoder found a clean key frame (frame id " + std::to_string(header->frameId) + "): decoding again");
					}
					else
						refused = true;
				}
				if (!m_awaitsSequenceStart.load() && !damaged)
				{
					if (!emitFrame(frame, *header))
					{
						// Stopped or destroyed by a receiver of the image: the frames left in the
						// packet are not emitted, and only what this call owns is freed.
						av_frame_free(&frame);
						av_packet_free(&packet);
						return false;
					}
					shown = true;
				}
				av_frame_unref(frame);
				continue;
			}
			if (received == AVERROR(EAGAIN))
			{
				if (!gotFrame)
					log(Log::Debug, "No decoded frame yet after frame id " + std::to_string(header->frameId) + ": " + FFmpegResultMessage(received));
				break;
			}
			log(failureLevel, "failed on avcodec_receive_frame, " + FFmpegResultMessage(received));
			loseSequence("a message it could not decode");
			restartWithoutHardwareAcceleration();
			refused = true;
			break;
		}
		if (refused && !shown)
			countTakenDrop();
		av_frame_free(&frame);
		av_packet_free(&packet);
		return true;
	}

	bool VideoDecoder::emitFrame(AVFrame* frame, const VideoPacketHeader& header)
	{
		AVFrame* source = frame;
		AVFrame* downloaded = nullptr;
		if (isHardwareFormat(frame->format))
		{
			downloaded = av_frame_alloc();
			if (!downloaded)
			{
				log(Log::Error, "failed to allocate frame");
				return true;
			}
			const int result = av_hwframe_transfer_data(downloaded, frame, 0);
			if (result < 0)
			{
				av_frame_free(&downloaded);
				log(Log::Error, "Error while transferring frame device to host, Error code: " + std::to_string(result));
				return true;
			}
			source = downloaded;
		}

		std::shared_ptr<SharedImage> image;
		const int width = source->width;
		const int height = source->height;
		// The sender's frames have the size its header announces; a frame of another size comes
		// from a damaged or forged message and is not converted (nor allocated for).
		if (width != header.width || height != header.height)
			log(Log::Error, "Decoded frame of frame id " + std::to_string(header.frameId) + " is " + std::to_string(width) + "x" +
				std::to_string(height) + ", its message announces " + std::to_string(header.width) + "x" + std::to_string(header.height) +
				"; frame dropped");
		else
		{
			ImageDescriptor descriptor(PixelTypes::UByte, width, height, 1, 3);
			descriptor.setSpacing(1.0, 1.0, 1.0, false);
			image = std::make_shared<SharedImage>(descriptor);
			MemImage* memory = image->mem();
			static_assert(MemImage::kSlack >= VideoFrameConversion::kDestinationSlack, "the converter may write beyond the last row");
			if (!memory || !memory->data() || !memory->ownsMemory())
			{
				log(Log::Error, "failed to allocate the image of a decoded frame");
				image.reset();
			}
			else if (const char* error = VideoFrameConversion::frameToRgb(source, static_cast<unsigned char*>(memory->data()), &m_swsContext))
			{
				log(Log::Error, error);
				image.reset();
			}
		}
		if (downloaded)
			av_frame_free(&downloaded);
		if (!image)
			return true;

		// Refused once a stop has begun; after the emission the receivers may have stopped or
		// destroyed the decoder.
		Threading::CallbackGate::Pass pass(m_gate);
		if (!pass)
			return false;
		try
		{
			signalNewImage.emitSignal(image);
		}
		catch (const std::exception& e)
		{
			log(Log::Error, std::string("Exception in a receiver of decoded images: ") + e.what());
		}
		catch (...)
		{
			log(Log::Error, "Unknown exception in a receiver of decoded images");
		}
		return pass.open();
	}
}
