#pragma once

#include "host/core/ByteBuffer.h"
#include "network/TypedConnectionBase.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	inline std::string bytesOf(const std::string& message) { return message; }
	inline std::string bytesOf(const ByteBuffer& message) { return message.toString(); }

	template<typename T>
	T messageOf(const std::string& bytes);
	template<>
	inline std::string messageOf<std::string>(const std::string& bytes) { return bytes; }
	template<>
	inline ByteBuffer messageOf<ByteBuffer>(const std::string& bytes) { return ByteBuffer::fromString(bytes); }

	/// Records the messages a connection emits. Declare it before the connection so that
	/// the connection (and with it the slot) goes first.
	template<typename T>
	class MessageCollector
	{
	public:
		void attach(const SignalImpl<true, std::shared_ptr<const T>>& signal)
		{
			signal.connect([this](std::shared_ptr<const T> message) { add(std::move(message)); });
		}

		void add(std::shared_ptr<const T> message)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_messages.push_back(std::move(message));
		}

		std::vector<std::shared_ptr<const T>> messages() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_messages;
		}

		std::vector<std::string> texts() const
		{
			std::vector<std::string> result;
			for (const auto& message : messages())
				result.push_back(bytesOf(*message));
			return result;
		}

		std::string concatenated() const
		{
			std::string result;
			for (const auto& message : messages())
				result += bytesOf(*message);
			return result;
		}

		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_messages.size();
		}

		std::size_t totalBytes() const { return concatenated().size(); }

		bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
		{
			return waitFor([&] { return count() >= n; }, timeout);
		}

		bool waitForBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
		{
			return waitFor([&] { return totalBytes() >= n; }, timeout);
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<std::shared_ptr<const T>> m_messages;
	};

	/// The messages that the drop warnings of a category report, added up. A drop warning
	/// reads "Outgoing queue of <peer> over its limit of <n> bytes: dropped <count> oldest
	/// messages"; `peerPrefix` is what <peer> must begin with.
	inline std::size_t reportedDrops(const LogCapture& cap, const std::string& category, const std::string& peerPrefix = "")
	{
		const std::string head = "Outgoing queue of " + peerPrefix;
		const std::string dropped = ": dropped ";
		const std::string tail = " oldest messages";
		std::size_t total = 0;
		for (const auto& entry : cap.entries())
		{
			const std::string& m = entry.message;
			const auto at = m.rfind(dropped);
			if (entry.level != Log::Warning || entry.category != category || m.rfind(head, 0) != 0 || at == std::string::npos ||
				m.size() < tail.size() || m.compare(m.size() - tail.size(), tail.size(), tail) != 0)
				continue;
			total += std::stoul(m.substr(at + dropped.size()));
		}
		return total;
	}

	/// Slack on an upper time bound, for a loaded machine (two busy cores, sanitizers): the
	/// bound still tells a wait that ends on time from one that runs into a longer time-out.
	constexpr long long kLoadedMachineSlackMs = 3000;

	/// Elapsed milliseconds of a call.
	template<typename F>
	long long elapsedMs(F&& f)
	{
		const auto start = std::chrono::steady_clock::now();
		f();
		return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	}
}
