#include "stream/SubstreamWrapper.h"

#include "host/core/Log.h"
#include "stream/StreamGroupBase.h"

#include <exception>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kSubstreamWrapperCategory = "StreamGroup";

		bool waited(const std::shared_future<bool>& future)
		{
			return future.get();
		}

		bool isOneOf(Stream::State state, std::initializer_list<Stream::State> states)
		{
			for (Stream::State s : states)
				if (s == state)
					return true;
			return false;
		}

		/// Repeats the change of one stream on `target`. Changes that match no rule (failed
		/// transitions among them) leave the target alone. Every request is waited for; an
		/// exception the future holds goes to the caller. The answers are not acted on: the two
		/// streams keep in step as far as the target accepts (of a start and a resume one is always
		/// refused, and so is a request for the state the target is in already).
		void stateChanged(Stream::StateChange change, Stream* target)
		{
			const Stream::State previous = change.previousState;
			const Stream::State next = change.newState;
			if (isOneOf(previous, {Stream::Closed, Stream::Opening}) && next == Stream::Open)
				waited(target->openAsync());
			else if (isOneOf(previous, {Stream::Open, Stream::Starting}) && next == Stream::Running)
			{
				waited(target->startAsync());
				waited(target->resumeAsync());
			}
			else if (isOneOf(previous, {Stream::Running, Stream::Stopping}) && next == Stream::Open)
				waited(target->stopAsync());
			else if (isOneOf(previous, {Stream::Open, Stream::Closing}) && next == Stream::Closed)
				waited(target->closeAsync());
			else if (isOneOf(previous, {Stream::Running, Stream::Pausing}) && next == Stream::Paused)
			{
				// A stream that cannot pause stops while its partner is paused.
				if (target->supportsPausing())
					waited(target->pauseAsync());
				else
					waited(target->stopAsync());
			}
			else if (isOneOf(previous, {Stream::Paused, Stream::Resuming}) && next == Stream::Running)
			{
				if (target->supportsPausing() && target->isStateOneOf({Stream::Pausing, Stream::Paused}))
					waited(target->resumeAsync());
				else
					waited(target->startAsync());
			}
		}

		/// Runs a step of keeping the two streams in step. An exception (from a waited request
		/// or from the target) is logged here: it must not reach the code that announced the
		/// change, which is in the middle of the partner's transition.
		template <typename F>
		void guarded(F&& step)
		{
			try
			{
				step();
			}
			catch (const std::exception& e)
			{
				if (Log::isAccepted(Log::Error, kSubstreamWrapperCategory))
					Log::log(Log::Error, kSubstreamWrapperCategory, std::string("Keeping a wrapped stream in step with its stream group failed: ") + e.what(), "", -1);
			}
			catch (...)
			{
				QLM_LOG_ERROR(kSubstreamWrapperCategory, "Keeping a wrapped stream in step with its stream group failed with an unknown exception.");
			}
		}
	}

	SubstreamWrapper::SubstreamWrapper(std::unique_ptr<Stream> stream, StreamGroupBase* group)
		: SubstreamBase(group)
		, m_wrappedStream(std::move(stream))
		, m_proxy(group ? group->proxyStream() : nullptr)
	{
		if (!m_wrappedStream || !m_proxy)
		{
			QLM_LOG_ERROR(kSubstreamWrapperCategory, m_wrappedStream ? "A substream wrapper needs a stream group with a proxy stream." : "A substream wrapper needs a stream to wrap.");
			return;
		}
		// No connection exists yet: the wrapped stream's changes made here do not reach the proxy stream.
		guarded([this] { initSync(m_proxy->currentState()); });
		m_proxyConnection = m_proxy->signalStateChanged.connect([this](Stream::StateChange change) { syncWithProxyStreamState(change); });
		m_streamConnection = m_wrappedStream->signalStateChanged.connect([this](Stream::StateChange change) { syncProxyStreamState(change); });
	}

	SubstreamWrapper::~SubstreamWrapper()
	{
		// Each disconnection waits for a running emission of its signal, so no slot of this
		// wrapper runs once both have returned.
		if (m_proxyConnection)
			m_proxyConnection->disconnect();
		if (m_streamConnection)
			m_streamConnection->disconnect();
		if (m_wrappedStream)
		{
			m_wrappedStream->signalNewData.setBlocked(true);
			// The wrapper goes whatever the answer: a close the wrapped stream refuses is done
			// by its own destruction below.
			guarded([this] { waited(m_wrappedStream->closeAsync()); });
		}
		m_streamConnection.reset();
		m_proxyConnection.reset();
		m_wrappedStream.reset();
	}

	Stream* SubstreamWrapper::stream()
	{
		return m_wrappedStream.get();
	}

	bool SubstreamWrapper::initSync(Stream::State proxyState)
	{
		Stream* wrapped = m_wrappedStream.get();
		if (!wrapped)
			return false;
		switch (proxyState)
		{
			case Stream::Closed:
			case Stream::Closing:
				return waited(wrapped->closeAsync());
			case Stream::Opening:
			case Stream::Open:
			case Stream::Stopping:
				if (wrapped->isStateOneOf({Stream::Closed, Stream::Closing}))
					return waited(wrapped->openAsync());
				if (wrapped->isStateOneOf({Stream::Starting, Stream::Running, Stream::Pausing, Stream::Paused}))
					return waited(wrapped->stopAsync());
				return false;
			case Stream::Starting:
			case Stream::Running:
			case Stream::Resuming:
				if (wrapped->supportsPausing() && wrapped->isStateOneOf({Stream::Pausing, Stream::Paused}))
					return waited(wrapped->resumeAsync());
				return waited(wrapped->startAsync());
			case Stream::Pausing:
			case Stream::Paused:
				// The last step's answer is the answer: it says whether the stream reached the
				// state asked for, whatever the first step found.
				if (wrapped->supportsPausing())
				{
					waited(wrapped->startAsync());
					return waited(wrapped->pauseAsync());
				}
				waited(wrapped->openAsync());
				return waited(wrapped->stopAsync());
		}
		return false;
	}

	void SubstreamWrapper::syncProxyStreamState(const Stream::StateChange& change)
	{
		if (!m_proxy)
			return;
		// The proxy stream's announcements of the changes made here must not drive the wrapped stream back.
		SignalBlocker blocker(m_proxyConnection);
		guarded([&] { stateChanged(change, m_proxy); });
	}

	void SubstreamWrapper::syncWithProxyStreamState(const Stream::StateChange& change)
	{
		if (!m_wrappedStream)
			return;
		SignalBlocker blocker(m_streamConnection);
		guarded([&] { stateChanged(change, m_wrappedStream.get()); });
	}
}
