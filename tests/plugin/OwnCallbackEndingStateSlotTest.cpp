// Two ways of the table EndedInItsOwnCallbackNet for its stream rows.
//
// "Destroyed in a slot of each state its requests announce, on the thread that announces it". The states are those the
// stream's state machine announces for each request the row makes (its start, and its end: a stop
// or a close), taken from a first run of the row, not written down here: each announced state is
// then the one in whose slot a fresh owner of the row is destroyed, on the thread that announces
// it (the requesting thread, one of the test's own, for a request's transitional state, the worker or the input's or
// group's thread for the others). The request returns (a hang ends the process), nothing freed is
// touched, and the log holds no error but those the row names (its peer's report of the end
// under it). A row is one of them when its owner is a stream, or its
// requests go to one (`CallbackOwner::stream()`): the stream core's, the processing and grouped
// streams', the video streams' and the OpenIGTLink device streams' and connections closed as streams.
//
// "Destroyed in a slot of each state and end its requests announce, beside each request that
// another thread can have in flight then" (DestroyedWithARequestInFlightNet), generated from the
// state machine's own lists: for every moment of the first run (a state announced, or the end on
// `signalStreamEnded` in the state the stream is in then) and every request whose rule
// (`Stream::requestRules`) begins a transition in that state or joins the one under way, a fresh
// owner is destroyed in the slot of that moment while another thread makes that request. The slot
// holds the window open with the stream's hook for tests (`Stream::setEntryWaitHookForTesting`,
// `EntryWaitWatch`) until that request waits for the slot's emission or has been answered. Both
// requests are answered (a hang ends the process), nothing freed is touched, and the log holds no
// error but those the row names. A request made of requests (`Stream::restart`, whose first step is
// a stop) is in flight wherever a stop is: its row is made beside each such moment too.

#include "OwnCallbackEndingStreamRow.h"

#include "stream/Stream.h"

#include "support/EntryWaitWatch.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace std::chrono_literals;

namespace Quellmar::Test
{
	namespace
	{
		/// The requests a stream row makes.
		enum class RowRequest
		{
			Start,
			End
		};

		const char* requestName(RowRequest request, StreamEnd end)
		{
			if (request == RowRequest::Start)
				return "start";
			return end == StreamEnd::Stop ? "stop" : "close";
		}

		std::shared_future<bool> makeRequest(Stream& stream, RowRequest request, StreamEnd end)
		{
			if (request == RowRequest::Start)
				return stream.startAsync();
			return end == StreamEnd::Stop ? stream.stopAsync() : stream.closeAsync();
		}

		/// What a request of the row announces at one moment: a state, or its end (in the state the
		/// stream is in then).
		struct Moment
		{
			RowRequest request;
			bool end;
			Stream::State state;

			bool operator==(const Moment& other) const { return request == other.request && end == other.end && state == other.state; }
		};

		std::string describe(const Moment& moment, StreamEnd end)
		{
			return (moment.end ? "the end in " : "") + Stream::stateToString(moment.state) + " of its " + requestName(moment.request, end);
		}

		/// The moments of a run, each once, in the order of their first announcement.
		class AnnouncedMoments
		{
		public:
			void add(const Moment& moment)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (std::find(m_moments.begin(), m_moments.end(), moment) == m_moments.end())
					m_moments.push_back(moment);
			}
			std::vector<Moment> moments() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_moments;
			}

		private:
			mutable std::mutex m_mutex;
			std::vector<Moment> m_moments;
		};

		/// Makes the request on a thread of its own (a slot there may destroy the stream on it) and
		/// waits for its answer, ending the process when it never comes.
		bool answerOf(std::function<std::shared_future<bool>()> request, const std::string& what)
		{
			std::atomic<bool> answered{false};
			bool answer = false;
			std::thread requesting([&] {
				answer = request().get();
				answered = true;
			});
			endProcessUnless([&] { return answered.load(); }, 30s, what);
			requesting.join();
			return answer;
		}

		/// A run of the row: what each of its requests announces (its states and its ends), the
		/// stream left whole; and the class of its stream.
		struct FirstRun
		{
			std::vector<Moment> moments;
			std::string streamClass;
		};
		FirstRun momentsOfItsRequests(const CallbackOwnerCase& row)
		{
			std::unique_ptr<CallbackOwner> owner = row.make();
			Stream& stream = *owner->stream();
			const std::string streamClass = typeid(stream).name();
			AnnouncedMoments announced;
			for (RowRequest request : {RowRequest::Start, RowRequest::End})
			{
				auto states = stream.signalStateChanged.connect([&, request](Stream::StateChange change) { announced.add({request, false, change.newState}); });
				auto ends = stream.signalStreamEnded.connect([&, request] { announced.add({request, true, stream.currentState()}); });
				// The end of a short recording is not held for the start to be seen: it may come in
				// the start's own transition here (announced by a close).
				owner->startSeen();
				answerOf([&] { return makeRequest(stream, request, owner->streamEnd()); }, row.name + ": its " + requestName(request, owner->streamEnd()) + " never returned");
				states->disconnect();
				ends->disconnect();
			}
			owner->waitForItsOwnThread();
			owner.reset();
			return {announced.moments(), streamClass};
		}

		/// What another thread has in flight: a request, or a restart (stop, close, open and start as
		/// one way in).
		struct InFlight
		{
			Stream::Request request;
			bool restart = false;

			std::string describe() const { return restart ? std::string("restart") : Stream::requestToString(request); }
			std::shared_future<bool> make(Stream& stream) const
			{
				if (!restart)
					return stream.requestAsync(request);
				std::promise<bool> answer;
				answer.set_value(stream.restart());
				return answer.get_future().share();
			}
		};

		/// The requests that another thread can have in flight in `state`, by the state machine's own
		/// rules: those that begin a transition there (and wait for the emission under way) and
		/// those that join the transition under way; and a restart wherever its stop is one of them.
		std::vector<InFlight> requestsInFlightIn(Stream::State state)
		{
			std::vector<InFlight> requests;
			for (const Stream::RequestRule& rule : Stream::requestRules())
			{
				const auto in = [state](const std::vector<Stream::State>& states) { return std::find(states.begin(), states.end(), state) != states.end(); };
				if (in(rule.allowed) || in(rule.inProgress))
					requests.push_back({rule.request});
			}
			if (std::any_of(requests.begin(), requests.end(), [](const InFlight& inFlight) { return inFlight.request == Stream::Request::Stop; }))
				requests.push_back({Stream::Request::Stop, true});
			return requests;
		}

		/// Whether the row's owner is a stream (or its requests go to one).
		bool isStreamRow(const CallbackOwnerCase& row)
		{
			std::unique_ptr<CallbackOwner> probe = row.make();
			return probe->stream() != nullptr;
		}
	}

	namespace
	{
		/// A fresh owner of the row, destroyed in the slot of `moment` (on the thread that announces
		/// it) while the row makes that moment's request; with `inFlight`, while another thread makes
		/// that request too, which the slot waits for until it waits for the slot's emission or was
		/// answered. Every request is answered (a hang ends the process), and the log holds no error
		/// but those the row names (its peer's report of the end under it: a send that found the link
		/// gone). False when the moment did not come again (a row that ends by itself).
		bool destroyAt(const CallbackOwnerCase& row, const Moment& moment, std::optional<InFlight> inFlight)
		{
			std::unique_ptr<CallbackOwner> owner = row.make();
			Stream& stream = *owner->stream();
			const std::vector<std::string> named = owner->namedErrors();
			const std::string what = row.name + ": destroyed in the slot of " + describe(moment, owner->streamEnd()) +
									 (inFlight ? " beside another thread's " + inFlight->describe() : std::string());
			SCOPED_TRACE(what);
			LogCapture log(Log::Error);
			EntryWaitWatch watch;
			owner->startSeen();
			if (moment.request == RowRequest::End)
			{
				EXPECT_TRUE(answerOf([&] { return stream.startAsync(); }, what + ": the start before it never returned"));
			}
			watch.watch(&stream);
			// Armed for the request only; the destruction in the slot and the disarming before the
			// owner goes exclude each other (a slot of the row's own thread may come late).
			std::mutex slotMutex;
			bool armed = false;
			bool destroyed = false;
			std::atomic<bool> asked{false};
			std::shared_future<bool> other;
			std::thread otherThread;
			CallbackOwner* raw = owner.get();
			const auto destroyThere = [&, raw] {
				std::lock_guard<std::mutex> lock(slotMutex);
				if (!armed || destroyed)
					return;
				destroyed = true;
				if (inFlight)
				{
					otherThread = std::thread([&] {
						watch.onlyThisThread();
						other = inFlight->make(stream);
						asked = true;
					});
					EXPECT_TRUE(watch.waitForAWaiter([&] { return asked.load(); })) << "the other thread's request neither waited nor was answered";
				}
				raw->destroy();
			};
			if (moment.end)
				stream.signalStreamEnded.connect(destroyThere);
			else
				stream.signalStateChanged.connect([&](Stream::StateChange change) {
					if (change.newState == moment.state)
						destroyThere();
				});
			{
				std::lock_guard<std::mutex> lock(slotMutex);
				armed = true;
			}
			answerOf([&] { return makeRequest(stream, moment.request, owner->streamEnd()); }, what + ": the request never returned");
			bool came;
			{
				std::lock_guard<std::mutex> lock(slotMutex);
				armed = false;
				came = destroyed;
			}
			if (otherThread.joinable())
			{
				endProcessUnless([&] { return asked.load(); }, 30s, what + ": the other thread's request never returned");
				otherThread.join();
				endProcessUnless([&] { return other.wait_for(0s) == std::future_status::ready; }, 30s, what + ": the other thread's request was never answered");
			}
			owner->waitForItsOwnThread();
			owner.reset();
			EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
			return came;
		}
	}

	class DestroyedInItsStateSlotNet : public ::testing::TestWithParam<CallbackOwnerCase>
	{
	};

	TEST_P(DestroyedInItsStateSlotNet, EachStateItsRequestsAnnounceOnTheThreadThatAnnouncesIt)
	{
		const CallbackOwnerCase& row = GetParam();
		if (!isStreamRow(row))
			GTEST_SKIP() << row.name << " is no stream";
		// A playback played once ends its pass by itself: what its end request announces depends
		// on whether the pass was over by then.
		const bool endsByItself = (row.ways & EndedByItselfWhileEndedFromOutside) != 0;
		int cases = 0;
		for (const Moment& moment : momentsOfItsRequests(row).moments)
			if (!moment.end)
			{
				const bool came = destroyAt(row, moment, std::nullopt);
				EXPECT_TRUE(came || endsByItself) << Stream::stateToString(moment.state) << ": the state was announced again";
				++cases;
			}
		EXPECT_GT(cases, 0) << "its requests announce states";
	}

	class DestroyedWithARequestInFlightNet : public ::testing::TestWithParam<CallbackOwnerCase>
	{
	};

	TEST_P(DestroyedWithARequestInFlightNet, EachStateAndEndItsRequestsAnnounceBesideEachRequestOfAnotherThread)
	{
		const CallbackOwnerCase& row = GetParam();
		if (!isStreamRow(row))
			GTEST_SKIP() << row.name << " is no stream";
		const bool endsByItself = (row.ways & EndedByItselfWhileEndedFromOutside) != 0;
		const FirstRun run = momentsOfItsRequests(row);
		const std::vector<Moment>& moments = run.moments;
		// Rows that differ only in the callback the row takes (which this way does not use) make the
		// same cases: a stream of the same class, ending by itself or not alike, with the same moments.
		std::string signature = run.streamClass + (endsByItself ? " by itself" : "");
		for (const Moment& moment : moments)
			signature += " " + std::to_string(static_cast<int>(moment.request)) + (moment.end ? "e" : "s") + std::to_string(moment.state);
		static std::set<std::string> done;
		if (!done.insert(signature).second)
			GTEST_SKIP() << "its cases are those of a row run before: a stream of the same class with the same moments";
		int cases = 0;
		for (const Moment& moment : moments)
			for (const InFlight& inFlight : requestsInFlightIn(moment.state))
			{
				const bool came = destroyAt(row, moment, inFlight);
				EXPECT_TRUE(came || endsByItself) << Stream::stateToString(moment.state) << (moment.end ? " (its end)" : "") << ": it was announced again";
				++cases;
			}
		EXPECT_GT(cases, 0) << "its requests announce states";
	}

	namespace
	{
		std::vector<CallbackOwnerCase> streamRowsOfTheTable()
		{
			std::vector<CallbackOwnerCase> rows = own_callback_stream_rows::streamRows();
			for (CallbackOwnerCase& row : own_callback_processing_rows::processingRows())
				rows.push_back(std::move(row));
			return rows;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Streams, DestroyedInItsStateSlotNet, ::testing::ValuesIn(streamRowsOfTheTable()), callbackOwnerCaseName);
	INSTANTIATE_TEST_SUITE_P(Video, DestroyedInItsStateSlotNet, ::testing::ValuesIn(OwnCallbackEndingVideoRows::videoRows()), callbackOwnerCaseName);
	INSTANTIATE_TEST_SUITE_P(Igtl, DestroyedInItsStateSlotNet, ::testing::ValuesIn(own_callback_igtl_rows::igtlRows()), callbackOwnerCaseName);
	INSTANTIATE_TEST_SUITE_P(Streams, DestroyedWithARequestInFlightNet, ::testing::ValuesIn(streamRowsOfTheTable()), callbackOwnerCaseName);
	INSTANTIATE_TEST_SUITE_P(Video, DestroyedWithARequestInFlightNet, ::testing::ValuesIn(OwnCallbackEndingVideoRows::videoRows()), callbackOwnerCaseName);
	INSTANTIATE_TEST_SUITE_P(Igtl, DestroyedWithARequestInFlightNet, ::testing::ValuesIn(own_callback_igtl_rows::igtlRows()), callbackOwnerCaseName);
}
