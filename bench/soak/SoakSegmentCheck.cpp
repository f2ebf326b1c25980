/*
 * Compares a recorded segment with the checksums and sample counts noted while it was emitted.
 * `verifySegment` goes through the frame files stream by stream and, when the expectation asks for
 * it, also loads the saved data files and compares their image sets and tracking sequences. The
 * helpers add their findings to one shared `SegmentResult` and mostly carry on after a mismatch,
 * so one pass can report several problems. Streams are matched by index: the position in
 * `checksums` is the lane, and for loaded sets it is derived from the name of the frame file.
 */
#include "SoakSupport.h"

#include "host/core/OwningDataList.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/FrameFileReader.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

// The check of a saved segment of the soak run against what its sources emitted.
namespace SoakRun
{
	using namespace Quellmar;

	namespace
	{
		/// Reads every record of a frame file and compares it with the emitted frames.
		void checkFrameFile(const std::string& path, const std::vector<std::uint64_t>& sums, const std::string& who, SegmentResult& result,
			long& framesInFile)
		{
			FrameFileReader reader;
			if (!reader.open(path))
			{
				result.fail(who + "cannot open the frame file " + path);
				return;
			}
			// Stored before any comparison, so the caller gets the count even from a file that
			// fails the checks below. If the file cannot be opened, the caller's 0 stays.
			framesInFile = reader.frameCount();
			if (!reader.isComplete())
				result.fail(who + "the frame file was not finished");
			if (reader.frameCount() != static_cast<int>(sums.size()))
				result.fail(who + "the frame file holds " + std::to_string(reader.frameCount()) + " frames, " + std::to_string(sums.size()) +
					" were emitted");
			int mismatches = 0;
			int first = -1;
			std::vector<char> buffer;
			// Stops at the shorter of the two, which keeps both indices valid; a difference in
			// length has been reported above. Frames are compared by position, so a gap shifts all
			// that follow: with frame 100 of 900 missing, records 100 to 898 meet the wrong
			// checksum, and "first" points to the gap.
			for (int i = 0; i < std::min(reader.frameCount(), static_cast<int>(sums.size())); ++i)
			{
				buffer.resize(reader.descriptor(i).byteSize());
				// Stays 0 if the record cannot be read, which then counts as a mismatch against a
				// nonzero checksum.
				std::uint64_t sum = 0;
				// Must hash the same way as `checksum()` does for the emitted images. `std::hash`
				// promises equal results only within one run of a program, so these sums cannot be
				// stored and compared by a later run.
				if (reader.readFrame(i, buffer.data(), buffer.size()))
					sum = std::hash<std::string_view>()(std::string_view(buffer.data(), buffer.size()));
				if (sum != sums[static_cast<std::size_t>(i)])
				{
					if (first < 0)
						first = i;
					++mismatches;
				}
			}
			if (mismatches)
				result.fail(who + std::to_string(mismatches) + " frame file records differ from the emitted frames (first: " + std::to_string(first) + ")");
		}

		/// Loads a saved data file back and compares every image set (frames and their checksums,
		/// tracking sequences) with what was emitted.
		void checkDataFile(const std::string& file, const SegmentExpectation& expected, const std::string& tag, SegmentResult& result,
			std::vector<int>& setsPerLane)
		{
			OwningDataList loaded;
			if (!QuellmarFile::readFile(file, loaded))
			{
				result.fail(tag + "cannot read back " + file);
				return;
			}
			for (const auto& item : loaded.items())
			{
				// A sequence directly in the list is checked by its length alone. Sequences that
				// belong to an image set are handled with that set further down.
				if (auto* sequence = dynamic_cast<TrackingSequence*>(item.get()))
				{
					if (sequence->size() != expected.trackingPackets)
						result.fail(tag + "a stand-alone tracking sequence holds " + std::to_string(sequence->size()) + " samples, " +
							std::to_string(expected.trackingPackets) + " were emitted");
					continue;
				}
				auto* set = dynamic_cast<SharedImageSet*>(item.get());
				if (!set)
					continue;
				std::string framePath;
				set->properties().param("liveRecordingPath", framePath);
				// A set does not state its stream, so the lane comes from the path of its frame
				// file. A path without "-R", an empty one included, gives -1 and is reported,
				// since there would be no checksums to compare with.
				const int lane = laneOfFrameFile(framePath);
				if (lane < 0 || lane >= static_cast<int>(expected.checksums.size()))
				{
					result.fail(tag + "an image set without a frame file of a known stream ('" + framePath + "')");
					continue;
				}
				// Only tallied here: whether a stream has no set or several can be told once all
				// data files have been read.
				++setsPerLane[static_cast<std::size_t>(lane)];
				const std::vector<std::uint64_t>& sums = expected.checksums[static_cast<std::size_t>(lane)];
				const std::string who = tag + "stream " + std::to_string(lane) + ", data file: ";
				if (set->size() != static_cast<int>(sums.size()))
					result.fail(who + "holds " + std::to_string(set->size()) + " frames, " + std::to_string(sums.size()) + " were emitted");
				int mismatches = 0;
				int first = -1;
				// Same comparison by position as for the frame file, this time on the pixels of
				// the loaded images. An image without pixels has checksum 0.
				for (int i = 0; i < std::min(set->size(), static_cast<int>(sums.size())); ++i)
					if (checksum(set->get(i)->mem()) != sums[static_cast<std::size_t>(i)])
					{
						if (first < 0)
							first = i;
						++mismatches;
					}
				if (mismatches)
					result.fail(who + std::to_string(mismatches) + " frames differ from the emitted ones (first: " + std::to_string(first) + ")");
				auto* tracked = dynamic_cast<TrackedSharedImageSet*>(set);
				if (!tracked)
				{
					result.fail(who + "the image set carries no tracking");
					continue;
				}
				if (tracked->numTracking() != kInstruments)
					result.fail(who + "carries " + std::to_string(tracked->numTracking()) + " tracking sequences, not " + std::to_string(kInstruments));
				for (int t = 0; t < tracked->numTracking(); ++t)
					if (tracked->tracking(t)->size() != expected.trackingPackets)
					{
						result.fail(who + "tracking sequence " + std::to_string(t) + " holds " + std::to_string(tracked->tracking(t)->size()) +
							" samples, " + std::to_string(expected.trackingPackets) + " were emitted");
						// One message per set is enough, as the other sequences are likely to have
						// the same length.
						break;
					}
			}
		}
	}

	/// The image stream a frame file belongs to: live recording names them "...-R<k>.bin", k from 1.
	int laneOfFrameFile(const std::string& path)
	{
		// Searches from the end, so a "-R" in a folder name does no harm: "a-R7/b-R3.bin" yields k
		// = 3 and lane 2.
		const std::size_t r = path.rfind("-R");
		if (r == std::string::npos)
			return -1;
		// `atoi` stops at the dot before the extension and returns 0 when no digit follows, which
		// the next line turns into -1.
		const int k = std::atoi(path.c_str() + r + 2);
		return k >= 1 ? k - 1 : -1;
	}

	// Works only on the expectation passed in and returns everything in the result, so it can run
	// on a thread of its own as long as the caller leaves `expected` unchanged until it ends.
	SegmentResult verifySegment(const SegmentExpectation& expected)
	{
		SegmentResult result;
		const std::string tag = "segment " + std::to_string(expected.number) + ": ";
		result.framesInFile.assign(expected.checksums.size(), 0);
		const auto fileStart = Clock::now();
		for (std::size_t lane = 0; lane < expected.checksums.size(); ++lane)
		{
			const std::string who = tag + "stream " + std::to_string(lane) + ": ";
			// The list of frame files may be shorter than that of the checksums, so the index is
			// tested before the access. The lane keeps its count of 0.
			if (lane >= expected.frameFiles.size() || expected.frameFiles[lane].empty())
			{
				result.fail(who + "the recording names no frame file");
				continue;
			}
			checkFrameFile(expected.frameFiles[lane], expected.checksums[lane], who, result, result.framesInFile[lane]);
		}
		result.frameFileSeconds = std::chrono::duration<double>(Clock::now() - fileStart).count();
		if (!expected.loadBack)
			return result;

		const auto loadStart = Clock::now();
		std::vector<std::string> dataFiles;
		std::error_code error;
		// With the error code, a missing or unreadable folder ends the loop instead of throwing,
		// and then shows up as "no data file saved".
		for (fs::directory_iterator it(expected.folder, error), end; !error && it != end; it.increment(error))
			if (it->path().extension() == ".qlm")
				dataFiles.push_back(it->path().string());
		if (dataFiles.empty())
			result.fail(tag + "no data file saved in " + expected.folder.string());
		std::vector<int> setsPerLane(expected.checksums.size(), 0);
		for (const std::string& file : dataFiles)
			checkDataFile(file, expected, tag, result, setsPerLane);
		// The tally covers all data files together, so each stream must appear exactly once among
		// them. Without any data file this is skipped, as one message has already said so.
		for (std::size_t lane = 0; lane < setsPerLane.size(); ++lane)
			if (!dataFiles.empty() && setsPerLane[lane] != 1)
				result.fail(tag + "stream " + std::to_string(lane) + " has " + std::to_string(setsPerLane[lane]) + " saved image sets, not 1");
		result.loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
		return result;
	}
}
