#include "StreamTestStream.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	using State = Stream::State;
	using Change = std::pair<State, State>;
	using RecordedChanges = std::vector<Change>;
	using Hooks = std::vector<std::string>;

	const std::vector<State> allStates = {Stream::Closed,	Stream::Opening, Stream::Open,	  Stream::Starting, Stream::Running,
									  Stream::Pausing, Stream::Paused,	 Stream::Resuming, Stream::Stopping, Stream::Closing};

	/// The request table, written out independently of the implementation.
	struct RequestRow
	{
		const char* name;
		std::function<std::shared_future<bool>(Stream&)> call;
		std::vector<State> done;
		std::vector<State> joins;
		std::vector<State> allowed;
	};

	const std::vector<RequestRow>& requestRows()
	{
		static const std::vector<RequestRow> rows = {
			{"open", [](Stream& s) { return s.openAsync(); }, {Stream::Open, Stream::Running, Stream::Paused}, {Stream::Opening, Stream::Starting, Stream::Resuming}, {Stream::Closed}},
			{"close", [](Stream& s) { return s.closeAsync(); }, {Stream::Closed}, {Stream::Closing}, {Stream::Open, Stream::Running, Stream::Paused}},
			{"start", [](Stream& s) { return s.startAsync(); }, {Stream::Running}, {Stream::Starting}, {Stream::Closed, Stream::Open}},
			{"stop", [](Stream& s) { return s.stopAsync(); }, {Stream::Open, Stream::Closed}, {Stream::Stopping}, {Stream::Running}},
			{"pause", [](Stream& s) { return s.pauseAsync(); }, {Stream::Paused}, {Stream::Pausing}, {Stream::Running}},
			{"resume", [](Stream& s) { return s.resumeAsync(); }, {Stream::Running}, {Stream::Resuming}, {Stream::Paused}},
		};
		return rows;
	}

	bool in(const std::vector<State>& states, State s)
	{
		return std::find(states.begin(), states.end(), s) != states.end();
	}

	/// What a request that starts a transition announces and calls when every hook succeeds.
	struct Transition
	{
		RecordedChanges changes;
		Hooks hooks;
	};

	const std::map<std::pair<std::string, State>, Transition>& successfulTransitions()
	{
		static const std::map<std::pair<std::string, State>, Transition> table = {
			{{"open", Stream::Closed}, {{{Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Open}}, {"openImpl"}}},
			{{"close", Stream::Open}, {{{Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Closed}}, {"closeImpl"}}},
			{{"close", Stream::Running},
			 {{{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Open}, {Stream::Open, Stream::Closed}},
			  {"stopImpl", "closeImpl"}}},
			{{"close", Stream::Paused}, {{{Stream::Paused, Stream::Closing}, {Stream::Closing, Stream::Closed}}, {"closeImpl"}}},
			{{"start", Stream::Closed},
			 {{{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Open}, {Stream::Open, Stream::Running}},
			  {"openImpl", "startImpl"}}},
			{{"start", Stream::Open}, {{{Stream::Open, Stream::Starting}, {Stream::Starting, Stream::Running}}, {"startImpl"}}},
			{{"stop", Stream::Running}, {{{Stream::Running, Stream::Stopping}, {Stream::Stopping, Stream::Open}}, {"stopImpl"}}},
			{{"pause", Stream::Running}, {{{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Paused}}, {"pauseImpl"}}},
			{{"resume", Stream::Paused}, {{{Stream::Paused, Stream::Resuming}, {Stream::Resuming, Stream::Running}}, {"resumeImpl"}}},
		};
		return table;
	}

	/// A transition held at a gate in its hook, so that the stream sits in a transitional state.
	struct HeldTransition
	{
		std::shared_ptr<Gate> gate;
		std::shared_future<bool> future;
		std::thread requester;    // used when the stream has no worker

		void release()
		{
			if (gate)
				gate->open();
			if (requester.joinable())
				requester.join();
		}
		~HeldTransition() { release(); }
	};

	/// Makes a request that must succeed, and waits for it.
	void require(const std::shared_future<bool>& future)
	{
		ASSERT_TRUE(waitReady(future));
		ASSERT_TRUE(future.get());
	}

	/// Brings the stream into `target` through real requests. Transitional states are held at a
	/// gate in the hook of the transition that leads there.
	void bringStreamTo(TestStream& stream, State target, HeldTransition& held, bool worker)
	{
		// A stream with a worker gets it here, so that every later request goes through it.
		if (worker)
		{
			require(stream.openAsync());
			require(stream.closeAsync());
		}
		struct Step
		{
			std::function<std::shared_future<bool>(Stream&)> request;
			const char* hook;
		};
		auto hold = [&](State before, const char* hook, std::function<std::shared_future<bool>(Stream&)> request) {
			HeldTransition ignored;
			bringStreamTo(stream, before, ignored, false);
			held.gate = std::make_shared<Gate>();
			stream.setGate(hook, held.gate);
			if (worker)
				held.future = request(stream);
			else
				held.requester = std::thread([&stream, &held, request] { held.future = request(stream); });
			ASSERT_TRUE(held.gate->waitReached());
		};
		switch (target)
		{
			case Stream::Closed:
				break;
			case Stream::Open:
				require(stream.openAsync());
				break;
			case Stream::Running:
				require(stream.startAsync());
				break;
			case Stream::Paused:
				require(stream.startAsync());
				require(stream.pauseAsync());
				break;
			case Stream::Opening:
				hold(Stream::Closed, "openImpl", [](Stream& s) { return s.openAsync(); });
				break;
			case Stream::Starting:
				hold(Stream::Open, "startImpl", [](Stream& s) { return s.startAsync(); });
				break;
			case Stream::Pausing:
				hold(Stream::Running, "pauseImpl", [](Stream& s) { return s.pauseAsync(); });
				break;
			case Stream::Resuming:
				hold(Stream::Paused, "resumeImpl", [](Stream& s) { return s.resumeAsync(); });
				break;
			case Stream::Stopping:
				hold(Stream::Running, "stopImpl", [](Stream& s) { return s.stopAsync(); });
				break;
			case Stream::Closing:
				hold(Stream::Open, "closeImpl", [](Stream& s) { return s.closeAsync(); });
				break;
		}
		ASSERT_EQ(stream.currentState(), target);
	}

	std::string modeName(bool worker)
	{
		return worker ? "WithWorker" : "WithoutWorker";
	}
}

class StreamRequestTable : public ::testing::TestWithParam<std::tuple<bool, int>>
{
};

// Every (state, request) pair of the request table: the future's value, the announced changes
// in order, the hooks called and the threads they ran on.
TEST_P(StreamRequestTable, EveryStateAnswersTheRequestAsTheTableSays)
{
	const bool worker = std::get<0>(GetParam());
	const RequestRow& row = requestRows()[static_cast<size_t>(std::get<1>(GetParam()))];
	const auto mainThread = std::this_thread::get_id();

	for (State from : allStates)
	{
		SCOPED_TRACE(std::string(row.name) + " from " + Stream::stateToString(from));
		auto stream = std::make_unique<TestStream>("Table stream", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
		HeldTransition held;
		bringStreamTo(*stream, from, held, worker);
		if (HasFatalFailure())
			return;
		StateRecorder recorder(*stream);
		stream->clearHookCalls();

		auto log = std::make_unique<LogCapture>(Log::Trace);
		std::shared_future<bool> future = row.call(*stream);
		ASSERT_TRUE(future.valid());

		if (in(row.done, from))
		{
			ASSERT_TRUE(isReady(future));
			EXPECT_TRUE(future.get());
			EXPECT_TRUE(recorder.changes().empty());
			EXPECT_TRUE(stream->hookNames().empty());
			EXPECT_EQ(stream->currentState(), from);
		}
		else if (in(row.joins, from))
		{
			// Joins the held transition: one shared outcome, nothing of its own.
			EXPECT_FALSE(isReady(future));
			held.release();
			ASSERT_TRUE(waitReady(held.future));
			ASSERT_TRUE(waitReady(future));
			EXPECT_EQ(future.get(), held.future.get());
			EXPECT_TRUE(future.get());
			ASSERT_EQ(recorder.size(), 1u);
			EXPECT_EQ(recorder.changes()[0].first, from);
			EXPECT_TRUE(stream->hookNames().empty());
		}
		else if (in(row.allowed, from))
		{
			const Transition& expected = successfulTransitions().at({row.name, from});
			ASSERT_TRUE(waitReady(future));
			EXPECT_TRUE(future.get());
			EXPECT_EQ(recorder.changes(), expected.changes);
			EXPECT_EQ(stream->hookNames(), expected.hooks);

			const auto entries = recorder.entries();
			const auto calls = stream->hookCalls();
			ASSERT_FALSE(entries.empty());
			ASSERT_FALSE(calls.empty());
			// The transitional state is announced by the requesting thread ...
			EXPECT_EQ(entries.front().thread, mainThread);
			// ... the hooks and every later change by the worker (or the requester without one).
			const auto hookThread = calls.front().thread;
			EXPECT_EQ(hookThread == mainThread, !worker);
			for (const auto& call : calls)
				EXPECT_EQ(call.thread, hookThread);
			for (size_t i = 1; i < entries.size(); ++i)
				EXPECT_EQ(entries[i].thread, hookThread) << "change " << i;
		}
		else
		{
			// Refused: silent, nothing changes.
			ASSERT_TRUE(isReady(future));
			EXPECT_FALSE(future.get());
			EXPECT_TRUE(recorder.changes().empty());
			EXPECT_TRUE(stream->hookNames().empty());
			EXPECT_EQ(stream->currentState(), from);
			EXPECT_TRUE(log->entries().empty()) << log->dump();
			held.release();
			if (held.future.valid())
			{
				EXPECT_TRUE(waitReady(held.future));
			}
		}
		log.reset();
		held.release();
	}
}

INSTANTIATE_TEST_SUITE_P(Table, StreamRequestTable, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 6)),
						 [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
							 return modeName(std::get<0>(info.param)) + "_" + requestRows()[static_cast<size_t>(std::get<1>(info.param))].name;
						 });

namespace
{
	/// A transition whose hook fails (returns false or throws).
	struct FailureCase
	{
		const char* request;
		State from;
		const char* failingHook;
		RecordedChanges changes;
		Hooks hooks;
		State finalState;
	};

	const std::vector<FailureCase>& failureCases()
	{
		static const std::vector<FailureCase> cases = {
			{"open", Stream::Closed, "openImpl", {{Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Closed}}, {"openImpl"}, Stream::Closed},
			{"close", Stream::Open, "closeImpl", {{Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Open}}, {"closeImpl"}, Stream::Open},
			{"close", Stream::Running, "stopImpl",
			 {{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Running}, {Stream::Running, Stream::Running}},
			 {"stopImpl"}, Stream::Running},
			{"close", Stream::Running, "closeImpl",
			 {{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Open}, {Stream::Open, Stream::Open}},
			 {"stopImpl", "closeImpl"}, Stream::Open},
			{"close", Stream::Paused, "closeImpl", {{Stream::Paused, Stream::Closing}, {Stream::Closing, Stream::Open}}, {"closeImpl"}, Stream::Open},
			{"start", Stream::Closed, "openImpl",
			 {{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Closed}, {Stream::Closed, Stream::Closed}},
			 {"openImpl"}, Stream::Closed},
			{"start", Stream::Closed, "startImpl",
			 {{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Open}, {Stream::Open, Stream::Open}},
			 {"openImpl", "startImpl"}, Stream::Open},
			{"start", Stream::Open, "startImpl", {{Stream::Open, Stream::Starting}, {Stream::Starting, Stream::Open}}, {"startImpl"}, Stream::Open},
			{"stop", Stream::Running, "stopImpl", {{Stream::Running, Stream::Stopping}, {Stream::Stopping, Stream::Running}}, {"stopImpl"}, Stream::Running},
			{"pause", Stream::Running, "pauseImpl", {{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Running}}, {"pauseImpl"}, Stream::Running},
			{"resume", Stream::Paused, "resumeImpl", {{Stream::Paused, Stream::Resuming}, {Stream::Resuming, Stream::Paused}}, {"resumeImpl"}, Stream::Paused},
		};
		return cases;
	}

	const RequestRow& rowNamed(const std::string& name)
	{
		for (const auto& row : requestRows())
			if (name == row.name)
				return row;
		throw std::logic_error("no request " + name);
	}
}

class StreamHookFailure : public ::testing::TestWithParam<std::tuple<bool, bool, int>>
{
};

// A hook that returns false, or throws, ends the transition in the table's failure state, which is
// announced; the future yields false, and a thrown exception is logged as an error. Nothing hangs.
TEST_P(StreamHookFailure, EndsInTheFailureState)
{
	const bool worker = std::get<0>(GetParam());
	const bool throws = std::get<1>(GetParam());
	const FailureCase& c = failureCases()[static_cast<size_t>(std::get<2>(GetParam()))];

	TestStream stream("Failing stream", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
	HeldTransition held;
	bringStreamTo(stream, c.from, held, worker);
	ASSERT_FALSE(HasFatalFailure());
	StateRecorder recorder(stream);
	stream.clearHookCalls();
	stream.setOutcome(c.failingHook, throws ? TestStream::Outcome::Throw : TestStream::Outcome::Fail);

	LogCapture log(Log::Trace);
	auto future = rowNamed(c.request).call(stream);
	ASSERT_TRUE(waitReady(future));
	EXPECT_FALSE(future.get());
	EXPECT_EQ(recorder.changes(), c.changes);
	EXPECT_EQ(stream.hookNames(), c.hooks);
	EXPECT_EQ(stream.currentState(), c.finalState);

	bool loggedError = false;
	for (const auto& e : log.atLeast(Log::Error))
		loggedError = loggedError || (e.category == "Stream" && e.message.find(c.failingHook) != std::string::npos &&
									  e.message.find(std::string(c.failingHook) + " broke") != std::string::npos);
	EXPECT_EQ(loggedError, throws) << log.dump();

	// The stream answers further requests from its failure state.
	stream.setOutcome(c.failingHook, TestStream::Outcome::Succeed);
	auto close = stream.closeAsync();
	ASSERT_TRUE(waitReady(close));
	EXPECT_TRUE(close.get());
	EXPECT_EQ(stream.currentState(), Stream::Closed);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamHookFailure,
						 ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Range(0, static_cast<int>(failureCases().size()))),
						 [](const ::testing::TestParamInfo<std::tuple<bool, bool, int>>& info) {
							 const FailureCase& c = failureCases()[static_cast<size_t>(std::get<2>(info.param))];
							 return modeName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_Throws_" : "_Fails_") + c.request + "_from_" +
									Stream::stateToString(c.from) + "_" + c.failingHook;
						 });

namespace
{
	/// A transition that passes through a state it does not settle in, held at the hook that runs
	/// there, and what each request asked for at that step answers.
	struct StepCase
	{
		const char* name;
		State from;
		const char* transition;
		const char* heldHook;
		State step;
		State settles;
		std::map<std::string, bool> answers;
	};

	const std::vector<StepCase>& stepCases()
	{
		static const std::vector<StepCase> cases = {
			{"StartFromClosed", Stream::Closed, "start", "startImpl", Stream::Open, Stream::Running,
			 {{"open", true}, {"close", false}, {"start", false}, {"stop", false}, {"pause", false}, {"resume", false}}},
			{"CloseFromRunning", Stream::Running, "close", "closeImpl", Stream::Open, Stream::Closed,
			 {{"open", false}, {"close", false}, {"start", false}, {"stop", true}, {"pause", false}, {"resume", false}}},
		};
		return cases;
	}

	/// A stream in the case's first state whose transition will be held at `held`'s gate, in the
	/// hook that runs at the step.
	std::unique_ptr<TestStream> streamBeforeTheStep(const StepCase& c, bool worker, HeldTransition& held)
	{
		auto stream = std::make_unique<TestStream>("Step stream", worker ? Stream::WorkerThread : Stream::NoWorkerThread);
		HeldTransition ignored;
		bringStreamTo(*stream, c.from, ignored, worker);
		held.gate = std::make_shared<Gate>();
		stream->setGate(c.heldHook, held.gate);
		return stream;
	}
}

class StreamRequestAtATransitionsStep : public ::testing::TestWithParam<std::tuple<bool, int>>
{
};

// A request asked for while a transition of another thread stands at a step it passes through
// (the stream reports Open there, and goes on to Running or Closed) answers by where the stream
// settles: true only when that is a state done for it (a stop during a start from Closed is
// refused, not answered true while the stream goes on to run). A refused request changes nothing.
TEST_P(StreamRequestAtATransitionsStep, AnswersByWhereTheStreamSettles)
{
	const bool worker = std::get<0>(GetParam());
	const StepCase& c = stepCases()[static_cast<size_t>(std::get<1>(GetParam()))];
	for (const RequestRow& row : requestRows())
	{
		SCOPED_TRACE(std::string(row.name) + " at the " + Stream::stateToString(c.step) + " of a " + c.transition + " from " + Stream::stateToString(c.from));
		HeldTransition held;
		const std::unique_ptr<TestStream> stream = streamBeforeTheStep(c, worker, held);
		ASSERT_FALSE(HasFatalFailure());
		const auto transition = rowNamed(c.transition).call;
		if (worker)
			held.future = transition(*stream);
		else
			held.requester = std::thread([&stream, &held, transition] { held.future = transition(*stream); });
		ASSERT_TRUE(held.gate->waitReached());
		ASSERT_EQ(stream->currentState(), c.step);

		StateRecorder recorder(*stream);
		const std::shared_future<bool> answer = row.call(*stream);
		ASSERT_TRUE(isReady(answer));
		EXPECT_EQ(answer.get(), c.answers.at(row.name));
		EXPECT_TRUE(recorder.changes().empty());

		held.release();
		ASSERT_TRUE(waitReady(held.future));
		EXPECT_TRUE(held.future.get());
		EXPECT_EQ(recorder.changes(), (RecordedChanges{{c.step, c.settles}}));
		EXPECT_EQ(stream->currentState(), c.settles);
		if (answer.get())
		{
			EXPECT_TRUE(in(row.done, stream->currentState())) << "answered true, and settled where it is not done";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Steps, StreamRequestAtATransitionsStep, ::testing::Combine(::testing::Bool(), ::testing::Range(0, static_cast<int>(stepCases().size()))),
						 [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
							 return modeName(std::get<0>(info.param)) + "_" + stepCases()[static_cast<size_t>(std::get<1>(info.param))].name;
						 });

// A transition asked for inside a callback (a slot that ended its owner there) stands at such a
// step: a request refused there from outside names the rule, as one refused at the transition's
// transitional state does.
TEST(StreamRequestAtATransitionsStepAskedInACallback, ARefusalThereNamesTheRule)
{
	for (const StepCase& c : stepCases())
	{
		SCOPED_TRACE(c.name);
		HeldTransition held;
		const std::unique_ptr<TestStream> stream = streamBeforeTheStep(c, true, held);
		ASSERT_FALSE(HasFatalFailure());
		{
			Threading::CallbackGate owner("a callback's owner");
			Threading::CallbackGate::Pass inItsCallback(owner);
			held.future = rowNamed(c.transition).call(*stream);
		}
		ASSERT_TRUE(held.gate->waitReached());
		int refused = 0;
		for (const RequestRow& row : requestRows())
		{
			// Done at the step, but not where the transition settles.
			if (!in(row.done, c.step) || c.answers.at(row.name))
				continue;
			LogCapture log(Log::Error);
			EXPECT_FALSE(row.call(*stream).get()) << row.name;
			EXPECT_TRUE(log.containsFragment("asked for in a callback, is under way was refused")) << row.name << "\n" << log.dump();
			++refused;
		}
		EXPECT_EQ(refused, 1);
		held.release();
		ASSERT_TRUE(waitReady(held.future));
		EXPECT_TRUE(held.future.get());
	}
}
