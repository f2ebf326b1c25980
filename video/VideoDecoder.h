#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/LoggingTimer.h"
#include "host/core/Signal.h"
#include "video/CodecThreads.h"
#include "video/VideoDecoderReopen.h"

#include <Eigen/Core>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Quellmar
{
	class SharedImage;
	struct VideoPacketHeader;

	/// Text of a result of `avcodec_send_packet` or `avcodec_receive_frame`.
	std::string FFmpegResultMessage(int result);

	/// Decodes the video packet messages of a remote viewer's video channel into RGB images.
	///
	/// Messages fed from any thread wait in a bounded queue; a decode thread of its own (with an
	/// OpenGL context current) decodes them in arrival order with FFmpeg, optionally on a CUDA
	/// device, converts every decoded frame into an 8-bit, 3-channel `SharedImage` and emits it
	/// on `signalNewImage`. A statistics thread estimates the rate of messages and bytes over
	/// periods of 3 seconds.
	///
	/// The decoder follows the codec and the frame size announced by the message headers,
	/// re-initialising itself when either changes. Messages that fail the header checks, that
	/// FFmpeg refuses, or that arrive while no decoder could be opened are dropped with a logged
	/// error (while the decoder waits as below, FFmpeg's refusals are logged at debug level only);
	/// decoding continues with the next message.
	///
	/// A decoder that lost its coded sequence (a gap in the frame ids within a sequence, also when
	/// it began after the sequence's first messages, a message FFmpeg refuses, a frame FFmpeg
	/// reports damaged, or a decoder opened within a sequence) cannot decode the rest of it right:
	/// it logs a warning, drops the frames it holds as references, and `awaitsSequenceStart` holds
	/// until the first message of a new sequence (frame id 0, with the sequence's header; the
	/// decoder is opened anew before it) or a clean key frame: a message that decodes, without an
	/// error and with nothing concealed, into a key frame, which refers to nothing that was lost.
	/// Meanwhile it shows nothing: a message the codec's parser reads as a key frame is decoded,
	/// and shown only when it decodes into a clean key frame; the others are dropped undecoded
	/// (each message not shown counted in `droppedMessages`), so no frame known to be wrong reaches
	/// a receiver; a sequence start already queued is taken next, the messages before it dropped. Its owner asks
	/// the sender for a new sequence meanwhile; a sender that does not answer heals at its next key
	/// frame.
	///
	/// A decoder that failed to open drops the messages and tries again at the next sequence start,
	/// and at any other message only after a pause of 1 s, doubled after each failed try up to 30 s
	/// (`VideoDecoderReopen`, which logs each cause of failure once and counts the tries). Opened
	/// within a sequence, it then waits for a clean key frame as above. A message is parsed (for
	/// whether it is a key frame) only by a decoder that waits for one, and at most once.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): both threads belong to one `Threading::CallbackGate`, and every emission of
	/// `signalNewImage` passes it. A receiver of the images (on the decode thread) may stop or
	/// destroy the decoder: nothing is emitted after the stop, not even the frames left in the
	/// packet being decoded, and the decode thread returns without touching the decoder; it is
	/// waited for by the next `start`, `stop` or the destructor from another thread, or ends by
	/// itself when the decoder was destroyed. A stop from another thread waits for an emission
	/// under way, unless its receiver asked for an end it may wait for; a `start` on the decode
	/// thread is refused (false, with a logged error that names the rule).
	class VideoDecoder : private CodecThreads
	{
	public:
		/// One record per message taken up for decoding.
		struct FrameStats
		{
			std::int32_t frameId = 0;
			std::int64_t sendTime = 0;      ///< header's send time, milliseconds
			std::int64_t arrivalTime = 0;   ///< system clock when decoding began, milliseconds
			std::uint64_t messageSize = 0;  ///< bytes of the whole message
		};

		/// Default bound of the queue in messages: about 8 seconds of video at 30 frames per second.
		static constexpr std::size_t defaultMaxQueuedMessages = 256;
		/// Default bound of the queue in bytes.
		static constexpr std::size_t defaultMaxQueuedBytes = std::size_t(64) << 20;
		/// Length of one statistics period in seconds.
		static constexpr int statisticsWindowSeconds = 3;
		/// Largest frame, in pixels, the decoder opens frames for (8192 x 8192, the largest frame of
		/// the hardware encoders): a few bytes of bitstream cannot make it allocate more.
		static constexpr std::int64_t maxFramePixels = std::int64_t(8192) * 8192;

		/// One emission per decoded frame, on the decode thread. Connect before `start`; the signal
		/// takes no lock.
		SignalImpl<false, std::shared_ptr<SharedImage>> signalNewImage;

		VideoDecoder();
		/// Stops as `stop` does, then frees the codec and the converter. Called by a receiver of
		/// `signalNewImage` (on the decode thread), it waits for the statistics thread only: the
		/// decode thread ends by itself once the receiver returns, without touching the destroyed
		/// decoder.
		~VideoDecoder();
		VideoDecoder(const VideoDecoder&) = delete;
		VideoDecoder& operator=(const VideoDecoder&) = delete;

		/// Starts the decode and statistics threads. False while they run (also after the decode
		/// thread ended by itself) until `stop`; threads that an earlier stop left to end are waited
		/// for here first, where they may be. Refused (false, an error logged) on the decoder's own
		/// threads.
		bool start();
		/// Drops the queued messages, ends both threads, emits nothing from then on and waits for
		/// the threads. True when both have ended; false when one was left to end by itself: the
		/// calling thread (a receiver of `signalNewImage` stopped the decoder), or a decode thread
		/// whose receiver asked for an end it may wait for. Such a thread touches nothing of the
		/// decoder once its receiver returns, and the next `start`, `stop` or the destructor waits
		/// for it; an owner that is carrying out that very end keeps the decoder until then.
		bool stop();
		/// Queues one message. Dropped while stopped or after the decode thread ended by itself;
		/// when the queue is full, the oldest messages make room. Drops are counted and logged.
		void feedByteBuffer(std::unique_ptr<ByteBuffer> message);
		/// The decoder is initialised again before the next message that begins a coded sequence
		/// (frame id 0): a sender restarted for a new configuration sends the header of the new
		/// sequence with its first message, which the new decoder must see.
		void restartDecoder();
		/// True while the decoder has lost its coded sequence and waits for the start of a new one or
		/// a clean key frame (see the class comment). Any thread.
		bool awaitsSequenceStart() const;

		/// The option to request a CUDA device at the next initialisation (default on).
		void setUseHardwareAcceleration(bool on);
		bool useHardwareAcceleration() const;
		/// Whether the last initialisation created the CUDA device.
		bool hardwareAccelerationUsed() const;
		/// After a failed decode with the CUDA device: turns the option off and requests a restart.
		void restartWithoutHardwareAcceleration();

		/// Messages per second over the last completed statistics period (0 before the first).
		double estimatedFPS() const;
		/// Bytes per second over the last completed statistics period (0 before the first).
		std::uint64_t estimatedBytesPerSeconds() const;
		/// Width and height announced by the decoded messages; (-1, -1) before the first.
		Eigen::Vector2i detectedImageSize() const;

		/// Bounds of the queue (each at least 1); a smaller bound drops the oldest queued messages.
		void setQueueLimits(std::size_t maxMessages, std::size_t maxBytes);
		std::size_t maxQueuedMessages() const;
		std::size_t maxQueuedBytes() const;
		/// Messages waiting in the queue.
		std::size_t queuedMessages() const;
		/// Messages dropped without a frame shown since construction: queue overflow, fed while
		/// stopped or after the decode thread ended, invalid headers, no open decoder, refused by
		/// FFmpeg, decoded into a damaged frame, or part of a lost sequence.
		std::uint64_t droppedMessages() const;
		/// True when the decode thread ended by itself (failed initialisation) and `stop` has not
		/// been called yet.
		bool hasFailed() const;
		/// Messages the decode thread has finished with (decoded or dropped) since construction.
		std::uint64_t messagesProcessed() const;
		/// Messages parsed for whether they are key frames since construction (each at most once,
		/// only while waiting for a key frame); for tests and diagnostics.
		std::uint64_t keyFrameProbes() const { return m_keyFrameProbes.load(); }

		/// Test hook: initialisations for this codec value fail as if FFmpeg had no decoder for it
		/// (-1: none).
		static void setUnavailableCodecForTesting(int codec);
		/// Test hook: the clock of the pauses between tries to open a decoder (null: the steady clock).
		static void setReopenClockForTesting(VideoDecoderReopen::Now now);

		/// The FFmpeg decoder for a codec value: "h264" for 2 and 3; "av1" for 4 and 5 with a
		/// hardware device, "libaom-av1" without; "mpeg4" for 6; "hevc" for all others.
		static std::string decoderName(int codec, bool hardwareDevice);

	private:
		/// Decodes until the thread is ended. Returns at once, touching nothing of the decoder,
		/// when a receiver ended or destroyed it.
		void decodeLoop(LoggingTimer& frameTimer);
		void statsEstimationLoop();
		/// Opens the decoder for `m_currentCodec`. A failure is logged as an error, or, with
		/// `failure`, only written there.
		bool initDecoder(std::string* failure = nullptr);
		/// `initDecoder` for a decoder that failed to open or opens within the decoding: the try
		/// is counted and logged by `m_reopen`.
		bool openDecoder();
		/// False when a receiver of a frame ended or destroyed the decoder: nothing of it is touched
		/// any more.
		bool decodeFrame(const ByteBuffer& message, LoggingTimer& frameTimer);
		/// Converts and emits one frame; false as `decodeFrame`.
		bool emitFrame(AVFrame* frame, const VideoPacketHeader& header);
		/// Drops the queued messages and wakes both threads (a stop).
		void wakeThreads() override;
		void releaseCodec() override;
		/// Initialises the decoder again before the next message (once a size is known).
		void reinitialiseBeforeNextMessage();
		/// The coded sequence is lost: the decoder waits for a new one (decode thread).
		void loseSequence(const std::string& why);
		void freeCodecContext();
		/// Expects m_queueMutex held: drops the oldest messages beyond the bounds.
		void enforceQueueLimitsLocked();
		/// Expects m_queueMutex held: drops (counted) the queued messages before the newest one that
		/// begins a sequence, if one is queued.
		void skipToNewestSequenceStartLocked();
		/// Counts a message the decode thread took and shows no frame of (decode thread).
		void countTakenDrop();
		/// Counts a dropped message; logs the first of a burst at warning level.
		void countDrop(const char* reason, bool warn);

		mutable std::mutex m_queueMutex;   ///< queue, requests, bounds, drop counters, hardware flag clearing
		mutable std::mutex m_sizeMutex;    ///< detected size (taken before m_queueMutex when both are held)
		mutable std::mutex m_statsMutex;   ///< statistics, estimates, last frame id
		std::condition_variable m_wakeUp;
		std::condition_variable m_statsWakeUp;

		bool m_stopRequested = false;
		bool m_restartRequested = false;           ///< before the next message
		bool m_sequenceRestartRequested = false;   ///< before the next sequence start (`restartDecoder`)
		std::atomic<bool> m_useHardwareAcceleration{true};
		std::atomic<bool> m_hardwareAccelerationUsed{false};

		std::deque<std::unique_ptr<ByteBuffer>> m_queue;
		std::size_t m_queuedBytes = 0;
		std::size_t m_maxQueuedMessages = defaultMaxQueuedMessages;
		std::size_t m_maxQueuedBytes = defaultMaxQueuedBytes;
		std::uint64_t m_droppedTotal = 0;
		std::uint64_t m_droppedInBurst = 0;

		Eigen::Vector2i m_detectedSize{-1, -1};

		std::vector<FrameStats> m_frameStats;
		std::uint64_t m_estimatedBytesPerSecond = 0;
		double m_estimatedFps = 0.0;
		std::int32_t m_lastFrameId = -1;

		std::atomic<bool> m_decodeThreadEnded{false};   ///< ended by itself; fed messages are dropped
		std::atomic<std::uint64_t> m_messagesProcessed{0};
		std::atomic<std::uint64_t> m_keyFrameProbes{0};
		/// Held by the decode thread while it runs: a decoder destroyed by a receiver of its images
		/// does not take it away under the scope timing the frame.
		const std::shared_ptr<LoggingTimer> m_frameTimer = std::make_shared<LoggingTimer>("decodeFrame", "VideoDecoder", false, Log::Info, true);

		// Owned by the decode thread while it runs.
		int m_currentCodec = 0;
		bool m_decoderValid = false;          ///< an initialisation succeeded and no later one failed
		bool m_restartAtSequenceStart = false;   ///< initialise again before the next message with frame id 0
		VideoDecoderReopen m_reopen;
		std::atomic<bool> m_awaitsSequenceStart{false};
		AVCodecContext* m_codecContext = nullptr;
		AVBufferRef* m_hardwareDevice = nullptr;
		SwsContext* m_swsContext = nullptr;
	};
}
