#include "stream/StreamEntries.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/StringUtils.h"
#include "stream/StreamData.h"

#include <algorithm>
#include <exception>
#include <tuple>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamCategory = "Stream";

		std::shared_future<bool> makeBooleanFuture(bool value)
		{
			std::promise<bool> promise;
			promise.set_value(value);
			return promise.get_future().share();
		}

		bool contains(const std::vector<Stream::State>& states, Stream::State state)
		{
			return std::find(states.begin(), states.end(), state) != states.end();
		}

		/// Stands in for the record of an empty pointer where a slot needs a reference.
		class EmptyStreamData final : public StreamData
		{
		public:
			EmptyStreamData()
				: StreamData(nullptr)
			{
			}
			std::unique_ptr<StreamData> clone() const override { return std::make_unique<EmptyStreamData>(); }
		};

		/// Old-style argument to new-style arguments: the new side gets its own copy of the record.
		std::tuple<std::shared_ptr<const StreamData>> signalArgumentConversionToNew(const StreamData& data)
		{
			std::unique_ptr<StreamData> copy = data.clone();
			return std::tuple<std::shared_ptr<const StreamData>>(std::shared_ptr<const StreamData>(std::move(copy)));
		}

		/// New-style arguments to the old-style argument: a reference to the same record, nothing
		/// copied. An empty pointer becomes an empty record rather than a null reference.
		std::tuple<const StreamData&> signalArgumentConversionToOld(std::tuple<std::shared_ptr<const StreamData>> arguments)
		{
			const std::shared_ptr<const StreamData>& data = std::get<0>(arguments);
			if (!data)
			{
				static const EmptyStreamData empty;
				return std::tuple<const StreamData&>(empty);
			}
			return std::tuple<const StreamData&>(*data);
		}
	}

	/// A request that joined a transitional state set by `changeState`, where no transition of
	/// this stream's own is in progress. It is answered when the stream next reaches a state
	/// that is not transitional: true if that state is one of the request's targets.
	struct Stream::StateWaiter
	{
		std::vector<State> doneStates;
		std::promise<bool> promise;
	};

	Stream::Stream(const std::string& name)
		: Data(name)
		, Configurable()
		, signalNewDataLegacy(signalNewData, signalArgumentConversionToNew, signalArgumentConversionToOld)
		, m_entries(std::make_shared<Entries>())
		, m_callbacks("Stream '" + name + "'")
	{
		m_streamFps.setRounding(1);
		m_streamFps.connect(this);
	}

	Stream::~Stream()
	{
		markLeftHere();
		if (beginDestruction())
		{
			// The concrete class did not end the worker: it may have made virtual calls while
			// the derived parts of this object were already being destroyed.
			bool hadWorker = false;
			{
				std::lock_guard<std::mutex> lock(m_threadMutex);
				hadWorker = m_workerStarted && !m_workerEnded;
			}
			if (hadWorker && Log::isAccepted(Log::Error, kStreamCategory))
				Log::log(Log::Error, kStreamCategory,
						 "Stream '" + name() + "': its worker thread was still running when the base destructor began; "
							 "the concrete stream's destructor must call closeForDestruction() first",
						 "", -1);
			stopForDestruction();
		}

		std::vector<std::shared_ptr<StateWaiter>> waiters;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			waiters.swap(m_stateWaiters);
		}
		for (const auto& waiter : waiters)
			waiter->promise.set_value(false);

		// The members go in reverse order: the meter disconnects itself first, then the
		// transition future and a transition that never ran (its future holders see a broken
		// promise), then the signals, each disconnecting its connections.
	}

	int Stream::matrixConvention() const
	{
		return 1;
	}

	Geometry::AlignedBox Stream::bounds() const
	{
		return Geometry::AlignedBox();
	}

	std::string Stream::describe() const
	{
		std::string rate = String::fromDouble(updateRate());
		const size_t dot = rate.find('.');
		if (dot == std::string::npos)
			rate += ".0";
		else if (dot + 1 == rate.size())
			rate += "0";
		return stateToString(currentState()) + " | " + rate + " Hz";
	}

	Stream::ThreadingMode Stream::threadingMode() const
	{
		m_supportsAsyncOperationProbe = false;
		// An override that never reaches the base leaves the probe unset.
		const bool supported = const_cast<Stream*>(this)->supportsAsyncOperation();
		if (!m_supportsAsyncOperationProbe && Log::isAccepted(Log::Warning, kStreamCategory))
			Log::log(Log::Warning, kStreamCategory,
					 std::string("Stream uses deprecated method 'supportsAsyncOperation' (") + (supported ? "true" : "false") +
						 ") that does not have any effect. The ThreadingMode should be used instead to explicitly specify if the stream runs a worker thread.",
					 "", -1);
		return WorkerThread;
	}

	bool Stream::supportsAsyncOperation()
	{
		m_supportsAsyncOperationProbe = true;
		return true;
	}

	bool Stream::supportsPausing() const
	{
		return false;
	}

	bool Stream::reset()
	{
		return false;
	}

	bool Stream::isRunning() const
	{
		return isStateOneOf({Starting, Running});
	}

	std::string Stream::uuid()
	{
		return std::string();
	}

	bool Stream::createDefaultStreamController()
	{
		return true;
	}

	bool Stream::workerThreadRequiresOpenGl() const
	{
		return false;
	}

	bool Stream::worksWhilePaused() const
	{
		return false;
	}

	bool Stream::pauseImpl()
	{
		return false;
	}

	bool Stream::resumeImpl()
	{
		return false;
	}

	const std::vector<Stream::RequestRule>& Stream::requestRules()
	{
		static const std::vector<RequestRule> rules = {
			{Request::Open, {Open, Running, Paused}, {Opening, Starting, Resuming}, {Closed}, Opening, Open, Closed},
			{Request::Close, {Closed}, {Closing}, {Open, Running, Paused}, Closing, Closed, Open},
			{Request::Start, {Running}, {Starting}, {Closed, Open}, Starting, Running, Open},
			{Request::Stop, {Open, Closed}, {Stopping}, {Running}, Stopping, Open, Running},
			{Request::Pause, {Paused}, {Pausing}, {Running}, Pausing, Paused, Running},
			{Request::Resume, {Running}, {Resuming}, {Paused}, Resuming, Running, Paused},
		};
		return rules;
	}

	const Stream::RequestRule& Stream::ruleOf(Request request) { return requestRules()[static_cast<std::size_t>(request)]; }

	std::string Stream::requestToString(Request request)
	{
		switch (request)
		{
			case Request::Open: return "open";
			case Request::Close: return "close";
			case Request::Start: return "start";
			case Request::Stop: return "stop";
			case Request::Pause: return "pause";
			case Request::Resume: return "resume";
		}
		return std::string();
	}

	std::shared_future<bool> Stream::requestAsync(Request request)
	{
		switch (request)
		{
			case Request::Open: return openAsync();
			case Request::Close: return closeAsync();
			case Request::Start: return startAsync();
			case Request::Stop: return stopAsync();
			case Request::Pause: return pauseAsync();
			case Request::Resume: return resumeAsync();
		}
		return makeBooleanFuture(false);
	}

	std::shared_future<bool> Stream::openAsync()
	{
		startThreadIfNeeded();
		return request(ruleOf(Request::Open), [this](State) {
			return Hook([this](State&) {
				if (!openMayBegin())
					return false;
				m_callbacks.open();
				return runHookStep("openImpl", [this] { return openImpl(); });
			});
		});
	}

	std::shared_future<bool> Stream::closeAsync()
	{
		return request(ruleOf(Request::Close), [this](State startState) {
			const bool stopFirst = startState == Running;
			return Hook([this, stopFirst](State& failureState) {
				// Nothing is emitted once the close has begun.
				m_callbacks.close();
				if (stopFirst)
				{
					if (!changeStateForTransition(Stopping, Running))
						return false;
					if (!runHookStep("stopImpl", [this] { return stopImpl(); }))
					{
						m_callbacks.open();
						failureState = Running;
						changeStateForTransition(Running, Running);
						return false;
					}
					if (!changeStateForTransition(Open, Open))
						return false;
				}
				if (runHookStep("closeImpl", [this] { return closeImpl(); }))
				{
					// What the hook found is announced here, where the stream's life is known.
					const Here* transition = transitionHere();
					return !(transition && transition->m_endFound) || announceEndOfClose();
				}
				// Left open: its records pass again.
				m_callbacks.open();
				return false;
			});
		});
	}

	std::shared_future<bool> Stream::startAsync()
	{
		startThreadIfNeeded();
		return request(ruleOf(Request::Start), [this](State startState) {
			const bool openFirst = startState == Closed;
			return Hook([this, openFirst](State& failureState) {
				if (openFirst)
				{
					if (!changeStateForTransition(Opening, Closed))
						return false;
					if (!openMayBegin())
					{
						failureState = Closed;
						return false;
					}
				}
				m_callbacks.open();
				if (openFirst)
				{
					if (!runHookStep("openImpl", [this] { return openImpl(); }))
					{
						failureState = Closed;
						changeStateForTransition(Closed, Closed);
						return false;
					}
					if (!changeStateForTransition(Open, Open))
						return false;
				}
				// The worker takes up the new start's schedule when it sees the count
				// (this hook may run on the input's thread, beside the worker).
				m_starts.fetch_add(1, std::memory_order_release);
				return runHookStep("startImpl", [this] { return startImpl(); });
			});
		});
	}

	std::shared_future<bool> Stream::stopAsync()
	{
		return request(ruleOf(Request::Stop), [this](State) {
			return Hook([this](State&) {
				// Nothing is emitted once the stop has begun; a stop that fails leaves
				// the stream running, and its records pass again.
				m_callbacks.close();
				if (runHookStep("stopImpl", [this] { return stopImpl(); }))
					return true;
				m_callbacks.open();
				return false;
			});
		});
	}

	std::shared_future<bool> Stream::pauseAsync()
	{
		return request(ruleOf(Request::Pause),
					   [this](State) { return Hook([this](State&) { return runHookStep("pauseImpl", [this] { return pauseImpl(); }); }); });
	}

	std::shared_future<bool> Stream::resumeAsync()
	{
		return request(ruleOf(Request::Resume),
					   [this](State) { return Hook([this](State&) { return runHookStep("resumeImpl", [this] { return resumeImpl(); }); }); });
	}

	bool Stream::restart()
	{
		// One way in from its stop to its start: a destruction on another thread waits for it (the
		// step under way included), or turns it away before its next step; one in a slot of a
		// step's announcement on this thread marks it, and it touches nothing more.
		const Here way(this, Here::Way{});
		if (!way.admitted())
			return false;
		const std::shared_ptr<Entries> entries = m_entries;
		const std::thread::id self = std::this_thread::get_id();
		for (const Request step : {Request::Stop, Request::Close, Request::Open, Request::Start})
		{
			{
				std::lock_guard<std::mutex> lock(entries->mutex);
				if (entries->destroying && entries->destroyer != self)
					return false;
			}
			const std::shared_future<bool> answer = requestAsync(step);
			const bool answered = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			if (way.left())
				return answered && answer.get() && step == Request::Start;
			// A destruction on the thread that runs the step (a slot of its announcement on the
			// worker) answers it only once this entry has left.
			if (!answered)
			{
				entryWaitsForTesting(this);
				waitServingPassedOn(answer, true);
			}
			if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready || !answer.get())
				return false;
		}
		return true;
	}

	bool Stream::start()
	{
		return startAsync().get();
	}

	Stream::State Stream::currentState() const
	{
		return static_cast<State>(m_workerView.load(std::memory_order_acquire) & ~workerAttention);
	}

	bool Stream::isStateOneOf(const std::vector<State>& states) const
	{
		std::lock_guard<std::mutex> lock(m_stateMutex);
		return contains(states, m_state);
	}

	bool Stream::isStartSettling() const
	{
		std::lock_guard<std::mutex> lock(m_stateMutex);
		if (m_state == Starting || m_state == Resuming)
			return true;
		// A start from Closed opens first: its hook sets Opening and Open before startImpl runs. A
		// close from Running passes through Open too: that is no start.
		return (m_state == Opening || m_state == Open) && m_transitionTransitional == Starting &&
			   (m_transitionFuture.valid() || m_pendingTransition.has_value());
	}

	std::string Stream::stateToString(State state)
	{
		switch (state)
		{
			case Closed: return "Closed";
			case Opening: return "Opening";
			case Open: return "Open";
			case Starting: return "Starting";
			case Running: return "Running";
			case Pausing: return "Pausing";
			case Paused: return "Paused";
			case Resuming: return "Resuming";
			case Stopping: return "Stopping";
			case Closing: return "Closing";
		}
		return std::string();
	}

	bool Stream::isTransitional(State state)
	{
		switch (state)
		{
			case Opening:
			case Starting:
			case Pausing:
			case Resuming:
			case Stopping:
			case Closing:
				return true;
			case Closed:
			case Open:
			case Running:
			case Paused:
				return false;
		}
		return false;
	}

	double Stream::updateRate() const
	{
		return m_streamFps.fps();
	}

	Stream::State Stream::setStateLocked(State state)
	{
		const State previous = m_state;
		m_state = state;
		++m_announcementsUnderWay;
		publishWorkerViewLocked();
		if (!m_stateWaiters.empty() && !isTransitional(state))
		{
			for (const auto& waiter : m_stateWaiters)
				waiter->promise.set_value(contains(waiter->doneStates, state));
			m_stateWaiters.clear();
		}
		return previous;
	}

	std::optional<std::shared_future<bool>> Stream::checkStateChangeNecessary(const std::vector<State>& doneStates,
																			  const std::vector<State>& inProgressStates,
																			  const std::vector<State>& allowedStates,
																			  const std::vector<State>& refusedStates)
	{
		if (contains(doneStates, m_state))
		{
			// A step of a transition under way (a start from Closed passes through Open, and so
			// does a close from Running) is not where the stream settles. It answers the request
			// only when the transition settles in a state done for it as well; otherwise the
			// request is refused, as any other is while a transition is under way.
			const bool step = m_transitionFuture.valid() || m_pendingTransition.has_value();
			return makeBooleanFuture(!step || contains(doneStates, m_transitionSuccess));
		}
		if (contains(inProgressStates, m_state))
		{
			if (m_transitionFuture.valid())
				return m_transitionFuture;
			// The state was set by changeState: no transition of our own to join.
			auto waiter = std::make_shared<StateWaiter>();
			waiter->doneStates = doneStates;
			std::shared_future<bool> future = waiter->promise.get_future().share();
			m_stateWaiters.push_back(std::move(waiter));
			return future;
		}
		if (!allowedStates.empty() && !contains(allowedStates, m_state))
			return makeBooleanFuture(false);
		if (!refusedStates.empty() && contains(refusedStates, m_state))
			return makeBooleanFuture(false);
		return std::nullopt;
	}

	std::shared_future<bool> Stream::request(const RequestRule& rule, const HookFactory& makeHook)
	{
		// Known to the destruction from here to its last touch of the stream; once that has begun
		// on another thread, refused at the door.
		const Here way(this, Here::Way{});
		if (!way.admitted())
			return makeBooleanFuture(false);
		const std::vector<State>& doneStates = rule.done;
		const std::vector<State>& inProgressStates = rule.inProgress;
		const std::vector<State>& allowedStates = rule.allowed;
		const State transitionalState = rule.transitional;
		const State successState = rule.success;
		const State failureState = rule.failure;
		// On the worker a request cannot wait for the worker: it runs its transition right here. So
		// does one on a thread that the transition would wait for when run on the worker (the
		// thread of the input to which the hooks pass the request on).
		const bool onWorker = transitionsWaitForCallingThread();
		auto promise = std::make_shared<std::promise<bool>>();
		std::shared_future<bool> future;
		State previous = Closed;
		std::optional<std::function<void()>> queued;
		bool joinsOnWorker = false;
		{
			// Decide and start under one holding of the lock, so that two racing requests
			// never both start a transition.
			std::lock_guard<std::mutex> lock(m_stateMutex);
			const bool joinsTransition = contains(inProgressStates, m_state) && m_transitionFuture.valid();
			if (auto decided = checkStateChangeNecessary(doneStates, inProgressStates, allowedStates, {}))
			{
				if (!joinsTransition)
				{
					// Refused behind another transition: at its transitional state, or at a step it
					// passes through on its way to a state not done for this request.
					const bool behindTransition = isTransitional(m_state)
													  ? !contains(inProgressStates, m_state) && !contains(doneStates, m_state)
													  : contains(doneStates, m_state) && !decided->get();
					if (behindTransition)
						logRefusedInSlot();
					return *decided;
				}
				if (!onWorker)
				{
					markWaitingInCallback();
					m_transitionAwaitedInCallback = m_transitionAwaitedInCallback || Threading::CallbackGate::insideAnyCallback();
					return *decided;
				}
				// Joined on the thread of the input, a transition under way on the worker is waited
				// for when it is a stop, whose hook only passes the stop on to the input (queued for
				// this thread, it runs here meanwhile). Any other may wait for this thread in ways
				// nobody here can serve (a close disconnects from the input's emission under way).
				if (!m_pendingTransition &&
					(m_callbacks.isOwnThread() || transitionRunsHere() || m_transitionTransitional != Stopping))
				{
					// The transition it would join runs on this very thread, further up: waiting for
					// it could never end.
					QLM_LOG_ERROR(kStreamCategory, "Stream '" + name() +
													   "': a request on the thread running its transition (its worker thread, or the thread "
													   "it passes its requests on to) that would wait for the transition running there was "
													   "refused; a slot there may end the stream, not wait inside its transition "
													   "(\"Ending an owner from its own callback\")");
					return makeBooleanFuture(false);
				}
				future = *decided;
				if (!m_pendingTransition)
					joinsOnWorker = true;
				else
				{
					// Queued for this thread: it runs here and now.
					queued = std::move(m_pendingTransition);
					m_pendingTransition.reset();
					publishWorkerViewLocked();
				}
			}
			else
			{
				if (m_state == successState)
					return makeBooleanFuture(true);
				// A transition is still under way (between the steps of a composite hook, or
				// queued for the worker): refuse rather than run a second one behind it.
				if (m_transitionFuture.valid() || m_pendingTransition)
				{
					logRefusedInSlot();
					return makeBooleanFuture(false);
				}
				future = promise->get_future().share();
				previous = setStateLocked(transitionalState);
				m_transitionFuture = future;
				m_transitionTransitional = transitionalState;
				m_transitionSuccess = successState;
				m_transitionAskedInCallback = Threading::CallbackGate::insideAnyCallback();
				m_transitionAwaitedInCallback = m_transitionAskedInCallback;
			}
		}
		if (queued)
		{
			(*queued)();
			return future;
		}
		if (joinsOnWorker)
		{
			// The transition runs on the stream's worker, and its hook may wait for a request it
			// passed on to the stream whose worker is this thread: that one runs here meanwhile.
			markWaitingInCallback();
			waitServingPassedOn(future, /*giveUpWhenDestroyed*/ true);
			return future;
		}
		// A slot may destroy the stream here: its destruction ends this transition, which has not
		// begun (`takeOverTransitionHere`), and the request is answered false.
		if (!announce(previous, transitionalState, previous, Holding::Transition))
		{
			promise->set_value(false);
			return future;
		}

		Hook hook = makeHook(previous);
		if (!onWorker && hasRunningWorker())
		{
			// Nothing of the stream is touched once the transition is queued: the worker may run it
			// at once, and a slot of its announcements may destroy the stream.
			markWaitingInCallback();
			{
				std::lock_guard<std::mutex> lock(m_stateMutex);
				m_pendingTransition = [this, hook = std::move(hook), promise, doneStates, successState, failureState]() {
					bool result = false;
					try
					{
						result = executeProtectedStateChange(hook, doneStates, successState, failureState);
					}
					catch (const std::exception& e)
					{
						QLM_LOG_ERROR(kStreamCategory, std::string("Exception while changing the state of a stream: ") + e.what());
					}
					catch (...)
					{
						QLM_LOG_ERROR(kStreamCategory, "Unknown exception while changing the state of a stream.");
					}
					promise->set_value(result);
				};
				m_pendingPromise = promise;
				m_pendingFrom = previous;
				publishWorkerViewLocked();
				m_workerWake.notify_all();
			}
			return future;
		}

		promise->set_value(executeProtectedStateChange(hook, doneStates, successState, failureState));
		return future;
	}

	void Stream::logRefusedInSlot() const
	{
		// In a slot of its records (on a thread the stream does not run its transitions on: a
		// timer's) the slot would otherwise never learn why its stream stays put.
		if (m_callbacks.insideOnThisThread())
			QLM_LOG_ERROR(kStreamCategory, "Stream '" + name() +
											   "': a request in a slot of its records while another of its transitions is under "
											   "way was refused; the stream stays as that transition leaves it (\"Ending an owner "
											   "from its own callback\")");
		// From outside any callback, while the transition under way is one that a slot asked for
		// (an end that may wait for that very slot to return): refused at once rather than queued
		// behind it.
		else if (!Threading::CallbackGate::insideAnyCallback() && (m_transitionAskedInCallback || m_callbacks.busyElsewhere()))
			QLM_LOG_ERROR(kStreamCategory, "Stream '" + name() +
											   "': a request while another of its transitions, asked for in a callback, is under "
											   "way was refused; it is not queued behind that callback (\"Ending an owner from "
											   "its own callback\")");
	}

	void Stream::markWaitingInCallback() const
	{
		if (Threading::CallbackGate::insideAnyCallback())
			Threading::CallbackGate::markWaiting(m_callbacks.id());
	}

	bool Stream::runHookStep(const char* step, const std::function<bool()>& hook)
	{
		try
		{
			return hook();
		}
		catch (const std::exception& e)
		{
			if (Log::isAccepted(Log::Error, kStreamCategory))
				Log::log(Log::Error, kStreamCategory, "Stream '" + name() + "': " + step + " threw an exception: " + e.what(), "", -1);
		}
		catch (...)
		{
			if (Log::isAccepted(Log::Error, kStreamCategory))
				Log::log(Log::Error, kStreamCategory, "Stream '" + name() + "': " + step + " threw an unknown exception.", "", -1);
		}
		return false;
	}

	bool Stream::executeProtectedStateChange(const Hook& hook, const std::vector<State>& doneStates, State successState, State failureState)
	{
		State failure = failureState;
		bool result = false;
		// Callbacks that asked for this stream's transitions may be waiting for this one.
		const Threading::CallbackGate::EndScope carryingOut(m_callbacks.id());
		// An entry while it runs, its last announcement included, for a destruction on another
		// thread that waits for it.
		const Here here(this);
		bool thrown = false;
		try
		{
			result = hook(failure);
		}
		catch (const std::exception& e)
		{
			thrown = true;
			if (!here.left() && Log::isAccepted(Log::Error, kStreamCategory))
				Log::log(Log::Error, kStreamCategory, "Stream '" + name() + "': state change failed with an exception: " + e.what(), "", -1);
		}
		catch (...)
		{
			thrown = true;
			if (!here.left() && Log::isAccepted(Log::Error, kStreamCategory))
				Log::log(Log::Error, kStreamCategory, "Stream '" + name() + "': state change failed with an unknown exception.", "", -1);
		}
		// A slot destroyed the stream during a step of the hook, or a destruction on another thread
		// turned a step away: the transition has ended where it was.
		if (here.left())
			return false;
		if (thrown)
			result = false;
		State next = result ? successState : failure;
		State previous;
		bool endsNow = false;
		{
			std::lock_guard<std::mutex> lock(m_stateMutex);
			// A follower settles in the state of the stream it follows, taken meanwhile.
			if (m_followed)
			{
				next = *m_followed;
				m_followed.reset();
				if (letsRecordsPass(next))
					m_callbacks.open();
				// Answered by where it settled, not by its own hook.
				result = contains(doneStates, next);
			}
			previous = setStateLocked(next);
			m_transitionFuture = std::shared_future<bool>();
			// The stream's own end found this transition under way: it takes effect only when
			// the transition leaves the stream Running (a pause that failed, as the pass was over).
			endsNow = m_endAfterTransition && next == Running;
			m_endAfterTransition = false;
		}
		// Before the request is answered, so that its caller finds the stream as it is. A slot of
		// either announcement may destroy the stream.
		if (announce(previous, next, next, Holding::Nothing) && endsNow && endAfterSettledTransition())
			announceEnd();
		return result;
	}

	void Stream::stopAfterWorkFailure()
	{
		// A stop that a paused stream takes too, and that fails back to where it began.
		RequestRule rule = ruleOf(Request::Stop);
		rule.allowed = {Running, Paused};
		// Its answer is no one's: the worker only ends the failed run.
		request(rule,
				[this](State startState) {
					return Hook([this, startState](State& failureState) {
						failureState = startState;
						m_callbacks.close();
						if (runHookStep("stopImpl", [this] { return stopImpl(); }))
							return true;
						m_callbacks.open();
						return false;
					});
				});
	}
}
