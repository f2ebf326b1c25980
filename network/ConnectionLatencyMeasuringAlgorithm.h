#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/CallbackGate.h"
#include "host/core/DataList.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SignalImpl.h"
#include "host/core/StoppableThread.h"
#include "network/TypedConnectionBase.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Quellmar::Network
{
	/// Measures how long text messages take over a connection of any protocol of the text
	/// connection registry. One instance runs at each end of the link.
	///
	/// The side on which the test is started (`start()`) is the sender: it sends "START", then a
	/// line "[TIMESTAMP]:<ms since epoch>[ID]:<n>\n" every `timeBetweenMessagesMs` from a thread of
	/// its own, and on `stop()` "STOP" followed by the evaluation of the echoes it received
	/// (mean round trip, lost echoes). The other side becomes the receiver on "START": it keeps
	/// each line with its arrival time and echoes it unchanged; on "STOP" it evaluates the lines
	/// (arrival minus the sender's stamp, clock offset included) and replies "Latency: <mean>".
	/// Results are log messages; the algorithm produces no data.
	///
	/// Threads: the GUI thread (construction, configuration, `compute`, `start`, `stop`), the
	/// sender loop and the connection's I/O thread (the message handler).
	///
	/// The message handler, and with it `signalPeerStarted` and `signalPeerStopped`, runs on the
	/// connection's I/O thread inside a pass of the algorithm's callback gate. A slot of either
	/// may stop the test, compute again or destroy the algorithm (docs/architecture.md, "Ending an
	/// owner from its own callback"): after `stop()` this side handles nothing the peer sends (no
	/// signal is emitted) until `start()` or `compute()`, so a stop in a slot of
	/// `signalPeerStarted` is not undone by the "START" being handled; after a destruction the
	/// handler touches nothing of the algorithm (the connection, destroyed with it on its own I/O
	/// thread, allows that).
	class ConnectionLatencyMeasuringAlgorithm : public Algorithm
	{
	public:
		using Clock = std::chrono::system_clock;
		using TimePoint = std::chrono::time_point<Clock, std::chrono::milliseconds>;
		using Entry = std::pair<std::string, TimePoint>;

		ConnectionLatencyMeasuringAlgorithm();
		/// Ends the sender loop, then releases the connection (no message is delivered any more),
		/// then everything else.
		~ConnectionLatencyMeasuringAlgorithm() override;

		/// The test needs no input data: true for an empty list (a new algorithm in `*out` when
		/// `out` is given), false otherwise.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Creates the connection of the chosen protocol from `protocolProperties` (replacing an
		/// earlier one). A test that runs is stopped first; the new connection's texts are handled.
		/// While the handler in which a slot stopped the test still runs on another thread, the
		/// compute is refused at once (status failed, the rule's error logged) rather than wait for
		/// that handler (docs/architecture.md, "Ending an owner from its own callback").
		void compute() override;

		/// Starts a test on this side (nothing when one runs already); the peer's texts are handled
		/// again.
		void start();
		/// Ends the test on this side; a side with a running sender loop ends the loop, sends
		/// "STOP" and evaluates the echoes. From now on until `start()` or `compute()`, nothing the
		/// peer sends is handled: once it has returned no signal of the peer is emitted (a handler
		/// under way on the I/O thread has returned, unless this is called in it).
		void stop();

		/// Starts the sender loop on a new thread.
		void startSending();
		/// Subscribes the message handler to the connection.
		void processReadMessages();
		/// Evaluates and empties the kept texts, logs the result and returns the mean latency in
		/// milliseconds (-1 on a sender without echoes; NaN on a receiver without valid lines).
		double averageLatency();
		/// (identifier, latency in ms) of one kept text, or nothing.
		std::optional<std::pair<int, long long>> computeLatency(const Entry& entry);
		/// (identifier, time stamp) parsed from a data line; (-1, -1) with the error "Failed to
		/// parse message" when it cannot be parsed.
		std::pair<int, long long> processStringMessage(const std::string& text);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Replaces `protocolProperties` by the registry's defaults of the current protocol.
		void loadProtocolDefaults();

		/// The current connection, or null.
		TypedConnectionBase<std::string>* connection() const;
		/// True while a test runs on this side.
		bool isMeasuring() const { return m_measuring.load(); }
		/// 0 sender, 1 receiver.
		int role() const { return m_role.load(); }
		/// True while the sender loop runs.
		bool isSending() const;
		/// Lines sent since the last start.
		std::size_t sentLines() const;
		/// A copy of the protocol's settings.
		Properties protocolProperties() const;
		void setProtocolProperties(const Properties& properties);

		/// Read by `compute` through its snapshot (a compute may run on the I/O thread).
		Parameter<std::string> connectionProtocol{"connectionProtocol", std::string(), this};
		/// Read by the sender loop through its snapshot, once per line.
		Parameter<unsigned long long> timeBetweenMessagesMs{"timeBetweenMessagesMs", 100ULL, this};

		/// Emitted by `compute()` when a connection exists, on the thread that computes: the
		/// GUI thread (the panel's Compute), or the I/O thread where a slot of `signalPeerStarted`
		/// computes again; thread-safe, as panels connect and disconnect on the GUI thread meanwhile.
		SignalImpl<true> signalConnectionCreated;
		/// Emitted on the I/O thread when "START" arrived; thread-safe, as panels connect and
		/// disconnect on the GUI thread meanwhile.
		SignalImpl<true> signalPeerStarted;
		/// Emitted on the I/O thread at the end of handling "STOP"; thread-safe, as above.
		SignalImpl<true> signalPeerStopped;

		/// Most received texts kept at once.
		static constexpr int maxKeptMessages = 100;

		/// The message handler, subscribed to the connection by `processReadMessages` and run on
		/// its I/O thread for each received text (an empty pointer is ignored; nothing while
		/// stopped).
		void onMessage(const std::shared_ptr<const std::string>& message);

	private:
		/// Ends the test on this side (see `stop`), without closing the gate.
		void endTest();
		/// Takes the sender loop out (under its lock), ends and joins it; false when none ran.
		bool endSenderLoop();
		void send(const std::string& text);
		void releaseConnection();
		void senderLoop();
		/// `startSending`; with `announce`, the loop sends "START" before its first line.
		void startSenderLoop(bool announce);

		Properties m_protocolProperties;   ///< stored as the sub-block "Connection Properties"
		mutable std::mutex m_protocolMutex;
		std::atomic<int> m_messageCounter{0};
		mutable std::mutex m_connectionMutex;   ///< guards the pointer (compute replaces it under the handler)
		std::unique_ptr<TypedConnectionBase<std::string>> m_connection;
		std::atomic<int> m_role{0};
		std::atomic<bool> m_measuring{false};
		std::mutex m_messagesMutex;
		std::deque<Entry> m_receivedMessages;
		mutable std::mutex m_sentMutex;   ///< guards m_sentTimes
		std::map<int, TimePoint> m_sentTimes;
		mutable std::mutex m_senderMutex;   ///< guards m_senderThread (GUI and I/O thread both end it)
		std::unique_ptr<Threading::StoppableThread> m_senderThread;
		/// Set by a `stop()` inside a handler; cleared by the next compute that goes ahead.
		std::atomic<bool> m_stoppedInCallback{false};
		/// The gate of the message handler and the peer signals; closed by `stop()`.
		Threading::CallbackGate m_callbacks{"ConnectionLatencyMeasuringAlgorithm"};
	};
}
