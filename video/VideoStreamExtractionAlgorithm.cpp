/*
 * Copies a range of frames from a video file stream into an image set. The parameters are filled
 * from the stream's selection and can be changed until `compute` checks them, estimates the
 * memory, brings the stream to rest, extracts the frames and resumes playback. The result waits in
 * `m_output` until `takeOutput` hands it over. The stream is held by reference, so it must outlive
 * the algorithm.
 */
#include "video/VideoStreamExtractionAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/image/Selection.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "processing/ImageStreamCache.h"
#include "video/VideoFileStream.h"

#include <sstream>

namespace Quellmar
{
	bool VideoStreamExtractionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<VideoFileStream*>(data[0]);
		if (!stream)
			return false;
		// Without `out` the call only answers whether the data fits, and nothing is created.
		if (out)
			*out = new VideoStreamExtractionAlgorithm(*stream);
		return true;
	}

	VideoStreamExtractionAlgorithm::VideoStreamExtractionAlgorithm(VideoFileStream& stream)
		: m_startFrame("startFrame", 0, this)
		, m_endFrame("endFrame", 0, this)
		, m_skip("skip", 0, this)
		, m_stream(stream)
	{
		// Held while the selection is read, so that the stream's display set exists meanwhile.
		StreamSharedImageSet shown = ImageStreamCache::ref().image(&m_stream);
		setSelection(m_stream.selection());
	}

	VideoStreamExtractionAlgorithm::~VideoStreamExtractionAlgorithm() = default;

	void VideoStreamExtractionAlgorithm::setSelection(const Selection& selection)
	{
		m_startFrame.setValue(selection.firstSelected());
		// The parameter is inclusive while `range()` lies one past the end: a range of 10 gives
		// end frame 9.
		m_endFrame.setValue(selection.range() - 1);
		m_skip.setValue(selection.skip());
	}

	bool VideoStreamExtractionAlgorithm::checkParameters() const
	{
		// Zero is allowed and means every frame. Refusing negative values also keeps the divisor
		// `skip + 1` in the estimate at 1 or more.
		if (m_skip.value() < 0)
		{
			QLM_LOG_WARN("", "VideoStreamExtractionAlgorithm: skip must not be negative (" + std::to_string(m_skip.value()) + ")");
			return false;
		}
		// Equal values pass and select a single frame.
		if (m_endFrame.value() < m_startFrame.value())
		{
			QLM_LOG_WARN("", "VideoStreamExtractionAlgorithm: endFrame (" + std::to_string(m_endFrame.value()) +
								 ") must not be smaller than startFrame (" + std::to_string(m_startFrame.value()) + ")");
			return false;
		}
		return true;
	}

	std::uint64_t VideoStreamExtractionAlgorithm::estimateMemoryRequirement() const
	{
		if (!checkParameters())
			return 0;
		StreamSharedImageSet shown = ImageStreamCache::ref().image(&m_stream);
		const SharedImage* image = shown.imageSet ? shown.imageSet->img(-1) : nullptr;
		// An image of another size would give a wrong byte count per frame, so it is treated like
		// a missing one.
		if (!image || image->width() != m_stream.frameWidth() || image->height() != m_stream.frameHeight())
		{
			QLM_LOG_ERROR("", "VideoStreamExtractionAlgorithm: Cannot estimate memory requirement, stream buffer is empty");
			return 0;
		}
		// Widened before the arithmetic: frames 0 to 2147483647 make a span of 2147483648, which
		// no longer fits a 32-bit int.
		const long long span = static_cast<long long>(m_endFrame.value()) - m_startFrame.value() + 1;
		const long long frames = span / (static_cast<long long>(m_skip.value()) + 1);
		return static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(image->descriptor().byteSize());
	}

	void VideoStreamExtractionAlgorithm::compute()
	{
		// Set first, so that each early return below leaves the error status; only a finished
		// extraction replaces it.
		setStatus(StatusError);
		if (!checkParameters())
			return;

		// An estimate of 0, as when no frame has been cached yet, merely skips the warning; the
		// extraction still goes ahead.
		const double gibibytes = static_cast<double>(estimateMemoryRequirement()) / static_cast<double>(1ull << 30);
		if (gibibytes > 2.0)
		{
			std::ostringstream amount;
			// The announced amount is 2.5 times the estimate: 3 GiB of frames is reported as 7.5.
			amount << gibibytes * 2.5;
			QLM_LOG_WARN("", "Stream extraction will consume up to " + amount.str() + "GB of memory");
			QLM_LOG_WARN("", "If you want to stop extraction prematurely, press cancel below the progress bar.");
		}

		// The frames are read on this thread, from a stream that does not play: a playing one is
		// stopped first and started again afterwards; a paused, open or closed one is read as it is.
		const Stream::State before = m_stream.currentState();
		// Any other state, transitional ones included, needs a successful stop before frames are
		// read.
		const bool atRest = before == Stream::Paused || before == Stream::Open || before == Stream::Closed;
		if (!atRest && !m_stream.stopAsync().get())
		{
			QLM_LOG_ERROR("", "VideoStreamExtractionAlgorithm: the video could not be stopped for the extraction; it is " +
								  Stream::stateToString(m_stream.currentState()) + ". Stop it, then extract again.");
			return;
		}
		const Selection selection = Selection::fromFirstLastSkip(m_startFrame.value(), m_endFrame.value(), m_skip.value());
		// The previous result is dropped before the new frames are read, so that the two sets are
		// not held here at the same time.
		m_output.reset();
		m_output = m_stream.extractFrames(selection, progress());
		// Comes before the output is checked, so a stream that was running plays on even when the
		// extraction returned nothing. A failed restart is only logged and does not discard the
		// extracted frames.
		if (before == Stream::Running && !m_stream.startAsync().get())
			QLM_LOG_WARN("", "VideoStreamExtractionAlgorithm: the video did not play on after the extraction; it is " +
								 Stream::stateToString(m_stream.currentState()));

		if (!m_output)
			return;
		// Set before the signal, so that its receivers already find the success status.
		setStatus(StatusSuccess);
		signalOutputChanged.emitSignal();
	}

	OwningDataList VideoStreamExtractionAlgorithm::takeOutput()
	{
		OwningDataList list;
		// Ownership moves into the list, which leaves `m_output` null; a second call therefore
		// returns an empty list.
		if (m_output)
			list.add(std::unique_ptr<Data>(std::move(m_output)));
		m_output.reset();
		return list;
	}
}
