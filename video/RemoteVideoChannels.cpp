// The remote video stream's channels through its life cycle: what a start, a stop and a close do
// with them, the watch that stops the stream when its server is gone, and their closing (see
// RemoteVideoStream.cpp for the connection and the requests).
#include "video/RemoteVideoStream.h"

#include "host/core/Log.h"
#include "network/WebsocketClient.h"
#include "video/RemoteVideoStreamDetail.h"
#include "video/VideoDecoder.h"

#include <exception>

namespace Quellmar
{
	using RemoteVideoStreamInternal::kRemoteVideoStreamCategory;
	using RemoteVideoStreamInternal::steadyNowNs;

	bool RemoteVideoStream::startImpl()
	{
		// The start of a connection whose video channel failed before this hook ran: refused.
		if (m_connectionStart.exchange(ConnectionStart::None) == ConnectionStart::Abandoned)
			return false;
		// The heartbeat watch counts from the first control text after this start.
		m_lastControlTraffic = 0;
		// The stop let no control text pass; the frames pass the stream's gate, which the start opens.
		m_controlTexts.open();
		if (const auto gate = controlGate())
			gate->open();
		if (!m_reconnectOnStart.load())
			return true;
		// The watch's stop closed the channels: this start connects again (the stream is
		// Starting meanwhile, so replies and frames pass at once).
		const std::string address = host();
		const int videoPort = m_videoPort.load();
		const int controlPort = m_controlPort.load();
		if (!openChannels(address, videoPort, controlPort, /*requestStart*/ false))
		{
			QLM_LOG_WARN(kRemoteVideoStreamCategory, "Could not connect again to the remote video server " + address + " (video port " +
				std::to_string(videoPort) + ", control port " + std::to_string(controlPort) + ")");
			m_watchConnections = false;
			tearDown();
			return false;
		}
		m_reconnectOnStart = false;
		return true;
	}

	bool RemoteVideoStream::stopImpl()
	{
		// No control text passes from now on (nor a frame: the stop has closed the stream's gate).
		// A text's callback under way is waited for, unless it asked for an end it may wait for. The
		// texts' own gate first: a text of the current connection that waits there behind a slot of
		// an earlier connection's text is refused, so that its connection's gate need not wait for it.
		m_controlTexts.close();
		if (const auto gate = controlGate())
			gate->close();
		if (!m_closeChannelsOnStop.exchange(false))
			return true;
		// The server is gone or frozen: nothing more is decoded, and the channels are closed by a
		// thread of the stream's own, so that the stop does not wait for a closing handshake that a
		// frozen server never answers. Once they are closed, the server takes its next viewer.
		m_watchConnections = false;
		Channels channels = takeChannels();
		setAsideWhatWaits(channels);
		m_reconnectOnStart = true;
		if (channels.empty())
			return true;
		m_closing->store(true);
		m_closer.startThread([channels = std::make_shared<Channels>(std::move(channels)), closing = m_closing] {
			destroyChannels(std::move(*channels));
			closing->store(false);
		});
		return true;
	}

	bool RemoteVideoStream::closeImpl()
	{
		m_closeChannelsOnStop = false;
		m_reconnectOnStart = false;
		tearDown();
		return true;
	}

	RemoteVideoStream::WorkResult RemoteVideoStream::doWork()
	{
		WorkResult result;
		result.keepWorking = true;
		result.nextCall = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
		if (currentState() != Running || !m_watchConnections.load())
			return result;
		std::string reason;
		{
			std::lock_guard<std::mutex> lock(m_decoderMutex);
			if (!m_controlClient || !m_controlClient->isConnected())
				reason = "control connection lost";
			else if (!m_videoClient || !m_videoClient->isConnected())
				reason = "video connection lost";
		}
		if (reason.empty())
		{
			const std::int64_t last = m_lastControlTraffic.load();
			if (last != 0 && steadyNowNs() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeatTimeout).count())
				reason = "no heartbeat for " + std::to_string(heartbeatTimeout.count()) + " ms";
		}
		if (reason.empty())
		{
			askForSequenceStart();
			return result;
		}
		QLM_LOG_WARN(kRemoteVideoStreamCategory, "Remote video server " + host() + " is gone (" + reason + "), stopping the stream");
		m_watchConnections = false;
		m_closeChannelsOnStop = true;
		// On the worker the stop runs right here (its answer is at hand). Refused, because another
		// thread asked for a pause meanwhile, it leaves the channels to the watch, which looks again
		// at its next pass while the stream runs.
		if (!stopAsync().get())
		{
			m_closeChannelsOnStop = false;
			m_watchConnections = true;
			return result;
		}
		result.keepWorking = false;
		return result;
	}

	RemoteVideoStream::Channels RemoteVideoStream::takeChannels()
	{
		Channels channels;
		std::lock_guard<std::mutex> serial(m_requestMutex);
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		channels.video = std::move(m_videoClient);
		channels.control = std::move(m_controlClient);
		channels.decoder = std::move(m_decoder);
		channels.controlGate = std::move(m_controlGate);
		return channels;
	}

	std::shared_ptr<Threading::CallbackGate> RemoteVideoStream::controlGate() const
	{
		std::lock_guard<std::mutex> lock(m_decoderMutex);
		return m_controlGate;
	}

	void RemoteVideoStream::setAsideWhatWaits(Channels& channels)
	{
		Channels kept;
		if (channels.controlGate)
		{
			// Waits for a text's callback under way on another thread, unless it waits for an end:
			// that callback still runs on the client's thread, which destroying the client would
			// wait for.
			channels.controlGate->close();
			if (channels.controlGate->busyElsewhere())
			{
				kept.control = std::move(channels.control);
				kept.controlGate = std::move(channels.controlGate);
			}
		}
		// A decoder whose frame's callback waits for an end, or runs on this very thread, is stopped
		// but not waited for.
		if (channels.decoder && !channels.decoder->stop())
			kept.decoder = std::move(channels.decoder);
		if (kept.empty())
			return;
		std::lock_guard<std::mutex> lock(m_keptMutex);
		m_kept.push_back(std::move(kept));
	}

	void RemoteVideoStream::destroyChannels(Channels channels)
	{
		try
		{
			// Video first: the server stops streaming before its control client leaves.
			channels.video.reset();
			channels.control.reset();
			channels.controlGate.reset();
			channels.decoder.reset();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, std::string("Closing the channels failed: ") + e.what());
		}
	}

	void RemoteVideoStream::tearDown(bool forDestruction)
	{
		m_watchConnections = false;
		// The closing thread of a stop for a lost server waits for nothing of the stream's.
		m_closer.endThreads();
		if (forDestruction)
			m_closer.joinEndedForDestruction();
		else
			m_closer.joinEnded();
		std::vector<Channels> all;
		{
			std::lock_guard<std::mutex> lock(m_keptMutex);
			all.swap(m_kept);
		}
		all.push_back(takeChannels());
		for (Channels& channels : all)
		{
			// For the destruction everything goes: the close for it has ended what a callback waited
			// for, a callback under way on another thread is waited for, and one on this thread (the
			// stream destroyed in it) lets its client or decoder end its thread by itself.
			if (!forDestruction)
				setAsideWhatWaits(channels);
			destroyChannels(std::move(channels));
		}
	}
}
