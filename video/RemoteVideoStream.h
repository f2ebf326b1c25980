#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/CallbackGate.h"
#include "host/core/Signal.h"
#include "host/image/ImageDescriptor.h"
#include "video/VideoCameraStream.h"

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class Properties;
	class SharedImage;
	class VideoDecoder;

	namespace Network
	{
		template<typename T>
		class WebsocketClient;
	}

	/// The receiving end of remote video ("Remote Camera Stream"): a camera stream whose frames
	/// come from a live-streaming server on another machine. `tryConnect` connects to the
	/// server's video channel (binary packets, decoded by a `VideoDecoder` and published as RGB
	/// frames) and its control channel (text requests and replies: the server's configuration
	/// and the remote camera's settings, which `getSettings` hands out as proxies).
	///
	/// A vanished server is noticed: while `Running`, the stream's worker checks both connections
	/// every 100 ms and the control channel's heartbeat; a lost connection, or a heartbeat that
	/// was seen once and then stays away for `heartbeatTimeout`, logs a warning and requests the
	/// stream's stop. That stop ends the decoder at once and hands both channels to a closing
	/// thread of the stream's own (a frozen server does not answer the closing handshake; the stop
	/// does not wait for it), so that the server can take its next viewer. The next start of the
	/// stream (or `tryConnect`) waits for that thread and connects again to the host and ports of
	/// the last connection; a close or the destructor waits for it too.
	///
	/// A decoder that lost the coded sequence (it missed messages, or began after the first messages
	/// of a new encoder) is noticed by the same watch: it sends the control request
	/// "requestKeyFrame", at most every `sequenceRequestInterval`, until the decoder has a new
	/// sequence start or a clean key frame; the server then begins a sequence with its next image.
	///
	/// Requests carry no identifier, so a reply is taken only when it fits its request: a
	/// late reply to an earlier request is discarded while the wait goes on. One request at a
	/// time (the callers are on the GUI thread).
	///
	/// Threads: `tryConnect` and the requests block the calling thread (normally the GUI thread);
	/// control texts arrive on the control client's I/O thread, video messages on the video
	/// client's, decoded frames are published on the decoder's decode thread.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the frames pass the stream's callback gate (`emitNewData`) and the control texts
	/// a gate of their connection's, then one of the stream's for the texts of all its connections;
	/// video messages call nothing back. A slot of the frames or of
	/// the control texts may stop, close or destroy the stream and wait for the stop or the close.
	/// A stop or close lets no frame and no text pass from then on, and waits for a callback under
	/// way on another thread, unless that callback asked for an end it may wait for. A close closes
	/// both channels before it returns, but what a callback that waits for it still runs in (the
	/// decoder of a frame's slot, the control client of a text's slot) is only stopped: it is kept,
	/// and destroyed by the next start, `tryConnect`, close or the destructor from a thread that
	/// may wait for it. No thread is left behind: the destructor waits for every thread of the
	/// stream but the calling one, which ends by itself.
	class RemoteVideoStream : public VideoCameraStream
	{
	public:
		/// Lowest and highest port the client accepts.
		static constexpr int minPort = 1025;
		static constexpr int maxPort = 50000;
		/// Time-out of each of the two connections in `tryConnect`.
		static constexpr int connectTimeoutMs = 5000;
		/// A heartbeat seen once and then missing for this long ends the stream.
		static constexpr std::chrono::milliseconds heartbeatTimeout{3000};
		/// Control texts longer than this are dropped unread (a reply is a small block).
		static constexpr std::size_t maxControlMessageSize = 256 * 1024;
		/// A decoder that waits for a new coded sequence asks the server for one this often. The
		/// server takes one request every `LiveStreamingAlgorithm::sequenceRequestInterval` (800 ms):
		/// a request that arrives up to 200 ms early is still taken.
		static constexpr std::chrono::milliseconds sequenceRequestInterval{1000};

		RemoteVideoStream();
		~RemoteVideoStream() override;

		/// Emitted for every accepted control text (longer than 3 characters, while Starting or
		/// Running), on the control client's I/O thread.
		SignalImpl<true, const std::string&> signalControlMessageReceived;

		/// Connects to a server; true when both channels stand (otherwise neither is kept, so that
		/// a refused viewer holds none of the server's slots). Blocks up to twice
		/// `connectTimeoutMs`; a channel that the server refuses (it shuts the connection in the
		/// handshake) ends the attempt at once.
		bool tryConnect(const std::string& host, int videoPort, int controlPort);

		/// Whether a parsed reply answers the request in flight.
		using ReplyFilter = std::function<bool(const Properties& reply)>;
		/// Sends one request and waits up to `timeoutMs` for its reply: the first accepted
		/// control text that parses as a block and passes `accepts` (any block when not given).
		/// A reply "NotImplemented" (as text or as block name) ends the wait without a result. A
		/// time-out of 4 ms or less sends the request without waiting and gives no result.
		std::unique_ptr<Properties> sendMessageAndWaitForReply(const std::string& message, int timeoutMs, const ReplyFilter& accepts = {}) const;
		/// Filters a control text and re-emits it on `signalControlMessageReceived`.
		void onReceivedControlMessage(const std::string& text);

		std::string host() const;
		int videoPort() const { return m_videoPort.load(); }
		int controlPort() const { return m_controlPort.load(); }

		void setUseHardwareAcceleration(bool on);
		bool useHardwareAcceleration() const;

		int width() const;
		int height() const;
		ImageDescriptor descriptor() const;

		std::uint64_t estimatedBytesPerSeconds() const;
		double estimatedFPS() const;

		/// Forwarded to the server while Starting or Running; the stream has no keys of its own.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		std::string describe() const override;

		Properties tryApplySettings(const Properties* settings) override;
		Properties forceApplySettings(const Properties* settings) override;
		std::any getSettings(const std::string& name) override;

		bool supportsPausing() const override { return true; }

		/// Video messages that arrived from the server so far (each goes to the decoder).
		std::uint64_t receivedVideoMessages() const { return m_receivedVideoMessages.load(); }
		/// Video messages the current decoder dropped without decoding (0 without a decoder).
		std::uint64_t droppedVideoMessages() const;
		/// Video messages the current decoder has finished with, decoded or dropped (0 without a decoder).
		std::uint64_t processedVideoMessages() const;
		/// Control texts dropped for their size so far.
		std::uint64_t droppedControlMessages() const { return m_droppedControlMessages.load(); }
		/// Whether a client of either channel or a decoder exists (also one kept after a close from a
		/// callback), or channels that a stop for a lost server closes are still being closed.
		bool hasChannels() const;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override;
		/// Connects again when the last stop was the watch's (see the class comment).
		bool startImpl() override;
		/// Closes the channels when the watch asked for the stop.
		bool stopImpl() override;
		bool pauseImpl() override { return false; }
		bool resumeImpl() override { return false; }
		/// The connection watch while Running (every 100 ms); produces no frames.
		WorkResult doWork() override;

	private:
		struct Impl;

		/// The two clients and the decoder of one connection, and the gate of its control texts.
		struct Channels
		{
			std::unique_ptr<Network::WebsocketClient<ByteBuffer>> video;
			std::unique_ptr<Network::WebsocketClient<std::string>> control;
			std::unique_ptr<VideoDecoder> decoder;
			/// Shared with the hooks that close and open it while another thread may replace the channels.
			std::shared_ptr<Threading::CallbackGate> controlGate;

			bool empty() const { return !video && !control && !decoder; }
		};

		/// Hands one video message to the decoder of the client that received it.
		void onVideoMessage(VideoDecoder& decoder, const std::shared_ptr<const ByteBuffer>& message);
		void onDecodedImage(const std::shared_ptr<SharedImage>& image);
		/// While the decoder waits for a new coded sequence, asks the server for one (the worker).
		void askForSequenceStart();
		Properties applySettings(const Properties* settings, const char* command);
		/// Replaces the channels by new ones and connects them (control first; the stream's start
		/// is requested between the two when `requestStart`). False when a connection failed; the
		/// new objects then stay until the next attempt or the close.
		bool openChannels(const std::string& host, int videoPort, int controlPort, bool requestStart);
		/// New clients and a decoder with the hardware wish, their callbacks going to the stream.
		Channels makeChannels(const std::string& host, int videoPort, int controlPort);

		/// \name Closing the channels (RemoteVideoChannels.cpp)
		/// @{
		/// Takes the clients and the decoder out of the stream (under both mutexes).
		Channels takeChannels();
		/// The gate of the current control texts, or null.
		std::shared_ptr<Threading::CallbackGate> controlGate() const;
		/// Lets no control text of `channels` pass any more and stops its decoder, then moves into
		/// the kept channels the parts the calling thread may not destroy now: a decoder or a
		/// control client whose callback under way waits for an end, or runs on the calling thread.
		/// What is left in `channels` may be destroyed at once.
		void setAsideWhatWaits(Channels& channels);
		/// Destroys the parts of `channels`: the clients first (video first, each joining its
		/// thread: the server then stops streaming before its control client goes), then the
		/// decoder that the video client fed.
		static void destroyChannels(Channels channels);
		/// Waits for the closing thread of a stop for a lost server, then closes the current
		/// channels and those kept so far, as far as the calling thread may; for the destruction,
		/// all of them.
		void tearDown(bool forDestruction = false);
		/// @}

		mutable std::mutex m_hostMutex;
		std::string m_host = "127.0.0.1";
		std::atomic<int> m_videoPort{3888};
		std::atomic<int> m_controlPort{4051};
		std::atomic<bool> m_useHardwareAcceleration{true};
		std::unique_ptr<Impl> m_impl;

		// The clients and the decoder are replaced under both m_requestMutex and m_decoderMutex
		// (in this order); a reader holds either.
		std::unique_ptr<Network::WebsocketClient<ByteBuffer>> m_videoClient;
		std::unique_ptr<Network::WebsocketClient<std::string>> m_controlClient;
		std::unique_ptr<VideoDecoder> m_decoder;
		std::shared_ptr<Threading::CallbackGate> m_controlGate;
		/// Passed by the control texts of every connection after their connection's gate, one text
		/// at a time: a text of a new connection that comes while a slot of an earlier connection's
		/// text still runs (a connection made again from outside while that slot ended the stream)
		/// waits here, and a stop or close refuses it, instead of waiting inside the stream on the
		/// lock of `signalControlMessageReceived`. Closed by a stop, opened by a start.
		Threading::CallbackGate m_controlTexts{"Remote video control texts"};
		/// Guards the decoder and client pointers for their readers: the panel's statistics and
		/// `describe` read them while the worker closes the stream.
		mutable std::mutex m_decoderMutex;
		/// Set once both channels stand; the worker then watches them (see `doWork`).
		std::atomic<bool> m_watchConnections{false};
		/// The watch found the server gone and asked for the stop: the stop closes the channels.
		std::atomic<bool> m_closeChannelsOnStop{false};
		/// The last stop closed the channels: the next start connects again.
		std::atomic<bool> m_reconnectOnStart{false};
		/// The start that `tryConnect` asks for, between its request and its hook: `Asked`, or
		/// `Abandoned` once the video connection failed first (the hook then fails, so that the stream
		/// never runs without video and the failure waits for nothing); the hook takes it back to `None`.
		enum class ConnectionStart
		{
			None,
			Asked,
			Abandoned
		};
		std::atomic<ConnectionStart> m_connectionStart{ConnectionStart::None};
		/// Parts of channels that a close could not destroy yet (see `setAsideWhatWaits`).
		mutable std::mutex m_keptMutex;
		std::vector<Channels> m_kept;
		/// Set while the closing thread of a stop for a lost server runs; shared with it.
		std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);

		/// Serialises requests: replies carry no identifier. Held by a request while it uses
		/// the control client.
		mutable std::mutex m_requestMutex;

		/// Last control text (heartbeat or reply), steady clock in nanoseconds; 0: none since the start.
		std::atomic<std::int64_t> m_lastControlTraffic{0};
		std::atomic<std::uint64_t> m_droppedControlMessages{0};
		std::atomic<std::uint64_t> m_receivedVideoMessages{0};
		/// When `askForSequenceStart` last asked, steady clock in nanoseconds (the worker's).
		std::int64_t m_lastSequenceRequest = 0;

		mutable std::mutex m_descriptorMutex;
		ImageDescriptor m_lastDescriptor;

		/// Owns the closing thread of a stop for a lost server (see the class comment).
		Threading::CallbackGate m_closer{"Remote video channels closer"};
	};
}
