#pragma once

// The soak run's pieces together (bench/soak.cpp): its sources and the run itself, whose set-up,
// segments and tear-down live in soak.cpp and whose report lines and pass rules in
// SoakReport.cpp.

#include "SoakSupport.h"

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

namespace SoakRun
{
	using namespace Quellmar;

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
}
