#include "video/VideoFileStreamPlaybackWrapper.h"

#include "host/core/QtHelpers.h"
#include "host/core/SignalReceiver.h"
#include "stream/StreamData.h"
#include "video/VideoFileStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Quellmar
{
	namespace
	{
		VideoFileStream* asVideoFileStream(Data* data)
		{
			return data ? dynamic_cast<VideoFileStream*>(data) : nullptr;
		}

		/// Carries the frame-selection widget's refresh callback to the GUI thread for the one
		/// video file stream it is bound to.
		class Forwarder : public SignalReceiver
		{
		public:
			~Forwarder() override { unbind(); }

			/// Binds to `stream` (null: to nothing) with `callback`. GUI thread.
			void bind(VideoFileStream* stream, const std::function<void()>& callback)
			{
				// Disconnecting waits for an emission in progress, so no slot of the old binding
				// runs afterwards; a refresh it queued is recognised by its binding number.
				unbind();
				m_callback = callback;
				m_pending.store(false);
				m_binding.fetch_add(1);
				if (!stream)
					return;
				{
					std::lock_guard<std::mutex> lock(m_streamMutex);
					m_stream = stream;
				}
				stream->signalDeleted.connect(this, &Forwarder::onDeleted);
				stream->signalNewData.connect(this, &Forwarder::onNewData);
				stream->signalStateChanged.connect(this, &Forwarder::onStateChanged);
			}

			void onDeleted(const Data*)
			{
				std::lock_guard<std::mutex> lock(m_streamMutex);
				m_stream = nullptr;
				m_binding.fetch_add(1);
			}

			void onNewData(std::shared_ptr<const StreamData>) { requestRefresh(); }

			void onStateChanged(Stream::StateChange change)
			{
				if (change.newState == Stream::Open)
					requestRefresh();
			}

		private:
			void unbind()
			{
				VideoFileStream* stream;
				{
					std::lock_guard<std::mutex> lock(m_streamMutex);
					stream = m_stream;
					m_stream = nullptr;
				}
				if (stream)
				{
					stream->signalNewData.disconnect(this);
					stream->signalStateChanged.disconnect(this);
					stream->signalDeleted.disconnect(this);
				}
			}

			/// Any thread: queues one call of the callback on the GUI thread unless one is pending.
			void requestRefresh()
			{
				if (m_pending.exchange(true))
					return;
				const std::uint64_t binding = m_binding.load();
				QtHelpers::runOnMainThread([this, binding] {
					if (binding != m_binding.load())
						return;
					m_pending.store(false);
					if (m_callback)
						m_callback();
				});
			}

			std::function<void()> m_callback;   ///< used on the GUI thread only
			std::mutex m_streamMutex;
			VideoFileStream* m_stream = nullptr;
			std::atomic<bool> m_pending{false};
			std::atomic<std::uint64_t> m_binding{0};
		};

		Forwarder& forwarder()
		{
			static Forwarder instance;
			return instance;
		}
	}

	VideoFileStreamPlaybackWrapper::~VideoFileStreamPlaybackWrapper() = default;

	bool VideoFileStreamPlaybackWrapper::supported(Data* data) const
	{
		return asVideoFileStream(data) != nullptr;
	}

	bool VideoFileStreamPlaybackWrapper::running(Data* data) const
	{
		auto* stream = asVideoFileStream(data);
		return stream && stream->currentState() == Stream::Running;
	}

	bool VideoFileStreamPlaybackWrapper::start(Data* data)
	{
		auto* stream = asVideoFileStream(data);
		return stream && stream->startAsync().get();
	}

	bool VideoFileStreamPlaybackWrapper::stop(Data* data)
	{
		auto* stream = asVideoFileStream(data);
		return stream && stream->stopAsync().get();
	}

	bool VideoFileStreamPlaybackWrapper::looping(Data* data) const
	{
		auto* stream = asVideoFileStream(data);
		return stream && stream->looping();
	}

	void VideoFileStreamPlaybackWrapper::setLooping(Data* data, bool looping)
	{
		if (auto* stream = asVideoFileStream(data))
			stream->setLooping(looping);
	}

	void VideoFileStreamPlaybackWrapper::setUpdateGuiCallback(Data* data, const std::function<void()>& callback)
	{
		forwarder().bind(asVideoFileStream(data), callback);
	}

	void VideoFileStreamPlaybackWrapper::setPlaySelected(Data* data, bool playSelected)
	{
		if (auto* stream = asVideoFileStream(data))
			stream->setPlaySelected(playSelected);
	}
}
