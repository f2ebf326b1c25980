#include "stream/SubstreamBase.h"

#include "host/core/Log.h"
#include "stream/Stream.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace Quellmar
{
	namespace
	{
		const char* const kSubstreamBaseCategory = "StreamGroup";

		/// How long a member being destroyed waits for its own transitions to end before it
		/// gives up (its stream then reports that it was not closed).
		constexpr std::chrono::seconds closeTimeout{10};
		constexpr std::chrono::milliseconds pollInterval{1};
	}

	SubstreamBase::SubstreamBase(StreamGroupBase* parent)
		: m_parent(parent)
	{
	}

	SubstreamBase::~SubstreamBase() = default;

	bool SubstreamBase::waitForProxy(const std::shared_future<bool>& future, const std::atomic<bool>& abandon, bool valueWhenAbandoned)
	{
		if (!future.valid())
			return false;
		while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
			if (abandon.load())
				return valueWhenAbandoned;
		return future.get();
	}

	void SubstreamBase::closeDetached(Stream& stream, const std::atomic<int>& lastMirroredState, const std::atomic<int>& runningHooks)
	{
		const auto deadline = std::chrono::steady_clock::now() + closeTimeout;
		while (std::chrono::steady_clock::now() < deadline)
		{
			const Stream::State state = stream.currentState();
			if (state == Stream::Closed)
				return;
			if (!Stream::isTransitional(state))
			{
				bool closed = false;
				try
				{
					closed = stream.closeAsync().get();
				}
				catch (const std::exception& e)
				{
					QLM_LOG_ERROR(kSubstreamBaseCategory, std::string("Closing a substream failed with an exception: ") + e.what());
				}
				catch (...)
				{
					QLM_LOG_ERROR(kSubstreamBaseCategory, "Closing a substream failed with an unknown exception.");
				}
				if (!closed)
					std::this_thread::sleep_for(pollInterval);    // an own transition is between its steps
				continue;
			}
			if (state == lastMirroredState.load() && runningHooks.load() == 0)
			{
				// Left there by the proxy stream, which no longer reaches this member.
				try
				{
					// A slot of that change may destroy the member: nothing of it is touched then.
					if (!stream.changeState(Stream::Closed))
						return;
				}
				catch (...)
				{
					QLM_LOG_ERROR(kSubstreamBaseCategory, "A receiver of a substream's state change threw an exception.");
				}
				continue;
			}
			std::this_thread::sleep_for(pollInterval);
		}
		QLM_LOG_ERROR(kSubstreamBaseCategory, "A substream could not be closed while it was destroyed.");
	}
}
