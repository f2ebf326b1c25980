// Soak and load run: the real pieces together for minutes or hours.
//
// - N simulated image streams of 640 x 480 8-bit pixels at 30 fps (the first one RGB, because the
//   live-streaming server encodes colour frames only; the others grey);
// - one simulated tracking stream with 8 instruments at 1 kHz;
// - all of them recorded by "Record Stream" with live frame files into a temporary folder, keeping
//   10 frames in memory;
// - the tracking stream forwarded to an OpenIGTLink tracking out-stream (TDATA) on a server
//   connection, whose client is a Python peer in another process that counts what arrives;
// - the first image stream served by the live-streaming server to a remote video stream in this
//   process, which decodes it.
//
// The recording is cut into segments (--segment-seconds): at the end of each, the sources are
// stopped, the recording is stopped and saved, the sources start again with a new recording, and
// the saved segment is loaded back and compared with what was emitted (counts, and a checksum of
// every frame, from the data file and from the frame file), then deleted. Segments keep the disk
// and the recorded tracking samples (8000 per second, all kept in memory by the recorder) bounded,
// so that the memory curve shows what the plug-in keeps, not what it was asked to record.
//
// Every --report-every seconds one line: elapsed time, resident memory, open descriptors,
// threads, CPU time, then per image stream the frames emitted / recorded / written to the frame
// file, the tracking samples emitted / recorded / received by the peer, and the live video
// packets sent / dropped / decoded. A counter that should move and did not since the last line
// is named as a stall. At the end the pass rules are checked; the exit status is 0 only when all
// hold.
//
// The allocator runs with fixed thresholds, as a host that runs for hours should set them: blocks
// of 2 MiB and more are mapped on their own and the free top of a heap beyond 4 MiB goes back to
// the system. glibc's default moves both thresholds up to the largest mapped block freed so far
// (up to 32 and 64 MiB), so each thread's heap keeps a free top that grows in steps with the
// largest recording buffer seen; resident memory then creeps up for most of an hour with the heap
// in use flat. --glibc-thresholds keeps glibc's default to show that. --arena-max K bounds the
// number of thread heaps (glibc's default: eight per core); with several image streams each
// producer thread's heap keeps its own free frames, and the number of heaps decides how much
// resident memory that is.
//
// Usage: soak [--minutes M] [--image-streams N] [--report-every S] [--segment-seconds S]
//             [--warm-up S] [--dir PATH] [--keep] [--glibc-thresholds] [--arena-max K]

#include "soak/SoakSupport.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/SignalConnection.h"
#include "host/image/TrackedSharedImageSet.h"
#include "igtl/Connection.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "processing/StreamForwarder.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/TrackingStreamRecorder.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/PeerProcess.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/RemoteVideoStream.h"

#include <QCoreApplication>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace SoakRun;

namespace
{
	// ------------------------------------------------------------------ sources

	/// One simulated image stream, with the checksums of the frames it emitted in this segment.
	struct ImageLane
	{
		int index = 0;
		std::unique_ptr<FakeImageStream> stream;
		std::shared_ptr<SignalConnection> tap;
		std::mutex mutex;
		std::vector<std::uint64_t> segmentChecksums;
		std::atomic<long> emitted{0};
		// Totals of the finished segments.
		long recordedDone = 0;
		long writtenDone = 0;   // frames in the verified segments' frame files
		// Frames the exporter had reported written at the last report of the current segment, and
		// of the segment being verified (a lower bound of its file until the check counted it).
		long reportedInSegment = 0;
		long pendingWritten = 0;
		// Last report's figures (stall detection).
		long lastEmitted = -1, lastRecorded = -1, lastWritten = -1;
	};

	class Soak
	{
	public:
		explicit Soak(const Options& options)
			: m_options(options)
		{
		}

		int run();

	private:
		bool setUp();
		void tearDown();
		/// Starts the recording and the sources; false (said on stderr) when a source refused to start.
		bool startSegment();
		/// Stops the sources and the recording, takes the output and keeps what the segment must hold.
		/// When a source refused to stop (said on stderr), `m_sourcesStopped` is false and the
		/// expectation is empty: the run cannot go on.
		SegmentExpectation endSegment();
		void report(double elapsed);
		bool finalChecks();
		bool startSources();
		bool stopSources();
		/// Waits for the check of the previous segment (if any), counts its files and deletes them.
		void finishVerification(bool keepFiles);

		const Options m_options;
		LogWatch m_log;
		fs::path m_root;
		bool m_ownRoot = false;
		std::vector<std::unique_ptr<ImageLane>> m_lanes;
		std::unique_ptr<FakeTrackingStream> m_tracking;
		std::shared_ptr<SignalConnection> m_trackingTap;
		std::atomic<long> m_trackingEmitted{0};
		long m_trackingAtSegmentStart = 0;
		long m_trackingRecordedDone = 0;
		std::unique_ptr<IGTL::Connection> m_server;
		std::unique_ptr<Test::PeerProcess> m_peer;
		std::unique_ptr<IGTL::IgtlTrackingOutStream> m_outStream;
		std::unique_ptr<StreamForwarder> m_forwarder;
		std::unique_ptr<LiveStreamingAlgorithm> m_live;
		std::unique_ptr<RemoteVideoStream> m_remote;
		std::shared_ptr<SignalConnection> m_remoteTap;
		std::atomic<long> m_decoded{0};
		std::unique_ptr<StreamRecorderAlgorithm> m_recorder;
		int m_segment = 0;
		fs::path m_segmentFolder;
		// False once a source refused to stop at the end of a segment.
		bool m_sourcesStopped = true;

		// Report state.
		long m_lastTrackingEmitted = -1, m_lastTrackingRecorded = -1, m_lastPeer = -1, m_lastDecoded = -1;
		double m_lastReportElapsed = 0.0;
		PeerCounts m_peerCounts;
		long m_stalls = 0;
		std::vector<std::string> m_stallLines;

		// Settled points: after each segment's output was taken and freed, sources stopped.
		struct Point
		{
			double elapsed;
			ProcessFigures figures;
		};
		std::vector<Point> m_points;
		std::vector<std::string> m_segmentProblems;
		int m_segmentsVerified = 0;
		Clock::time_point m_begin;
		// The check of the last finished segment, running on a thread of its own.
		std::future<SegmentResult> m_verification;
		SegmentExpectation m_verifying;
		double m_endingSeconds = 0.0;
		Clock::time_point m_verificationStart;
	};

	bool Soak::setUp()
	{
		if (m_options.dir.empty())
		{
			char pattern[] = "/var/tmp/quellmar-soak-XXXXXX";
			if (!mkdtemp(pattern))
			{
				std::fprintf(stderr, "soak: cannot create a folder under /var/tmp: %s\n", std::strerror(errno));
				return false;
			}
			m_root = pattern;
			m_ownRoot = true;
		}
		else
		{
			m_root = m_options.dir;
			std::error_code error;
			fs::create_directories(m_root, error);
			if (!fs::is_directory(m_root))
			{
				std::fprintf(stderr, "soak: cannot create %s\n", m_root.c_str());
				return false;
			}
		}

		// Image streams: the first in colour (served as live video), the others grey.
		for (int i = 0; i < m_options.imageStreams; ++i)
		{
			auto lane = std::make_unique<ImageLane>();
			lane->index = i;
			lane->stream = std::make_unique<FakeImageStream>(kWidth, kHeight, 1, i == 0 ? 3 : 1);
			lane->stream->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
			lane->stream->fps = kImageFps;
			ImageLane* raw = lane.get();
			lane->tap = lane->stream->signalNewData.connect([raw](std::shared_ptr<const StreamData> data) {
				auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
				if (!frame || frame->images().empty())
					return;
				const std::uint64_t sum = checksum(frame->images()[0]->mem());
				std::lock_guard<std::mutex> lock(raw->mutex);
				raw->segmentChecksums.push_back(sum);
				raw->emitted.fetch_add(1);
			});
			if (!lane->stream->openAsync().get())
			{
				std::fprintf(stderr, "soak: image stream %d did not open\n", i);
				return false;
			}
			m_lanes.push_back(std::move(lane));
		}

		// Tracking: 8 instruments at 1 kHz.
		m_tracking = std::make_unique<FakeTrackingStream>("Soak tracking");
		m_tracking->fps = kTrackingFps;
		for (int i = 0; i < kInstruments; ++i)
		{
			auto device = FakeTrackingStream::SweepDevice::createDefault();
			device->center = Eigen::Vector3d(10.0 * i, 0.0, 0.0);
			device->speed = 0.1 * (i + 1);
			m_tracking->addDevice(std::move(device));
		}
		m_trackingTap = m_tracking->signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
			if (dynamic_cast<const TrackingStreamData*>(data.get()))
				m_trackingEmitted.fetch_add(1);
		});
		if (!m_tracking->openAsync().get())
		{
			std::fprintf(stderr, "soak: the tracking stream did not open\n");
			return false;
		}

		// OpenIGTLink server, its peer in another process, and the tracking forwarded to it.
		m_server = std::make_unique<IGTL::Connection>("Soak OpenIGTLink server", "localhost", 0, true, false, false);
		m_server->setListenAddress("127.0.0.1");
		if (!m_server->openAsync().get())
		{
			std::fprintf(stderr, "soak: the OpenIGTLink server did not open\n");
			return false;
		}
		if (!waitUntil([&] { return m_server->boundPort() != 0 && m_server->linkState() == IGTL::Connection::WaitingForClient; },
				std::chrono::seconds(20)))
		{
			std::fprintf(stderr, "soak: the OpenIGTLink server does not listen\n");
			return false;
		}
		const std::string peerScript = std::string(QUELLMAR_SOURCE_DIR) + "/bench/soak_igtl_peer.py";
		m_peer = std::make_unique<Test::PeerProcess>("/usr/bin/python3", std::vector<std::string>{peerScript, std::to_string(m_server->boundPort())});
		if (!m_peer->isRunning() || !m_peer->waitForLine("connected", std::chrono::seconds(30)) ||
			!waitUntil([&] { return m_server->isConnected(); }, std::chrono::seconds(20)))
		{
			std::fprintf(stderr, "soak: the OpenIGTLink peer did not connect: %s\n", m_peer->errorOutput().c_str());
			return false;
		}
		m_outStream = std::make_unique<IGTL::IgtlTrackingOutStream>(*m_server, "SoakTracker", "TDATA");
		m_forwarder = std::make_unique<StreamForwarder>(m_tracking.get(), m_outStream.get());
		m_forwarder->attach();
		if (!m_forwarder->isAttached())
		{
			std::fprintf(stderr, "soak: the tracking stream could not be forwarded\n");
			return false;
		}

		// Live streaming of the first image stream to a remote video stream of this process.
		m_live = std::make_unique<LiveStreamingAlgorithm>(*m_lanes[0]->stream);
		m_live->setHost("127.0.0.1");
		// Ports of the system's choice (ones the remote stream takes), read back from the servers.
		m_live->setVideoTransferPort(0);
		m_live->setControlTransferPort(0);
		m_live->setEncoderId(VideoEncoder::Mpeg4);
		m_live->compute();
		if (m_live->status() != Algorithm::StatusSuccess || !m_live->isServerRunning())
		{
			std::fprintf(stderr, "soak: the live-streaming server did not start\n");
			return false;
		}
		const int videoPort = m_live->boundVideoPort();
		const int controlPort = m_live->boundControlPort();
		m_remote = std::make_unique<RemoteVideoStream>();
		m_remote->setUseHardwareAcceleration(false);
		m_remoteTap = m_remote->signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
			if (std::dynamic_pointer_cast<const ImageStreamData>(data))
				m_decoded.fetch_add(1);
		});
		if (!m_remote->openAsync().get() || !m_remote->tryConnect("127.0.0.1", videoPort, controlPort))
		{
			std::fprintf(stderr, "soak: the remote video stream did not connect\n");
			return false;
		}
		if (m_remote->currentState() != Stream::Running && !m_remote->startAsync().get())
		{
			std::fprintf(stderr, "soak: the remote video stream did not start\n");
			return false;
		}

		// "Record Stream" over every source, live frame files, 10 frames kept in memory.
		DataList input;
		for (auto& lane : m_lanes)
			input.add(lane->stream.get());
		input.add(m_tracking.get());
		Algorithm* created = nullptr;
		if (!StreamRecorderAlgorithm::createCompatible(input, &created))
		{
			std::fprintf(stderr, "soak: \"Record Stream\" cannot record these streams\n");
			return false;
		}
		m_recorder.reset(static_cast<StreamRecorderAlgorithm*>(created));
		m_recorder->setPatientName("Soak");
		m_recorder->setSaveToFile(true);
		m_recorder->setLiveStreamRecording(true);
		m_recorder->setSaveRecordingsAsync(false);
		m_recorder->setSaveStreamingFramesKeptInMemory(kFramesKeptInMemory);
		m_recorder->setTrackingQualityThreshold(0.0);
		m_recorder->compute();
		if (m_recorder->status() != Algorithm::StatusSuccess)
		{
			std::fprintf(stderr, "soak: \"Record Stream\" failed with status %d\n", m_recorder->status());
			return false;
		}
		return true;
	}

	bool Soak::startSources()
	{
		if (!m_tracking->startAsync().get())
		{
			std::fprintf(stderr, "soak: segment %d: the tracking stream did not start\n", m_segment);
			return false;
		}
		for (auto& lane : m_lanes)
			if (!lane->stream->startAsync().get())
			{
				std::fprintf(stderr, "soak: segment %d: image stream %d did not start\n", m_segment, lane->index);
				return false;
			}
		return true;
	}

	bool Soak::stopSources()
	{
		// Every source is asked, so that none runs on into the next segment unasked.
		bool stopped = true;
		for (auto& lane : m_lanes)
			if (!lane->stream->stopAsync().get())
			{
				std::fprintf(stderr, "soak: segment %d: image stream %d did not stop\n", m_segment, lane->index);
				stopped = false;
			}
		if (!m_tracking->stopAsync().get())
		{
			std::fprintf(stderr, "soak: segment %d: the tracking stream did not stop\n", m_segment);
			stopped = false;
		}
		return stopped;
	}

	bool Soak::startSegment()
	{
		++m_segment;
		m_segmentFolder = m_root / ("segment-" + std::to_string(m_segment));
		fs::create_directories(m_segmentFolder);
		m_recorder->setSavePath(m_segmentFolder.string());
		m_trackingAtSegmentStart = m_trackingEmitted.load();
		m_recorder->start();
		return startSources();
	}

	SegmentExpectation Soak::endSegment()
	{
		// A source still running would add frames and packets the segment's figures do not hold.
		m_sourcesStopped = stopSources();
		if (!m_sourcesStopped)
			return {};
		// What the exporters reported written so far (the recording's files go with its stop).
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
			if (ImageStreamRecorder* recorder = m_recorder->imageRecorder(static_cast<int>(i)))
				m_lanes[i]->reportedInSegment = std::max<long>(m_lanes[i]->reportedInSegment, recorder->framesReported(0));
		m_recorder->stop();
		SegmentExpectation expected;
		expected.number = m_segment;
		expected.folder = m_segmentFolder;
		expected.trackingPackets = m_trackingEmitted.load() - m_trackingAtSegmentStart;
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
		{
			ImageLane& lane = *m_lanes[i];
			ImageStreamRecorder* recorder = m_recorder->imageRecorder(static_cast<int>(i));
			lane.recordedDone += recorder ? recorder->recordedSamples() : 0;
			lane.pendingWritten = lane.reportedInSegment;
			lane.reportedInSegment = 0;
			std::lock_guard<std::mutex> lock(lane.mutex);
			expected.checksums.push_back(std::move(lane.segmentChecksums));
			lane.segmentChecksums.clear();
		}
		if (TrackingStreamRecorder* tracking = m_recorder->trackingRecorder(0))
			m_trackingRecordedDone += tracking->recordedSamples();
		{
			const std::string tag = "segment " + std::to_string(m_segment) + ": ";
			OwningDataList output = m_recorder->takeOutput();
			if (!m_recorder->lastOutputSavedInFull())
				m_segmentProblems.push_back(tag + "the recording was not saved in full");
			// The recording as it came out: one image set per stream with every frame's time stamp and
			// the tracking of every packet.
			expected.frameFiles.assign(m_lanes.size(), std::string());
			for (const auto& item : output.items())
			{
				auto* set = dynamic_cast<TrackedSharedImageSet*>(item.get());
				if (!set)
					continue;
				std::string framePath;
				set->properties().param("liveRecordingPath", framePath);
				const int lane = laneOfFrameFile(framePath);
				if (lane < 0 || lane >= static_cast<int>(m_lanes.size()))
					continue;
				expected.frameFiles[static_cast<std::size_t>(lane)] = framePath;
				const std::size_t emitted = expected.checksums[static_cast<std::size_t>(lane)].size();
				int first = 0;
				set->properties().param("liveRecordingFirstFrame", first);
				if (static_cast<std::size_t>(first + set->size()) != emitted)
					m_segmentProblems.push_back(tag + "stream " + std::to_string(lane) + ": the recording holds frames up to " +
						std::to_string(first + set->size()) + ", " + std::to_string(emitted) + " were emitted");
				for (int t = 0; t < set->numTracking(); ++t)
					if (set->tracking(t)->size() != expected.trackingPackets)
					{
						m_segmentProblems.push_back(tag + "stream " + std::to_string(lane) + ": the recording's tracking sequence " +
							std::to_string(t) + " holds " + std::to_string(set->tracking(t)->size()) + " samples, " +
							std::to_string(expected.trackingPackets) + " were emitted");
						break;
					}
			}
		}
		malloc_trim(0);
		m_points.push_back({std::chrono::duration<double>(Clock::now() - m_begin).count(), sampleProcess()});
		return expected;
	}

	void Soak::report(double elapsed)
	{
		const ProcessFigures figures = sampleProcess();
		std::string line = "[" + fixed(elapsed, 1) + " s] rss " + fixed(figures.rssMb, 1) + " MB (own " + fixed(figures.ownMb, 1) + ", heap " + fixed(figures.heapMb, 2) + "), fds " + std::to_string(figures.fds) +
			", threads " + std::to_string(figures.threads) + ", cpu " + fixed(figures.cpuSeconds, 1) + " s (" +
			fixed(elapsed > 0 ? 100.0 * figures.cpuSeconds / elapsed : 0.0, 0) + " %)";
		std::vector<std::string> stalled;
		const double interval = elapsed - m_lastReportElapsed;
		const auto rate = [&](long value, long last) { return interval > 0 && last >= 0 ? fixed((value - last) / interval, 0) : std::string("-"); };
		const auto check = [&](const std::string& name, long value, long& last) {
			if (last >= 0 && value <= last)
				stalled.push_back(name);
			last = value;
		};
		const long firstLaneEmitted = m_lanes.empty() ? 0 : m_lanes[0]->emitted.load();
		line += ", rates " + rate(firstLaneEmitted, m_lanes.empty() ? -1 : m_lanes[0]->lastEmitted) + " fps / " +
			rate(m_trackingEmitted.load(), m_lastTrackingEmitted) + " Hz";
		m_lastReportElapsed = elapsed;
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
		{
			ImageLane& lane = *m_lanes[i];
			ImageStreamRecorder* recorder = m_recorder->imageRecorder(static_cast<int>(i));
			const long emitted = lane.emitted.load();
			const bool current = recorder && m_recorder->isRecording();
			const long recorded = lane.recordedDone + (current ? recorder->recordedSamples() : 0);
			if (current)
				lane.reportedInSegment = recorder->framesReported(0);
			const long written = lane.writtenDone + lane.pendingWritten + (current ? lane.reportedInSegment : 0);
			line += " | img" + std::to_string(i) + " " + std::to_string(emitted) + "/" + std::to_string(recorded) + "/" + std::to_string(written);
			check("img" + std::to_string(i) + " emitted", emitted, lane.lastEmitted);
			check("img" + std::to_string(i) + " recorded", recorded, lane.lastRecorded);
			check("img" + std::to_string(i) + " written", written, lane.lastWritten);
		}
		TrackingStreamRecorder* trackingRecorder = m_recorder->trackingRecorder(0);
		const long trackingEmitted = m_trackingEmitted.load();
		const long trackingRecorded =
			m_trackingRecordedDone + (trackingRecorder && m_recorder->isRecording() ? trackingRecorder->recordedSamples() : 0);
		m_peerCounts = askPeer(*m_peer);
		line += " | trk " + std::to_string(trackingEmitted) + "/" + std::to_string(trackingRecorded) + "/" + std::to_string(m_peerCounts.messages);
		check("trk emitted", trackingEmitted, m_lastTrackingEmitted);
		check("trk recorded", trackingRecorded, m_lastTrackingRecorded);
		check("trk peer", m_peerCounts.messages, m_lastPeer);
		const long decoded = m_decoded.load();
		line += " | video " + std::to_string(m_live->sentVideoPackets()) + "/" + std::to_string(m_live->droppedVideoPackets()) + "/" +
			std::to_string(decoded);
		check("video decoded", decoded, m_lastDecoded);
		line += " | errors " + std::to_string(m_log.errors());
		if (!stalled.empty())
		{
			std::string names;
			for (const std::string& name : stalled)
				names += (names.empty() ? "" : ", ") + name;
			line += " | STALL: " + names;
			++m_stalls;
			m_stallLines.push_back(line);
		}
		std::printf("%s\n", line.c_str());
		std::fflush(stdout);
	}

	bool Soak::finalChecks()
	{
		std::vector<std::string> failures = m_segmentProblems;
		// Every emitted frame and sample recorded and written.
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
		{
			const ImageLane& lane = *m_lanes[i];
			const long emitted = lane.emitted.load();
			if (lane.recordedDone != emitted)
				failures.push_back("stream " + std::to_string(i) + ": " + std::to_string(lane.recordedDone) + " frames recorded of " +
					std::to_string(emitted) + " emitted");
			if (lane.writtenDone != emitted)
				failures.push_back("stream " + std::to_string(i) + ": " + std::to_string(lane.writtenDone) + " frames written of " +
					std::to_string(emitted) + " emitted");
			if (emitted == 0)
				failures.push_back("stream " + std::to_string(i) + " emitted nothing");
		}
		const long trackingEmitted = m_trackingEmitted.load();
		if (m_trackingRecordedDone != trackingEmitted)
			failures.push_back("tracking: " + std::to_string(m_trackingRecordedDone) + " samples recorded of " + std::to_string(trackingEmitted) +
				" emitted");
		// The peer receives every sample sent (TCP, no loss allowed).
		waitUntil([&] {
			m_peerCounts = askPeer(*m_peer);
			return m_peerCounts.messages >= trackingEmitted;
		}, std::chrono::seconds(30));
		if (m_peerCounts.messages != trackingEmitted || m_peerCounts.elements != trackingEmitted * kInstruments || m_peerCounts.bad != 0)
			failures.push_back("OpenIGTLink peer: " + std::to_string(m_peerCounts.messages) + " TDATA messages (" +
				std::to_string(m_peerCounts.elements) + " elements, " + std::to_string(m_peerCounts.bad) + " malformed) of " +
				std::to_string(trackingEmitted) + " samples sent");
		// Live video: what the server sent arrived, or was dropped by its bounded queue.
		waitUntil([&] {
			return m_live->sentVideoPackets() == m_remote->receivedVideoMessages() + m_live->droppedVideoPackets() &&
				m_remote->processedVideoMessages() == m_remote->receivedVideoMessages();
		}, std::chrono::seconds(20));
		const std::uint64_t sent = m_live->sentVideoPackets();
		const std::uint64_t serverDropped = m_live->droppedVideoPackets();
		const std::uint64_t received = m_remote->receivedVideoMessages();
		const std::uint64_t decoderDropped = m_remote->droppedVideoMessages();
		const std::uint64_t processed = m_remote->processedVideoMessages();
		const long decoded = m_decoded.load();
		std::printf("video: %llu packets sent, %llu dropped by the server's queue, %llu received, %llu dropped by the decoder's queue, "
					"%llu processed, %ld frames decoded\n",
			static_cast<unsigned long long>(sent), static_cast<unsigned long long>(serverDropped), static_cast<unsigned long long>(received),
			static_cast<unsigned long long>(decoderDropped), static_cast<unsigned long long>(processed), decoded);
		if (sent == 0 || decoded == 0)
			failures.push_back("live video: nothing was sent or decoded");
		if (sent != received + serverDropped)
			failures.push_back("live video: " + std::to_string(sent) + " packets sent, " + std::to_string(received) + " received, " +
				std::to_string(serverDropped) + " dropped by the queue");
		if (processed != received || static_cast<std::uint64_t>(decoded) + decoderDropped != received)
			failures.push_back("live video: " + std::to_string(received) + " packets received, " + std::to_string(decoded) + " decoded, " +
				std::to_string(decoderDropped) + " dropped by the decoder's queue");
		// Stalls.
		if (m_stalls)
			failures.push_back(std::to_string(m_stalls) + " report lines with a stall (first: " + m_stallLines.front() + ")");
		// Memory, descriptors and threads after the warm-up. A point's resident size moves by a few
		// megabytes with what the allocator happens to keep; a leak raises the floor. So the lowest
		// of the first three points after the warm-up is compared with the lowest of the last three.
		std::size_t firstWarm = m_points.size();
		for (std::size_t i = 0; i < m_points.size(); ++i)
			if (m_points[i].elapsed >= m_options.warmUpSeconds)
			{
				firstWarm = i;
				break;
			}
		std::string curve;
		for (const Point& point : m_points)
			curve += (curve.empty() ? "" : ", ") + fixed(point.elapsed, 0) + " s " + fixed(point.figures.rssMb, 1) + " MB (own " +
				fixed(point.figures.ownMb, 1) + ", heap " + fixed(point.figures.heapMb, 2) + ")/" + std::to_string(point.figures.fds) + " fds/" +
				std::to_string(point.figures.threads) + " threads";
		std::printf("memory points (sources stopped, segment taken): %s\n", curve.c_str());
		if (firstWarm + 1 >= m_points.size())
			std::printf("memory: the run ended before a point after the %.0f s warm-up and another after it; not judged\n", m_options.warmUpSeconds);
		else
		{
			const auto lowest = [&](std::size_t from, std::size_t to) {
				const Point* best = &m_points[from];
				for (std::size_t i = from; i < to; ++i)
					if (m_points[i].figures.ownMb < best->figures.ownMb)
						best = &m_points[i];
				return best;
			};
			const std::size_t remaining = m_points.size() - firstWarm;
			const std::size_t window = std::min<std::size_t>(3, remaining / 2);
			const Point* warm = lowest(firstWarm, firstWarm + std::max<std::size_t>(window, 1));
			const Point* end = lowest(m_points.size() - std::max<std::size_t>(window, 1), m_points.size());
			const Point& first = m_points[firstWarm];
			const Point& last = m_points.back();
			// Judged: the resident memory the process owns (file pages are code paged in on first use).
			const double growth = end->figures.ownMb / warm->figures.ownMb - 1.0;
			std::printf("memory: own resident %.1f MB after the warm-up (lowest of %zu points from %.0f s), %.1f MB at the end (lowest of the "
						"last %zu): %+.1f %%; all resident %.1f -> %.1f MB; heap in use %.1f -> %.1f MB; descriptors %d -> %d; threads %d -> %d\n",
				warm->figures.ownMb, std::max<std::size_t>(window, 1), first.elapsed, end->figures.ownMb, std::max<std::size_t>(window, 1),
				100.0 * growth, first.figures.rssMb, last.figures.rssMb, first.figures.heapMb, last.figures.heapMb, first.figures.fds,
				last.figures.fds, first.figures.threads, last.figures.threads);
			if (growth >= kMemoryGrowthLimit)
				failures.push_back("own resident memory grew by " + fixed(100.0 * growth, 1) + " % after the warm-up");
			if (last.figures.fds != first.figures.fds)
				failures.push_back("open descriptors went from " + std::to_string(first.figures.fds) + " to " + std::to_string(last.figures.fds));
			if (last.figures.threads != first.figures.threads)
				failures.push_back("threads went from " + std::to_string(first.figures.threads) + " to " + std::to_string(last.figures.threads));
		}
		if (m_log.errors())
			failures.push_back(std::to_string(m_log.errors()) + " errors logged (on stderr)");
		std::printf("segments verified: %d; warnings logged: %ld\n", m_segmentsVerified, m_log.warnings());
		for (const std::string& failure : failures)
			std::printf("FAIL: %s\n", failure.c_str());
		const double elapsed = std::chrono::duration<double>(Clock::now() - m_begin).count();
		const ProcessFigures figures = sampleProcess();
		// Mean rates over the run (the pauses between segments included), against the nominal ones.
		const double runSeconds = m_options.minutes * 60.0;
		std::string imageRates;
		for (const auto& lane : m_lanes)
			imageRates += (imageRates.empty() ? "" : " ") + fixed(static_cast<double>(lane->emitted.load()) / runSeconds, 1);
		std::printf("rates: image streams %s fps (nominal %.0f), tracking %.0f Hz (nominal %.0f), live video %.1f frames/s decoded\n",
			imageRates.c_str(), kImageFps, static_cast<double>(trackingEmitted) / runSeconds, kTrackingFps,
			static_cast<double>(m_decoded.load()) / runSeconds);
		std::printf("cpu: %.1f s in %.1f s (%.0f %% of one core), %.1f %% per image stream of one core at most\n", figures.cpuSeconds, elapsed,
			100.0 * figures.cpuSeconds / elapsed, 100.0 * figures.cpuSeconds / elapsed / static_cast<double>(m_lanes.size()));
		std::printf("%s\n", failures.empty() ? "PASS" : "FAIL");
		std::fflush(stdout);
		return failures.empty();
	}

	void Soak::tearDown()
	{
		// The stops and closes below may be refused: every figure is taken by now, and the
		// destructions further down close each stream anyway.
		// The forwarder detaches itself when it goes (a detach of a detached one is an error).
		m_forwarder.reset();
		if (m_tracking)
			(void)m_tracking->stopAsync().get();
		for (auto& lane : m_lanes)
			(void)lane->stream->stopAsync().get();
		if (m_outStream)
			(void)m_outStream->closeAsync().get();
		if (m_remote)
			(void)m_remote->closeAsync().get();
		if (m_live)
			m_live->stopServers();
		if (m_peer)
		{
			m_peer->writeLine("quit");
			if (m_peer->wait(std::chrono::seconds(10)) < 0)
				m_peer->kill();
		}
		if (m_server)
			(void)m_server->closeAsync().get();
		m_recorder.reset();
		m_forwarder.reset();
		m_outStream.reset();
		if (m_remoteTap)
			m_remoteTap->disconnect();
		m_remote.reset();
		m_live.reset();
		m_server.reset();
		m_peer.reset();
		if (m_trackingTap)
			m_trackingTap->disconnect();
		for (auto& lane : m_lanes)
		{
			lane->tap->disconnect();
			(void)lane->stream->closeAsync().get();
		}
		if (m_tracking)
			(void)m_tracking->closeAsync().get();
		m_lanes.clear();
		m_tracking.reset();
		if (m_ownRoot && !m_options.keep)
		{
			std::error_code error;
			fs::remove_all(m_root, error);
		}
	}

	void Soak::finishVerification(bool keepFiles)
	{
		if (!m_verification.valid())
			return;
		const SegmentResult result = m_verification.get();
		++m_segmentsVerified;
		for (std::size_t i = 0; i < m_lanes.size() && i < result.framesInFile.size(); ++i)
		{
			m_lanes[i]->writtenDone += result.framesInFile[i];
			m_lanes[i]->pendingWritten = 0;
		}
		const SegmentExpectation& expected = m_verifying;
		std::printf("segment %d: %ld tracking samples, %zu frames per image stream; stopped and saved in %.2f s; frame files checked in "
					"%.2f s%s: %s\n",
			expected.number, expected.trackingPackets, expected.checksums.empty() ? std::size_t(0) : expected.checksums[0].size(),
			m_endingSeconds, result.frameFileSeconds,
			expected.loadBack ? (", data file loaded back and checked in " + fixed(result.loadSeconds, 2) + " s").c_str() : "",
			result.ok ? "ok" : "PROBLEMS");
		for (const std::string& problem : result.problems)
		{
			std::printf("segment problem: %s\n", problem.c_str());
			m_segmentProblems.push_back(problem);
		}
		std::fflush(stdout);
		if (!keepFiles)
		{
			std::error_code error;
			fs::remove_all(expected.folder, error);
		}
		malloc_trim(0);
	}

	int Soak::run()
	{
		std::printf("soak: %.2f min, %d image streams (%dx%d, %.0f fps), tracking %d instruments at %.0f Hz, report every %.0f s, "
					"segments of %.0f s, warm-up %.0f s, folder %s, allocator thresholds %s, thread heaps %s\n",
			m_options.minutes, m_options.imageStreams, kWidth, kHeight, kImageFps, kInstruments, kTrackingFps, m_options.reportEvery,
			m_options.segmentSeconds, m_options.warmUpSeconds, m_options.dir.empty() ? "(new under /var/tmp)" : m_options.dir.c_str(),
			m_options.glibcThresholds ? "glibc's dynamic default" : "fixed (mmap 2 MiB, trim 4 MiB)",
			m_options.arenaMax > 0 ? ("at most " + std::to_string(m_options.arenaMax)).c_str() : "glibc's default");
		std::fflush(stdout);
		if (!setUp())
		{
			tearDown();
			std::printf("FAIL: set-up\n");
			return 2;
		}
		std::printf("soak: recording into %s\n", m_root.c_str());
		const double total = m_options.minutes * 60.0;
		// A refused start or stop of a source ends the run: its segments would hold other figures.
		auto refused = [this] {
			tearDown();
			std::printf("FAIL: segment %d: a source's start or stop was refused\n", m_segment);
			std::fflush(stdout);
			return 1;
		};
		m_begin = Clock::now();
		if (!startSegment())
			return refused();
		double nextReport = m_options.reportEvery;
		double segmentEnd = std::min(m_options.segmentSeconds, total);
		for (;;)
		{
			const double elapsed = std::chrono::duration<double>(Clock::now() - m_begin).count();
			if (elapsed >= segmentEnd)
			{
				const bool last = segmentEnd >= total - 0.5;
				// The previous check is over before the point of this segment is taken.
				finishVerification(false);
				const auto phase = Clock::now();
				m_verifying = endSegment();
				if (!m_sourcesStopped)
					return refused();
				m_verifying.loadBack = last;
				m_endingSeconds = std::chrono::duration<double>(Clock::now() - phase).count();
				if (!last)
				{
					if (!startSegment())
						return refused();
					segmentEnd = std::min(segmentEnd + m_options.segmentSeconds, total);
				}
				m_verificationStart = Clock::now();
				m_verification = std::async(std::launch::async, [expected = m_verifying] { return verifySegment(expected); });
				if (last)
				{
					finishVerification(m_options.keep);
					report(std::chrono::duration<double>(Clock::now() - m_begin).count());
					break;
				}
				continue;
			}
			if (m_verification.valid() && m_verification.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
			{
				finishVerification(false);
				continue;
			}
			if (elapsed >= nextReport)
			{
				report(elapsed);
				while (nextReport <= elapsed)
					nextReport += m_options.reportEvery;
				continue;
			}
			QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
			const double wait = std::min({nextReport, segmentEnd}) - elapsed;
			std::this_thread::sleep_for(std::chrono::duration<double>(std::clamp(wait, 0.0, 0.05)));
		}
		const bool passed = finalChecks();
		tearDown();
		if (m_log.errors() && passed)
			return 1;
		return passed ? 0 : 1;
	}
}

int main(int argc, char** argv)
{
	Options options;
	if (!parseOptions(argc, argv, options))
	{
		printUsage();
		return 2;
	}
	// Before any thread starts: every heap made later follows them.
	if (!options.glibcThresholds && (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 || mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1))
	{
		std::fprintf(stderr, "soak: the allocator refused the fixed thresholds\n");
		return 2;
	}
	if (options.arenaMax > 0 && mallopt(M_ARENA_MAX, options.arenaMax) != 1)
	{
		std::fprintf(stderr, "soak: the allocator refused at most %d thread heaps\n", options.arenaMax);
		return 2;
	}
	QCoreApplication app(argc, argv);
	Soak soak(options);
	return soak.run();
}
