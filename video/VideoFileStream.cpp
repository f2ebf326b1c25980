#include "video/VideoFileStream.h"

#include "host/core/ByteSize.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/StringUtils.h"
#include "host/core/ThreadName.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/image/Selection.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStreamData.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

namespace Quellmar
{
	namespace
	{
		/// Largest frame the stream accepts: 16384 pixels on a side and 8192 x 8192 pixels in all
		/// (8K video is a half of that). Every read and every published frame costs 3 bytes a pixel.
		constexpr int largestFrameSide = 16384;
		constexpr long long largestFramePixels = 8192LL * 8192;

		/// A property of the capture as a non-negative int (NaN, negative and absurd values give 0
		/// or the int limit), for the counts and sizes OpenCV reports as doubles.
		int propertyToInt(double value)
		{
			if (!(value > 0.0))
				return 0;
			if (value >= static_cast<double>(std::numeric_limits<int>::max()))
				return std::numeric_limits<int>::max();
			return static_cast<int>(value);
		}

		/// Three significant digits in the default floating-point form ("25", "30" for 29.97, "59.9").
		std::string threeDigits(double value)
		{
			char text[32];
			std::snprintf(text, sizeof(text), "%.3g", value);
			return text;
		}

		/// Restores the frame to play next when an extraction ends, also by an exception.
		class NextFrameRestorer
		{
		public:
			NextFrameRestorer(std::atomic<int>& next, std::mutex& mutex)
				: m_next(next)
				, m_mutex(mutex)
				, m_value(next.load())
			{
			}
			~NextFrameRestorer()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_next.store(m_value);
			}
			NextFrameRestorer(const NextFrameRestorer&) = delete;
			NextFrameRestorer& operator=(const NextFrameRestorer&) = delete;

		private:
			std::atomic<int>& m_next;
			std::mutex& m_mutex;
			const int m_value;
		};
	}

	VideoFileStream::VideoFileStream()
		: ImageStream("Video File Stream")
		, VideoStreamBackendOpenCV()
		, m_nextCaptureTime(std::chrono::system_clock::now())
	{
		m_actualFps.setNumberOfFrames(60);
		m_actualFps.setUpdateInterval(2.0);
		m_actualFps.setRounding(1);
		m_actualFps.connect(this);
	}

	VideoFileStream::~VideoFileStream()
	{
		closeForDestruction();
		// A capture thread that a close left (its slot was under way) still uses this object's
		// members on its way out (a refused frame puts its index back).
		endCaptureThreadsForDestruction();
		m_actualFps.disconnect(this);
	}

	void VideoFileStream::setFilename(const std::string& filename)
	{
		std::lock_guard<std::mutex> lock(m_filenameMutex);
		m_filename = filename;
	}

	std::string VideoFileStream::filename() const
	{
		std::lock_guard<std::mutex> lock(m_filenameMutex);
		return m_filename;
	}

	bool VideoFileStream::openImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(mutex());
		cv::VideoCapture* const cap = capture();
		if (!cap)
			return false;
		if (cap->isOpened())
			return true;

		// Only an existing regular file is handed over, by its absolute path and to the FFmpeg
		// backend alone: other backends read a name that is no file as a pipeline description,
		// and FFmpeg reads a relative name with a "scheme:" prefix as a protocol.
		const std::string name = filename();
		std::error_code error;
		const std::filesystem::path path(name);
		if (name.empty() || !std::filesystem::is_regular_file(path, error))
			return false;
		const std::filesystem::path absolute = std::filesystem::absolute(path, error);
		if (error)
			return false;
		if (!cap->open(absolute.string(), cv::CAP_FFMPEG))
			return false;

		const int width = propertyToInt(cap->get(cv::CAP_PROP_FRAME_WIDTH));
		const int height = propertyToInt(cap->get(cv::CAP_PROP_FRAME_HEIGHT));
		if (width <= 0 || height <= 0)
		{
			QLM_LOG_ERROR("", "Video file '" + name + "' has no frame size");
			cap->release();
			return false;
		}
		if (width > largestFrameSide || height > largestFrameSide || static_cast<long long>(width) * height > largestFramePixels)
		{
			// A damaged or crafted header must not make every frame cost gigabytes.
			QLM_LOG_ERROR("", "Video file '" + name + "' announces frames of " + std::to_string(width) + "x" + std::to_string(height) +
								  " pixels, more than the 16384 on a side and 8192x8192 in all that a video file stream reads");
			cap->release();
			return false;
		}
		const double fps = cap->get(cv::CAP_PROP_FPS);
		m_frameWidth.store(width);
		m_frameHeight.store(height);
		m_nominalFps.store(std::isfinite(fps) ? fps : 0.0);
		m_frameCount.store(propertyToInt(cap->get(cv::CAP_PROP_FRAME_COUNT)));
		m_positionKnown.store(false);

		const double nominal = m_nominalFps.load();
		m_actualFps.setNumberOfFrames(std::max(5, nominal < 1e6 ? static_cast<int>(nominal) : 5));
		return true;
	}

	bool VideoFileStream::startImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(mutex());
		if (!isCaptureOpen() || hasCaptureThread())
			return false;
		{
			std::lock_guard<std::mutex> frameLock(m_frameMutex);
			if (m_nextFrameIndex.load() >= m_frameCount.load())
				m_nextFrameIndex.store(0);
		}
		m_nextCaptureTime = std::chrono::system_clock::now();
		return VideoStreamBackendOpenCV::startImpl();
	}

	bool VideoFileStream::pauseImpl()
	{
		return stopImpl();
	}

	bool VideoFileStream::resumeImpl()
	{
		return startImpl();
	}

	std::unique_ptr<TypedImage<unsigned char>> VideoFileStream::makeWorkingImage() const
	{
		auto image = TypedImage<unsigned char>::create(m_frameWidth.load(), m_frameHeight.load(), 1, 3);
		if (!image)
			QLM_LOG_ERROR("", "Cannot allocate a frame of " + std::to_string(m_frameWidth.load()) + "x" + std::to_string(m_frameHeight.load()) +
								  " pixels for '" + filename() + "'");
		return image;
	}

	void VideoFileStream::captureThread()
	{
		Threading::setCurrentThreadName("VideoFileCapture");
		auto context = GL::ContextManager::get().createContext();
		auto image = makeWorkingImage();

		if (waitUntilRunning())
		{
			// The first frame is read now; the deadlines count from here, not from the start
			// request, so that setting up the thread (its GL context) is not caught up on later.
			m_nextCaptureTime = std::chrono::system_clock::now();
			const double fps = m_nominalFps.load();
			const bool paced = fps > 0.0;
			const auto period = paced ? std::chrono::nanoseconds(static_cast<long long>(1e9 / fps)) : std::chrono::nanoseconds(0);
			while (!Threading::CallbackGate::threadEnded() && currentState() == Running)
			{
				if (paced)
				{
					if (std::chrono::system_clock::now() < m_nextCaptureTime)
					{
						waitWhileRunningUntil(m_nextCaptureTime);
						continue;
					}
					// From the previous deadline, not from now: a late reader catches up.
					m_nextCaptureTime += std::chrono::duration_cast<std::chrono::system_clock::duration>(period);
				}

				Publication published = Publication::NotRead;
				try
				{
					if (image)
						published = readAndPublish(*image);
				}
				catch (const std::exception& e)
				{
					// A seek (or a receiver of the frame) that throws ends playback like a failed read.
					QLM_LOG_ERROR("", e.what());
				}
				catch (...)
				{
					QLM_LOG_ERROR("", "Unknown exception while reading a video frame");
				}
				if (published == Publication::Shown)
					continue;
				// Ended, perhaps by a slot of the frame that stopped, closed or destroyed the stream
				// (also one that threw afterwards): nothing of the stream is touched any more.
				if (published != Publication::NotRead || Threading::CallbackGate::threadEnded())
					break;
				// Not waited for (the stop joins this thread). Refused, it is beside a transition another
				// thread asked for: a stop or a close ends this run, a pause does too (and its resume
				// begins a new capture thread).
				stopAsync();
				break;
			}
		}

		if (context)
			GL::finish();
		image.reset();
		context.reset();
	}

	bool VideoFileStream::readFrame(TypedImage<unsigned char>& image)
	{
		// One read, and at most one more of the play window's first frame after a failure.
		for (int attempt = 0; attempt < 2; ++attempt)
		{
			const int requested = m_nextFrameIndex.load();
			int idx = requested;
			int first = 0;
			int last = m_frameCount.load() - 1;

			if (m_playSelected.load() && currentState() == Running)
			{
				// Not the virtual `selection()`: this runs on the capture thread, which must make no
				// virtual call while the owner may already be destroying the stream.
				const Selection selected = Selectable::selection();
				if (selected.size() == 0)
					return false;
				first = selected.firstSelected();
				last = selected.lastSelected();
				while (!selected.isSelected(idx) && idx <= last)
					++idx;
			}

			bool seek;
			if (idx > last)
			{
				if (!m_looping.load())
					return false;
				idx = first;
				seek = true;
			}
			else
				seek = idx != m_lastReadFrame.load() + 1 || idx == first || !m_positionKnown.load();

			// An exception of the seek passes to the caller.
			if (seek)
				seekCapture(idx);

			bool read = false;
			try
			{
				double positionMs = 0.0;
				std::chrono::system_clock::time_point readTime;
				read = readImage(&image, positionMs, readTime);
				// Frames the decoder hands out after the end of the data have no position: they
				// keep the one of their predecessor rather than going back to 0.
				if (read && (positionMs > 0.0 || seek || idx == 0))
					m_lastPositionMs.store(positionMs);
			}
			catch (const std::exception& e)
			{
				QLM_LOG(Log::Error, "", e.what());
			}
			catch (...)
			{
				QLM_LOG(Log::Error, "", "Unknown exception while decoding a video frame");
			}

			if (read)
			{
				m_lastReadFrame.store(idx);
				m_positionKnown.store(true);
				QLM_LOG(Log::Trace, "", "read frame " + std::to_string(idx));
				std::lock_guard<std::mutex> lock(m_frameMutex);
				// A seek that arrived during the read wins.
				if (m_nextFrameIndex.load() == requested)
					m_nextFrameIndex.store(idx + 1);
				return true;
			}

			// Frames 0 .. idx - 1 exist.
			m_positionKnown.store(false);
			lowerFrameCount(idx);
			if (!m_looping.load() || idx == first || attempt > 0)
				return false;
			std::lock_guard<std::mutex> lock(m_frameMutex);
			if (m_nextFrameIndex.load() == requested)
				m_nextFrameIndex.store(first);
		}
		return false;
	}

	void VideoFileStream::seekCapture(int frame)
	{
		capture()->set(cv::CAP_PROP_POS_FRAMES, frame);
	}

	bool VideoFileStream::readAndStream(TypedImage<unsigned char>& image)
	{
		return readAndPublish(image) == Publication::Shown;
	}

	VideoFileStream::Publication VideoFileStream::readAndPublish(TypedImage<unsigned char>& image)
	{
		if (!readFrame(image))
			return Publication::NotRead;
		const auto arrival = std::chrono::system_clock::now();

		std::unique_ptr<TypedImage<unsigned char>> copy = image.clone();
		if (!copy)
			return Publication::NotRead;
		const int frame = m_lastReadFrame.load();
		auto shared = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(copy)));
		auto data = std::make_shared<ImageStreamData>(this, shared);
		data->setTimestampDevice(frameTimestampMs(frame));
		data->setTimestampArrival(arrival);
		if (!onCaptureThread())
		{
			// A seek's frame, published by the seeker's own call.
			signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::move(data)));
			Selectable::setFocus(frame);
			return Publication::Shown;
		}
		switch (emitCapturedFrame(std::move(data), frame))
		{
			case Emission::Refused:
			{
				// A stop or close began between the read and the emission (it waits for this thread):
				// the frame was not shown, so the next start reads it again unless a seek came meanwhile.
				std::lock_guard<std::mutex> lock(m_frameMutex);
				if (m_nextFrameIndex.load() == frame + 1)
					m_nextFrameIndex.store(frame);
				return Publication::Refused;
			}
			case Emission::Ended:
				return Publication::Ended;
			case Emission::Emitted:
				break;
		}
		// The selectable's own focus, not the seeking `setFocus`: the frame is the one just read,
		// and this thread must not take the stream's mutex.
		Selectable::setFocus(frame);
		return Publication::Shown;
	}

	std::uint64_t VideoFileStream::frameTimestampMs(int frame) const
	{
		const double fps = m_nominalFps.load();
		double ms = fps > 0.0 ? frame / fps * 1000.0 : m_lastPositionMs.load();
		if (!(ms > 0.0))
			return 0;
		if (ms >= 1.8e19)
			return std::numeric_limits<std::uint64_t>::max();
		return static_cast<std::uint64_t>(ms);
	}

	void VideoFileStream::lowerFrameCount(int count)
	{
		count = std::max(count, 0);
		int current = m_frameCount.load();
		while (current > count && !m_frameCount.compare_exchange_weak(current, count))
		{
		}
	}

	void VideoFileStream::setNextFrame(int frame)
	{
		std::lock_guard<std::recursive_mutex> lock(mutex());
		if (!isCaptureOpen())
			return;
		const int count = m_frameCount.load();
		const int target = std::max(std::min(frame, count - 1), 0);
		{
			std::lock_guard<std::mutex> frameLock(m_frameMutex);
			m_nextFrameIndex.store(target);
		}
		if (currentState() != Running && !hasCaptureThread() && frame <= count)
		{
			if (auto image = makeWorkingImage())
				readAndStream(*image);
		}
	}

	bool VideoFileStream::reset()
	{
		{
			std::lock_guard<std::recursive_mutex> lock(mutex());
			if (!isCaptureOpen())
				return false;
		}
		setNextFrame(0);
		return true;
	}

	void VideoFileStream::setFocus(int frame)
	{
		if (Selectable::focus() == frame)
			return;
		const int n = std::max(std::min(frame, m_frameCount.load() - 1), 0);
		if (n != m_lastReadFrame.load())
			setNextFrame(n);
		Selectable::setFocus(n);
	}

	std::string VideoFileStream::describe() const
	{
		const bool running = currentState() == Running;
		const Selection selected = selection();
		if (!running && selected.size() > 1)
			return describeSegment(selected.size());

		const double fps = m_nominalFps.load();
		const int last = m_lastReadFrame.load();
		const double positionMs = fps > 0.0 ? last * 1000.0 / fps : std::nan("");
		std::string text = "Position " + String::fromDurationMs(positionMs) + ", frame " + std::to_string(last + 1) + "/" +
			std::to_string(m_frameCount.load()) + ", resolution " + std::to_string(m_frameWidth.load()) + "x" +
			std::to_string(m_frameHeight.load()) + ", " + threeDigits(fps) + " ";
		if (!running)
			return text + "nominal FPS";
		const double actual = m_actualFps.fps();
		if (std::abs(actual - fps) >= 1.0)
			return text + "nominal FPS , " + threeDigits(actual) + " actual FPS";
		return text + "FPS";
	}

	std::string VideoFileStream::describeSegment(int frames) const
	{
		const double fps = m_nominalFps.load();
		const double durationMs = fps > 0.0 ? frames * 1000.0 / fps : std::nan("");
		const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(frames, 0)) * static_cast<std::uint64_t>(m_frameWidth.load()) *
			static_cast<std::uint64_t>(m_frameHeight.load()) * 3u;
		return "Selection " + String::fromDurationMs(durationMs) + ", " + std::to_string(frames) + " frames, " + ByteSize::toString(bytes);
	}

	bool VideoFileStream::extractFrames(const Selection& selection, const std::function<void(std::shared_ptr<const ImageStreamData>)>& callback,
										Progress* progress)
	{
		{
			std::lock_guard<std::recursive_mutex> lock(mutex());
			if (!isCaptureOpen() || hasCaptureThread())
			{
				QLM_LOG_ERROR("", "A VideoFileStream needs to be paused to safely extract frames");
				return false;
			}
		}

		NextFrameRestorer restorer(m_nextFrameIndex, m_frameMutex);
		auto image = makeWorkingImage();
		if (!image)
			return true;
		std::unique_ptr<Progress::Task> task = progress ? progress->addTask(selection.size(), "Extracting Frames...") : nullptr;

		// 64-bit index: a selection may end at the largest int.
		const long long lastSelected = selection.lastSelected();
		for (long long i = selection.firstSelected(); i >= 0 && i <= lastSelected; ++i)
		{
			const int index = static_cast<int>(i);
			if (!selection.isSelected(index))
				continue;
			// Without looping nothing beyond the frame count can be read any more.
			if (!m_looping.load() && index >= m_frameCount.load())
				break;
			{
				std::lock_guard<std::mutex> lock(m_frameMutex);
				m_nextFrameIndex.store(index);
			}
			if (readFrame(*image))
			{
				const std::uint64_t time = frameTimestampMs(m_lastReadFrame.load());
				auto copy = image->clone();
				if (copy)
				{
					auto data = std::make_shared<ImageStreamData>(this, std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(copy))));
					data->setTimestampDevice(time);
					data->setTimestampArrival(static_cast<unsigned long long>(time));
					if (callback)
						callback(std::move(data));
				}
			}
			if (task)
			{
				task->advance();
				if (task->wasCancelled())
					break;
			}
		}
		return true;
	}

	std::unique_ptr<SharedImageSet> VideoFileStream::extractFrames(const Selection& selection, Progress* progress)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setName(name());
		SharedImageSet* const target = set.get();
		const bool extracted = extractFrames(
			selection,
			[target](std::shared_ptr<const ImageStreamData> data) {
				const auto images = data->images();
				if (images.empty() || !images.front())
					return;
				// The record is ours alone: its pixels can be shared instead of copied again.
				std::unique_ptr<SharedImage> image = images.front()->clone(SharedImage::ShallowCopy);
				target->add(std::shared_ptr<SharedImage>(std::move(image)));
				target->setTimestamp(static_cast<double>(data->timestampDevice()) * 0.001, target->size() - 1);
			},
			progress);
		if (!extracted)
			return nullptr;
		return set;
	}
}
