// The video rows of EndedInItsOwnCallbackNet: the decoder (its images), the encoder (its packets,
// its failure), the camera (its frames, the end of its capture) and the video file stream (its
// frames; played once, the end of its pass) on their capture threads, and the remote video stream
// (its frames on the decode thread, its control texts on the control client's thread), each ended
// from inside that callback by a stop or a close, waited for or not, or destroyed there.
#include "OwnCallbackEnding.h"
#include "OwnCallbackEndingLastRecord.h"
#include "OwnCallbackEndingStreamRow.h"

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
#include <future>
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

	/// The `index`th message of a feed made of short coded sequences: frame ids go on without a gap
	/// within a sequence, and a new sequence (its header first) begins every few messages, so that a
	/// decoder that met the feed in the middle of one, or missed messages while it was stopped,
	/// shows frames again from the next start.
	ByteBuffer sequenceMessage(std::size_t index)
	{
		constexpr std::size_t kSequenceLength = 6;
		const std::vector<ByteBuffer>& messages = intraMessages();
		const std::int32_t id = static_cast<std::int32_t>(index % kSequenceLength);
		ByteBuffer message = messages[id == 0 ? 0 : messages.size() - 1];
		std::memcpy(message.data() + 4, &id, sizeof(id));
		return message;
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
		// Messages fed while the decoder is stopped are dropped: after a new start the frame ids go
		// on with a gap, which the decoder reports.
		std::vector<std::string> namedErrors() const override { return {"Gap in frame ids"}; }

	private:
		void feed()
		{
			const std::vector<ByteBuffer>& messages = intraMessages();
			if (messages.empty())
				return;
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_decoder || m_decoder->queuedMessages() > 2)
				return;
			auto message = std::make_unique<ByteBuffer>(sequenceMessage(m_next++));
			m_decoder->feedByteBuffer(std::move(message));
		}

		std::mutex m_mutex;   ///< the decoder pointer against the feeder
		std::unique_ptr<VideoDecoder> m_decoder;
		std::size_t m_next = 0;
		std::unique_ptr<Test::Pacer> m_feeder;
	};

	/// Which callback of the encoder a row takes.
	enum class EncoderCallback
	{
		Output,   ///< each packet, on the encode thread
		Failure   ///< a codec it cannot open: once per start, on the encode thread as well
	};

	/// The encoder, fed frames for as long as it exists.
	class EncoderRow : public CallbackOwner
	{
	public:
		explicit EncoderRow(EncoderCallback kind)
			: m_kind(kind)
			, m_codec(kind == EncoderCallback::Failure ? static_cast<VideoEncoder::Codec>(7) : VideoEncoder::Mpeg4)
			, m_encoder(std::make_unique<VideoEncoder>([this](std::unique_ptr<ByteBuffer>, bool) {
				if (m_kind == EncoderCallback::Output)
					callback();
			}))
		{
			if (kind == EncoderCallback::Failure)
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
		// The failure that the failure callback reports.
		std::vector<std::string> namedErrors() const override
		{
			if (m_kind == EncoderCallback::Failure)
				return {"Invalid VideoEncoder, aborting"};
			return {};
		}

	private:
		const EncoderCallback m_kind;
		const VideoEncoder::Codec m_codec;
		std::mutex m_mutex;   ///< the encoder pointer against the feeder
		std::unique_ptr<VideoEncoder> m_encoder;
		int m_next = 0;
		std::unique_ptr<Test::Pacer> m_feeder;
	};

	/// How a row ends a stream.
	using StreamEnding = Test::StreamEnd;

	/// A stream ended as a caller ends one: a stop or a close request, waited for or not.
	class StreamEnds : public CallbackOwner
	{
	public:
		explicit StreamEnds(StreamEnding ending)
			: m_ending(ending)
		{
		}

		void end() override { request(); }
		bool endAndWait() override { return request().get(); }
		bool endComplete() const override
		{
			const Stream* stream = endedStream();
			return stream && stream->currentState() == (m_ending == StreamEnding::Stop ? Stream::Open : Stream::Closed);
		}
		bool endFromOutsideWaitsForThisCallback() const override { return Test::streamEndWaitsForThisCallback(*endedStream()); }
		Stream* stream() const override { return endedStream(); }
		Test::StreamEnd streamEnd() const override { return m_ending; }

	protected:
		/// The stream the row ends (null once destroyed).
		virtual Stream* endedStream() const = 0;

	private:
		std::shared_future<bool> request()
		{
			Stream& stream = *endedStream();
			return m_ending == StreamEnding::Stop ? stream.stopAsync() : stream.closeAsync();
		}

		const StreamEnding m_ending;
	};

	/// Which signal of a capture stream a row takes, on its capture thread.
	enum class CaptureSignal
	{
		Frames,   ///< `signalNewData`
		Ended,    ///< `signalStreamEnded`, when the capture fails
		/// The end of a video file's pass: the stop its capture thread asks for at the file's end,
		/// announced on the worker as `Open` after `Stopping` (a stop from outside announces the same).
		PassEnd
	};

	/// A camera or video file stream, calling back on its capture thread.
	template <typename StreamType>
	class StreamRow : public StreamEnds
	{
	public:
		StreamRow(std::unique_ptr<StreamType> stream, StreamEnding ending, CaptureSignal signal = CaptureSignal::Frames)
			: StreamEnds(ending)
			, m_stream(std::move(stream))
		{
			if (signal == CaptureSignal::Frames)
				m_connection = m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData>) { callback(); });
			else if (signal == CaptureSignal::Ended)
				m_connection = m_stream->signalStreamEnded.connect([this] { endedCallback(); });
			else
				m_connection = m_stream->signalStateChanged.connect([this](Stream::StateChange change) {
					if (change.previousState == Stream::Stopping && change.newState == Stream::Open)
						callback();
				});
		}
		~StreamRow() override { destroy(); }

		bool start() override { return m_stream->startAsync().get(); }
		/// The start request, not waited for: the capture thread may be the one held in the callback.
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			std::shared_future<bool> started = m_stream->startAsync();
			return [started] { return started.get(); };
		}
		void destroy() override { m_stream.reset(); }

	protected:
		Stream* endedStream() const override { return m_stream.get(); }
		/// The stream while it lives (null once destroyed).
		StreamType* ownedStream() const { return m_stream.get(); }
		/// The callback of `signalStreamEnded`.
		virtual void endedCallback() { callback(); }

	private:
		std::unique_ptr<StreamType> m_stream;
		std::shared_ptr<SignalConnection> m_connection;
	};

	/// A fake camera delivering small frames as fast as they are read, registered while the row
	/// lives. For the end of its capture, every start makes its capture fail after two frames: the
	/// camera emits `signalStreamEnded` and asks for its own stop.
	class CameraRow : public StreamRow<VideoCameraStreamOpenPnp>
	{
	public:
		CameraRow(StreamEnding ending, CaptureSignal signal)
			: CameraRow(ending, signal, registerDevice())
		{
		}
		~CameraRow() override
		{
			destroy();
			CaptureFake::removeDevice(m_device.first);
		}

		bool start() override
		{
			if (m_signal == CaptureSignal::Ended)
				CaptureFake::setFailCaptureAfter(m_device.first, 2);
			return StreamRow::start();
		}
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			if (m_signal == CaptureSignal::Ended)
				CaptureFake::setFailCaptureAfter(m_device.first, 2);
			return StreamRow::startWhileItsCallbackRuns();
		}

		/// After its capture failed the camera stops itself, from that callback: a request from the
		/// test's thread that meets this stop under way is refused with the rule's error.
		std::vector<std::string> namedErrors() const override
		{
			if (m_signal != CaptureSignal::Ended)
				return {};
			return {"a request while another of its transitions, asked for in a callback, is under way was refused"};
		}

		/// After its capture failed the camera stops itself: settled once that stop is complete.
		bool settled() const override
		{
			if (m_signal != CaptureSignal::Ended)
				return true;
			const Stream::State state = endedStream()->currentState();
			return state == Stream::Open || state == Stream::Closed;
		}

	protected:
		/// The capture fails once per start, perhaps before the start has returned: the callback
		/// waits until the suite has seen it return, so that it counts.
		void endedCallback() override
		{
			waitUntilStartSeen();
			callback();
		}

	private:
		using Device = std::pair<int, std::string>;

		CameraRow(StreamEnding ending, CaptureSignal signal, Device device)
			: StreamRow(makeCamera(device.second), ending, signal)
			, m_signal(signal)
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

		const CaptureSignal m_signal;
		Device m_device;
	};

	/// A video file (motion JPEG) of `frames` frames at 100 fps, written into the build tree.
	std::string writeVideoFile(const std::string& name, int frames)
	{
		const std::filesystem::path folder = std::filesystem::path(Test::buildDir()) / "test-videos";
		std::filesystem::create_directories(folder);
		const std::filesystem::path file = folder / (name + ".avi");
		const std::filesystem::path temporary = folder / (name + "." + std::to_string(::getpid()) + ".avi");
		cv::VideoWriter writer(temporary.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 100.0, cv::Size(64, 48));
		if (!writer.isOpened())
			return std::string();
		for (int i = 0; i < frames; ++i)
			writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 10, 255 - i * 10, 128)));
		writer.release();
		std::error_code error;
		std::filesystem::rename(temporary, file, error);
		return error ? std::string() : file.string();
	}

	/// A short video file, written once per process.
	std::string videoFile()
	{
		static const std::string path = writeVideoFile("own-callback-ending", 20);
		return path;
	}

	/// A video file of three frames (30 ms), written once per process: played once, it reaches its
	/// end while the table's end from outside comes at moments around it.
	std::string shortVideoFile()
	{
		static const std::string path = writeVideoFile("own-callback-ending-short", 3);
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

	/// A video file played once: at its end its capture thread asks for its own stop, and the row
	/// is called back by that end of the pass. Its pass is the file's frames; for the way beside its
	/// last record it holds its capture thread at the file's last frame, inside the thread's pass of
	/// its gate and before the stream's gate, where the stream's stop or close waits for it
	/// (`VideoStreamBackendOpenCV::setCaptureHookForTesting`).
	class VideoFileOnceRow
		: public StreamRow<VideoFileStream>
		, public Test::LastRecordHold
	{
	public:
		explicit VideoFileOnceRow(StreamEnding ending)
			: StreamRow(makeOnce(), ending, CaptureSignal::PassEnd)
		{
			m_recordsConnection = ownedStream()->signalNewData.connect([this](std::shared_ptr<const StreamData>) { ++m_records; });
		}

		/// Settled once the stop the file asked for at its end (or the end from outside) is done.
		bool settled() const override
		{
			const Stream::State state = endedStream()->currentState();
			return state == Stream::Open || state == Stream::Closed;
		}

		void holdAtLastRecord(std::function<void()> held) override
		{
			auto armed = std::make_shared<std::atomic<bool>>(true);
			VideoFileStream* stream = ownedStream();
			stream->setCaptureHookForTesting([stream, armed, held = std::move(held)](int frame) {
				if (frame != stream->numFrames() - 1 || !armed->exchange(false))
					return;
				held();
			});
		}
		/// The stop's or the close's hook has closed the stream's gate: it ends the capture thread
		/// and waits for it.
		bool endWaitsForTheHeldRecord() const override { return Test::streamEndWaitsForThisCallback(*endedStream()); }
		int records() const override { return m_records.load(); }
		/// From the frame to play next to the file's last; a start at the end plays from frame 0.
		int recordsOfTheNextPass() const override
		{
			const int count = ownedStream()->numFrames();
			const int next = ownedStream()->nextFrame();
			return next >= count ? count : count - next;
		}
		bool endedByItself() const override { return endedStream()->currentState() == Stream::Open; }

	private:
		static std::unique_ptr<VideoFileStream> makeOnce()
		{
			auto stream = std::make_unique<VideoFileStream>();
			stream->setFilename(shortVideoFile());
			stream->setLooping(false);
			return stream;
		}

		std::atomic<int> m_records{0};
		std::shared_ptr<SignalConnection> m_recordsConnection;
	};

	/// A server on 127.0.0.1 at a port of the system's choice that the remote video stream accepts.
	template <typename T>
	std::unique_ptr<Network::WebsocketServer<T>> listen(int& port)
	{
		auto server = Network::WebsocketServer<T>::onFreePortUpTo("127.0.0.1", RemoteVideoStream::maxPort, 1);
		port = server->boundPort();
		if (port != 0 && port <= RemoteVideoStream::maxPort && server->run())
			return server;
		ADD_FAILURE() << "no server on a port the remote video stream accepts";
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
	class RemoteRow : public StreamEnds
	{
	public:
		RemoteRow(RemoteCallback kind, StreamEnding ending)
			: StreamEnds(ending)
			, m_video(listen<ByteBuffer>(m_videoPort))
			, m_control(listen<std::string>(m_controlPort))
			, m_stream(std::make_unique<RemoteVideoStream>())
		{
			intraMessages();   // encoded before anything connects
			m_stream->setUseHardwareAcceleration(false);
			// Called back once the stream runs (texts pass from its start on), so that it is ended
			// from `Running` as a viewer's slot would end it.
			RemoteVideoStream* stream = m_stream.get();
			const auto onCallback = [this, stream] {
				if (stream->currentState() == Stream::Running)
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
			if (m_stream->currentState() != Stream::Closed)
				return m_stream->startAsync().get();   // after a stop its channels still stand
			// After a close the stream connects anew. Each connection has 5 s: on a machine whose
			// cores are all busy (the decode thread setting up its OpenGL context meanwhile) a
			// connection may take longer, so a failed attempt is made again.
			for (int attempt = 0; attempt < 3; ++attempt)
				if (m_stream->tryConnect("127.0.0.1", m_videoPort, m_controlPort))
					return true;
			return false;
		}
		/// After a stop, the start request, not waited for; after a close, the connection anew.
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			if (!m_video || !m_control || m_stream->currentState() == Stream::Closed)
				return CallbackOwner::startWhileItsCallbackRuns();
			std::shared_future<bool> started = m_stream->startAsync();
			return [started] { return started.get(); };
		}
		void destroy() override { m_stream.reset(); }
		// The servers send from their start on: the stream's decoder meets the sequence wherever a
		// connection takes it up, and reports the gap in the frame ids.
		std::vector<std::string> namedErrors() const override { return {"Gap in frame ids"}; }

	protected:
		Stream* endedStream() const override { return m_stream.get(); }

	private:
		void send()
		{
			if (!m_video || !m_control || ++m_step % 3 != 0)
				return;
			const std::vector<ByteBuffer>& messages = intraMessages();
			if (messages.empty())
				return;
			m_video->sendMessage(sequenceMessage(m_next++));
			m_control->sendMessage(std::string("ping"));
		}

		int m_videoPort = 0;
		int m_controlPort = 0;
		std::unique_ptr<Network::WebsocketServer<ByteBuffer>> m_video;
		std::unique_ptr<Network::WebsocketServer<std::string>> m_control;
		std::unique_ptr<RemoteVideoStream> m_stream;
		std::shared_ptr<SignalConnection> m_connection;
		std::size_t m_step = 0;
		std::size_t m_next = 0;
		std::unique_ptr<Test::Pacer> m_sender;
	};

	/// The close row of an owner whose stop row is there too is not destroyed right in its callback
	/// again (only after a start again, which differs after a close).
	constexpr unsigned kEndedOnly =
		Test::EndsThere | Test::EndsAndWaitsThere | Test::StartedAgainWhileItsCallbackRuns | Test::DestroyedThereAfterStartedAgain;
	/// The rows of a stream's records are also destroyed there while the test's thread's stop or
	/// close waits for that slot.
	constexpr unsigned kBeside = Test::DestroyedThereWhileEndedFromOutside;

	/// A video file played once ends its pass by itself, at the file's last frame.
	constexpr unsigned kEndsItsPass = Test::EndedByItselfWhileEndedFromOutside | Test::EndedAndStartedBesideItsLastRecord;

	std::vector<CallbackOwnerCase> videoRows()
	{
		using Test::AllWays;
		std::vector<CallbackOwnerCase> rows = {
			{"VideoDecoderImageStop", [] { return std::make_unique<DecoderRow>(); }, AllWays},
			{"VideoEncoderOutputStop", [] { return std::make_unique<EncoderRow>(EncoderCallback::Output); }, AllWays},
			{"VideoEncoderFailureStop", [] { return std::make_unique<EncoderRow>(EncoderCallback::Failure); }, AllWays},
			{"VideoCameraFrameStop", [] { return std::make_unique<CameraRow>(StreamEnding::Stop, CaptureSignal::Frames); }, AllWays | kBeside},
			{"VideoCameraFrameClose", [] { return std::make_unique<CameraRow>(StreamEnding::Close, CaptureSignal::Frames); }, kEndedOnly | kBeside},
			// Its capture fails two frames into each start, and the camera stops itself.
			{"VideoCameraEndedStop", [] { return std::make_unique<CameraRow>(StreamEnding::Stop, CaptureSignal::Ended); },
			 AllWays | Test::EndedByItselfWhileEndedFromOutside},
			{"VideoCameraEndedClose", [] { return std::make_unique<CameraRow>(StreamEnding::Close, CaptureSignal::Ended); }, kEndedOnly},
			{"VideoFileFrameStop", [] { return std::make_unique<StreamRow<VideoFileStream>>(makeVideoFileStream(), StreamEnding::Stop); }, AllWays | kBeside},
			{"VideoFileFrameClose", [] { return std::make_unique<StreamRow<VideoFileStream>>(makeVideoFileStream(), StreamEnding::Close); }, kEndedOnly | kBeside},
			{"RemoteVideoFrameStop", [] { return std::make_unique<RemoteRow>(RemoteCallback::Frame, StreamEnding::Stop); }, AllWays | kBeside},
			{"RemoteVideoFrameClose", [] { return std::make_unique<RemoteRow>(RemoteCallback::Frame, StreamEnding::Close); }, kEndedOnly | kBeside},
			{"RemoteVideoControlStop", [] { return std::make_unique<RemoteRow>(RemoteCallback::Control, StreamEnding::Stop); }, AllWays},
			{"RemoteVideoControlClose", [] { return std::make_unique<RemoteRow>(RemoteCallback::Control, StreamEnding::Close); }, kEndedOnly},
		};
		for (StreamEnding ending : {StreamEnding::Stop, StreamEnding::Close})
			rows.push_back({std::string("VideoFileOnce") + (ending == StreamEnding::Stop ? "Stop" : "Close"),
							[ending] { return std::make_unique<VideoFileOnceRow>(ending); },
							// A close asked for while the file's own stop is under way is refused: only a
							// stop joins it.
							ending == StreamEnding::Stop ? kEndsItsPass : Test::EndedAndStartedBesideItsLastRecord});
		return rows;
	}

	/// What the start while the ending callback is held open does, per row.
	/// The codecs' stops are complete when they return. The capture and remote streams call back on
	/// a thread other than their worker (capture, decode, control client), where the end the slot
	/// asked for runs meanwhile.
	using Test::RestartOutcome;
	using Test::kStreamRefusal;
	using Test::kOnTheWorker;
	const std::vector<Test::StatedOutcome> kOutcomes = {
		{"VideoDecoderImageStop", RestartOutcome::Started, "", ""},
		{"VideoEncoderOutputStop", RestartOutcome::Started, "", ""},
		{"VideoEncoderFailureStop", RestartOutcome::Started, "", ""},
		{"VideoCameraFrameStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"VideoCameraFrameClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"VideoCameraEndedStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"VideoCameraEndedClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"VideoFileFrameStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"VideoFileFrameClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"RemoteVideoFrameStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"RemoteVideoFrameClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"RemoteVideoControlStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"RemoteVideoControlClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
	};

	INSTANTIATE_TEST_SUITE_P(Video, EndedInItsOwnCallbackNet, ::testing::ValuesIn(Test::tableRows(videoRows(), kOutcomes)), Test::callbackOwnerCaseName);
}
