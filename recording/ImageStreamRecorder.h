#pragma once

#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "host/image/ImageDescriptor.h"
#include "recording/StreamRecorder.h"
#include "stream/ImageStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	class BackgroundFrameExporter;
	class DisplayOptions2d;
	class Properties;
	class SharedImageSet;

	/// Records the frames of an image stream into one image set per image index (a container).
	///
	/// Frame image i goes into container i with the frame's time stamp and components. While
	/// recording with a file path stem (`setNextAsyncRecordingOptions`), every container also
	/// writes its frames into a frame file through a `BackgroundFrameExporter` (stem + ".bin",
	/// stem + "_<i>.bin"). With a memory cap N (`setMaxImagesKeptInMemory`, N >= 0) the
	/// container keeps copies that own their pixels, so a producer reusing its buffers cannot
	/// change them; with live recording, a frame whose file record was reported written gives its
	/// pixels back once N later frames were reported too: it then shares the pixels of the first
	/// kept frame of its own format.
	///
	/// A change of the number or the format of the images per frame is announced on the two
	/// signals (emitted on the producing thread without the recorder's mutex). When the number
	/// changed and the recording goes on, the frames recorded so far are dropped (warning), their
	/// files are finished, and the new containers write to new paths (stem + "-2", "-3", ...).
	///
	/// `takeOutput` hands the containers over, and is refused (empty) while recording, starting
	/// or stopping. Containers not taken before the next `start` go on with that recording when
	/// the number of images per frame is the same: the take then holds both recordings, without
	/// the frames that arrived while the recorder was idle or starting.
	///
	/// The exporters report written frames on their own threads; those reports never take the
	/// recorder's mutex: they raise an atomic count, and the frames are released under the mutex
	/// when the next frame arrives and at `finalize`. Frame files are finished after the mutex
	/// was released.
	class ImageStreamRecorder : public StreamRecorder, public SignalReceiver
	{
	public:
		explicit ImageStreamRecorder(ImageStream& stream);
		~ImageStreamRecorder() override;

		OwningDataList takeOutput() override;
		ImageStream* stream() const override;

		/// Emitted after `signalImageDescriptorsChanged` when the format of an image changed
		/// while the number of images stayed.
		SignalImpl<true, StreamRecorder*> signalImageStructureChanged;
		/// The descriptors of all images of the frame that showed a change of number or format.
		SignalImpl<true, std::vector<ImageDescriptor>> signalImageDescriptorsChanged;

		/// Memory cap: below 0 frames are shared and all stay in memory; N >= 0 frames are
		/// copied and, with live recording, released N frames behind the exporter's reports.
		void setMaxImagesKeptInMemory(int count);
		int maxImagesKeptInMemory() const;

		/// The file path stem and compression of the next recording; refused while recording.
		/// An empty path leaves live recording off. Cleared by `finalize`.
		void setNextAsyncRecordingOptions(const std::string& path, bool compress);
		bool isLiveRecording() const;
		bool compress() const;

		/// Locks the recorder and gives container `index` while recording (null when not
		/// recording). A bad index is logged and leaves `out` alone.
		std::unique_lock<std::mutex> currentRecordingContainer(const SharedImageSet** out, int index) const;

		/// Frames of container `index` that its exporter reported written in this recording.
		int framesReported(int index) const;
		/// The file paths of the containers (also of containers already handed over).
		std::vector<std::string> filePaths() const;

	protected:
		void init() override;
		void finalize() override;
		std::uint64_t processStreamData(const StreamData& data) override;

	private:
		/// What the exporter of one container reported; shared with the exporter's slot.
		struct Reports
		{
			std::atomic<int> highest{-1};
		};
		/// Per container: its exporter, file and the frames whose pixels it gave back.
		struct Output
		{
			std::unique_ptr<SharedImageSet> container;
			std::unique_ptr<BackgroundFrameExporter> exporter;
			std::shared_ptr<Reports> reports;
			std::string path;
			/// First frame of each format: the frames that are never released.
			std::vector<std::pair<ImageDescriptor, int>> anchors;
			int releasedUpTo = 0;        ///< frames 1 .. releasedUpTo were considered
			bool failureReported = false;
			bool fileStopped = false;    ///< a frame could not be handed to the file: no later one is
		};

		/// Creates the containers for frames of these image formats (Needs m_mutex). With
		/// `discard` the present ones go first; those still writing a file are moved to `retired`,
		/// whose files the caller finishes after releasing the mutex.
		void createOutputObjects(const std::vector<ImageDescriptor>& descriptors, bool discard, std::vector<Output>& retired);
		std::string pathFor(int index) const;
		/// Gives back the pixels of frames that are on disk, up to frame `onDisk` - 1 - N. Needs m_mutex.
		void releaseFrames(Output& output, int framesOnDisk);
		/// `releaseFrames` by the exporters' reports for every container. Needs m_mutex.
		void releaseReported();
		static void warnFileFailed(const Output& output);
		/// Finishes the files of outputs moved out of the recorder (without the mutex).
		static void finishFiles(std::vector<Output>& outputs);
		/// True on the thread the stream's component list belongs to: the GUI thread, or without
		/// an application object the thread that made the recorder.
		bool onStreamListThread() const;
		/// On that thread: keeps a copy of the stream's 2D display options for the containers.
		void copyStreamDisplayOptions();

		const std::thread::id m_madeOn = std::this_thread::get_id();
		mutable std::mutex m_mutex;
		/// The stream's 2D display options as of the last start or stop on the list's thread:
		/// what `finalize` gives the containers (a stop at a limit runs on the producer, which
		/// must not read the stream's list).
		std::unique_ptr<DisplayOptions2d> m_streamDisplayOptions;
		std::vector<Output> m_outputs;
		std::vector<std::string> m_filePaths;
		std::string m_nextRecordingPath;
		bool m_compress = false;
		bool m_liveRecording = false;
		int m_pathGeneration = 1;
		std::vector<ImageDescriptor> m_descriptors;
		std::unique_ptr<Properties> m_streamMetadata;
		std::atomic<int> m_maxImagesKeptInMemory{-1};
		bool m_needsNewContainers = true;
		bool m_closed = true;   ///< between `finalize` and `init`: late frames are not recorded
		bool m_createdInRecording = false;
	};
}
