#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Parameter.h"

#include <cstdint>
#include <memory>

namespace Quellmar
{
	class DataList;
	class Selection;
	class SharedImageSet;
	class VideoFileStream;

	/// Copies a stretch of a video file stream into a new image set ("Streaming;Extract selection
	/// to image set").
	///
	/// The parameters "startFrame", "endFrame" (inclusive) and "skip" (frames left out after each
	/// extracted one) start from the stream's selection. `compute` stops a running stream, reads
	/// the frames on the calling thread, starts the stream again when it was running (it then
	/// shows the frame it would have shown next) and keeps the image set for `takeOutput`: one own
	/// 8-bit RGB image per extracted frame, in frame order, each with the frame's time in the file
	/// in seconds as time stamp. Before extracting it warns when the frames will take more than
	/// 2 GiB. A negative skip or an end before the start is refused with a warning; a stream that
	/// is not open, or could not be stopped, ends with status 1 and no output.
	///
	/// Threads: the thread that runs the algorithm (the GUI thread from the host's menu), which it
	/// blocks while the stream stops and starts and while the frames are read.
	class VideoStreamExtractionAlgorithm : public Algorithm
	{
	public:
		/// True when `data` is exactly one video file stream; then, with `out` given, a new
		/// algorithm for it is stored there (owned by the caller).
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Takes the parameters from the stream's current selection.
		explicit VideoStreamExtractionAlgorithm(VideoFileStream& stream);
		~VideoStreamExtractionAlgorithm() override;

		/// "startFrame" = the first selected frame, "endFrame" = `range() - 1`, "skip" = its skip;
		/// each parameter announces only a real change.
		void setSelection(const Selection& selection);

		/// Bytes the extraction will take: frames x the byte size of the stream's shown image
		/// (from the image stream cache). 0, with an error logged, before a frame of the stream's
		/// size has reached the cache; 0, with a warning, for a negative skip or an end before the start.
		std::uint64_t estimateMemoryRequirement() const;

		void compute() override;
		/// The image set of the last `compute`, once; an empty list afterwards or before.
		OwningDataList takeOutput() override;

		VideoFileStream& stream() const { return m_stream; }

		Parameter<int> m_startFrame;   ///< "startFrame", first frame index (default 0)
		Parameter<int> m_endFrame;     ///< "endFrame", last frame index, inclusive (default 0)
		Parameter<int> m_skip;         ///< "skip", frames left out after each extracted one (default 0)

	private:
		/// False, with a warning, for a negative skip or an end before the start.
		bool checkParameters() const;

		VideoFileStream& m_stream;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
