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

#include "soak/Soak.h"

#include <QCoreApplication>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace SoakRun;

namespace SoakRun
{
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
