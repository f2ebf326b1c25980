/*
 * Collects the images of a stream's frames in one container per image index and, for a live
 * recording, also writes each container's frames to its own file through a background exporter.
 * init opens the recorder for frames, processStreamData appends each frame, finalize closes it and
 * finishes the files, and takeOutput hands the containers over. With a memory cap, frames known to
 * be on disk give up their own pixels while keeping their place in the container. m_mutex guards
 * the outputs, paths and descriptors; it is released while listeners run and while files are
 * finished, so state must be checked again after each relock.
 */
#include "recording/ImageStreamRecorder.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/BackgroundFrameExporter.h"
#include "stream/ImageStreamData.h"

#include <QCoreApplication>

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		const char* const kImageStreamRecorderCategory = "Stream.ImageStreamRecorder";

		// Parameters and nested sub-properties both count as content, so metadata made only of
		// sub-properties is still attached to the containers.
		bool isEmpty(const Properties& properties)
		{
			return properties.paramCount(true) == 0 && properties.subPropertiesCount() == 0;
		}
	}

	ImageStreamRecorder::ImageStreamRecorder(ImageStream& stream)
		: StreamRecorder(stream)
	{
		copyStreamDisplayOptions();
	}

	// Tells whether the stream's components may be read here. With a Qt application that is the
	// main thread; without one, the thread stored in m_madeOn takes its place.
	bool ImageStreamRecorder::onStreamListThread() const
	{
		if (QCoreApplication::instance())
			return QtHelpers::isMainThread();
		return std::this_thread::get_id() == m_madeOn;
	}

	// Takes m_mutex itself, so callers must not hold it. On any other thread it returns early and
	// the copy made before stays in use.
	void ImageStreamRecorder::copyStreamDisplayOptions()
	{
		if (!onStreamListThread())
			return;
		const DisplayOptions2d* present = stream()->components().get<DisplayOptions2d>();
		// A stream without display options yields a default-constructed set, so the stored copy is
		// non-null once this has run on the right thread.
		auto copy = std::make_unique<DisplayOptions2d>();
		if (present)
			*copy = *present;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_streamDisplayOptions = std::move(copy);
	}

	ImageStreamRecorder::~ImageStreamRecorder()
	{
		// No frame may reach this recorder while its members go.
		disconnectStream();
		disconnectAll();
		// Each output's exporter goes before its container (member order): a file still open is
		// finished while its frames are alive.
		m_outputs.clear();
	}

	// The downcast holds because the constructor accepts nothing but an ImageStream.
	ImageStream* ImageStreamRecorder::stream() const
	{
		return static_cast<ImageStream*>(StreamRecorder::stream());
	}

	// A negative count means no cap: frames are cloned shallowly and none is released. With zero
	// or more, frames are cloned with their own pixels, and those on disk beyond the newest count
	// are released.
	void ImageStreamRecorder::setMaxImagesKeptInMemory(int count)
	{
		m_maxImagesKeptInMemory = count;
	}

	int ImageStreamRecorder::maxImagesKeptInMemory() const
	{
		return m_maxImagesKeptInMemory;
	}

	// An empty path switches live recording off. The options serve one recording, since finalize
	// clears the path again. They are refused while recording because outputs take their path when
	// they are created.
	void ImageStreamRecorder::setNextAsyncRecordingOptions(const std::string& path, bool compress)
	{
		if (isRecording())
		{
			QLM_LOG_ERROR(kImageStreamRecorderCategory, "Cannot change the recording file path and compression type during recording.");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_nextRecordingPath = path;
		m_compress = compress;
		m_liveRecording = !path.empty();
		m_pathGeneration = 1;
	}

	bool ImageStreamRecorder::isLiveRecording() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_liveRecording;
	}

	bool ImageStreamRecorder::compress() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_compress;
	}

	// The returned lock is what keeps the container valid and unchanged, so the caller must hold
	// it for as long as it uses the pointer and must not call other methods here that take
	// m_mutex. An index out of range leaves *out untouched; a valid index outside a recording sets
	// it to null. The lock is held in both cases.
	std::unique_lock<std::mutex> ImageStreamRecorder::currentRecordingContainer(const SharedImageSet** out, int index) const
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		if (index < 0 || index >= static_cast<int>(m_outputs.size()))
		{
			QLM_LOG_ERROR(kImageStreamRecorderCategory, "No image recording container available for the requested frame index: " + std::to_string(index));
			return lock;
		}
		if (out)
			*out = isRecording() ? m_outputs[static_cast<std::size_t>(index)].container.get() : nullptr;
		return lock;
	}

	int ImageStreamRecorder::framesReported(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (index < 0 || index >= static_cast<int>(m_outputs.size()) || !m_outputs[static_cast<std::size_t>(index)].reports)
			return 0;
		// highest is a frame number counted from 0, so one is added to get a count: highest 9
		// means 10 frames.
		return m_outputs[static_cast<std::size_t>(index)].reports->highest.load() + 1;
	}

	std::vector<std::string> ImageStreamRecorder::filePaths() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_filePaths;
	}

	// The stream is queried before the mutex is taken. Clearing m_closed lets processStreamData
	// accept frames again, and clearing m_createdInRecording keeps the first set of outputs from
	// being taken for a restart, which would change the file names.
	void ImageStreamRecorder::init()
	{
		copyStreamDisplayOptions();
		auto metadata = std::make_unique<Properties>("StreamMetaData");
		stream()->configuration(metadata.get());
		std::lock_guard<std::mutex> lock(m_mutex);
		m_streamMetadata = std::move(metadata);
		m_closed = false;
		m_createdInRecording = false;
	}

	// Reads shared state, so the caller holds m_mutex. For the path "rec", generation 1 gives
	// "rec.bin" and "rec_1.bin" for indices 0 and 1; generation 2 gives "rec-2.bin" and
	// "rec-2_1.bin".
	std::string ImageStreamRecorder::pathFor(int index) const
	{
		std::string path = m_nextRecordingPath;
		if (m_pathGeneration > 1)
			path += "-" + std::to_string(m_pathGeneration);
		if (index == 0)
			return path + ".bin";
		return path + "_" + std::to_string(index) + ".bin";
	}

	// Called with m_mutex held. With discard, all outputs are dropped and built anew; without it,
	// existing outputs stay and only the missing indices are added. Outputs whose file is open
	// move to retired, so that the caller can finish them after releasing the mutex.
	void ImageStreamRecorder::createOutputObjects(const std::vector<ImageDescriptor>& descriptors, bool discard, std::vector<Output>& retired)
	{
		if (discard)
		{
			long long dropped = 0;
			for (Output& output : m_outputs)
			{
				dropped += output.container ? output.container->size() : 0;
				// A file still being written keeps its frames until it is finished.
				if (output.exporter && output.exporter->isInitialized())
					retired.push_back(std::move(output));
			}
			if (dropped > 0)
				QLM_LOG_WARN(kImageStreamRecorderCategory, "The number of images per frame changed: " + std::to_string(dropped) +
				                            " recorded frames were dropped from memory and the recording starts over");
			// Files of a recording that starts over go to new paths, so none is overwritten.
			if (m_createdInRecording && m_liveRecording)
				++m_pathGeneration;
			m_outputs.clear();
			m_filePaths.clear();
			m_descriptors.clear();
			resetRecordingStatistics();
		}
		// Set after the discard branch, so only a second discard within one recording raises the
		// path generation.
		m_createdInRecording = true;
		const bool topDown = stream()->topDown();
		for (std::size_t i = m_outputs.size(); i < descriptors.size(); ++i)
		{
			Output output;
			output.container = std::make_unique<SharedImageSet>();
			output.container->properties().setParam("topDown", topDown);
			if (m_streamMetadata && !isEmpty(*m_streamMetadata))
				output.container->properties().addSubProperties(std::make_unique<Properties>(*m_streamMetadata));
			output.container->reserve(100);
			output.exporter = std::make_unique<BackgroundFrameExporter>();
			// The counter is shared with the slot below, which holds its own reference, so a
			// report can still be stored whatever becomes of the Output.
			output.reports = std::make_shared<Reports>();
			// The report only raises a count: the exporter's thread never waits for this recorder.
			output.exporter->signalFrameSaved.connect([reports = output.reports](int n) {
				// Raises highest to n but never lowers it: with highest at 7, a report of 5
				// changes nothing. A failed exchange reloads previous, so the condition is tested
				// against the current value.
				int previous = reports->highest.load();
				while (n > previous && !reports->highest.compare_exchange_weak(previous, n))
				{
				}
			});
			output.path = pathFor(static_cast<int>(i));
			if (m_descriptors.size() <= i)
				m_descriptors.resize(i + 1);
			m_descriptors[i] = descriptors[i];
			if (m_filePaths.size() <= i)
				m_filePaths.resize(i + 1);
			// Kept apart from m_outputs so that filePaths still answers after takeOutput has
			// emptied the outputs.
			m_filePaths[i] = output.path;
			m_outputs.push_back(std::move(output));
		}
	}

	// Replaces the pixels of old frames with those of the first frame of the same format, so the
	// container keeps its size and numbering while memory is freed. The caller holds m_mutex. With
	// framesOnDisk 10 and a cap of 3, last is 6: frames 1 to 6 are released and 7 to 9 keep their
	// pixels.
	void ImageStreamRecorder::releaseFrames(Output& output, int framesOnDisk)
	{
		const int cap = m_maxImagesKeptInMemory;
		if (cap < 0 || !output.container)
			return;
		SharedImageSet& container = *output.container;
		// Frame n on disk releases frame n - N.
		const int last = std::min(framesOnDisk - 1 - cap, container.size() - 1);
		// Resumes after the last frame handled, and starts at 1 at the earliest because frame 0 is
		// the first of its format.
		for (int i = std::max(output.releasedUpTo + 1, 1); i <= last; ++i)
		{
			SharedImage* frame = container.get(i);
			if (!frame)
				continue;
			const ImageDescriptor descriptor = frame->descriptor();
			auto anchor = std::find_if(output.anchors.begin(), output.anchors.end(),
			                           [&](const auto& entry) { return entry.first.isApprox(descriptor); });
			if (anchor == output.anchors.end() || anchor->second >= i)
				continue;   // the first frame of its format keeps its pixels
			SharedImage* kept = container.get(anchor->second);
			if (!kept)
				continue;
			std::shared_ptr<MemImage> memory = kept->sharedMem();
			if (memory && memory != frame->sharedMem())
				frame->assign(std::move(memory));
		}
		// The maximum keeps the mark from moving back when last is small or negative, as with 2
		// frames on disk and a cap of 3, where last is -2.
		output.releasedUpTo = std::max(output.releasedUpTo, last);
	}

	void ImageStreamRecorder::warnFileFailed(const Output& output)
	{
		QLM_LOG_WARN(kImageStreamRecorderCategory, "The frame file " + output.path + " could not be written: its frames stay in memory, within the recording limits");
	}

	// Applies the counts raised on the exporters' threads; the caller holds m_mutex. The
	// failureReported flag limits the warning to one per output.
	void ImageStreamRecorder::releaseReported()
	{
		if (m_maxImagesKeptInMemory < 0)
			return;
		for (Output& output : m_outputs)
		{
			if (!output.exporter || !output.reports)
				continue;
			if (output.exporter->hasFailed() && !output.failureReported)
			{
				output.failureReported = true;
				warnFileFailed(output);
			}
			releaseFrames(output, output.reports->highest.load() + 1);
		}
	}

	// Callers run this without m_mutex, so finishing a file does not hold up other users of the
	// recorder.
	void ImageStreamRecorder::finishFiles(std::vector<Output>& outputs)
	{
		for (Output& output : outputs)
			if (output.exporter)
				output.exporter->finalizeFile();
	}

	// Returns the byte size of the frame's source images, or 0 when the frame was not recorded.
	// retired is declared outside the locked scope so that its files can be finished after the
	// mutex is released.
	std::uint64_t ImageStreamRecorder::processStreamData(const StreamData& data)
	{
		std::vector<Output> retired;
		std::uint64_t bytes = 0;
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			const auto* frame = dynamic_cast<const ImageStreamData*>(&data);
			if (m_closed || !frame)
				return 0;
			const std::vector<std::shared_ptr<const SharedImage>> images = frame->images();
			if (images.empty())
				return 0;
			const std::size_t k = images.size();
			std::vector<ImageDescriptor> descriptors;
			descriptors.reserve(k);
			for (const auto& image : images)
				descriptors.push_back(image->descriptor());

			releaseReported();

			if (m_outputs.size() != k)
			{
				if (!m_needsNewContainers)
				{
					// Listeners run without the mutex, so they may call methods that lock it. One
					// of them may stop the recording, hence the check after relocking. When
					// m_needsNewContainers is set, the outputs are created without this signal.
					lock.unlock();
					signalImageDescriptorsChanged.emitSignal(descriptors);
					lock.lock();
					if (!isRecording() || m_closed)
						return 0;
				}
				createOutputObjects(descriptors, true, retired);
			}

			bool changed = false;
			for (std::size_t i = 0; i < k; ++i)
			{
				// Catches a format change at an unchanged image count. The containers and files
				// carry on, and only the listeners are told; outputs just created above already
				// stored these descriptors and do not count as changed.
				if (i >= m_descriptors.size() || !m_descriptors[i].isApprox(descriptors[i]))
				{
					if (m_descriptors.size() <= i)
						m_descriptors.resize(i + 1);
					m_descriptors[i] = descriptors[i];
					changed = true;
				}
			}
			if (changed)
			{
				lock.unlock();
				signalImageDescriptorsChanged.emitSignal(descriptors);
				signalImageStructureChanged.emitSignal(this);
				lock.lock();
				if (!isRecording() || m_closed)
				{
					lock.unlock();
					finishFiles(retired);
					return 0;
				}
				createOutputObjects(descriptors, false, retired);
			}
			m_needsNewContainers = false;

			const int cap = m_maxImagesKeptInMemory;
			const double timestamp = extractTimestamp(&data);
			for (std::size_t j = 0; j < k; ++j)
			{
				Output& output = m_outputs[j];
				SharedImageSet& container = *output.container;
				// The size before adding is the index of the new frame; timestamp, anchor and
				// components below all use it.
				const int m = container.size();
				// With a memory cap the container owns its pixels: the producer may reuse its buffers.
				std::shared_ptr<SharedImage> image(
				    images[j]->clone(cap < 0 ? Flags<SharedImage::CloneOptions>(SharedImage::ShallowCopy)
				                             : Flags<SharedImage::CloneOptions>(SharedImage::MemoryOnly)));
				const ImageDescriptor descriptor = image->descriptor();
				container.add(image);
				container.setTimestamp(timestamp, m);
				bytes += images[j]->descriptor().byteSize();
				// Remembers the first frame of each format as its anchor, whose pixels
				// releaseFrames lends to later frames of that format.
				if (std::none_of(output.anchors.begin(), output.anchors.end(),
				                 [&](const auto& entry) { return entry.first.isApprox(descriptor); }))
					output.anchors.emplace_back(descriptor, m);

				if (m_liveRecording && output.exporter)
				{
					// The file is opened only on the container's first frame, so that frame
					// numbers in the file match container indices. If that does not succeed, later
					// frames do not try again.
					if (!output.exporter->isInitialized() && container.size() == 1)
						output.exporter->initializeFile(&container, output.path, m_compress);
					if (output.exporter->isInitialized() && !output.fileStopped)
					{
						MemImage* memory = container.mem(m);
						if (memory && memory->data())
							output.exporter->addFrame(memory);
						else
						{
							// The file's frame numbers must stay those of the container: it ends here.
							output.fileStopped = true;
							QLM_LOG_WARN(kImageStreamRecorderCategory, "Frame " + std::to_string(m) + " has no pixels in memory: the frame file " + output.path +
							                            " ends before it, and the frames from here on stay in memory");
						}
					}
				}

				recordFrameDataComponents(container.elementwiseComponents(), data, m + 1);
				const DataComponentList& own = static_cast<const ElementwiseDataComponentData&>(*frame).components(static_cast<int>(j));
				if (!own.empty())
				{
					ElementwiseDataComponentList& perFrame = container.elementwiseComponents();
					// Element m must exist before components are added to it, and earlier frames
					// may have had none. Components are cloned, so the container does not share
					// them with the incoming data.
					if (perFrame.size() < m + 1)
						perFrame.resize(m + 1);
					for (const auto& component : own.components())
						if (component)
							perFrame.element(m).add(component->clone());
				}
			}
		}
		finishFiles(retired);
		return bytes;
	}

	// Works in three steps: close and detach the exporters under the mutex, finish the files
	// without it, then lock again to release the frames now on disk. Setting m_closed first turns
	// away frames that arrive in between.
	void ImageStreamRecorder::finalize()
	{
		std::vector<Output> finishing;
		std::vector<const SharedImageSet*> owners;
		copyStreamDisplayOptions();
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_closed = true;
			releaseReported();
			for (Output& output : m_outputs)
			{
				if (!output.container)
					continue;
				if (m_streamDisplayOptions)
					output.container->components().getOrCreate<DisplayOptions2d>() = *m_streamDisplayOptions;
				if (output.exporter && output.exporter->isInitialized())
				{
					output.container->properties().setParam("liveRecordingPath", output.path);
					// The file is finished after the mutex is released; the container stays here
					// (a recorder that is stopping hands nothing over).
					Output moving;
					moving.exporter = std::move(output.exporter);
					finishing.push_back(std::move(moving));
					// owners runs parallel to finishing. The pointers are only compared, never
					// dereferenced, so it does no harm if takeOutput has moved a container out by
					// the time of the second lock.
					owners.push_back(output.container.get());
				}
			}
			m_nextRecordingPath.clear();
			m_liveRecording = false;
			m_pathGeneration = 1;
			m_needsNewContainers = true;
		}
		finishFiles(finishing);
		{
			// Every frame in a finished file is on disk, reported or not.
			std::lock_guard<std::mutex> lock(m_mutex);
			for (std::size_t i = 0; i < finishing.size(); ++i)
			{
				const BackgroundFrameExporter& exporter = *finishing[i].exporter;
				for (Output& output : m_outputs)
				{
					if (output.container.get() != owners[i])
						continue;
					if (exporter.hasFailed() && !output.failureReported)
					{
						output.failureReported = true;
						warnFileFailed(output);
					}
					releaseFrames(output, exporter.framesWritten());
				}
			}
		}
		// The exporters go without the recorder's mutex.
		finishing.clear();
	}

	// Moves the containers out to the caller and leaves the recorder without outputs; during a
	// recording it returns an empty list and changes nothing.
	OwningDataList ImageStreamRecorder::takeOutput()
	{
		std::vector<std::unique_ptr<SharedImageSet>> containers;
		// Declared outside the locked scope so that the remaining exporters are destroyed after
		// the mutex is released.
		std::vector<Output> leaving;
		{
			// Asked under this recorder's mutex: a start on another thread (a limit listener's
			// restart) cannot slip in between, record into these containers and see them go.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (isRecording())
				return OwningDataList();
			m_needsNewContainers = true;
			for (Output& output : m_outputs)
				if (output.container)
					containers.push_back(std::move(output.container));
			leaving = std::move(m_outputs);
			m_outputs.clear();
		}
		// Taken on the list's thread, the output carries the stream's options as they are now
		// (a stop at a limit on the producer gave it those of the recording's start).
		if (onStreamListThread())
		{
			// Called before locking because it takes the mutex itself. Only containers that
			// already carry display options are refreshed below.
			copyStreamDisplayOptions();
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const auto& container : containers)
				if (container->components().get<DisplayOptions2d>() && m_streamDisplayOptions)
					container->components().getOrCreate<DisplayOptions2d>() = *m_streamDisplayOptions;
		}
		return OwningDataList(std::move(containers));
	}
}
