#pragma once

// Objects that call back on a thread of their own, ended by a caller from inside that
// callback: the table of EndedInItsOwnCallbackNet (docs/architecture.md, "Ending an owner from
// its own callback"). Each row builds one owner with whatever makes it call back on one of its
// signals (a peer, a source of frames); the suite ends the owner from inside that callback in
// each of three ways (ended, ended and waited for, destroyed), and starts it again from outside
// while the callback that ended it is still under way; it checks that the call returns,
// that nothing is called back once the end has returned, that the owner works again where it can
// be started again, that no thread that called back is left behind once the owner is gone, and
// that the log holds no error the contract does not name for the row.

#include "host/core/Log.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quellmar
{
	class Stream;
}

namespace Quellmar::Test
{
	/// The errors of the log that the contract does not name for a row (`CallbackOwner::namedErrors`).
	inline std::string unnamedErrors(const LogCapture& log, const std::vector<std::string>& named)
	{
		std::string found;
		for (const LogCapture::Entry& entry : log.atLeastBesidesBacklog(Log::Error))
		{
			bool isNamed = false;
			for (const std::string& fragment : named)
				isNamed = isNamed || entry.message.find(fragment) != std::string::npos;
			if (!isNamed)
				found += "[" + entry.category + "] " + entry.message + "\n";
		}
		return found;
	}

	/// How a stream's row ends the stream.
	enum class StreamEnd
	{
		Stop,
		Close
	};

	/// One owner of a thread that calls back, and the way a caller starts and ends it.
	/// A row derives from it, holds the owner and its peer, and calls `callback()` from
	/// inside the owner's callback (a slot of its signal, its callback function).
	class CallbackOwner
	{
	public:
		virtual ~CallbackOwner() = default;

		/// What runs inside the owner's callback from now on (on the owner's thread). The
		/// slot may end or destroy the owner.
		void setSlot(std::function<void()> slot)
		{
			std::lock_guard<std::mutex> lock(m_slotMutex);
			m_slot = std::move(slot);
		}

		/// Starts the owner (connect, run, start) so that its callback comes, and keeps it
		/// coming (the peer sends again, frames go on). True when started. Called again after
		/// an end when `restartable()`.
		virtual bool start() = 0;
		/// Ends the owner as a caller would (stop, disconnect, close), without waiting for an end
		/// that completes later (a stream's request).
		virtual void end() = 0;
		/// The same end, waited for: true when the owner reached the state asked for. An end that
		/// is complete when it returns is `end()` itself.
		virtual bool endAndWait()
		{
			end();
			return true;
		}
		/// Whether the end asked for is complete (the stream reached the state asked for, the
		/// connection is down). An end that is complete when it returns is complete.
		virtual bool endComplete() const { return true; }
		/// Whether what the owner does by itself after a callback is done (a camera whose capture
		/// failed stops itself): the suite ends it from the test's thread only then, since a stream
		/// refuses a request made while another transition is under way.
		virtual bool settled() const { return true; }
		/// Destroys the owner itself (not its peer): from the callback, or from the test's thread.
		virtual void destroy() = 0;
		/// Whether `start()` after `end()` makes the callback come again (false where the owner is
		/// made for one run only).
		virtual bool restartable() const { return true; }
		/// The start made from the test's thread while the callback that ended the owner is still
		/// under way on the owner's thread: returns without waiting for anything that only the
		/// return of that callback completes, and hands out the start's outcome, asked for once the
		/// callback has returned (true: started). A start that is complete when it returns is
		/// `start()` itself; a stream's hands out its request.
		virtual std::function<bool()> startWhileItsCallbackRuns()
		{
			const bool started = start();
			return [started] { return started; };
		}
		/// Called in the owner's callback (on its thread) while an end asked for from the test's
		/// thread is under way: whether that end now waits for this callback (for a stream: its
		/// request was made, and its hook has closed the gate, or is queued for this very thread).
		virtual bool endFromOutsideWaitsForThisCallback() const { return true; }
		/// Whether an end asked for from outside runs on the thread that asks, inside its call (a
		/// stream without a worker): the callback then destroys the owner while that call waits.
		/// Otherwise the call returns first (an owner is not destroyed under a call of its own).
		virtual bool endRunsOnTheCallingThread() const { return false; }
		/// Waits until what the owner's own thread still does after a callback is done (a playback's
		/// timer callback that ends the pass by itself); nothing where that is part of the end.
		virtual void waitForItsOwnThread() {}
		/// Fragments of the error messages the contract names for this row (a refusal it logs);
		/// any other error in the log fails the row.
		virtual std::vector<std::string> namedErrors() const { return {}; }
		/// For a row whose owner is a stream, or one whose requests go to a stream (a connection
		/// closed as a stream): that stream while it lives (null otherwise), and how the row ends
		/// it, for ways that make the stream's requests themselves.
		virtual Stream* stream() const { return nullptr; }
		virtual StreamEnd streamEnd() const { return StreamEnd::Stop; }

		/// Called by the suite before and after every `start()`: a callback held by
		/// `waitUntilStartSeen` goes on once the suite has seen the start return.
		void startBegins()
		{
			std::lock_guard<std::mutex> lock(m_startMutex);
			m_startSeen = false;
		}
		void startSeen()
		{
			std::lock_guard<std::mutex> lock(m_startMutex);
			m_startSeen = true;
			++m_startsSeen;
			m_startChanged.notify_all();
		}

	protected:
		/// For a callback that comes once per start (a stream's end, which a short recording may
		/// reach before its start has returned): waits until the suite has seen the start return,
		/// so that the callback counts (at most 30 s).
		void waitUntilStartSeen()
		{
			std::unique_lock<std::mutex> lock(m_startMutex);
			m_startChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_startSeen; });
		}
		/// For callbacks that each start makes a fixed number of (an exporter's saves and frames):
		/// waits until the suite has seen start number `start` (from 1) return (at most 30 s). The
		/// slot lets pass what comes while a start runs, so a callback of that start that came before
		/// the suite saw it return would be lost. Unlike `waitUntilStartSeen`, a later start does not
		/// hold the callbacks of an earlier one.
		void waitUntilStartsSeen(int start)
		{
			std::unique_lock<std::mutex> lock(m_startMutex);
			m_startChanged.wait_for(lock, std::chrono::seconds(30), [&] { return m_startsSeen >= start; });
		}

		/// Runs the slot; the row calls it inside the owner's callback.
		void callback()
		{
			std::function<void()> slot;
			{
				std::lock_guard<std::mutex> lock(m_slotMutex);
				slot = m_slot;
			}
			if (slot)
				slot();
		}

	private:
		std::mutex m_slotMutex;
		std::function<void()> m_slot;
		std::mutex m_startMutex;
		std::condition_variable m_startChanged;
		bool m_startSeen = false;
		int m_startsSeen = 0;
	};

	/// Runs `step` every `period` on a thread of its own, from construction to destruction: what
	/// keeps a row's owner calling back (a peer that sends, a source that feeds frames).
	class Pacer
	{
	public:
		Pacer(std::function<void()> step, std::chrono::milliseconds period)
			: m_thread([this, step = std::move(step), period] {
				while (!m_quit.load())
				{
					step();
					std::this_thread::sleep_for(period);
				}
			})
		{
		}
		~Pacer()
		{
			m_quit = true;
			m_thread.join();
		}
		Pacer(const Pacer&) = delete;
		Pacer& operator=(const Pacer&) = delete;

	private:
		std::atomic<bool> m_quit{false};
		std::thread m_thread;
	};

	/// The ways the suite ends an owner from its callback.
	enum OwnCallbackWay : unsigned
	{
		EndsThere = 1,          ///< `end()`
		EndsAndWaitsThere = 2,  ///< `endAndWait()`
		DestroyedThere = 4,     ///< `destroy()`
		/// `end()` there, and a start from the test's thread while that callback is still held
		/// open (for an owner that is started again in place, `restartable()`).
		StartedAgainWhileItsCallbackRuns = 8,
		/// `end()` there, a start from the test's thread while that callback is held open (the
		/// owner's peer keeps giving it work, so that a thread of the new run comes to wait at the
		/// gate behind the held callback), then `destroy()` in the held callback. A row whose start
		/// is "either" (`RestartOutcome::Either`) is also started again only once the end asked for
		/// in the held callback is complete.
		DestroyedThereAfterStartedAgain = 16,
		/// The three ends, for an owner that is not started again in place (an exporter, which a
		/// start replaces).
		EndedOrDestroyed = 7,
		AllWays = 31,
		/// The test's thread ends the owner (`end()`, on a thread of its own) while the callback is
		/// held open, and the held callback destroys the owner once that end waits for it: both
		/// return, the end is answered, and nothing freed is touched.
		DestroyedThereWhileEndedFromOutside = 32,
		/// For an owner that ends by itself (a playback at the end of its pass): ended from the
		/// test's thread (`endAndWait()`) at varying moments around that end, over and over; the end
		/// asked for holds once the owner's own thread is done.
		EndedByItselfWhileEndedFromOutside = 64,
		/// For an owner whose own thread ends a pass: its thread held at the pass's last record (after
		/// it took that record, before it passes the owner's gate; `LastRecordHold`) while the test's
		/// thread ends the owner (`endAndWait()`) and starts it again; the held record reaches neither
		/// run, and the new run plays its pass and ends by itself once.
		EndedAndStartedBesideItsLastRecord = 128
	};

	/// What the rows with the ways beside an end from outside promise (docs/architecture.md lists
	/// the rows under each).
	inline const char* const kDestroyedWhileEndedOutcome = "both return and the end is answered";
	inline const char* const kEndedByItselfOutcome = "the end asked for from outside holds";

	/// What the start made from the test's thread while the callback that ended the owner is held
	/// open does, as the row states it (docs/architecture.md lists the same per row).
	enum class RestartOutcome
	{
		Unstated,   ///< the row says nothing: a row that is started again this way fails
		Started,    ///< it starts the owner
		Refused,    ///< it is refused at once with the rule's error (`CallbackOwnerCase::refusal`)
		Either      ///< either, depending on timing the row names (`CallbackOwnerCase::why`)
	};

	/// One row of the table: a name (a test name: letters and digits: owner, signal, end), the
	/// maker, the ways the row is ended (the ends of one owner that differ only in stop and
	/// close destroy it once), and for the rows started again while the ending callback runs the
	/// outcome of that start: where it may be refused, a fragment of the error it logs then, and
	/// where it depends on timing, why (one line).
	struct CallbackOwnerCase
	{
		CallbackOwnerCase(std::string name, std::function<std::unique_ptr<CallbackOwner>()> make, unsigned ways = AllWays)
			: name(std::move(name))
			, make(std::move(make))
			, ways(ways)
		{
		}

		std::string name;
		std::function<std::unique_ptr<CallbackOwner>()> make;
		unsigned ways;
		RestartOutcome restart = RestartOutcome::Unstated;
		std::string refusal;
		std::string why;
	};

	inline std::ostream& operator<<(std::ostream& out, const CallbackOwnerCase& row) { return out << row.name; }

	/// The refusals the owners log, as the rows name them.
	/// A stream's request from outside a callback while the end that a slot asked for is under way.
	inline const char* const kStreamRefusal = "a request while another of its transitions, asked for in a callback, is under way was refused";
	/// Why a stream's row is "either": its end runs on the worker, beside the held slot.
	inline const char* const kOnTheWorker = "the end the slot asked for runs on the stream's worker, which does not wait for the held slot: a start before the worker has finished it is refused, one after it starts";
	/// The latency algorithm's compute while the handler in which its test was stopped still runs.
	inline const char* const kComputeRefusal = "Compute was refused: the handler in which the test was stopped still runs on another thread";

	/// A row's outcome of the start while its ending callback runs (see `CallbackOwnerCase`).
	struct StatedOutcome
	{
		std::string row;
		RestartOutcome outcome;
		std::string refusal;
		std::string why;
	};

	/// The rows of every instantiation, as their generators made them (for the check of the
	/// documentation against the table), and what stating their outcomes found wrong.
	struct TableRegistry
	{
		std::vector<CallbackOwnerCase> rows;
		std::vector<std::string> problems;
	};
	inline TableRegistry& tableRegistry()
	{
		static TableRegistry registry;
		return registry;
	}

	/// The rows of one instantiation with the outcomes stated for them (by name; an outcome for no
	/// row is a problem the documentation check reports), registered for that check.
	inline std::vector<CallbackOwnerCase> tableRows(std::vector<CallbackOwnerCase> rows, const std::vector<StatedOutcome>& outcomes)
	{
		TableRegistry& registry = tableRegistry();
		for (const StatedOutcome& stated : outcomes)
		{
			bool found = false;
			for (CallbackOwnerCase& row : rows)
				if (row.name == stated.row)
				{
					found = true;
					row.restart = stated.outcome;
					row.refusal = stated.refusal;
					row.why = stated.why;
				}
			if (!found)
				registry.problems.push_back("an outcome is stated for " + stated.row + ", which is no row");
		}
		registry.rows.insert(registry.rows.end(), rows.begin(), rows.end());
		return rows;
	}

	class EndedInItsOwnCallbackNet : public ::testing::TestWithParam<CallbackOwnerCase>
	{
	};

	/// The rows' names as the test names.
	inline std::string callbackOwnerCaseName(const ::testing::TestParamInfo<CallbackOwnerCase>& info) { return info.param.name; }
}
