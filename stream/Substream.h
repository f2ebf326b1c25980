#pragma once

#include "host/core/Signal.h"
#include "stream/Stream.h"
#include "stream/StreamGroupBase.h"
#include "stream/SubstreamBase.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace Quellmar
{
	/// A native member of a stream group: a stream of type `T` without a life of its own.
	///
	/// It mirrors the state of the group's proxy stream (every change the proxy stream
	/// announces is taken here through the state machine, `followState`: while a transition of the
	/// member's own is under way or queued, that transition settles in the proxy stream's state it
	/// took last), and each request made on it is passed
	/// on to the proxy stream, so that asking one member to start starts the whole group. Its
	/// frames come from the group's producer, never from itself.
	///
	/// `T` is a stream class constructible from a name. Destroying a member closes it alone:
	/// the proxy stream and the other members keep their state.
	///
	/// A request made on the thread the proxy stream's transitions would wait for (the group's
	/// producer, where the member's records come) runs right there, so that a slot of the member's
	/// records may stop, close or start it again and wait for that (docs/architecture.md, "Ending an
	/// owner from its own callback").
	template <typename T>
	class Substream
		: public SubstreamBase
		, public T
	{
	public:
		Substream(StreamGroupBase* parent, std::string name)
			: SubstreamBase(parent)
			, T(name)
			, m_proxy(parent ? parent->proxyStream() : nullptr)
		{
			if (!m_proxy)
				return;
			// Connected before the state is read, so that no change of the proxy stream made
			// in between is missed.
			m_proxyStateConnection = m_proxy->signalStateChanged.connect([this](Stream::StateChange change) {
				m_lastMirroredState.store(change.newState);
				this->followState(change.newState);
			});
			const Stream::State state = m_proxy->currentState();
			m_lastMirroredState.store(state);
			this->followState(state);
		}

		/// Closes the member alone and ends its worker (`closeForDestruction`).
		~Substream() override
		{
			closeForDestruction();
			m_proxyStateConnection.reset();
		}

		Stream* stream() override { return this; }

		/// Whether the proxy stream can pause.
		bool supportsPausing() const override { return m_proxy && m_proxy->supportsPausing(); }

	protected:
		/// Stops following the proxy stream, blocks the member's frames, closes the member
		/// alone (its stop and close succeed without a request on the proxy stream), ends its
		/// worker and announces its deletion (`signalDeleted`) while it is still whole. Only the
		/// first call acts.
		void closeForDestruction() override
		{
			if (m_destroying.load())
				return;
			// First: a change of the proxy stream that another thread is taking here meanwhile, and
			// that waits for an emission this thread holds, gives up, so that the disconnect below
			// (which waits for that slot) returns.
			this->markDestroying();
			if (m_proxyStateConnection)
				m_proxyStateConnection->disconnect();
			this->signalNewData.setBlocked(true);
			m_destroying.store(true);
			// A start asked for from outside that waits for the callback destroying the member
			// gives way, so that the member's own close below does not wait for it.
			this->abandonQueuedForDestruction();
			this->endWorkerToCloseHere();
			// A stop or a close that another thread asked for, whose hook closes the member's gate,
			// does not wait for the callback this destruction may run in; it is waited for (its
			// hooks no longer reach the proxy stream and return at once), on the member's worker or
			// on the thread that asked for it, as are the member's own close's.
			const bool onWorker = this->callbackGate().isOwnThread();
			if (!onWorker)
				this->awaitOtherTransitionsForDestruction();
			closeDetached(*this, m_lastMirroredState, m_runningHooks);
			if (!onWorker)
				this->awaitOtherTransitionsForDestruction();
			this->stopForDestruction();
			// A member is deleted on the group's producer thread, while other threads (the
			// GUI thread's display transfers) may still be using it: its deletion is announced
			// now, while every part of it is still there, so that they let go of it before its
			// parts go (the data base's destructor would announce it only after that).
			this->announceDeletion();
		}

		bool openImpl() override { return forward(&Stream::openAsync, false); }
		bool closeImpl() override { return forward(&Stream::closeAsync, true); }
		bool startImpl() override { return forward(&Stream::startAsync, false); }
		bool stopImpl() override { return forward(&Stream::stopAsync, true); }
		bool pauseImpl() override { return forward(&Stream::pauseAsync, false); }
		bool resumeImpl() override { return forward(&Stream::resumeAsync, false); }

		/// Its requests are passed on to the proxy stream, until its destruction has begun.
		const Stream* transitionsPassedOnTo() const override { return m_destroying.load() ? nullptr : m_proxy; }

		/// A member never produces frames itself.
		Stream::WorkResult doWork() override { return Stream::WorkResult(); }

	private:
		/// Makes the same request on the proxy stream and waits for it. Once the member is
		/// being destroyed, stop and close (`succeedsWhileDestroying`) succeed at once and the
		/// others fail, without reaching the proxy stream.
		bool forward(std::shared_future<bool> (Stream::*request)(), bool succeedsWhileDestroying)
		{
			if (m_destroying.load())
				return succeedsWhileDestroying;
			if (!m_proxy)
				return false;
			struct Running
			{
				explicit Running(std::atomic<int>& count)
					: m_count(count)
				{
					++m_count;
				}
				~Running() { --m_count; }
				std::atomic<int>& m_count;
			} running(m_runningHooks);
			return waitForProxy((m_proxy->*request)(), m_destroying, succeedsWhileDestroying);
		}

		/// The group's proxy stream, taken at construction (null without a group).
		Stream* const m_proxy;
		/// The mirror's connection to the proxy stream's `signalStateChanged`.
		std::shared_ptr<SignalConnection> m_proxyStateConnection;
		/// Set by the destructor: from then on stop and close no longer reach the proxy stream.
		std::atomic<bool> m_destroying{false};
		/// The state the mirror set last.
		std::atomic<int> m_lastMirroredState{Stream::Closed};
		/// Hooks of this member currently waiting for the proxy stream.
		std::atomic<int> m_runningHooks{0};
	};
}
