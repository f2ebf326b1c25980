/*
 * Closes a stream that may be in the middle of another transition, by repeating the close request
 * until it succeeds, the stream is closed or the time is up. A temporary slot on the state signal
 * counts changes and wakes the loop, so that a refused request is repeated promptly.
 */
#include "video/VideoStreamClosing.h"

#include "host/core/CallbackGate.h"
#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "stream/Stream.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace Quellmar
{
	void closeVideoStreamForDestruction(Stream& stream, const Threading::CallbackGate& streamGate)
	{
		if (Threading::CallbackGate::insideAnyCallback() || streamGate.isOwnThread())
			return;
		struct Changes
		{
			std::mutex mutex;
			std::condition_variable changed;
			unsigned count = 0;
		};
		// Shared with the slot, which keeps the counter alive for as long as the slot itself
		// exists.
		const auto changes = std::make_shared<Changes>();
		const std::shared_ptr<SignalConnection> connection = stream.signalStateChanged.connect([changes](Stream::StateChange) {
			std::lock_guard<std::mutex> lock(changes->mutex);
			++changes->count;
			changes->changed.notify_all();
		});
		try
		{
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while (stream.currentState() != Stream::Closed && std::chrono::steady_clock::now() < deadline)
			{
				// Read before the request, so that no change is missed: if the count goes from 3
				// to 4 while the request is being refused, the wait below ends at once.
				unsigned seen = 0;
				{
					std::lock_guard<std::mutex> lock(changes->mutex);
					seen = changes->count;
				}
				if (stream.closeAsync().get())
					break;
				// Refused while another transition runs: asked again once the state has moved on (the
				// steps of a composite transition pass through states that are not transitional).
				std::unique_lock<std::mutex> lock(changes->mutex);
				// The 100 ms limit lets the loop check state and deadline again even if no change
				// is signalled.
				changes->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return changes->count != seen; });
			}
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR("Stream", "Stream '" + stream.name() + "': closing it for its destruction failed: " + e.what());
		}
		if (connection)
			connection->disconnect();
	}
}
