// A way of the table EndedInItsOwnCallbackNet for its stream rows: "destroyed in a slot of each
// state its requests announce, on the thread that announces it". The states are those the
// stream's state machine announces for each request the row makes (its start, and its end: a stop
// or a close), taken from a first run of the row, not written down here: each announced state is
// then the one in whose slot a fresh owner of the row is destroyed, on the thread that announces
// it (the requesting thread, one of the test's own, for a request's transitional state, the worker or the input's or
// group's thread for the others). The request returns (a hang ends the process), nothing freed is
// touched, and the log holds no error but those the row names (its peer's report of the end
// under it). A row is one of them when its owner is a stream, or its
// requests go to one (`CallbackOwner::stream()`): the stream core's, the processing and grouped
// streams', the video streams' and the OpenIGTLink device streams' and connections closed as streams.

#include "OwnCallbackEndingStreamRow.h"

#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

		/// The states announced while a request runs, each once, in the order of their first
		/// announcement.
		class AnnouncedStates
		{
		public:
			void add(Stream::State state)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				for (Stream::State seen : m_states)
					if (seen == state)
						return;
				m_states.push_back(state);
			}
			std::vector<Stream::State> states() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_states;
			}

		private:
			mutable std::mutex m_mutex;
			std::vector<Stream::State> m_states;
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

		/// A run of the row: what each of its requests announces, the stream left whole.
		std::vector<std::vector<Stream::State>> statesOfItsRequests(const CallbackOwnerCase& row)
		{
			std::unique_ptr<CallbackOwner> owner = row.make();
			Stream& stream = *owner->stream();
			std::vector<std::vector<Stream::State>> announced;
			for (RowRequest request : {RowRequest::Start, RowRequest::End})
			{
				AnnouncedStates states;
				auto connection = stream.signalStateChanged.connect([&](Stream::StateChange change) { states.add(change.newState); });
				// The end of a short recording is not held for the start to be seen: it may come in
				// the start's own transition here (announced by a close).
				owner->startSeen();
				answerOf([&] { return makeRequest(stream, request, owner->streamEnd()); }, row.name + ": its " + requestName(request, owner->streamEnd()) + " never returned");
				connection->disconnect();
				announced.push_back(states.states());
			}
			owner->waitForItsOwnThread();
			owner.reset();
			return announced;
		}
	}

	class DestroyedInItsStateSlotNet : public ::testing::TestWithParam<CallbackOwnerCase>
	{
	};

	TEST_P(DestroyedInItsStateSlotNet, EachStateItsRequestsAnnounceOnTheThreadThatAnnouncesIt)
	{
		const CallbackOwnerCase& row = GetParam();
		{
			std::unique_ptr<CallbackOwner> probe = row.make();
			if (!probe->stream())
				GTEST_SKIP() << row.name << " is no stream";
		}
		// A playback played once ends its pass by itself: what its end request announces depends
		// on whether the pass was over by then.
		const bool endsByItself = (row.ways & EndedByItselfWhileEndedFromOutside) != 0;
		const std::vector<std::vector<Stream::State>> announced = statesOfItsRequests(row);
		int cases = 0;
		for (RowRequest request : {RowRequest::Start, RowRequest::End})
			for (Stream::State destroyAt : announced[request == RowRequest::Start ? 0 : 1])
			{
				std::unique_ptr<CallbackOwner> owner = row.make();
				Stream& stream = *owner->stream();
				const std::vector<std::string> named = owner->namedErrors();
				const std::string what = row.name + ": destroyed in the slot of " + Stream::stateToString(destroyAt) + " of its " +
										 requestName(request, owner->streamEnd());
				SCOPED_TRACE(what);
				LogCapture log(Log::Error);
				owner->startSeen();
				if (request == RowRequest::End)
				{
					ASSERT_TRUE(answerOf([&] { return stream.startAsync(); }, what + ": the start before it never returned"));
				}
				// Armed for the request only; the destruction in the slot and the disarming before the
				// owner goes exclude each other (a slot of the row's own thread may come late).
				std::mutex slotMutex;
				bool armed = false;
				bool destroyed = false;
				CallbackOwner* raw = owner.get();
				stream.signalStateChanged.connect([&, raw](Stream::StateChange change) {
					if (change.newState != destroyAt)
						return;
					std::lock_guard<std::mutex> lock(slotMutex);
					if (!armed || destroyed)
						return;
					destroyed = true;
					raw->destroy();
				});
				{
					std::lock_guard<std::mutex> lock(slotMutex);
					armed = true;
				}
				answerOf([&] { return makeRequest(stream, request, owner->streamEnd()); }, what + ": the request never returned");
				{
					std::lock_guard<std::mutex> lock(slotMutex);
					armed = false;
					if (!endsByItself)
					{
						EXPECT_TRUE(destroyed) << "the state was announced again";
					}
				}
				owner->waitForItsOwnThread();
				owner.reset();
				// Besides what the row names (its peer's report of the end under it: a send that
				// found the link gone).
				EXPECT_EQ(unnamedErrors(log, named), "") << log.dump();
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
}
