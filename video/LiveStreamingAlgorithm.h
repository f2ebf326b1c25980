#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/ByteBuffer.h"
#include "host/core/CallbackGate.h"
#include "stream/StreamFps.h"
#include "video/VideoEncoder.h"

#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace Quellmar
{
	class ImageStream;
	class SignalConnection;
	class StreamData;

	namespace Network
	{
		template<typename T>
		class WebsocketServer;
	}

	/// Serves a running 2D image stream to one remote viewer ("Streaming;Live Streaming
	/// Algorithm"): the frames are encoded by a `VideoEncoder` and each packet goes out as one
	/// binary message of the video server; the control server carries the viewer's requests and
	/// the replies (`onReceiveMessage`) and, while streaming, a heartbeat "a" every 100 ms.
	///
	/// `compute` creates both servers, each with one I/O thread. Each server admits one client:
	/// its admission and registration are one step under the streaming lock, so that a stop of
	/// the servers at any moment leaves no client registered. A refused client is logged once as a
	/// warning naming the reason ("Video client H:P refused: another viewer is being served
	/// (H:P). ...", "... the servers are stopping. ...", "... no encoder could be opened ...").
	/// Streaming starts when a video client connects and the encoder starts (a client whose
	/// encoder does not start is refused), and ends when that client leaves, when the encoder
	/// ends by itself, or when the servers are stopped. A viewer that closed or reset its
	/// connection and connects again at once is served: its old session ends first (see
	/// `WebsocketServer`). A client that answers nothing for `viewerAnswerLimit` (a viewer that
	/// vanished), or whose WebSocket handshake has not completed within it (a port scan, a peer
	/// that connected and died), is disconnected by its server; so is one whose message exceeds
	/// its channel's read limit (`maxControlMessageSize`, `maxVideoChannelMessageSize`).
	///
	/// Frames the encoder cannot take (more than one slice, not 8 bits, not 3 or 4 channels)
	/// are skipped. Each of these checks logs its first skip while streaming; further skips are
	/// counted and the count is logged at most every `skippedFrameReportInterval` (and when
	/// streaming stops). While every frame is skipped, `streamingProblem` names the reason.
	///
	/// The first packet the video client gets begins a coded sequence (with the stream's header).
	/// Streaming starts when the client is accepted, before its WebSocket handshake ends; until the
	/// client takes messages, frames are checked but not encoded, so the codec opens once, for the
	/// first frame the client can get. A packet that still reaches no client is neither sent nor
	/// counted, and the encoder restarts once. The control request "requestKeyFrame" (a viewer
	/// whose decoder lost the sequence) restarts the encoder too, at most once every
	/// `sequenceRequestInterval`; a request that comes while a new sequence is pending (not begun
	/// by an image yet) changes nothing, and one that comes sooner is dropped with a debug line.
	///
	/// A slow video client: at most `maxQueuedPackets` packets wait for it; older ones are
	/// dropped (logged once per burst by the server) and the encoder restarts so that the next
	/// packet begins a new coded sequence. A client with a full backlog to which nothing could be
	/// written for `stalledClientTimeout` is disconnected with a warning, which stops streaming.
	/// The backlog fills only once the connection's buffers in the systems of both ends are full
	/// (a few MB on a local connection: at a low bit rate a minute's worth); a client that reads
	/// nothing answers nothing either, and the answer limit disconnects it sooner.
	///
	/// Threads: the GUI thread runs `compute`, the setters, `stopServers` and the destructor; the
	/// video server's I/O thread admits the video client and starts and stops streaming; the
	/// control server's I/O thread admits the control client and answers requests; the producer
	/// of the input stream runs `onStreamData`; the encoder's thread sends the packets; the
	/// heartbeat thread sends "a" and watches for a stalled video client.
	///
	/// Its own threads follow docs/architecture.md, "Ending an owner from its own callback": the
	/// encoder's callbacks (the packets, the failure) pass the encoder's gate and only send or ask
	/// the video server to close a client, and the heartbeat thread belongs to a
	/// `Threading::CallbackGate` and calls nothing back. Stopping streaming (on the GUI thread or
	/// on the video server's thread when the client leaves) waits for a packet callback under way
	/// and for the heartbeat, which a stop never waits for on its own thread.
	class LiveStreamingAlgorithm : public Algorithm
	{
	public:
		/// Packets that may wait for one video client (about one second of video).
		static constexpr std::size_t maxQueuedPackets = 30;
		/// A video client whose backlog is full and to which nothing could be written for this long
		/// is disconnected.
		static constexpr std::chrono::seconds stalledClientTimeout{10};
		/// The highest port the panel offers and the viewer (`RemoteVideoStream`) takes: a port of
		/// the system's choice (port 0) is one up to this.
		static constexpr int maxViewerPort = 50000;
		/// By default, a client of either server that answers nothing for this long (not even a
		/// ping: a viewer that vanished without closing its connections) is disconnected.
		static constexpr std::chrono::milliseconds defaultViewerAnswerLimit{2000};
		/// Read limit of the control channel: a client whose message would be longer is
		/// disconnected with a warning, and no more of the message is read than this.
		static constexpr std::size_t maxControlMessageSize = 64 * 1024;
		/// Read limit of the video channel, where a viewer sends nothing but control frames:
		/// treated as the control channel's.
		static constexpr std::size_t maxVideoChannelMessageSize = 4 * 1024;
		/// A frame check that keeps skipping frames reports its count at most this often.
		static constexpr std::chrono::seconds skippedFrameReportInterval{10};
		/// The control channel's requests for a new sequence restart the encoder at most this often:
		/// a little less than the viewer's interval between two requests
		/// (`RemoteVideoStream::sequenceRequestInterval`, 1000 ms), so that a request that arrives up
		/// to 200 ms early (network jitter) is still taken.
		static constexpr std::chrono::milliseconds sequenceRequestInterval{800};

		explicit LiveStreamingAlgorithm(ImageStream& inputStream);
		~LiveStreamingAlgorithm() override;

		/// True for exactly one 2D image stream (kind 5); stores a new algorithm for it in `out` when given.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Creates and starts the two servers.
		void compute() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		int videoTransferPort() const { return m_videoTransferPort; }
		int controlTransferPort() const { return m_controlTransferPort; }
		std::string host() const;
		VideoEncoder::Preset preset() const { return m_preset; }

		/// Stores the port when it lies in 1025 to 65535 or is 0 (a free port of the system's
		/// choice, read back by `boundVideoPort` or `boundControlPort`), else logs an error and
		/// keeps the old one.
		void setVideoTransferPort(int port);
		void setControlTransferPort(int port);
		void setHost(const std::string& host);
		void setPreset(VideoEncoder::Preset preset) { m_preset = preset; }
		void setEncoderId(VideoEncoder::Codec codec) { m_encoderId = codec; }
		/// How long a client may answer nothing (default `defaultViewerAnswerLimit`; 0: no limit, a
		/// client that reads nothing is then disconnected by the stalled-client rule only). A
		/// connection's WebSocket handshake is bounded by it as well (by
		/// `defaultViewerAnswerLimit` when it is 0): one that has not shown itself a client within
		/// it is closed, and its registration forgotten. For the servers of the next `compute`.
		void setViewerAnswerLimit(std::chrono::milliseconds limit) { m_viewerAnswerLimitMs = std::max<long long>(limit.count(), 0); }
		std::chrono::milliseconds viewerAnswerLimit() const { return std::chrono::milliseconds(m_viewerAnswerLimitMs.load()); }

		bool isCurrentlyStreaming() const { return m_streaming.load(); }
		/// True when the video server exists (a warning when only the control server does).
		bool isServerRunning() const;

		/// Starts the encoder and the heartbeat; false, with a warning that says why, when already
		/// streaming, when the servers are stopping or when the encoder did not start.
		bool startStreaming();
		void stopStreaming();
		/// Stops streaming and destroys both servers; blocks for about two seconds when both exist
		/// (each server's stop and its destruction pause 500 ms).
		void stopServers();

		/// Per-frame slot of the input stream.
		void onStreamData(std::shared_ptr<const StreamData> data);
		/// Handles one text of the control channel.
		void onReceiveMessage(std::string_view text);

		/// Ports the servers are bound to (0 when there is no server): the system's choice for port 0.
		unsigned short boundVideoPort() const;
		unsigned short boundControlPort() const;
		/// Video packets dropped for slow clients so far.
		std::size_t droppedVideoPackets() const;
		/// Video packets queued for the video client so far (those dropped for a slow client
		/// included). A packet no client was ready for (the client's handshake still under way) is
		/// not sent and not counted: the next packet a client gets begins a coded sequence.
		std::uint64_t sentVideoPackets() const { return m_sentVideoPackets.load(); }

		/// Why no frame goes out: the message of the check that skipped the newest frame while
		/// streaming, when no image of it was fed; "Waiting for a viewer" while the servers serve
		/// and no video client takes messages (none is connected, or its handshake is under way);
		/// empty once a frame is fed to the encoder for a client, and while the servers are stopped.
		/// Any thread.
		std::string streamingProblem() const;
		/// Frames skipped (wholly or in part) by the frame checks since streaming started.
		std::uint64_t skippedFrames() const;
		/// The interval of the skip counts (default `skippedFrameReportInterval`).
		void setSkippedFrameReportInterval(std::chrono::milliseconds interval);

		/// For tests only: called on the video server's thread in the admission of a video client,
		/// with the streaming lock held, once the encoder has started and before the client is
		/// registered. The I/O thread reads it unguarded: set it only while no server runs (before
		/// `compute`, or after `stopServers`). Null, the default, calls nothing.
		void setAdmissionHookForTesting(std::function<void()> hook) { m_admissionHook = std::move(hook); }

	private:
		void heartbeatControlChannelLoop();
		void onPacket(std::unique_ptr<ByteBuffer> packet, bool firstOfSequence);
		void onEncoderFailed();
		void onVideoClientEvent(bool connected, const std::string& host, int port, bool* refuse);
		void onControlClientEvent(bool connected, const std::string& host, int port, bool* refuse);
		/// Admits and registers a video client in one step, starting streaming for it; the reason
		/// of a refusal otherwise.
		std::optional<std::string> admitVideoClient(const std::string& host, int port);
		/// `startStreaming` with m_streamingMutex held: null once streaming started, else why not.
		const char* startStreamingLocked();
		void closeStalledVideoClient();
		void setServing(bool serving);
		void sendControl(const std::string& text);
		/// A viewer's request for a new coded sequence ("requestKeyFrame"), taken at most once every
		/// `sequenceRequestInterval`.
		void takeSequenceRequest();

		/// The frame checks, each reported on its own.
		enum FrameCheck
		{
			MultipleSlices = 0,
			NotEightBit = 1,
			ChannelCount = 2,
			FrameCheckCount = 3
		};
		/// Logs or counts a frame skipped by `check`; needs m_streamingMutex.
		void reportSkippedFrame(FrameCheck check, std::chrono::steady_clock::time_point now);
		/// Logs the counts not reported yet and starts over; needs m_streamingMutex.
		void flushSkippedFrameReports();
		void setStreamingProblem(const char* reason);

		ImageStream& m_inputStream;
		std::atomic<int> m_videoTransferPort{3888};
		std::atomic<int> m_controlTransferPort{4051};
		std::atomic<VideoEncoder::Preset> m_preset{VideoEncoder::LowLatency};
		mutable std::mutex m_hostMutex;
		std::string m_host = "localhost";
		std::atomic<bool> m_streaming{false};
		/// Set while a forwarded configuration is applied to the input stream (application thread).
		std::atomic<bool> m_configuringInput{false};
		std::shared_ptr<SignalConnection> m_dataConnection;
		std::shared_ptr<SignalConnection> m_requestConnection;
		std::shared_ptr<SignalConnection> m_parametersConnection;
		std::mutex m_streamingMutex;
		bool m_serving = false;   ///< guarded by m_streamingMutex: the servers are up and may stream
		/// Serving and not streaming (written under m_streamingMutex, read by `streamingProblem`).
		std::atomic<bool> m_servingWithoutViewer{false};
		std::unique_ptr<VideoEncoder> m_encoder;
		/// Lives on the application's thread: requests that configure the input stream run
		/// there, not on the control server's thread (parameters and their slots belong to
		/// the application's thread). Deleting it drops what was not run yet.
		std::unique_ptr<QObject> m_applicationThreadContext;
		std::atomic<VideoEncoder::Codec> m_encoderId{VideoEncoder::HevcNvenc};
		std::atomic<long long> m_viewerAnswerLimitMs{defaultViewerAnswerLimit.count()};
		/// The input stream's nominal rate, read by `compute`: the encoder's rate until one is measured.
		std::atomic<int> m_nominalRate{30};
		// Written by the GUI thread only while no encoder, heartbeat or I/O thread runs; read by them.
		std::unique_ptr<Network::WebsocketServer<ByteBuffer>> m_videoServer;
		std::unique_ptr<Network::WebsocketServer<std::string>> m_controlServer;
		/// See `setAdmissionHookForTesting`: written only while no I/O thread runs.
		std::function<void()> m_admissionHook;

		mutable std::mutex m_clientMutex;   ///< guards the four registered-client fields
		std::string m_controlClientHost;
		std::string m_videoClientHost;
		int m_controlClientPort = -1;
		int m_videoClientPort = -1;

		/// What a frame check has reported since streaming started; guarded by m_streamingMutex.
		struct SkipReport
		{
			bool logged = false;   ///< the first skip was logged
			std::uint64_t unreported = 0;
			std::chrono::steady_clock::time_point lastReport;
		};
		SkipReport m_skipReports[FrameCheckCount];
		std::atomic<std::int64_t> m_skipReportIntervalMs{std::chrono::milliseconds(skippedFrameReportInterval).count()};
		std::atomic<std::uint64_t> m_skippedFrames{0};
		/// A message of `kFrameCheckMessages` (static text), or null.
		std::atomic<const char*> m_streamingProblem{nullptr};

		StreamFps m_fps;
		std::size_t m_seenDrops = 0;   ///< drops of the video server already answered by a restart (encode thread)
		std::atomic<std::uint64_t> m_sentVideoPackets{0};
		/// A packet reached no client: packets go out again from the next sequence start (encode thread).
		bool m_awaitingSequenceStart = false;
		std::mutex m_sequenceRequestMutex;
		/// When a request for a new sequence was last taken; none since streaming started while
		/// unset. Guarded by m_sequenceRequestMutex.
		std::optional<std::chrono::steady_clock::time_point> m_lastSequenceRequest;

		/// Owns the heartbeat thread (one while streaming).
		Threading::CallbackGate m_heartbeat{"LiveStreamingAlgorithm heartbeat"};
	};
}
