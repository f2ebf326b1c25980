// The soak run's report lines (one every --report-every seconds, a stall named) and its pass
// rules, checked at the end.

#include "Soak.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace SoakRun
{
	// Builds one report line from the process figures, the counters of each lane, the recorders,
	// the peer and the live video, compares each counter with its value at the previous report,
	// and prints the line at once. The `last...` members carry that state from call to call and
	// start at -1, so the first report shows "-" for the rates and names no stall.
	void Soak::report(double elapsed)
	{
		const ProcessFigures figures = sampleProcess();
		// The CPU share is the time used since the process started divided by the elapsed seconds
		// of the run, so it is a running mean and not the load since the last report. 15 CPU
		// seconds after 60 s print as 25 %.
		std::string line = "[" + fixed(elapsed, 1) + " s] rss " + fixed(figures.rssMb, 1) + " MB (own " + fixed(figures.ownMb, 1) + ", heap " + fixed(figures.heapMb, 2) + "), fds " + std::to_string(figures.fds) +
			", threads " + std::to_string(figures.threads) + ", cpu " + fixed(figures.cpuSeconds, 1) + " s (" +
			fixed(elapsed > 0 ? 100.0 * figures.cpuSeconds / elapsed : 0.0, 0) + " %)";
		std::vector<std::string> stalled;
		const double interval = elapsed - m_lastReportElapsed;
		// A rate is the increase since the last report over the real interval between the two: 300
		// more frames after 10 s give "30". The interval test avoids a division by zero.
		const auto rate = [&](long value, long last) { return interval > 0 && last >= 0 ? fixed((value - last) / interval, 0) : std::string("-"); };
		const auto check = [&](const std::string& name, long value, long& last) {
			// A counter that did not rise since the last report counts as stalled. The new value
			// is stored after the comparison, so each check must come after the code that uses the
			// old value.
			if (last >= 0 && value <= last)
				stalled.push_back(name);
			last = value;
		};
		const long firstLaneEmitted = m_lanes.empty() ? 0 : m_lanes[0]->emitted.load();
		// The rates must be formed here, before the loop below: `check` overwrites `lastEmitted`,
		// and the difference would then be 0. The first lane stands for the image rate; without
		// lanes a last value of -1 yields "-".
		line += ", rates " + rate(firstLaneEmitted, m_lanes.empty() ? -1 : m_lanes[0]->lastEmitted) + " fps / " +
			rate(m_trackingEmitted.load(), m_lastTrackingEmitted) + " Hz";
		m_lastReportElapsed = elapsed;
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
		{
			ImageLane& lane = *m_lanes[i];
			ImageStreamRecorder* recorder = m_recorder->imageRecorder(static_cast<int>(i));
			const long emitted = lane.emitted.load();
			const bool current = recorder && m_recorder->isRecording();
			// `recordedDone` covers the finished segments, so the live recorder's count is added
			// just while it is recording. With 900 frames done and 120 in the running segment the
			// line shows 1020.
			const long recorded = lane.recordedDone + (current ? recorder->recordedSamples() : 0);
			// Refreshed only while recording, so the last figure seen remains after the recorder
			// has stopped.
			if (current)
				lane.reportedInSegment = recorder->framesReported(0);
			// Three parts keep this total from losing frames between segments: the files already
			// counted, the segment still being verified, and the current one. Without
			// `pendingWritten` the figure would drop while a check is running and look like a
			// stall.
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
		// This can hold up the report, as `askPeer` waits up to four times 5 s. A missing answer
		// yields -1, which lies below any earlier count and is therefore named as a stall.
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
			// Counts report lines and not counters: a line naming three stalled counters adds one.
			// The whole line is kept, because the final check quotes the first of them.
			++m_stalls;
			m_stallLines.push_back(line);
		}
		std::printf("%s\n", line.c_str());
		std::fflush(stdout);
	}

	// Collects a text for each broken rule instead of stopping at the first, prints the figures,
	// the failures and the verdict, and returns true only when the list stayed empty. It compares
	// the totals of finished segments with all that was emitted, so the last segment must have
	// been ended and its verification counted before the call; otherwise its frames would appear
	// lost.
	bool Soak::finalChecks()
	{
		std::vector<std::string> failures = m_segmentProblems;
		// Every emitted frame and sample recorded and written.
		for (std::size_t i = 0; i < m_lanes.size(); ++i)
		{
			const ImageLane& lane = *m_lanes[i];
			const long emitted = lane.emitted.load();
			// Both totals must match exactly, in either direction. They are tested separately
			// because a frame can reach the recorder and still be absent from the file. A lane
			// that emitted nothing would pass both tests with 0 = 0, hence the extra test below.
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
			// Each round asks the peer again, as messages may still be under way. The result of
			// the wait is not used: the comparison below decides, on the counts of the last
			// answer. A silent peer can stretch the wait beyond 30 s, since the time limit is
			// tested only between two questions.
			m_peerCounts = askPeer(*m_peer);
			return m_peerCounts.messages >= trackingEmitted;
		}, std::chrono::seconds(30));
		// Each sample must arrive as one message with one element per instrument: 1000 samples
		// need 1000 messages and 8000 elements. Surplus messages fail as well as missing ones.
		if (m_peerCounts.messages != trackingEmitted || m_peerCounts.elements != trackingEmitted * kInstruments || m_peerCounts.bad != 0)
			failures.push_back("OpenIGTLink peer: " + std::to_string(m_peerCounts.messages) + " TDATA messages (" +
				std::to_string(m_peerCounts.elements) + " elements, " + std::to_string(m_peerCounts.bad) + " malformed) of " +
				std::to_string(trackingEmitted) + " samples sent");
		// Live video: what the server sent arrived, or was dropped by its bounded queue.
		waitUntil([&] {
			// Two queues have to settle: packets between server and receiver, then those received
			// but not yet processed by the decoder. Reading the counters earlier would report
			// packets in transit as lost.
			return m_live->sentVideoPackets() == m_remote->receivedVideoMessages() + m_live->droppedVideoPackets() &&
				m_remote->processedVideoMessages() == m_remote->receivedVideoMessages();
		}, std::chrono::seconds(20));
		// The counters are read once after the wait, so that the printed figures and the judged
		// ones are the same.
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
		// First half of the balance: 900 sent with 20 dropped by the server's queue must leave 880
		// received. Drops are allowed as long as they are accounted for.
		if (sent != received + serverDropped)
			failures.push_back("live video: " + std::to_string(sent) + " packets sent, " + std::to_string(received) + " received, " +
				std::to_string(serverDropped) + " dropped by the queue");
		// Second half: of 880 received packets with 5 dropped by the decoder's queue, 875 must
		// have come out as decoded frames. This expects one frame per packet that was not dropped.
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
		// Finds the first settled point at or after the warm-up. If there is none, `firstWarm`
		// keeps the size of the list, which the test below treats as nothing to judge.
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
		// Two points are needed for a comparison. With a 120 s warm-up and points at 40, 80 and
		// 125 s, `firstWarm` is 2 and 2 + 1 reaches the size 3, so memory, descriptors and threads
		// are not judged and add no failure.
		if (firstWarm + 1 >= m_points.size())
			std::printf("memory: the run ended before a point after the %.0f s warm-up and another after it; not judged\n", m_options.warmUpSeconds);
		else
		{
			// Takes the half-open range from `from` up to but excluding `to`, which must hold at
			// least one point. The result points into `m_points`, so that list must not change
			// while it is in use.
			const auto lowest = [&](std::size_t from, std::size_t to) {
				const Point* best = &m_points[from];
				for (std::size_t i = from; i < to; ++i)
					if (m_points[i].figures.ownMb < best->figures.ownMb)
						best = &m_points[i];
				return best;
			};
			const std::size_t remaining = m_points.size() - firstWarm;
			// Half of the remaining points at most, so the two windows never share a point: 5
			// points give the first two and the last two, 7 give three on each side.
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
			// The limit itself already fails. From 200 MB to 208 MB is a growth of 0.04 and
			// passes, to 212 MB is 0.06 and fails; a negative growth passes.
			if (growth >= kMemoryGrowthLimit)
				failures.push_back("own resident memory grew by " + fixed(100.0 * growth, 1) + " % after the warm-up");
			// Descriptors and threads are whole counts without allocator noise, so the first warm
			// point and the last are compared directly, and a decrease fails too.
			if (last.figures.fds != first.figures.fds)
				failures.push_back("open descriptors went from " + std::to_string(first.figures.fds) + " to " + std::to_string(last.figures.fds));
			if (last.figures.threads != first.figures.threads)
				failures.push_back("threads went from " + std::to_string(first.figures.threads) + " to " + std::to_string(last.figures.threads));
		}
		// One logged error is enough to fail the run, whereas warnings are merely printed with the
		// number of verified segments.
		if (m_log.errors())
			failures.push_back(std::to_string(m_log.errors()) + " errors logged (on stderr)");
		std::printf("segments verified: %d; warnings logged: %ld\n", m_segmentsVerified, m_log.warnings());
		for (const std::string& failure : failures)
			std::printf("FAIL: %s\n", failure.c_str());
		const double elapsed = std::chrono::duration<double>(Clock::now() - m_begin).count();
		const ProcessFigures figures = sampleProcess();
		// Mean rates over the run (the pauses between segments included), against the nominal ones.
		const double runSeconds = m_options.minutes * 60.0;
		// Divides by the requested length and not by the measured time: 1740 frames in a run of
		// one minute give 29.0. These rates are for the reader and do not affect the verdict.
		std::string imageRates;
		for (const auto& lane : m_lanes)
			imageRates += (imageRates.empty() ? "" : " ") + fixed(static_cast<double>(lane->emitted.load()) / runSeconds, 1);
		std::printf("rates: image streams %s fps (nominal %.0f), tracking %.0f Hz (nominal %.0f), live video %.1f frames/s decoded\n",
			imageRates.c_str(), kImageFps, static_cast<double>(trackingEmitted) / runSeconds, kTrackingFps,
			static_cast<double>(m_decoded.load()) / runSeconds);
		// The CPU time of the whole process is shared out among the image streams, tracking and
		// video work included, which makes it an upper bound per stream. 120 CPU seconds in 60 s
		// are 200 %, or 50 % each for four streams.
		std::printf("cpu: %.1f s in %.1f s (%.0f %% of one core), %.1f %% per image stream of one core at most\n", figures.cpuSeconds, elapsed,
			100.0 * figures.cpuSeconds / elapsed, 100.0 * figures.cpuSeconds / elapsed / static_cast<double>(m_lanes.size()));
		std::printf("%s\n", failures.empty() ? "PASS" : "FAIL");
		std::fflush(stdout);
		return failures.empty();
	}

}
