/*
 * Runs one per-frame algorithm over the frames of an input stream and emits the results on an
 * output stream created here. A frame enters through `onStreamData`, which wraps a shallow copy
 * with its time stamps and either queues it or processes it on the spot; `process` then creates
 * the algorithm if there is none yet, runs it image by image and emits through the output gate.
 * The algorithm, its name, its pending configuration and the input connection are shared between
 * threads under `m_mutex`. That mutex is not recursive, so the frame connection is made and cut,
 * and results are emitted, with it released.
 */
#include "processing/StreamAlgorithmExecutor.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SequentialImageProcessor.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamAlgorithmExecutorCategory = "StreamAlgorithmExecutor";

		/// The stream kind that suits a result set of this kind.
		Data::Kind streamKindFor(Data::Kind setKind)
		{
			// Single images and sequences share a stream kind, as a stream delivers one set after
			// another: `VolumeSequence` gives `VolumeStream`, for example. Kinds outside these
			// four become `Any` instead of stopping the frame.
			switch (setKind)
			{
			case Data::Kind::Image:
			case Data::Kind::ImageSequence: return Data::Kind::ImageStream;
			case Data::Kind::Volume:
			case Data::Kind::VolumeSequence: return Data::Kind::VolumeStream;
			default: return Data::Kind::Any;
			}
		}
	}

	StreamAlgorithmExecutor::StreamAlgorithmExecutor(ImageStream* input, std::unique_ptr<Algorithm> algorithm)
		: StreamAlgorithm()
	{
		// The parameters are registered by their declarations; their values reach the processing
		// threads through atomics.
		forceBlocking.signalValueChanged.connect(this, [this]() { m_blocking.store(forceBlocking.value()); });
		processOnGpu.signalValueChanged.connect(this, [this]() { m_onGpu.store(processOnGpu.value()); });

		// Input and algorithm.
		m_inputStream = input;
		m_algorithm = std::move(algorithm);

		// The output stream, of the input's kind and orientation.
		m_outputStream = new AlgorithmExecutorStream(input ? input->topDown() : true, input ? input->kind() : Data::Kind::ImageStream, input);
		// The gate is held by a shared pointer of its own, so `process` can still ask it after the
		// stream is gone. It must be set before the queue starts, since `process` uses it
		// unchecked.
		m_outputGate = m_outputStream->emissionGate();
		m_ownsOutput = true;

		// A given algorithm.
		if (m_algorithm)
		{
			// An algorithm that is not a `SequentialImageProcessor` leaves this null. Its name is
			// stored all the same, so the first frame goes to `instantiateAlgorithm`, which
			// replaces it with one created under that name.
			m_processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get());
			if (m_processor)
				m_processor->setSequentialMode(true);
			m_streamAlgorithmName = m_algorithm->factoryInfo().name;
		}

		// The queue, stopped by the output stream's destruction, running with a context.
		m_queue = std::make_unique<BackgroundThreadQueue<StreamAlgorithmExecutorPayload>>(this, queueSize.value() < 1 ? 1 : queueSize.value());
		BackgroundThreadQueue<StreamAlgorithmExecutorPayload>* queue = m_queue.get();
		m_outputConnection = m_outputStream->signalDestroyed.connect([queue]() { queue->stop(); });
		// Started before the input is connected, because a frame may arrive as soon as the
		// connection exists and `onStreamData` pushes into this queue.
		m_queue->start(true);

		// The input's frames, and its deletion.
		if (m_inputStream)
		{
			connectInput();
			m_inputDeletedConnection = m_inputStream->signalDeleted.connect([this](const Data*) { onInputDeleted(); });
		}

		// The queue follows "queueSize".
		queueSize.signalValueChanged.connect(this, [this]() {
			if (m_queue)
				m_queue->setMaxSize(queueSize.value());
		});
	}

	StreamAlgorithmExecutor::~StreamAlgorithmExecutor()
	{
		// Nothing may reach this object while it is taken apart: frames, the output's
		// destruction, parameter changes, the deletion handler of `takeOutput`.
		std::shared_ptr<SignalConnection> input;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Taken out under the mutex because `instantiateAlgorithm` may move the same pointer
			// away on the queue thread. The disconnect waits until the mutex is free, as a frame
			// being processed in blocking mode needs it to finish.
			input = std::move(m_inputConnection);
		}
		if (input)
			input->disconnect();   // waits for a frame being emitted to us
		if (m_outputConnection)
			m_outputConnection->disconnect();
		if (m_inputDeletedConnection)
			m_inputDeletedConnection->disconnect();
		disconnectAll();

		// The processing thread takes m_mutex, so it is not held here.
		m_queue->stop();

		if (m_ownsOutput && m_outputStream)
		{
			// The queue has stopped by now, so no queued frame can emit on the stream while it is
			// deleted. The member is cleared first so that `stream()` does not return a
			// half-destroyed object.
			AlgorithmExecutorStream* output = m_outputStream;
			m_outputStream = nullptr;
			delete output;
		}

		// Moved into locals so that the destructors run without `m_mutex`. The algorithm goes
		// before the source set, since it was created with a plain pointer to that set.
		std::unique_ptr<Algorithm> algorithm;
		std::shared_ptr<const SharedImageSet> source;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_pendingConfiguration.reset();
			m_streamAlgorithmName.clear();
			m_processor = nullptr;
			algorithm = std::move(m_algorithm);
			source = std::move(m_sourceImages);
		}
		algorithm.reset();
		source.reset();
		m_queue.reset();
	}

	bool StreamAlgorithmExecutor::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		// A null entry fails the cast and is refused like any other type. With a null `out` the
		// function is a pure test and creates nothing.
		auto* stream = dynamic_cast<ImageStream*>(data[0]);
		if (!stream || stream->kind() == Data::Kind::Other)
			return false;
		if (out)
			*out = new StreamAlgorithmExecutor(stream);
		return true;
	}

	Stream* StreamAlgorithmExecutor::stream() { return m_outputStream; }

	OwningDataList StreamAlgorithmExecutor::takeOutput()
	{
		// From here on the destructor leaves the stream alone; deleting it there as well would
		// free it twice.
		m_ownsOutput = false;
		return StreamAlgorithmBase::takeOutput();
	}

	// Clears the pointer alone. Frames still under way do not use it: they reach the stream
	// through `m_outputGate`, which decides whether it may still be used.
	void StreamAlgorithmExecutor::resetStream() { m_outputStream = nullptr; }

	void StreamAlgorithmExecutor::compute()
	{
		bool named = false;
		{
			// Checks that there is something to run, not that the name can be resolved. An unknown
			// name shows up with the first frame, when `instantiateAlgorithm` sets the failed
			// status.
			std::lock_guard<std::mutex> lock(m_mutex);
			named = m_algorithm || !m_streamAlgorithmName.empty();
		}
		if (!named)
		{
			setStatus(StatusFailed);
			QLM_LOG_ERROR(kStreamAlgorithmExecutorCategory, "Algorithm name required to instantiate algorithm!");
			return;
		}
		setStatus(StatusSuccess);
	}

	ImageStream* StreamAlgorithmExecutor::inputStream() const
	{
		// The mutex covers the reading of the pointer, not the lifetime of the stream; the caller
		// must not keep the result beyond the stream's deletion.
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_inputStream;
	}

	void StreamAlgorithmExecutor::setStreamAlgorithmName(const std::string& name)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_streamAlgorithmName = name;
			// A pending configuration was meant for the previous name and must not reach an
			// algorithm of another type.
			m_pendingConfiguration.reset();
		}
		connectInput();
	}

	std::string StreamAlgorithmExecutor::streamAlgorithmName() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_streamAlgorithmName;
	}

	Algorithm* StreamAlgorithmExecutor::streamAlgorithm() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_algorithm.get();
	}

	bool StreamAlgorithmExecutor::hasProcessor() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_processor != nullptr;
	}

	bool StreamAlgorithmExecutor::isInputConnected() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_inputConnection && m_inputConnection->isConnected();
	}

	void StreamAlgorithmExecutor::connectInput()
	{
		// Works in three steps: check under the mutex, connect without it, then check again before
		// storing. If another call connected first or the input was deleted in between, the new
		// connection is cut again; two live connections would process each frame twice.
		ImageStream* input = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_inputConnection || !m_inputStream)
				return;
			input = m_inputStream;
		}
		// Connected without holding m_mutex: a frame emitted meanwhile may need it.
		std::shared_ptr<SignalConnection> connection =
			input->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_inputConnection && m_inputStream == input)
			{
				m_inputConnection = std::move(connection);
				return;
			}
		}
		if (connection)
			connection->disconnect();
	}

	void StreamAlgorithmExecutor::onInputDeleted()
	{
		std::shared_ptr<SignalConnection> connection;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			connection = std::move(m_inputConnection);
			// With the pointer null, a later `connectInput` returns at once, so naming another
			// algorithm cannot touch the deleted stream.
			m_inputStream = nullptr;
		}
		if (connection)
			connection->disconnect();
		m_inputDeletedConnection.reset();
		QLM_LOG_INFO(kStreamAlgorithmExecutorCategory, "The input stream was deleted; no further frames will be processed");
	}

	std::uint64_t StreamAlgorithmExecutor::droppedFrames() const { return m_queue ? m_queue->droppedCount() : 0; }

	void StreamAlgorithmExecutor::waitUntilCompleted()
	{
		// Polls every 20 ms (20,000,000 ns). If the input keeps delivering, the queue may not be
		// found empty for a long time, so stop the input first when a prompt return matters.
		while (!m_queue->isEmpty())
			std::this_thread::sleep_for(std::chrono::nanoseconds(20000000));
	}

	void StreamAlgorithmExecutor::onStreamData(std::shared_ptr<const StreamData> data)
	{
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame || frame->size() == 0)
			return;
		const bool hasContext = GL::ContextManager::hasCurrent();

		auto payload = std::make_shared<StreamAlgorithmExecutorPayload>();
		if (frame->containsGlImage())
		{
			if (hasContext)
			{
				// The fence marks the end of the producer's GL commands, and the flush sends it to
				// the GPU. Without the flush, another context waiting on the fence could wait for
				// a command that was never submitted.
				payload->fence.emplace();
				GL::flush();
			}
			else
				QLM_LOG_WARN(kStreamAlgorithmExecutorCategory, "ImageStreamData contains GL images, but the emitting thread does not have a GL context. Cannot "
										"synchronize GL contexts. Results may be incomplete");
		}
		TimestampedPayload<StreamAlgorithmExecutorPayload> timestamped;
		timestamped.deviceTimestamp = frame->timestampDevice();
		timestamped.arrivalTimestamp = frame->timestampArrival();
		payload->images = frame->shallowCloneToSharedImageSet();
		timestamped.payload = std::move(payload);

		// Read anew for each frame, so a switch takes effect with the next one. Frames queued
		// before may then still run on the queue thread beside this one; `m_mutex` in `process`
		// keeps them from using the algorithm at the same time.
		if (m_blocking.load())
		{
			if (hasContext)
				processBlocking(timestamped);
			else
				GL::ContextManager::get().runWithOpenGL([this, &timestamped]() { processBlocking(timestamped); }, false);
			return;
		}
		m_queue->push(std::move(timestamped));
		noteDrops();
	}

	void StreamAlgorithmExecutor::processBlocking(const TimestampedPayload<StreamAlgorithmExecutorPayload>& payload)
	{
		// What the per-frame algorithm throws ends here: it must not unwind through the producer's
		// emission. The frame is dropped; repeated failures are thinned out.
		std::string what;
		try
		{
			process(payload);
			return;
		}
		catch (const std::exception& e)
		{
			what = e.what();
		}
		catch (...)
		{
			what = "unknown exception";
		}
		// Counts over the executor's whole life and is not reset by a success: failures 1, 100,
		// 200 and so on are logged.
		const std::uint64_t failures = ++m_blockingFailures;
		if (failures == 1 || failures % 100 == 0)
			QLM_LOG_ERROR(kStreamAlgorithmExecutorCategory, "Processing a frame failed, the frame is dropped: " + what + " (" + std::to_string(failures) + " failure(s) so far)");
	}

	void StreamAlgorithmExecutor::noteDrops()
	{
		// A burst ends after this many frames in a row were queued without a drop.
		constexpr std::uint64_t kQuietFrames = 100;
		// Called after each push, so a drop caused by that push is already counted. Example: the
		// count goes from 4 to 5, which stores 4 as the burst's start and logs the warning; it
		// climbs to 9 and then stays there for 100 pushes, which logs 5 dropped frames, 9 in
		// total.
		const std::uint64_t dropped = m_queue->droppedCount();
		const std::uint64_t seen = m_dropsSeen.exchange(dropped);
		if (dropped != seen)
		{
			// Any further drop restarts the quiet count, so one long burst with short pauses is
			// reported once.
			m_quietFrames.store(0);
			if (!m_dropBurst.exchange(true))
			{
				m_burstStart.store(seen);
				QLM_LOG_WARN(kStreamAlgorithmExecutorCategory, "Processing falls behind the input stream; the oldest waiting frames are dropped (queue size " +
					std::to_string(m_queue->maxSize()) + ")");
			}
		}
		else if (m_dropBurst.load() && ++m_quietFrames >= kQuietFrames && m_dropBurst.exchange(false))
		{
			QLM_LOG_INFO(kStreamAlgorithmExecutorCategory, "Processing caught up with the input stream after dropping " + std::to_string(dropped - m_burstStart.load()) +
				" frame(s); " + std::to_string(dropped) + " dropped in total");
		}
	}

	void StreamAlgorithmExecutor::process(TimestampedPayload<StreamAlgorithmExecutorPayload> tp)
	{
		if (!tp.payload || !tp.payload->images)
			return;
		const StreamAlgorithmExecutorPayload& payload = *tp.payload;
		// Nothing would receive the result once the output stream is being deleted.
		if (!m_outputGate->isOpen())
			return;
		// The producer's drawing must be complete before anything below reads the images.
		if (payload.fence)
			payload.fence->wait();
		// Done before `m_mutex` is taken, so GUI calls that need the mutex do not wait for the
		// upload. Null entries are skipped.
		if (m_onGpu.load())
			for (const std::shared_ptr<SharedImage>& image : payload.images->images())
				if (image)
					image->syncGl();

		if (!hasProcessor())
		{
			// The frame that triggers the creation is itself processed afterwards. If creation
			// fails, the second check drops it.
			instantiateAlgorithm(payload.images);
			if (!hasProcessor())
				return;
		}

		SharedImageSet result;
		{
			// Held for the whole set, so `configure` on the GUI thread takes effect between frames
			// and not between two images of one frame. `processImage` must therefore not call
			// executor methods that lock the same mutex.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_processor)
				return;
			const SharedImageSet& input = *payload.images;
			for (int i = 0; i < input.size(); ++i)
			{
				SharedImage* image = input.get(i);
				if (!image)
					continue;
				SequentialImageProcessor::Result processed = m_processor->processImage(image, input.components(i));
				if (!processed.first)
					continue;
				// Images without a result leave no gap. If the second of three yields nothing, the
				// result holds two images, and the components from inputs 0 and 2 are stored at 0
				// and 1.
				result.add(std::move(processed.first));
				result.components(result.size() - 1) = std::move(processed.second);
			}
		}
		if (result.empty())
			return;

		const Data::Kind kind = streamKindFor(result.kind());
		const Data::Modality modality = result.modality();
		// `m_mutex` is released by now, so a receiver may call back into the executor. The gate
		// makes the final decision: the check at the top merely saves work, as the stream may have
		// closed during processing.
		m_outputGate->withStream([&](AlgorithmExecutorStream& output) {
			output.setKind(kind);
			output.setStreamModality(modality);
			auto frame = std::make_shared<ImageStreamData>(&output, std::move(result));
			frame->setTimestampDevice(tp.deviceTimestamp);
			frame->setTimestampArrival(static_cast<unsigned long long>(tp.arrivalTimestamp));
			output.emitNewData(frame);
		});
	}

	void StreamAlgorithmExecutor::instantiateAlgorithm(std::shared_ptr<const SharedImageSet> images)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		// A frame on another processing thread got here first.
		if (m_processor)
			return;
		if (m_streamAlgorithmName.empty())
		{
			setStatus(StatusFailed);
			return;
		}
		const std::string name = m_streamAlgorithmName;
		// The set a previous algorithm was made for lives as long as that algorithm.
		std::shared_ptr<const SharedImageSet> previousSource = std::exchange(m_sourceImages, std::move(images));

		const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor(name, true);
		std::unique_ptr<Algorithm> created;
		if (descriptor && descriptor->create)
		{
			try
			{
				// The cast is needed because `DataList` takes non-const pointers. The new
				// algorithm receives a plain pointer, and `m_sourceImages` keeps the set behind it
				// alive.
				created = descriptor->create(DataList{const_cast<SharedImageSet*>(m_sourceImages.get())});
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR(kStreamAlgorithmExecutorCategory, "Creating algorithm " + name + " failed: " + e.what());
				// An exception ends like a missing descriptor: `created` is null and the shared
				// failure path below runs.
				created.reset();
			}
		}
		std::unique_ptr<Algorithm> previous = std::move(m_algorithm);
		m_algorithm = std::move(created);

		if (m_algorithm)
		{
			QLM_LOG_INFO(kStreamAlgorithmExecutorCategory, "Created algorithm: " + m_algorithm->factoryInfo().id);
			if (m_pendingConfiguration)
			{
				m_algorithm->configure(m_pendingConfiguration.get());
				m_pendingConfiguration.reset();
			}
			if (auto* processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get()))
			{
				m_processor = processor;
				m_processor->setSequentialMode(true);
				// Listeners of `signalOutputChanged` may call `streamAlgorithm()`, which locks
				// `m_mutex`; emitting with the lock held would deadlock.
				lock.unlock();
				previous.reset();
				previousSource.reset();
				signalOutputChanged.emitSignal();
				return;
			}
			QLM_LOG_ERROR(kStreamAlgorithmExecutorCategory, "Algorithm " + name + " is not capable of processing images sequentially. Implement the SequentialImageProcessor interface.");
			m_algorithm.reset();
			m_streamAlgorithmName.clear();
			setStatus(StatusFailed);
			return;
		}

		// Nothing to run: no further frames until a new name is set. The connection is dropped
		// after the mutex, as a frame being emitted may be waiting for it.
		std::shared_ptr<SignalConnection> connection = std::move(m_inputConnection);
		m_pendingConfiguration.reset();
		m_processor = nullptr;
		QLM_LOG_ERROR(kStreamAlgorithmExecutorCategory, "Could not factory-create algorithm " + name);
		// With name and algorithm both gone, `compute` reports failure until a name is set again,
		// which also reconnects the input.
		m_streamAlgorithmName.clear();
		setStatus(StatusFailed);
		lock.unlock();
		previous.reset();
		if (connection)
			connection->disconnect();
	}

	void StreamAlgorithmExecutor::configure(const Properties* properties)
	{
		if (!properties)
			return;
		StreamAlgorithm::configure(properties);
		std::string name;
		properties->param("algorithmName", name);
		const Properties* block = properties->subProperties("algorithmConfig");
		bool renamed = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// While no algorithm exists, even an unchanged name takes this branch, so the newest
			// block replaces the one waiting for the first frame.
			if (!m_algorithm || name != m_streamAlgorithmName)
			{
				m_streamAlgorithmName = name;
				if (block)
					m_pendingConfiguration = std::make_unique<Properties>(*block);
				renamed = true;
			}
			else
			{
				if (block)
					m_algorithm->configure(block);
				m_pendingConfiguration.reset();
			}
		}
		// A new name starts over, also after a creation that failed and disconnected the input.
		if (renamed && !name.empty())
			connectInput();
	}

	void StreamAlgorithmExecutor::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		StreamAlgorithm::configuration(properties);
		// Removes the block left by an earlier call, so that the properties do not keep settings
		// of another algorithm.
		properties->removeSubProperties("algorithmConfig");
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_algorithm)
		{
			properties->setParam("algorithmName", m_algorithm->factoryInfo().name);
			m_algorithm->configuration(properties->addSubProperties("algorithmConfig"));
			return;
		}
		// Before the first frame there is no algorithm to ask, so the stored name and the waiting
		// block are written. Saving and loading in that state loses neither.
		properties->setParam("algorithmName", m_streamAlgorithmName);
		if (m_pendingConfiguration)
			properties->addSubProperties("algorithmConfig")->copyFrom(*m_pendingConfiguration);
	}
}
