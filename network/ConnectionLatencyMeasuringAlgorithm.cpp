#include "network/ConnectionLatencyMeasuringAlgorithm.h"

#include "host/core/Log.h"
#include "network/ConnectionFactory.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>
#include <vector>

namespace Quellmar::Network
{
	namespace
	{
		const char* const kComputeCategory = "ConnectionLatencyTestAlgorithm";
		const char* const kStartText = "START";
		const char* const kStopText = "STOP";
		const std::string kStampMarker = "[TIMESTAMP]:";
		const std::string kIdMarker = "[ID]:";

		ConnectionLatencyMeasuringAlgorithm::TimePoint nowMs()
		{
			return std::chrono::time_point_cast<std::chrono::milliseconds>(ConnectionLatencyMeasuringAlgorithm::Clock::now());
		}

		std::string joined(const std::vector<std::string>& names)
		{
			std::string result;
			for (const std::string& name : names)
				result += (result.empty() ? "" : ",") + name;
			return result;
		}

		/// A double in the default stream format (six significant digits).
		std::string streamed(double value)
		{
			std::ostringstream text;
			text << value;
			return text.str();
		}
	}

	ConnectionLatencyMeasuringAlgorithm::ConnectionLatencyMeasuringAlgorithm()
	{
		const std::vector<std::string> names = ConnectionFactory<std::string>::instance().supportedConnections();
		connectionProtocol.setLabel("Connection type");
		connectionProtocol.setParamType(PropertiesDetail::TextEnumeration);
		if (!names.empty())
		{
			connectionProtocol.setValue(names.front());
			connectionProtocol.setAttribute("values", joined(names));
			connectionProtocol.setAttribute("keys", joined(names));
		}
		connectionProtocol.signalValueChanged.connect([this]() {
			QLM_LOG_INFO("", "connection type changed");
			loadProtocolDefaults();
		});
		loadProtocolDefaults();
	}

	ConnectionLatencyMeasuringAlgorithm::~ConnectionLatencyMeasuringAlgorithm()
	{
		// No handler runs from now on (one under way on the I/O thread has returned); a slot of a
		// peer signal may be destroying the algorithm there: the handler returns from it without
		// touching anything here.
		m_callbacks.shut();
		endSenderLoop();
		releaseConnection();
	}

	void ConnectionLatencyMeasuringAlgorithm::releaseConnection()
	{
		std::unique_ptr<TypedConnectionBase<std::string>> old;
		{
			std::lock_guard<std::mutex> lock(m_connectionMutex);
			old = std::move(m_connection);
		}
		// Destroyed outside the lock: its I/O threads end here, and a handler still running there
		// may be waiting to send.
		old.reset();
	}

	TypedConnectionBase<std::string>* ConnectionLatencyMeasuringAlgorithm::connection() const
	{
		std::lock_guard<std::mutex> lock(m_connectionMutex);
		return m_connection.get();
	}

	bool ConnectionLatencyMeasuringAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (static_cast<std::int32_t>(data.size()) != 0)
			return false;
		if (out)
			*out = new ConnectionLatencyMeasuringAlgorithm();
		return true;
	}

	void ConnectionLatencyMeasuringAlgorithm::loadProtocolDefaults()
	{
		std::optional<Properties> defaults = ConnectionFactory<std::string>::instance().connectionProperties(connectionProtocol.value());
		std::lock_guard<std::mutex> lock(m_protocolMutex);
		m_protocolProperties = defaults ? std::move(*defaults) : Properties();
	}

	Properties ConnectionLatencyMeasuringAlgorithm::protocolProperties() const
	{
		std::lock_guard<std::mutex> lock(m_protocolMutex);
		return m_protocolProperties;
	}

	void ConnectionLatencyMeasuringAlgorithm::setProtocolProperties(const Properties& properties)
	{
		std::lock_guard<std::mutex> lock(m_protocolMutex);
		m_protocolProperties = properties;
	}

	void ConnectionLatencyMeasuringAlgorithm::compute()
	{
		// Replacing the connection waits for its handler: never for the one that stopped the test.
		if (m_stoppedInCallback.load() && m_callbacks.busyElsewhere())
		{
			QLM_LOG_ERROR(kComputeCategory, "Compute was refused: the handler in which the test was stopped still runs on another thread; "
											"compute again once it has returned (\"Ending an owner from its own callback\")");
			setStatus(StatusFailed);
			return;
		}
		m_stoppedInCallback.store(false);
		// The connection is replaced below: the handler of the old one ends (a handler under way
		// in which this is called returns from it at once), and a running test must not send over
		// it any more.
		m_callbacks.close();
		if (m_measuring.load() || isSending())
			endTest();
		setStatus(StatusError);
		std::unique_ptr<TypedConnectionBase<std::string>> created;
		try
		{
			// Also on the connection's I/O thread (a slot of "START" computing again) while the panel
			// changes the protocol: its snapshot.
			created = ConnectionFactory<std::string>::instance().createConnection(connectionProtocol.snapshot(), protocolProperties());
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kComputeCategory, std::string("Could not create Connection") + e.what());
			setStatus(StatusFailed);
			m_callbacks.open();
			return;
		}
		// The previous connection ends before the new one is held: its handler must not run any more.
		releaseConnection();
		{
			std::lock_guard<std::mutex> lock(m_connectionMutex);
			m_connection = std::move(created);
		}
		m_callbacks.open();
		if (!connection())
		{
			QLM_LOG_ERROR(kComputeCategory, "Could not create Connection");
			setStatus(StatusFailed);
			return;
		}
		signalConnectionCreated.emitSignal();
		processReadMessages();
		setStatus(StatusSuccess);
	}

	void ConnectionLatencyMeasuringAlgorithm::processReadMessages()
	{
		TypedConnectionBase<std::string>* current = connection();
		if (!current)
			return;
		current->signalMessageReceived.connect([this](std::shared_ptr<const std::string> message) { onMessage(message); });
	}

	void ConnectionLatencyMeasuringAlgorithm::start()
	{
		m_callbacks.open();
		if (m_measuring.load())
			return;
		{
			std::lock_guard<std::mutex> lock(m_sentMutex);
			m_sentTimes.clear();
		}
		m_messageCounter.store(0);
		{
			std::lock_guard<std::mutex> lock(m_messagesMutex);
			m_receivedMessages.clear();
		}
		// The test is on before anything goes out, so that no early echo is dropped. A sending
		// side's loop sends "START" itself before its first line: sent from here, it could leave
		// after the loop's first lines, which the peer (a receiver from "START" on) would drop.
		// The loop is running before "START" leaves, so a "START" of a peer that started at the
		// same moment finds this side sending and is ignored.
		m_measuring.store(true);
		if (m_role.load() == 0)
			startSenderLoop(true);
		else
			send(kStartText);
	}

	bool ConnectionLatencyMeasuringAlgorithm::isSending() const
	{
		std::lock_guard<std::mutex> lock(m_senderMutex);
		return m_senderThread != nullptr;
	}

	std::size_t ConnectionLatencyMeasuringAlgorithm::sentLines() const
	{
		std::lock_guard<std::mutex> lock(m_sentMutex);
		return m_sentTimes.size();
	}

	bool ConnectionLatencyMeasuringAlgorithm::endSenderLoop()
	{
		std::unique_ptr<Threading::StoppableThread> thread;
		{
			std::lock_guard<std::mutex> lock(m_senderMutex);
			thread = std::move(m_senderThread);
		}
		if (!thread)
			return false;
		thread->requestStop(true);
		thread->join();
		return true;
	}

	void ConnectionLatencyMeasuringAlgorithm::stop()
	{
		if (m_callbacks.insideOnThisThread())
			m_stoppedInCallback.store(true);
		m_callbacks.close();
		endTest();
	}

	void ConnectionLatencyMeasuringAlgorithm::endTest()
	{
		m_measuring.store(false);
		if (!endSenderLoop())
			return;
		send(kStopText);
		averageLatency();
	}

	void ConnectionLatencyMeasuringAlgorithm::startSending()
	{
		startSenderLoop(false);
	}

	void ConnectionLatencyMeasuringAlgorithm::startSenderLoop(bool announce)
	{
		std::unique_ptr<Threading::StoppableThread> old;
		{
			// Made under the lock, and the loop's first step waits for it: when "START" leaves,
			// `isSending()` already tells that this side sends.
			std::lock_guard<std::mutex> lock(m_senderMutex);
			old = std::move(m_senderThread);
			m_senderThread = std::make_unique<Threading::StoppableThread>([this, announce]() {
				if (announce)
				{
					{
						std::lock_guard<std::mutex> registered(m_senderMutex);
					}
					send(kStartText);
				}
				senderLoop();
			});
		}
		// `old` ends here: its destructor requests the stop and joins.
	}

	void ConnectionLatencyMeasuringAlgorithm::senderLoop()
	{
		while (!Threading::StoppableThread::isStopRequested())
		{
			const TimePoint t = nowMs();
			const int id = m_messageCounter.load();
			send(kStampMarker + std::to_string(t.time_since_epoch().count()) + kIdMarker + std::to_string(id) + "\n");
			{
				std::lock_guard<std::mutex> lock(m_sentMutex);
				m_sentTimes[id] = t;
			}
			m_messageCounter.store(id + 1);
			// The panel changes the interval while the loop runs: its snapshot, once per line.
			const auto pause = static_cast<long long>(timeBetweenMessagesMs.snapshot());
			if (pause > 0)
				Threading::StoppableThread::sleepFor(std::chrono::milliseconds(pause));
		}
	}

	void ConnectionLatencyMeasuringAlgorithm::send(const std::string& text)
	{
		std::lock_guard<std::mutex> lock(m_connectionMutex);
		if (m_connection)
			m_connection->sendMessage(text);
	}

	void ConnectionLatencyMeasuringAlgorithm::onMessage(const std::shared_ptr<const std::string>& message)
	{
		if (!message)
			return;
		Threading::CallbackGate::Pass pass(m_callbacks);
		if (!pass)
			return;
		const std::string& text = *message;
		if (text.find(kStopText) != std::string::npos)
		{
			m_measuring.store(false);
			// A side that was sending itself ends its loop before evaluating, so the evaluation
			// never reads the sent times while the loop still writes them.
			endSenderLoop();
			const double mean = averageLatency();
			char number[512];
			std::snprintf(number, sizeof(number), "%f", mean);
			send(std::string("Latency: ") + number);
			endTest();
			// Last: a slot may destroy the algorithm.
			signalPeerStopped.emitSignal();
		}
		else if (text.find(kStartText) != std::string::npos)
		{
			// Two sides started at once would otherwise both echo, each the other's echoes, for ever.
			if (isSending())
			{
				QLM_LOG_DEBUG("", "START ignored: this side is sending");
				return;
			}
			QLM_LOG_INFO("", "Receiver: START received");
			m_role.store(1);
			// A slot may stop the test (then it stays stopped), compute again or destroy the
			// algorithm: the pass is no longer open then.
			signalPeerStarted.emitSignal();
			if (!pass.open())
				return;
			m_measuring.store(true);
		}
		else if (m_measuring.load())
		{
			{
				std::lock_guard<std::mutex> lock(m_messagesMutex);
				m_receivedMessages.emplace_back(text, nowMs());
			}
			if (text.find("Latency: ") != std::string::npos)
				QLM_LOG_INFO("", "Peer Latency: " + text);
			if (m_role.load() == 1)
			{
				QLM_LOG_DEBUG("", "Forwarding: " + text);
				send(text);
			}
			std::lock_guard<std::mutex> lock(m_messagesMutex);
			if (m_receivedMessages.size() > static_cast<std::size_t>(maxKeptMessages))
				m_receivedMessages.pop_front();
		}
	}

	std::pair<int, long long> ConnectionLatencyMeasuringAlgorithm::processStringMessage(const std::string& text)
	{
		const std::size_t stamp = text.find(kStampMarker);
		std::optional<std::string> stampText;
		if (stamp != std::string::npos)
		{
			const std::size_t from = stamp + kStampMarker.size();
			const std::size_t end = text.find(kIdMarker, from);
			if (end != std::string::npos)
				stampText = text.substr(from, end - from);
		}
		const std::size_t id = text.find(kIdMarker);
		std::optional<std::string> idText;
		if (id != std::string::npos)
		{
			const std::size_t from = id + kIdMarker.size();
			const std::size_t end = text.find('\n', from);
			if (end != std::string::npos)
				idText = text.substr(from, end - from);
		}
		if (stampText && idText)
		{
			try
			{
				const int identifier = std::stoi(*idText);
				const long long timeStamp = std::stoll(*stampText);
				return {identifier, timeStamp};
			}
			catch (const std::exception&)
			{
				// not a number, or out of range: refused below
			}
		}
		QLM_LOG_ERROR("", "Failed to parse message");
		return {-1, -1};
	}

	std::optional<std::pair<int, long long>> ConnectionLatencyMeasuringAlgorithm::computeLatency(const Entry& entry)
	{
		const auto [identifier, timeStamp] = processStringMessage(entry.first);
		if (identifier < 0)
			return std::nullopt;
		const long long arrival = entry.second.time_since_epoch().count();
		const int role = m_role.load();
		if (role == 1)
			return std::make_pair(identifier, arrival - timeStamp);
		if (role == 0)
		{
			std::lock_guard<std::mutex> lock(m_sentMutex);
			const auto found = m_sentTimes.find(identifier);
			if (found == m_sentTimes.end())
				return std::nullopt;
			return std::make_pair(identifier, arrival - found->second.time_since_epoch().count());
		}
		return std::nullopt;
	}

	double ConnectionLatencyMeasuringAlgorithm::averageLatency()
	{
		std::size_t sent = 0;
		{
			std::lock_guard<std::mutex> lock(m_sentMutex);
			sent = m_sentTimes.size();
		}
		std::int32_t count = 0;
		long long sum = 0;
		{
			std::lock_guard<std::mutex> lock(m_messagesMutex);
			while (!m_receivedMessages.empty())
			{
				if (const auto result = computeLatency(m_receivedMessages.front()))
				{
					++count;
					sum += result->second;
				}
				m_receivedMessages.pop_front();
			}
		}
		if (m_role.load() != 0)
		{
			const double mean = static_cast<double>(sum) / static_cast<double>(count);
			QLM_LOG_INFO("", "Average Peer Latency: " + streamed(mean) + " ms");
			return mean;
		}
		if (count == 0)
		{
			QLM_LOG_ERROR("", "No Latency computed on the sender side. Enable echo on the receiver side ");
			return -1;
		}
		const double mean = static_cast<double>(sum) / static_cast<double>(count);
		QLM_LOG_INFO("", "Lost Echo Messages: " + std::to_string(static_cast<std::uint64_t>(sent - static_cast<std::size_t>(count))));
		QLM_LOG_INFO("", "Average Echo Latency: " + streamed(mean * 0.5) + " ms");
		return mean;
	}

	void ConnectionLatencyMeasuringAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);
		if (const Properties* stored = p->subProperties("Connection Properties"))
			setProtocolProperties(*stored);
	}

	void ConnectionLatencyMeasuringAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		Algorithm::configuration(p);
		Properties* block = p->addSubProperties("Connection Properties");
		*block = protocolProperties();
		block->setName("Connection Properties");
	}
}
