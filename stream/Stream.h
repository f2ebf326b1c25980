#pragma once

#include "host/core/Configurable.h"
#include "host/core/Data.h"
#include "host/core/Signal.h"
#include "host/core/AlignedBox.h"
#include "host/core/CallbackGate.h"
#include "stream/StreamFps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	class StreamData;

	/// Base class of every live source and sink: a host data object with a ten-state life
	/// cycle, driven by six asynchronous requests and served by a worker thread of its own.
	///
	/// Requests (`openAsync`, `closeAsync`, `startAsync`, `stopAsync`, `pauseAsync`,
	/// `resumeAsync`) may come from any thread. Each returns a shared future that yields true
	/// once the stream has reached, or already was in, the request's target, and false when the
	/// request was refused or its hook failed. A refused request changes nothing and is silent.
	/// The transitional state is announced on the requesting thread; the hooks, the steps of a
	/// composite close or start and the final state run on the worker thread (or on the
	/// requesting thread for streams without a worker).
	///
	/// Every state change is announced on `signalStateChanged` by the thread that made it; the
	/// state mutex is never held while a hook runs or a signal is emitted.
	///
	/// Callbacks on the stream's threads: subclasses emit `signalNewData` and `signalStreamEnded`
	/// through `emitNewData` and `emitStreamEnded`, which pass the stream's callback gate
	/// (`Threading::CallbackGate`), whatever thread produces (the worker, a timer, a receiver, a
	/// capture thread). A slot of them may stop, close or destroy the stream, and wait for the
	/// stop or the close (docs/architecture.md, "Ending an owner from its own callback"):
	/// - A request made on the worker thread runs its transition right there (the worker could not
	///   run a queued one while it waits); one that would join a transition already running on the
	///   worker, further up the same call, is refused with an error, since waiting for it could
	///   never end. So does one made on a thread that the hooks would wait for: a stream that
	///   passes its requests on to another (`transitionsPassedOnTo`: a processing stream's input, a
	///   member's proxy) runs them on that stream's worker, where its records come.
	/// - A stop and a start (or a `restart`) made on the worker during `doWork` leave the stream
	///   running: the worker keeps the start's schedule, not the result of the refused emission.
	/// - A request made inside a callback on another thread is queued for the worker as any other;
	///   the thread is marked as waiting for it, so that the transition's hooks do not wait for that
	///   callback to return.
	/// - A stop or a close lets no record pass from then on: it waits for a callback under way on
	///   another thread, unless that callback waits for an end. An open or a start lets them pass
	///   again. When an emission returns false the caller returns at once, touching nothing of the
	///   stream, which the slot may have destroyed.
	/// - Destroyed on its worker thread (in a slot of a record the worker emitted), the stream
	///   leaves the worker to end by itself once the slot has returned.
	/// - Every state the stream sets and every end it emits is announced through one way
	///   (`announce`, `announceEnd`), which tells whether the stream still lives afterwards: the
	///   code after an announcement touches the stream only then. Destroyed in a slot of a state
	///   that its own request or transition announces, on the thread that announces it (the
	///   requesting thread for the transitional state, the worker or the thread its hooks run on
	///   for the others), the destruction ends that transition where it is (its request yields
	///   false) and closes the stream itself, on that thread; the request returns.
	/// - Every way into the stream is an entry known to its destruction (docs/architecture.md,
	///   "Entries and the destruction"): a request from any thread, a transition, an announcement,
	///   a follow, a reset and the end of a run register in a block that outlives the stream
	///   before they touch it, and leave after their last touch. The destruction marks the stream
	///   destroyed, turns away what waits to come in (a request that comes from another thread
	///   from then on is refused; one that waits for the emission that the destroying thread
	///   holds gives up), and waits for the entries of other threads that are inside, their last
	///   announcement included, before the stream's parts go.
	/// - Destroyed in a slot after another thread asked for a transition, the stream abandons that
	///   transition when it has not begun (its future yields false), and an open asked for outside
	///   any callback, which waits for a callback under way on another thread before it begins,
	///   gives way: neither waits for the other.
	///
	/// Destruction: the destructor of every concrete stream class begins with
	/// `closeForDestruction()` (or `stopForDestruction()` for one that is not to be closed),
	/// before any of its own members go. That closes the stream while its hooks still exist and
	/// ends the worker thread, which calls the stream's virtual functions and so must have ended
	/// before any derived part of the object is destroyed; the base destructor is too late. A
	/// class derived from a concrete stream does the same in its own destructor: only the first
	/// call acts.
	class Stream : public Data, public Configurable
	{
	public:
		enum State
		{
			Closed = 0,
			Opening = 1,
			Open = 2,
			Starting = 3,
			Running = 4,
			Pausing = 5,
			Paused = 6,
			Resuming = 7,
			Stopping = 8,
			Closing = 9
		};

		/// The record that `signalStateChanged` carries.
		struct StateChange
		{
			State previousState;
			State newState;
		};

		/// The result of `doWork`.
		struct WorkResult
		{
			/// When `doWork` wants to be called next; absent means as soon as possible.
			std::optional<std::chrono::system_clock::time_point> nextCall;
			/// False: `doWork` is not called again until the next start.
			bool keepWorking = false;
		};

		enum ThreadingMode
		{
			WorkerThread = 0,    ///< the stream owns a worker thread
			NoWorkerThread = 1   ///< transitions run in the caller's thread; `doWork` is never called by the base
		};

		explicit Stream(const std::string& name);
		~Stream() override;

		Stream(const Stream&) = delete;
		Stream& operator=(const Stream&) = delete;

		/// Announces every state change (on the thread that made it).
		SignalImpl<true, StateChange> signalStateChanged;
		/// Emitted by subclasses whose source has ended or was released; the base never emits it.
		SignalImpl<true> signalStreamEnded;
		/// One emission per frame or packet, by the subclass on the producing thread.
		SignalImpl<true, std::shared_ptr<const StreamData>> signalNewData;
		/// `signalNewData` for slots that take the record as `const StreamData&`.
		DeprecatedSignal<SignalImpl<true, std::shared_ptr<const StreamData>>, const StreamData&> signalNewDataLegacy;

		/// \name Data
		/// @{
		Data::Kind kind() const override = 0;
		int matrixConvention() const override;
		Geometry::AlignedBox bounds() const override;
		/// The state's display name and the measured rate, e.g. "Running | 30.0 Hz".
		std::string describe() const override;
		/// @}

		/// Whether the stream owns a worker thread. Logs a warning when a subclass still
		/// overrides the deprecated `supportsAsyncOperation`.
		virtual ThreadingMode threadingMode() const;
		/// Deprecated and without effect; `threadingMode` decides whether a worker exists.
		virtual bool supportsAsyncOperation();
		/// Whether pausing is offered for this stream.
		virtual bool supportsPausing() const;
		/// Whether a transition of this stream, run on another thread, would wait for the calling
		/// thread: it is the stream's worker, or the stream passes its transitions on to a stream
		/// (`transitionsPassedOnTo`) whose transitions would. A request made there runs right there.
		bool transitionsWaitForCallingThread() const;
		/// Resets the source; the base resets nothing and returns false.
		virtual bool reset();
		/// True in `Starting` and `Running`.
		virtual bool isRunning() const;
		virtual std::string uuid();
		/// Whether the host's default stream control panel is offered for this stream.
		virtual bool createDefaultStreamController();
		/// Whether the worker thread gets an OpenGL context of its own.
		virtual bool workerThreadRequiresOpenGl() const;
		/// Whether `doWork` is also called while the stream is `Paused`.
		virtual bool worksWhilePaused() const;

		/// The requests of the state machine.
		enum class Request
		{
			Open,
			Close,
			Start,
			Stop,
			Pause,
			Resume
		};
		/// What a request does in each state: the state machine's own table.
		struct RequestRule
		{
			Request request;
			/// Answered true at once (at a step of a transition under way: only when that transition
			/// settles in one of them as well).
			std::vector<State> done;
			/// Joins the transition under way (answered by it).
			std::vector<State> inProgress;
			/// Begins a transition: announces `transitional`, settles in `success` or `failure`.
			std::vector<State> allowed;
			State transitional;
			State success;
			State failure;
		};
		/// Every request's rule, in the order of `Request`.
		static const std::vector<RequestRule>& requestRules();
		static const RequestRule& ruleOf(Request request);
		/// "open", "close", "start", "stop", "pause", "resume".
		static std::string requestToString(Request request);

		/// \name Requests
		/// @{
		/// `openAsync` ... `resumeAsync` by the request's name.
		std::shared_future<bool> requestAsync(Request request);
		std::shared_future<bool> openAsync();
		std::shared_future<bool> closeAsync();
		std::shared_future<bool> startAsync();
		std::shared_future<bool> stopAsync();
		std::shared_future<bool> pauseAsync();
		std::shared_future<bool> resumeAsync();
		/// Stop, close, open and start, each waited for; false as soon as one step yields false. One
		/// way in from its stop to its start: a destruction begun on another thread meanwhile waits
		/// for the step under way and turns the restart away before its next step (false).
		bool restart();
		/// `startAsync()` waited for.
		bool start();
		/// @}

		/// \name Emissions on the stream's threads
		/// @{
		/// Emits the record on `signalNewData` through the stream's callback gate: the way every
		/// producer publishes (the stream's worker, a timer, a receiver, a capture thread, a group
		/// for its substreams). False when the gate is closed (the stream was stopped or closed) or
		/// was closed during the emission, or when a slot destroyed the stream: the caller then
		/// returns at once and touches nothing of the stream.
		bool emitNewData(std::shared_ptr<const StreamData> data);
		/// What became of a record offered through the gate (`deliverNewData`).
		enum class Delivery
		{
			Refused,     ///< not emitted: the gate was closed (the producer may offer it again after a start)
			Delivered,   ///< emitted, and the gate is still open
			Ended        ///< emitted, and since closed, or the stream destroyed: touch nothing of it
		};
		/// As `emitNewData`, for a producer that offers a refused record again: it tells a record
		/// the gate refused from one emitted before the gate closed.
		Delivery deliverNewData(std::shared_ptr<const StreamData> data);
		/// `signalStreamEnded` through the gate, as `emitNewData`.
		bool emitStreamEnded();
		/// The gate of the stream's callbacks, for a producer's other signals emitted on its threads.
		Threading::CallbackGate& callbackGate() { return m_callbacks; }
		/// @}

		/// Sets the state and announces it, even when it does not change. It checks no
		/// transition rule; for hooks and for streams that follow another source. Setting
		/// `Opening`, `Starting`, `Running` or `Resuming` lets records pass again (see `emitNewData`).
		/// False when a slot of the announcement destroyed the stream: the caller then touches
		/// nothing of it.
		bool changeState(State state);

		State currentState() const;
		bool isStateOneOf(const std::vector<State>& states) const;
		/// Whether a start or a resume is still under way: the state is Starting or Resuming, or
		/// a start from Closed is between its open and start steps (Opening or Open while that
		/// start's transition has not ended; a close from Running passing through Open is none).
		/// Its end sets Running, or the failure state.
		bool isStartSettling() const;
		static std::string stateToString(State state);
		/// True for the states a transition passes through (`Opening`, `Starting`, `Pausing`,
		/// `Resuming`, `Stopping`, `Closing`); false for `Closed`, `Open`, `Running` and `Paused`.
		static bool isTransitional(State state);

		/// For tests only: every stream's worker started from now on calls `hook` with its stream
		/// once per pass of its loop, between its read of the count of starts and its read of the
		/// stream's state (the window in which a transition made on another thread must not pair the
		/// two wrongly). A worker looks the hook up once, as it begins: set it before the streams
		/// are made. Null, the default, calls nothing.
		static void setWorkerPassHookForTesting(void (*hook)(Stream& stream));
		/// For tests only: `hook` is called with its stream on the producer's thread each time the
		/// end of a run (`endOnItsOwn`) begins to wait for a state announcement of another thread.
		/// Null, the default, calls nothing.
		static void setEndOfRunWaitHookForTesting(void (*hook)(Stream& stream));
		/// For tests only: `hook` is called with its stream on the entering thread each time an
		/// announcement of the stream (a state, an end) begins to wait for another thread's hold
		/// of that signal's emission (the window in which the holder may destroy the stream), when a
		/// restart begins to wait for a step that another thread runs, and on the destroying thread
		/// when its destruction begins to wait for an entry of another thread (the window in which
		/// that entry is still inside). Null, the default, calls nothing.
		static void setEntryWaitHookForTesting(void (*hook)(Stream& stream));
		/// For tests only: how often a destruction that still waits for what runs inside the stream
		/// on another thread logs which thread it waits for (it waits without a limit); 10 s by
		/// default, and again with zero.
		static void setDestructionWaitReportIntervalForTesting(std::chrono::milliseconds interval);

		/// The measured frame rate; reading it clears the meter's changed flag.
		double updateRate() const;
		/// The stream's own frame-rate meter (one decimal, cleared on every state change).
		StreamFps& streamFps() const { return m_streamFps; }

	protected:
		/// \name Destruction
		/// @{
		/// Closes the stream (a close request, waited for; a transition still under way, such as a
		/// stop asked for just before, is waited for first) and then `stopForDestruction()`. Made
		/// in a callback of the stream, or on a thread its transitions wait for, it abandons a
		/// transition still queued for the worker (`abandonQueuedForDestruction`), and an open
		/// that waits for that callback gives way (`openMayBegin`). The
		/// first statement of the destructor of every concrete stream class. Substreams
		/// override it to close themselves alone. Does nothing once the stream's destruction
		/// has begun (a later call from a base class's destructor).
		virtual void closeForDestruction();
		/// The mark that begins every destruction (`abandonQueuedForDestruction` makes it; an
		/// override of `closeForDestruction` makes it first, before it lets go of what may call into
		/// the stream): from now on a way into the stream from another thread than this one and the
		/// worker is refused at the door, an announcement of another thread that waits for an
		/// emission this thread holds gives up (its transition ends where it is; what it set is
		/// announced by the destruction), and an open that waits for a callback gives way. Only the
		/// first call acts.
		void markDestroying();
		/// The first step of the destruction (`closeForDestruction`, `stopForDestruction`, and an
		/// override of `closeForDestruction` before it closes the stream its own way): marks the
		/// stream (`markDestroying`) and waits for the entries of other threads that are inside
		/// (`awaitEntriesElsewhere`). On a thread that the stream's transitions wait for (its worker,
		/// in a slot of its records), or in a callback of the stream, a transition asked for from
		/// outside and still queued for the worker would never run, or run only to wait for this
		/// thread: the destruction abandons it (its transitional state is undone, its future yields
		/// false). False when none was abandoned.
		bool abandonQueuedForDestruction();
		/// For the destruction of a stream that closes itself its own way (a group's member): marks
		/// the calling thread, when it is inside a callback, as waiting for this stream's transitions,
		/// so that a stop or a close that another thread asks for (whose hook closes the gate) does
		/// not wait for this callback; then waits for a transition under way on another thread, and
		/// for the entries of other threads to have left, so that none touches the stream once it
		/// is gone. Not for the worker, whose transition under way is further up.
		void awaitOtherTransitionsForDestruction();
		/// The destruction made in a slot of a state announcement (of this stream, or of one that
		/// follows it or that it follows) on a thread that is not where its transitions run: its
		/// close could not announce its states on the worker while this thread holds that emission,
		/// so the worker ends first (what it has queued runs here) and the close runs on this thread.
		void endWorkerToCloseHere();
		/// Begins the destruction: reports a stream that is not `Closed` (an error under
		/// "Stream", see the destructor), then ends the worker thread and waits for it. From
		/// then on no hook and no `doWork` runs on the worker, and no request creates a new
		/// worker (requests then run on the calling thread). Only the first call acts; the base
		/// destructor makes it for a stream whose concrete class did not, too late for safety,
		/// and logs that fault.
		void stopForDestruction();
		/// @}

		/// \name Hooks
		/// Called by the transition machinery only, never with the state mutex held, on the
		/// worker thread when the stream has one. They return true on success. A hook that
		/// throws counts as failed.
		/// @{
		virtual bool openImpl() = 0;
		virtual bool closeImpl() = 0;
		virtual bool startImpl() = 0;
		virtual bool stopImpl() = 0;
		virtual bool pauseImpl();
		virtual bool resumeImpl();
		/// @}

		/// The stream to which this one passes its requests on and whose end its hooks wait for
		/// (the input of a processing stream, a group's proxy stream), or null. A request made on
		/// a thread that stream's transitions would wait for runs its transition right there, as one
		/// on the worker does: queued for the worker, its hook would wait for the requesting
		/// thread. Called on the requesting thread, with no lock of the stream held.
		virtual const Stream* transitionsPassedOnTo() const { return nullptr; }

		/// Produces frames; called on the worker thread while the stream is `Running` (or
		/// `Paused` when `worksWhilePaused()`), as scheduled by the previous result.
		virtual WorkResult doWork() = 0;

		/// The end of a run that the stream's own thread finds (a non-looped playback at the end of
		/// its pass, its frame clock stopped already): Running to Open, the way of the state machine.
		/// It takes effect only while the stream is Running with no transition under way or queued,
		/// and only when `pass`, the producer's pass of this stream's gate inside which it found the
		/// end (around the record it emitted last), is still open, so that no stop or close came
		/// since and the run is still the one that ended. Decided under the state's lock; otherwise
		/// dropped, and the transition of the other thread decides (docs/architecture.md, "Ending an
		/// owner from its own callback"). True when it took effect and the stream is still open
		/// afterwards (a slot of the state change may end or destroy it): only then is the end
		/// announced.
		bool endOnItsOwn(const Threading::CallbackGate::Pass& pass);

		/// For a close's hook (`closeImpl`) that found the source ended or released it: the close
		/// announces the end on `signalStreamEnded` once the hook has returned true, before it
		/// settles Closed, as one of its own steps (a slot there may destroy the stream: the close
		/// then ends, touching nothing of it). Not through the gate (the close has closed it
		/// already), and not at all while a callback of the stream is under way on another thread
		/// (after the close's wait that can only be one that waits for this very transition, which
		/// the emission could never reach). Outside a close's hook it does nothing.
		void endFoundInHook();

		/// For a subclass's `reset`, which changes what a state stands for (back at the first frame)
		/// but not the state: runs `action` under the state's lock when the stream is in one of
		/// `states` with no transition under way or queued, so that it never overwrites nor races a
		/// request of another thread, and then, when it succeeded and with `announceAgain`,
		/// announces that state again (`signalStateChanged` from and to it). The action's result;
		/// false, and nothing done, when the state does not allow it: the other thread's request
		/// decides (stream/StreamAtRest.cpp). `then`, when given, runs after the action succeeded
		/// (and after the announcement), outside the state's lock and only while the stream still
		/// lives: a slot of the announcement may have destroyed it, and the answer is true then too.
		bool whileAtRest(const std::vector<State>& states, const std::function<bool()>& action, bool announceAgain,
						 const std::function<void()>& then = {});

		/// For a subclass's request made of several steps (a playback's reset, which tries the
		/// states at rest and then waits for a record under way): runs `steps` as one way into the
		/// stream, refused at the door as a request is (false, nothing run), so that a destruction
		/// on another thread waits for all of it and never finds it half done. `steps` is given
		/// a test of whether such a destruction has begun meanwhile, for a wait of its own to give
		/// up at once; it touches nothing of the stream once a step of its own reported that a slot
		/// destroyed it. The result of `steps`.
		bool asOneEntry(const std::function<bool(const std::function<bool()>& destroyedElsewhere)>& steps);

		/// For a stream that follows another one (a group's member, its proxy stream): takes the
		/// state `state` of the followed stream through the state machine. With no transition of its
		/// own under way or queued it is set and announced at once, as `changeState` does; otherwise
		/// that transition settles in it (the state of the followed stream it last took) instead of
		/// its own outcome, and nothing else changes meanwhile. False when a slot of the announcement
		/// destroyed the stream.
		bool followState(State state);

	private:
		/// A transition hook. It may change the failure state it is given, for composite
		/// hooks whose first step failed.
		using Hook = std::function<bool(State& failureState)>;
		using HookFactory = std::function<Hook(State startState)>;
		struct StateWaiter;

		/// Decides a request and starts its transition under one holding of the state mutex.
		/// The ways into the stream that it has running on some thread (see `Here`, `Entries`).
		struct Entries;
		class Here;

		/// Decides the request of `rule` and starts its transition (made by `makeHook`) under one
		/// holding of the state mutex. An entry of its own: refused at the door (false) once the
		/// destruction has begun on another thread.
		std::shared_future<bool> request(const RequestRule& rule, const HookFactory& makeHook);
		/// The decision of a request; the caller holds the state mutex.
		std::optional<std::shared_future<bool>> checkStateChangeNecessary(const std::vector<State>& doneStates,
																		  const std::vector<State>& inProgressStates,
																		  const std::vector<State>& allowedStates,
																		  const std::vector<State>& refusedStates);
		/// Runs the hook (outside every lock), sets and announces the success or failure state. The
		/// answer is the hook's, or, for a follower that settles in the state it followed meanwhile,
		/// whether that state is one of `doneStates`.
		bool executeProtectedStateChange(const Hook& hook, const std::vector<State>& doneStates, State successState, State failureState);
		/// Runs one hook step, turning an exception into a logged failure.
		bool runHookStep(const char* step, const std::function<bool()>& hook);
		/// Sets the state; the caller holds the state mutex and announces it (`announce`), which
		/// counts it in `m_announcementsUnderWay` until then. Returns the previous state.
		State setStateLocked(State state);
		/// Whether an announcement of the state machine is made while the announcing thread holds
		/// the stream's transition under way (the request that set it, or its hooks).
		enum class Holding
		{
			Nothing,
			Transition
		};
		/// The one way the stream announces a state (see also `announceEnd`): emits the change on
		/// `signalStateChanged` and tells whether the stream still lives afterwards. A slot that
		/// throws is logged and does not stop the transition. A slot may destroy the stream: the
		/// destruction, on this thread, marks the announcement (`markLeftHere`), and when the
		/// announcement holds the transition under way (`holding`) it takes that transition over
		/// (`takeOverTransitionHere`) from `settled`, the state the stream is in for a close (the
		/// transitional state undone, the steps done so far kept). False: the caller returns at
		/// once and touches nothing of the stream.
		///
		/// An announcement is an entry of its own: beside a destruction on another thread that
		/// holds this emission it is turned away (`turnedAwayLocked`: its transition ends at
		/// `settled`, what it set is left for the destruction to announce). False then too.
		bool announce(State previous, State state, State settled, Holding holding);
		/// Emits `signalStreamEnded` through the gate (`emitStreamEnded`): true when the stream still
		/// lives afterwards and is still open.
		bool announceEnd();
		/// Emits the end that a close's hook found (`endFoundInHook`), as a step of the close
		/// (`settled` Closed): true when the stream still lives afterwards.
		bool announceEndOfClose();
		/// What became of an announcement's emission (`emitAsEntry`).
		enum class Emitted
		{
			Done,         ///< emitted, and the stream still lives
			TurnedAway,   ///< not emitted: it waited for the destroying thread's hold (the stream lives)
			Gone          ///< destroyed on this thread: touch nothing
		};
		/// The emission of an announcement as the entry `here`: `emission(turnAway, enter)` makes it (an
		/// `emitSignalUnless` of a signal of this stream), parked while it waits for the lock and
		/// while its slots run; `entered` runs first with the lock held.
		template <typename Emit, typename Entered>
		Emitted emitAsEntry(const Here& here, Emit&& emission, Entered&& entered);
		/// Calls the hook of `setEntryWaitHookForTesting` with the stream `stream`.
		static void entryWaitsForTesting(const void* stream);
		/// Wakes what waits to come in, so that it sees the destruction's mark: the emissions' waits,
		/// an open that waits for a callback, the end of a run that waits for an announcement.
		void wakeEntryWaits();
		/// For an announcement turned away (nothing emitted), with the state mutex held: a state's
		/// (`ofAState`) is not under way any more; with `holding`, its transition ends at `settled`;
		/// what it set is left for the destruction to announce (`announceWhatWasTurnedAway`).
		void turnedAwayLocked(State settled, Holding holding, bool ofAState);
		/// The destruction, once no entry of another thread is inside: announces what turned-away
		/// announcements set (from the state announced last).
		void announceWhatWasTurnedAway();
		/// Waits until no entry of another thread is inside the stream (see `Entries`): those that
		/// wait for this thread's emission are turned away; the others are waited for without a
		/// limit, the threads still inside logged periodically
		/// (`setDestructionWaitReportIntervalForTesting`). Meanwhile runs what the stream's chain
		/// passes on to this thread (as `waitServingPassedOn`). Then announces what was turned away.
		void awaitEntriesElsewhere();
		/// What of the chain of streams this one passes its requests on to runs its worker on the
		/// calling thread (`waitServingPassedOn`).
		std::vector<Stream*> servedHere() const;
		/// `changeState` for the steps of the composite hooks; `settled` as for `announce`. False
		/// when a slot destroyed the stream: the hook then returns at once, touching nothing of it.
		bool changeStateForTransition(State state, State settled);
		/// The states in which a stream set there without a transition of its own lets its records
		/// pass again (see `changeState`).
		static bool letsRecordsPass(State state);
		/// Sets and announces `state` outside any transition (`changeState`, `followState`).
		bool setAndAnnounce(State state);

		/// Sets the flags that end the worker and logs a stream that is not closed; false
		/// when the destruction had already begun.
		bool beginDestruction();
		/// Called by an open (or a start's open) before it lets records pass again. One asked for
		/// outside any callback while a callback of this stream is under way on another thread waits
		/// here for that callback to return: its `openImpl` may connect to what that thread holds
		/// (the emission the callback is called from), and that callback may destroy the stream,
		/// which waits for this transition. False (the open is abandoned) when the callback destroys
		/// the stream meanwhile. An open that a callback asked for or waits for does not wait.
		bool openMayBegin();
		/// When the calling thread is inside a callback (of any owner), marks it as waiting for this
		/// stream's transitions, so that their hooks do not wait for that callback.
		void markWaitingInCallback() const;
		/// Logs a request refused for a transition under way (the rule's error): in a slot of its
		/// records, or outside any callback while that transition was asked for in one; else nothing.
		void logRefusedInSlot() const;
		/// Waits for a transition of this stream under way on another thread. On the worker of a
		/// stream to which this one passes its transitions on, a request that the transition queued
		/// for that worker (its hook forwards and waits) could never run: it runs here meanwhile.
		/// `giveUpWhenDestroyed`: for a request that joined it, which stops waiting once the
		/// destruction has begun on another thread (its caller waits for the answer).
		void waitServingPassedOn(const std::shared_future<bool>& underWay, bool giveUpWhenDestroyed = false);
		/// Whether a transition of this stream runs on the calling thread, further up its call.
		bool transitionRunsHere() const { return transitionsHere() != 0; }
		/// The number of transitions of this stream running on the calling thread, further up.
		int transitionsHere() const;
		/// The number of state announcements of this stream under way on the calling thread.
		int announcementsHere() const;
		/// The number of what of this stream runs on the calling thread of one kind (a flag of `Here`).
		int countHere(const bool Here::*kind) const;
		/// For the end of a run (`endOnItsOwn`), with the state's lock held: one wait while a state
		/// announcement of another thread is under way; the first calls the hook for tests instead.
		void waitForAnnouncementElsewhere(std::unique_lock<std::mutex>& lock, bool& told);
		/// What of the stream runs on the calling thread while it lives (a chain through the
		/// enclosing ones, innermost first): a way in (a request, a follow, a reset, the end of a
		/// run), a transition, or an announcement. Each is an entry of the stream's registry
		/// (`Entries`), which outlives the stream.
		class Here
		{
		public:
			/// A way into the stream: refused at the door once the destruction has begun on another
			/// thread than this one and the worker (which runs what was queued before), unless this
			/// thread is inside the stream already.
			struct Way
			{
			};
			Here(const Stream* stream, Way);
			/// A way in from within what the destruction waits for or turns away anyway (a
			/// producer's pass of the stream's gate, for the end of a run; a slot of the followed
			/// stream's announcement, which the destruction disconnects from): let in always.
			struct Within
			{
			};
			Here(const Stream* stream, Within);
			/// A transition (`executeProtectedStateChange`).
			explicit Here(const Stream* stream);
			/// An announcement of a state: `settled` and `holding` as for `announce`.
			Here(const Stream* stream, State settled, Holding holding);
			/// An announcement of an end; a close's end (`announceEndOfClose`) holds its transition
			/// and settles Closed.
			struct End
			{
			};
			Here(const Stream* stream, End, State settled = Closed, Holding holding = Holding::Nothing);
			~Here();
			Here(const Here&) = delete;
			Here& operator=(const Here&) = delete;

			/// Whether the entry was let in (see `Way`).
			bool admitted() const { return m_admitted; }
			/// Whether this thread touches nothing more of the stream: a slot on it destroyed the
			/// stream, or an announcement was turned away.
			bool left() const { return m_left; }

		private:
			Here(const Stream* stream, bool transition, bool stateAnnouncement, bool announcement, State settled, Holding holding, bool atTheDoor);

			const Here* m_outer;
			/// A transition, an announcement of a state (which holds the emission of
			/// `signalStateChanged` on this thread) or of an end (`signalStreamEnded`'s).
			const bool m_transition;
			const bool m_stateAnnouncement;
			const bool m_announcement;
			const State m_settled;
			const Holding m_holding;
			/// Set on this thread: see `left`.
			mutable bool m_left = false;
			/// For a transition: its close's hook found the end (`endFoundInHook`).
			mutable bool m_endFound = false;
			/// The stream's registry, held while this lives: its address tells the stream of an entry
			/// further up this thread also once the stream is gone (no other stream has it meanwhile).
			const std::shared_ptr<Entries> m_entries;
			/// Whether it is linked into the registry.
			bool m_admitted = false;
			/// The registry's links and what the entry does, under the registry's mutex.
			const std::thread::id m_thread;
			Here* m_newer = nullptr;
			Here* m_older = nullptr;
			enum class Phase
			{
				Active,   ///< touching the stream
				AtLock,   ///< waiting for another thread's hold of an emission of the stream
				InSlots   ///< in the slots of its announcement
			};
			Phase m_phase = Phase::Active;
			friend class Stream;
			friend struct Entries;
		};
		/// Marks what of this stream runs on the calling thread (further up, in whose slot the stream
		/// is destroyed, or whose announcement was turned away): it touches nothing of the stream
		/// once it is back there.
		void markLeftHere() const;
		/// The innermost transition of this stream on the calling thread, or null.
		const Here* transitionHere() const;
		/// The innermost entry of any stream on the calling thread (its chain), or null.
		static const Here* hereChain();
		/// The destruction made in a slot of an announcement that holds the stream's transition
		/// under way, further up this thread (which the destruction could never wait for): ends
		/// that transition where it is (`settled`; its future yields false), so that the
		/// destruction's own close begins from there. True when it did.
		bool takeOverTransitionHere();
		/// The end of a run that `endOnItsOwn` found while a transition was under way, once that
		/// transition has left the stream Running: Running to Open, announced, unless a request or
		/// a start came since. True when it took effect.
		bool endAfterSettledTransition();
		/// Runs the transition queued for the worker on the calling thread; false when none is.
		bool runPendingTransitionHere();

		/// Stops a stream whose `doWork` threw; runs on the worker thread.
		void stopAfterWorkFailure();

		/// \name Worker thread
		/// @{
		void startThreadIfNeeded();
		bool hasRunningWorker() const;
		/// The worker thread's body: names the thread, makes its OpenGL context if wanted, runs the loop.
		void workerMain(const std::string& threadName, bool withOpenGl);
		void workThread();
		/// Called in the handler of an exception other than a stop that `doWork` threw: logs it
		/// and clears the work result. (A stop passes on and ends the loop.)
		void workFailed();
		/// Sleeps until `deadline` on the steady clock, or until a transition is queued or
		/// the worker is told to end. `precise` spins through the last 200 µs.
		void workerSleepUntil(std::chrono::steady_clock::time_point deadline, bool precise);
		bool workerShouldWake() const;
		/// Mirrors the state and whether the worker has to look at the locked members (a
		/// queued transition or the end of the worker) into `m_workerView`; needs m_stateMutex.
		void publishWorkerViewLocked();
		/// @}

		mutable std::mutex m_stateMutex;
		std::condition_variable m_workerWake;
		State m_state = Closed;
		std::optional<std::function<void()>> m_pendingTransition;
		/// The promise of the queued transition and the state it began in (valid while one is queued).
		std::shared_ptr<std::promise<bool>> m_pendingPromise;
		State m_pendingFrom = Closed;
		/// The state in which the transition of `m_transitionFuture` began.
		State m_transitionTransitional = Closed;
		/// The state in which that transition settles when it succeeds.
		State m_transitionSuccess = Closed;
		/// Whether the transition under way was asked for inside a callback (of any owner): a slot
		/// that ended the stream, whose end may wait for that very callback. Under `m_stateMutex`.
		bool m_transitionAskedInCallback = false;
		/// Whether a callback (of any owner) asked for the transition under way or joined it, and
		/// may be waiting for it. Under `m_stateMutex`.
		bool m_transitionAwaitedInCallback = false;
		/// The state that `signalStateChanged` announced last (set with the emission's lock held,
		/// before its slots run). Under `m_stateMutex`.
		State m_announcedState = Closed;
		/// Set when an announcement was turned away by the destruction: what it set is announced by
		/// the destruction (`announceWhatWasTurnedAway`). Under `m_stateMutex`.
		bool m_turnedAway = false;
		/// The state of the followed stream that `followState` took while a transition of this
		/// stream's own was under way or queued: that transition settles in it. Under `m_stateMutex`.
		std::optional<State> m_followed;
		std::shared_future<bool> m_transitionFuture;
		std::vector<std::shared_ptr<StateWaiter>> m_stateWaiters;
		/// The state announcements set and not yet returned, on every thread (a state set counts
		/// until its announcement has returned, the stream still there); under `m_stateMutex`.
		int m_announcementsUnderWay = 0;
		/// The registry of entries and the mark of the destruction; shared with every entry, so
		/// that it outlives the stream.
		const std::shared_ptr<Entries> m_entries;
		/// Set when the destruction begins: the worker ends at its next pass.
		bool m_stopWorker = false;
		/// The state and, in `workerAttention`, `workerShouldWake()`, written under
		/// m_stateMutex: one load tells the worker's pass and `currentState` all they need
		/// in the usual case.
		std::atomic<int> m_workerView{Closed};
		static constexpr int workerAttention = 0x100;

		/// Counts the starts. A start's hook may run on another thread than the worker (a processing
		/// stream's input's), so it only counts: the worker, the one writer of its schedule
		/// (`m_workResult`, `m_nextCallSteady`, `m_startsSeen`), begins a new schedule when the count
		/// has moved, and drops the result of a `doWork` during which a slot started the stream again.
		/// A start counts after its transition has published a state other than Running and before it
		/// publishes Running; the worker reads the count before the state, so a Running it reads is
		/// never the run before the count's.
		std::atomic<std::uint64_t> m_starts{0};
		/// Set by `endOnItsOwn` when it found a transition under way, with the count of starts of
		/// the run that ended: the transition that settles next ends the run when it leaves the
		/// stream Running. Under `m_stateMutex`.
		bool m_endAfterTransition = false;
		std::uint64_t m_endAfterTransitionStarts = 0;
		/// Worker only: the count of starts whose schedule the worker has taken up.
		std::uint64_t m_startsSeen = 0;
		WorkResult m_workResult;
		std::optional<std::chrono::steady_clock::time_point> m_nextCallSteady;
		const std::chrono::nanoseconds m_idleSleep{10000000};

		mutable std::mutex m_threadMutex;
		/// Set when the worker was started (a thread of `m_callbacks`).
		bool m_workerStarted = false;
		/// Cleared by the worker when its body ends; shared with it.
		std::shared_ptr<std::atomic<bool>> m_workerAlive;
		/// Set when the worker was ended for the destruction: none is created any more.
		bool m_workerEnded = false;
		mutable std::atomic<bool> m_supportsAsyncOperationProbe{false};

		mutable StreamFps m_streamFps;

		/// The gate of the records emitted on the stream's threads; owns the worker thread.
		Threading::CallbackGate m_callbacks;
	};

	// Inline: a frame's way from its producer to the slots, built in place by the caller.
	inline Stream::Delivery Stream::deliverNewData(std::shared_ptr<const StreamData> data)
	{
		Threading::CallbackGate::Pass pass(m_callbacks);
		if (!pass)
			return Delivery::Refused;
		signalNewData.emitSignal(std::move(data));
		return pass.open() ? Delivery::Delivered : Delivery::Ended;
	}

	inline bool Stream::emitNewData(std::shared_ptr<const StreamData> data)
	{
		return deliverNewData(std::move(data)) == Delivery::Delivered;
	}
}
