/*
 * Frames pass through here on the input's producing thread: the handler takes the first 2D image,
 * rotates it if asked, and emits it in a new frame with the old time stamps. Open and close attach
 * and detach that handler, while start and stop are passed to the input and waited for.
 * `m_inputMutex` covers the input pointer and the connections and is not held across a call into
 * the input. `m_forwardMutex` is held for a whole open, start or stop, so the input cannot be
 * forgotten midway; where both are needed, it is taken first.
 */
#include "processing/BasicProcessingStream.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageProcessing.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"

#include <atomic>
#include <cstdint>

namespace Quellmar
{
	namespace
	{
		// One count for every processed stream of the process.
		std::atomic<std::uint64_t> g_skippedFrames{0};
	}

	BasicProcessingStream::BasicProcessingStream(ImageStream* input)
		: ImageStream("ProcessedStream")
		, m_inputStream(input)
	{
		// Connected for the whole life of the stream, not only while it is open, because the
		// pointer must be cleared even if the input goes before the first open.
		if (m_inputStream)
			m_inputDeletedConnection = m_inputStream->signalDeleted.connect([this](const Data*) { forgetInput(); });
	}

	BasicProcessingStream::~BasicProcessingStream()
	{
		std::shared_ptr<SignalConnection> data;
		std::shared_ptr<SignalConnection> deleted;
		{
			// The lock covers only the copying. Disconnecting comes after its release, so a
			// `forgetInput` running on another thread can still take the mutex and finish.
			std::lock_guard<std::mutex> lock(m_inputMutex);
			data = m_inputDataConnection;
			deleted = m_inputDeletedConnection;
		}
		if (data)
			data->disconnect();
		if (deleted)
			deleted->disconnect();
		// Closing a running stream stops it first, which stops the input.
		closeForDestruction();
	}

	void BasicProcessingStream::forgetInput()
	{
		// Waits until a running open, start or stop is done with the input. A request that comes
		// later finds a null pointer.
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		std::shared_ptr<SignalConnection> data;
		{
			std::lock_guard<std::mutex> lock(m_inputMutex);
			data = std::move(m_inputDataConnection);
			m_inputStream = nullptr;
		}
		if (data)
			data->disconnect();
	}

	ImageStream* BasicProcessingStream::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_inputStream;
	}

	bool BasicProcessingStream::topDown() const
	{
		// Asked by consumers of the frames (with their own locks held): no lock of ours is held
		// while the input answers.
		ImageStream* input = inputStream();
		return input ? input->topDown() : true;
	}

	void BasicProcessingStream::configure(const Properties* properties)
	{
		if (!properties)
			return;
		ImageStream::configure(properties);
		int degrees = 0;
		// A block without the key leaves the current rotation as it is.
		if (properties->param("rotationDegrees", degrees))
			m_rotationDegrees.store(degrees);
	}

	void BasicProcessingStream::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		ImageStream::configuration(properties);
		properties->setParam("rotationDegrees", m_rotationDegrees.load());
	}

	std::optional<ImageDescriptor> BasicProcessingStream::lastImageOriginalDescriptor() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_inputImageDescriptor;
	}

	std::optional<ImageDescriptor> BasicProcessingStream::lastImageProcessedDescriptor() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_sentImageDescriptor;
	}

	bool BasicProcessingStream::openImpl()
	{
		// The forwarding mutex keeps the input from being forgotten (and deleted) meanwhile; the
		// input mutex is not held while the input's signal is touched.
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		ImageStream* input = nullptr;
		std::shared_ptr<SignalConnection> previous;
		{
			std::lock_guard<std::mutex> lock(m_inputMutex);
			input = m_inputStream;
			previous = std::move(m_inputDataConnection);
		}
		// Dropping the old connection before making a new one keeps a repeated open from handling
		// each input frame twice.
		if (previous)
			previous->disconnect();
		if (!input)
			return true;
		auto connection = input->signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
		std::lock_guard<std::mutex> lock(m_inputMutex);
		m_inputDataConnection = std::move(connection);
		return true;
	}

	bool BasicProcessingStream::closeImpl()
	{
		std::shared_ptr<SignalConnection> data;
		{
			std::lock_guard<std::mutex> lock(m_inputMutex);
			// Moving the pointer out leaves the member null, so a second close finds nothing to
			// disconnect.
			data = std::move(m_inputDataConnection);
		}
		if (data)
			data->disconnect();
		return true;
	}

	bool BasicProcessingStream::forward(std::shared_future<bool> (Stream::*request)())
	{
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		ImageStream* input = inputStream();
		if (!input)
			return true;
		// Blocks until the input has finished its own transition; its result, or an exception
		// stored in the future, becomes the outcome of this stream's request.
		return (input->*request)().get();
	}

	bool BasicProcessingStream::startImpl() { return forward(&Stream::startAsync); }

	bool BasicProcessingStream::stopImpl() { return forward(&Stream::stopAsync); }

	Stream::WorkResult BasicProcessingStream::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}

	void BasicProcessingStream::onStreamData(std::shared_ptr<const StreamData> data)
	{
		// A null `data` also casts to null, so it ends in the warning below just like a frame of
		// another type.
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		std::shared_ptr<const SharedImage> image;
		if (frame)
		{
			const auto images = frame->images();
			if (!images.empty())
				image = images.front();
		}
		if (!image || image->descriptor().dimension() != 2)
		{
			QLM_LOG_WARN("BasicProcessingStream", "Input stream-data has no 2D image");
			return;
		}
		{
			std::lock_guard<std::mutex> lock(m_descriptorMutex);
			// Stored before the rotation is tried, so after a skipped frame the two descriptors
			// belong to different frames.
			m_inputImageDescriptor = image->descriptor();
		}

		std::shared_ptr<const SharedImage> toSend = image;
		const int degrees = m_rotationDegrees.load();
		// Only exactly 0 takes the short way; 360, for example, still goes through
		// `createRotated`.
		if (degrees != 0)
		{
			const MemImage* mem = image->mem();
			std::unique_ptr<MemImage> rotated = mem ? ImageProcessing::createRotated(*mem, 2, degrees, -1) : nullptr;
			if (!rotated)
			{
				// `fetch_add` returns the count before adding, so the 1st, 51st and 101st skipped
				// frames are logged, counted over all streams together.
				if (g_skippedFrames.fetch_add(1) % 50 == 0)
					QLM_LOG_DEBUG("ProcessUltrasoundStream", "ProcessUltrasound did nothing, skipping frame");
				return;
			}
			toSend = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(rotated)));
		}
		{
			std::lock_guard<std::mutex> lock(m_descriptorMutex);
			m_sentImageDescriptor = toSend->descriptor();
		}

		auto out = std::make_shared<ImageStreamData>(this);
		out->setImages({toSend});
		out->setTimestampArrival(data->timestampArrival());
		out->setTimestampDevice(data->timestampDevice());
		// No mutex taken in this method is still held here, so a slot can call the descriptor
		// getters without deadlock.
		emitNewData(out);
	}
}
