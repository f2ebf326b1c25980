#pragma once

#include "stream/Stream.h"
#include "stream/StreamData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	inline std::ostream& operator<<(std::ostream& out, const Stream::StateChange& change)
	{
		return out << "(" << Stream::stateToString(change.previousState) << ", " << Stream::stateToString(change.newState) << ")";
	}

	/// A gate that hooks can wait at until the test opens it.
	class Gate
	{
	public:
		void open()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_open = true;
			}
			m_condition.notify_all();
		}
		/// Waits until opened; gives up after 10 s so that a broken test does not hang.
		void pass()
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_reached = true;
			m_condition.notify_all();
			m_condition.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });
		}
		bool waitReached(std::chrono::milliseconds timeout = std::chrono::seconds(10))
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_condition.wait_for(lock, timeout, [this] { return m_reached; });
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_condition;
		bool m_open = false;
		bool m_reached = false;
	};

	/// A plain record for test streams.
	class TestStreamData : public StreamData
	{
	public:
		explicit TestStreamData(Stream* stream, int value = 0)
			: StreamData(stream)
			, value(value)
		{
		}
		std::unique_ptr<StreamData> clone() const override { return std::unique_ptr<StreamData>(new TestStreamData(*this)); }

		int value;

	protected:
		TestStreamData(const TestStreamData&) = default;
	};

	/// Records everything `signalStateChanged` announces, with the announcing thread.
	class StateRecorder
	{
	public:
		struct Entry
		{
			Stream::StateChange change;
			std::thread::id thread;
		};

		explicit StateRecorder(Stream& stream)
		{
			m_connection = stream.signalStateChanged.connect([this](Stream::StateChange change) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_entries.push_back({change, std::this_thread::get_id()});
			});
		}
		~StateRecorder()
		{
			if (m_connection)
				m_connection->disconnect();
		}

		std::vector<Entry> entries() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_entries;
		}
		std::vector<std::pair<Stream::State, Stream::State>> changes() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::vector<std::pair<Stream::State, Stream::State>> result;
			for (const auto& e : m_entries)
				result.emplace_back(e.change.previousState, e.change.newState);
			return result;
		}
		size_t size() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_entries.size();
		}
		void clear()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_entries.clear();
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		std::shared_ptr<SignalConnection> m_connection;
	};

	/// A stream whose hooks succeed, fail, throw or wait at a gate as the test says, and
	/// that records every hook call with its thread.
	class TestStream : public Stream
	{
	public:
		enum class Outcome
		{
			Succeed,
			Fail,
			Throw
		};

		struct HookCall
		{
			std::string hook;
			std::thread::id thread;
		};

		explicit TestStream(const std::string& name = "Test stream", ThreadingMode mode = WorkerThread)
			: Stream(name)
			, m_mode(mode)
		{
		}

		~TestStream() override { endForDestruction(); }

		Data::Kind kind() const override { return Data::Kind::Stream; }

		ThreadingMode threadingMode() const override
		{
			++threadingModeCalls;
			return m_mode;
		}

		bool supportsPausing() const override { return true; }
		bool worksWhilePaused() const override { return worksWhilePausedFlag.load(); }

		/// Sets what a hook does: "openImpl", "closeImpl", "startImpl", "stopImpl", "pauseImpl", "resumeImpl".
		void setOutcome(const std::string& hook, Outcome outcome)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_outcomes[hook] = outcome;
		}
		/// Makes a hook wait at `gate` before it goes on.
		void setGate(const std::string& hook, std::shared_ptr<Gate> gate)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_gates[hook] = std::move(gate);
		}

		std::vector<HookCall> hookCalls() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_calls;
		}
		std::vector<std::string> hookNames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::vector<std::string> names;
			for (const auto& c : m_calls)
				names.push_back(c.hook);
			return names;
		}
		int hookCount(const std::string& hook) const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			int n = 0;
			for (const auto& c : m_calls)
				n += c.hook == hook ? 1 : 0;
			return n;
		}
		void clearHookCalls()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_calls.clear();
		}

		/// The producer: called by the worker; the default returns keepWorking false.
		std::function<WorkResult()> work;
		std::atomic<int> workCalls{0};
		std::atomic<bool> worksWhilePausedFlag{false};
		mutable std::atomic<int> threadingModeCalls{0};
		bool closeOnDestruction = true;
		bool useBasePause = false;

	protected:
		/// What the destructor of every class derived from this one does first: closes the
		/// stream unless `closeOnDestruction` was cleared, then ends its worker.
		void endForDestruction()
		{
			if (closeOnDestruction)
				closeForDestruction();
			else
				stopForDestruction();
		}

		bool openImpl() override { return hook("openImpl"); }
		bool closeImpl() override { return hook("closeImpl"); }
		bool startImpl() override { return hook("startImpl"); }
		bool stopImpl() override { return hook("stopImpl"); }
		bool pauseImpl() override
		{
			if (useBasePause)
			{
				record("pauseImpl");
				return Stream::pauseImpl();
			}
			return hook("pauseImpl");
		}
		bool resumeImpl() override { return hook("resumeImpl"); }

		WorkResult doWork() override
		{
			++workCalls;
			if (work)
				return work();
			return WorkResult();
		}

	private:
		void record(const std::string& name)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_calls.push_back({name, std::this_thread::get_id()});
		}

		bool hook(const std::string& name)
		{
			record(name);
			std::shared_ptr<Gate> gate;
			Outcome outcome = Outcome::Succeed;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				auto g = m_gates.find(name);
				if (g != m_gates.end())
					gate = g->second;
				auto o = m_outcomes.find(name);
				if (o != m_outcomes.end())
					outcome = o->second;
			}
			if (gate)
				gate->pass();
			if (outcome == Outcome::Throw)
				throw std::runtime_error(name + " broke");
			return outcome == Outcome::Succeed;
		}

		const ThreadingMode m_mode;
		mutable std::mutex m_mutex;
		std::map<std::string, Outcome> m_outcomes;
		std::map<std::string, std::shared_ptr<Gate>> m_gates;
		std::vector<HookCall> m_calls;
	};

	inline bool isReady(const std::shared_future<bool>& future)
	{
		return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
	}

	/// Waits for a future with a generous time-out; false when it did not become ready.
	inline bool waitReady(const std::shared_future<bool>& future, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		return future.valid() && future.wait_for(timeout) == std::future_status::ready;
	}
}
