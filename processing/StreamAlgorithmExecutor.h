#pragma once

#include "host/core/Parameter.h"
#include "host/gl/SyncObject.h"
#include "processing/AlgorithmExecutorStream.h"
#include "processing/BackgroundThreadQueue.h"
#include "processing/StreamAlgorithm.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Quellmar
{
	class ImageStream;
	class Properties;
	class SequentialImageProcessor;
	class SharedImageSet;
	class SignalConnection;
	class StreamData;

	/// One frame on its way from the input stream to the per-frame algorithm.
	struct StreamAlgorithmExecutorPayload
	{
		/// A shallow copy of the frame's images (pixel data shared).
		std::shared_ptr<const SharedImageSet> images;
		/// Present when the frame holds GPU images and the producer had an OpenGL context.
		std::optional<GL::SyncObject> fence;
	};

	/// Runs an image algorithm of the host on every frame of a live image stream and publishes
	/// the results on a stream of its own ("Streaming;Execute Stream Algorithm").
	///
	/// The per-frame algorithm is chosen by name (`setStreamAlgorithmName`, or "algorithmName" in
	/// `configure`) and created lazily from the first frame through the host's factory registry
	/// (`FactoryRegistry::algorithmDescriptor(name, true)`: an identifier, or a display name); it
	/// must implement `SequentialImageProcessor`. The executor stores and writes the created
	/// algorithm's display name (`Algorithm::FactoryInfo::name`), which the registry resolves back.
	///
	/// Frames are queued on the input's emitting thread (a shallow copy, a fence for GPU images)
	/// and processed on the queue's thread, which has an OpenGL context of its own; the queue
	/// keeps at most "queueSize" frames waiting and drops the oldest (counted, logged once per
	/// burst). With "forceBlocking" each frame is processed on the emitting thread instead; an
	/// exception of the per-frame algorithm is then logged and the frame dropped. Results carry
	/// the input frame's time stamps and leave on the output stream (`AlgorithmExecutorStream`),
	/// whose start, stop, pause and resume drive the input stream.
	///
	/// Configuration keys: "forceBlocking" (bool, false), "processOnGpu" (bool, false), "queueSize"
	/// (int, 5; below 1 acts as 1), "algorithmName" (text) and the sub-block "algorithmConfig" (the
	/// per-frame algorithm's own configuration, applied when it is created or at once when it runs).
	///
	/// Lifetime: the output stream belongs to the executor until `takeOutput`. Once the host starts
	/// deleting the output stream no frame is emitted on it any more (an emission in progress ends
	/// first; later frames are dropped) and the queue stops. The executor watches its input's
	/// deletion: it then forgets the input and the output stream's requests succeed without it.
	///
	/// Threads: `configure`, `configuration`, `setStreamAlgorithmName`, `compute`, `takeOutput` and
	/// destruction run on the GUI thread; `onStreamData` on the input's emitting thread; `process`
	/// and `instantiateAlgorithm` on the queue thread (or the emitting thread in blocking mode). The
	/// per-frame algorithm, its name and pending configuration are guarded by one mutex; the three
	/// parameters are mirrored into atomics for the processing threads. `signalOutputChanged` is
	/// emitted on the thread that created the per-frame algorithm.
	class StreamAlgorithmExecutor
		: public StreamAlgorithm
		, public BackgroundThreadConsumer<StreamAlgorithmExecutorPayload>
	{
	public:
		/// An executor for `input` (not owned) with the per-frame algorithm `algorithm`, or none.
		explicit StreamAlgorithmExecutor(ImageStream* input, std::unique_ptr<Algorithm> algorithm = nullptr);
		~StreamAlgorithmExecutor() override;

		/// True for a list of exactly one image stream whose stored kind is not 15 (`Other`); with
		/// a non-null `out` it creates an executor for it without per-frame algorithm.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// The output stream (null once it was deleted).
		Stream* stream() override;
		/// Hands the output stream out once; the host owns it from then on.
		OwningDataList takeOutput() override;
		/// Forgets the output stream.
		void resetStream() override;
		/// Status 2 and an error without per-frame algorithm and name, else 0. Starts nothing.
		void compute() override;
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// The per-frame work (queue thread, or emitting thread in blocking mode).
		void process(TimestampedPayload<StreamAlgorithmExecutorPayload> payload) override;

		AlgorithmExecutorStream* outputStream() const { return m_outputStream; }
		/// The processed stream; null once it was deleted.
		ImageStream* inputStream() const;

		/// Names the per-frame algorithm and drops a pending configuration; connects the input
		/// stream again when a failed creation had disconnected it. A running algorithm stays.
		void setStreamAlgorithmName(const std::string& name);
		std::string streamAlgorithmName() const;
		/// The per-frame algorithm, owned by the executor; null before it was created. Once it
		/// processes frames it stays until the executor is destroyed.
		Algorithm* streamAlgorithm() const;
		/// True once a per-frame algorithm processes frames.
		bool hasProcessor() const;
		/// True while frames of the input stream reach the executor.
		bool isInputConnected() const;

		/// Returns once the queue holds no frame (the one in flight included).
		void waitUntilCompleted();
		/// Frames the queue dropped because processing fell behind.
		std::uint64_t droppedFrames() const;

		/// The per-frame entry, on the input stream's emitting thread.
		void onStreamData(std::shared_ptr<const StreamData> data);
		/// Creates the per-frame algorithm for `images` (see the class description).
		void instantiateAlgorithm(std::shared_ptr<const SharedImageSet> images);

		Parameter<bool> forceBlocking{"forceBlocking", false, this};
		Parameter<bool> processOnGpu{"processOnGpu", false, this};
		Parameter<int> queueSize{"queueSize", 5, this};

	private:
		/// Connects the input's frames, unless connected already.
		void connectInput();
		/// The input stream is being deleted.
		void onInputDeleted();
		/// Runs `process` in blocking mode, catching what the per-frame algorithm throws.
		void processBlocking(const TimestampedPayload<StreamAlgorithmExecutorPayload>& payload);
		/// Logs the start and the end of a burst of dropped frames.
		void noteDrops();

		std::unique_ptr<BackgroundThreadQueue<StreamAlgorithmExecutorPayload>> m_queue;
		std::shared_ptr<SignalConnection> m_outputConnection;
		std::shared_ptr<SignalConnection> m_inputDeletedConnection;
		ImageStream* m_inputStream = nullptr;
		std::shared_ptr<const SharedImageSet> m_sourceImages;
		std::shared_ptr<SignalConnection> m_inputConnection;
		std::unique_ptr<Algorithm> m_algorithm;
		SequentialImageProcessor* m_processor = nullptr;
		mutable std::mutex m_mutex;
		AlgorithmExecutorStream* m_outputStream = nullptr;
		std::shared_ptr<AlgorithmExecutorStream::EmissionGate> m_outputGate;
		bool m_ownsOutput = true;
		std::string m_streamAlgorithmName;
		std::unique_ptr<Properties> m_pendingConfiguration;

		// The parameters as the processing threads read them.
		std::atomic<bool> m_blocking{false};
		std::atomic<bool> m_onGpu{false};

		// Drop and failure accounting (producer and processing threads).
		std::atomic<std::uint64_t> m_dropsSeen{0};
		std::atomic<std::uint64_t> m_burstStart{0};
		std::atomic<bool> m_dropBurst{false};
		std::atomic<std::uint64_t> m_quietFrames{0};
		std::atomic<std::uint64_t> m_blockingFailures{0};
	};
}
