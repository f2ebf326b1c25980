// The latency test between two ends of a link: wire texts, evaluation, mended races, and the panel.

#include "network/ConnectionLatencyMeasuringAlgorithm.h"
#include "network/ConnectionLatencyMeasuringController.h"

#include "NetTestUtils.h"
#include "host/core/Properties.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/PropertiesWidget.h"
#include "network/ClientConnectionBase.h"
#include "network/ConnectionFactory.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketServer.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestWait.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;

namespace ConnectionLatencyTestHelpers
{
	using Algo = ConnectionLatencyMeasuringAlgorithm;

	/// "%f" of a number: an optional minus, digits, a point and exactly six digits.
	bool isFixedSixDecimals(const std::string& text)
	{
		// A leading minus is skipped before the digits are counted. For "-12.345678", i starts at
		// 1 and stops at 3 on the point, and 10 - 3 - 1 leaves six decimals.
		std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
		const std::size_t digitsFrom = i;
		// The cast matters because std::isdigit is undefined for negative char values, which bytes
		// above 127 can be.
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
			++i;
		// At least one digit must precede the point, so ".123456", "-" and "nan" are refused. The
		// size test stands before text[i] so that a text of digits alone is not read past its end.
		if (i == digitsFrom || i >= text.size() || text[i] != '.')
			return false;
		const std::size_t decimals = text.size() - i - 1;
		for (std::size_t k = i + 1; k < text.size(); ++k)
			if (!std::isdigit(static_cast<unsigned char>(text[k])))
				return false;
		return decimals == 6;
	}

	// rfind with position 0 looks at the very start only, so it is a "starts with" test. It must
	// come first: substr would throw for a text shorter than the head. Callers whose peer puts its
	// own word in front pass a longer head.
	bool isLatencyReply(const std::string& text, const std::string& head = "Latency: ")
	{
		return text.rfind(head, 0) == 0 && isFixedSixDecimals(text.substr(head.size()));
	}

	/// "<head><number> ms" with a number that reads as a double.
	bool isMillisecondsText(const std::string& text, const std::string& head)
	{
		const std::string tail = " ms";
		// The size test asks for at least one character between head and tail. It also keeps the
		// subtractions here and in the next line from wrapping below zero, so it has to stay ahead
		// of the compare.
		if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() + 1 || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
			return false;
		const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
		// std::stod stops quietly at the first character it cannot use, so the count of characters
		// read is compared with the whole length: "1.5x" reads 3 of 4 and fails. A "nan" is a
		// number to stod and passes. Out-of-range values throw and end in the catch below.
		std::size_t used = 0;
		try
		{
			std::stod(number, &used);
		}
		catch (const std::exception&)
		{
			return false;
		}
		return used == number.size();
	}

	// The port has to be read from the concrete server type, hence the casts. A null pointer, a
	// client or a UDP connection falls through to 0, which callers take as "no port".
	unsigned short boundPortOf(TypedConnectionBase<std::string>* connection)
	{
		if (auto* ws = dynamic_cast<WebsocketServer<std::string>*>(connection))
			return ws->boundPort();
		if (auto* tcp = dynamic_cast<TCPSocketServer<std::string>*>(connection))
			return tcp->boundPort();
		return 0;
	}

	/// Messages containing `fragment` at that level with the empty category.
	int countWith(const LogCapture& cap, Log::Level level, const std::string& fragment)
	{
		int n = 0;
		for (const auto& e : cap.entries())
			if (e.level == level && e.category.empty() && e.message.find(fragment) != std::string::npos)
				++n;
		return n;
	}

	// Level and category are ignored here, unlike in countWith. The order of the capture is kept,
	// so front() is the earliest match and size() tells how often an evaluation was logged.
	std::vector<std::string> messagesStartingWith(const LogCapture& cap, const std::string& head)
	{
		std::vector<std::string> result;
		for (const auto& e : cap.entries())
			if (e.message.rfind(head, 0) == 0)
				result.push_back(e.message);
		return result;
	}

	std::unique_ptr<Algo> makeSide(const std::string& protocol, const std::string& host, int port)
	{
		auto side = std::make_unique<Algo>();
		side->connectionProtocol.setValue(protocol);
		// The properties are read after the protocol is set, because a protocol change loads that
		// protocol's defaults. Host and port written earlier would be lost.
		Properties p = side->protocolProperties();
		p.setParam("hostIp", host);
		p.setParam("hostPort", port);
		side->setProtocolProperties(p);
		side->compute();
		// An EXPECT is used because gtest's ASSERT macros need a function returning void. A side
		// whose compute failed is therefore still returned, and the callers check the connection
		// themselves.
		EXPECT_EQ(side->status(), Algorithm::StatusSuccess) << protocol;
		return side;
	}

	/// A server side and a connected client side of one protocol pair.
	struct Link
	{
		// Members are destroyed in reverse order, so the client side goes away before the server
		// it is connected to.
		std::unique_ptr<Algo> server;
		std::unique_ptr<Algo> client;
	};

	Link connectPair(const std::string& serverProtocol, const std::string& clientProtocol)
	{
		Link link;
		// Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The
		// server must be computed first, since the client needs the port that was really bound.
		link.server = makeSide(serverProtocol, "127.0.0.1", 0);
		const unsigned short port = boundPortOf(link.server->connection());
		EXPECT_NE(port, 0);
		link.client = makeSide(clientProtocol, "127.0.0.1", port);
		auto* client = dynamic_cast<ClientConnectionBase<std::string>*>(link.client->connection());
		auto* server = dynamic_cast<ServerConnectionBase<std::string>*>(link.server->connection());
		EXPECT_TRUE(client && server);
		if (client && server)
		{
			// Both ends are asked, because one can know of the connection before the other does. A
			// test started in between could send "START" while the server still has no client.
			EXPECT_TRUE(waitFor([&] { return client->isConnected() && server->connectedClients() == 1; }));
		}
		return link;
	}

	/// A test run from the client side: the server side receives and echoes.
	void measureOver(const std::string& serverProtocol, const std::string& clientProtocol, bool messagesKeptApart)
	{
		// Declared before the link, so it is destroyed after both sides and can still take what
		// they log while shutting down. Both ends live in this process, so one capture holds the
		// messages of sender and receiver. Debug is needed for the "Forwarding: " messages.
		LogCapture cap(Log::Debug);
		MessageCollector<std::string> atClient;   // outlives the connections that feed it
		Link link = connectPair(serverProtocol, clientProtocol);
		ASSERT_TRUE(link.server && link.client);
		// Attached before start(), so that no echo or reply can slip past the collector.
		atClient.attach(link.client->connection()->signalMessageReceived);
		link.client->timeBetweenMessagesMs.setValue(10);

		link.client->start();
		EXPECT_TRUE(link.client->isSending());
		// A forwarded data line shows that "START" has arrived and that the receiver is at work,
		// so the role and state checks below need no wait of their own.
		ASSERT_TRUE(waitFor([&] { return countWith(cap, Log::Debug, "Forwarding: [TIMESTAMP]:") >= 20; })) << cap.dump();
		if (messagesKeptApart)
		{
			// "START" left before the first line, so the receiver kept and echoed line 0 too (a
			// stream transport may deliver line 0 in one text with "START", which is then a start).
			const auto forwarded = messagesStartingWith(cap, "Forwarding: ");
			ASSERT_FALSE(forwarded.empty());
			// Both searches must hit the same position, which means the first id in the text is 0.
			// Looking for "[ID]:0\n" alone would also accept a text in which id 0 comes after
			// another line.
			EXPECT_EQ(forwarded.front().find("[ID]:"), forwarded.front().find("[ID]:0\n")) << forwarded.front();
		}
		// Role 1 is the receiver. The server side has it because "START" reached it, not because
		// it is the listening end; the GUI test below runs the roles the other way round.
		EXPECT_EQ(link.server->role(), 1);
		EXPECT_TRUE(link.server->isMeasuring());
		EXPECT_EQ(cap.count(Log::Info, "", "Receiver: START received"), 1);

		link.client->stop();
		EXPECT_FALSE(link.client->isSending());
		// The receiver's reply to "STOP".
		ASSERT_TRUE(waitFor([&] {
			for (const auto& text : atClient.texts())
				if (isLatencyReply(text))
					return true;
			return false;
		})) << cap.dump();
		// The reply at the client and the log message of the receiver are waited for separately,
		// so the test assumes no order between the two threads.
		ASSERT_TRUE(waitFor([&] { return !messagesStartingWith(cap, "Average Peer Latency: ").empty(); })) << cap.dump();
		EXPECT_FALSE(link.server->isMeasuring());

		// Sender: lost echoes and half the round trip; receiver: its mean.
		const auto lost = messagesStartingWith(cap, "Lost Echo Messages: ");
		ASSERT_EQ(lost.size(), 1u) << cap.dump();
		// The number of lost echoes depends on timing, so the check is just that a number follows
		// the head: stoull throws if it finds no digits.
		EXPECT_NO_THROW(std::stoull(lost[0].substr(std::string("Lost Echo Messages: ").size()))) << lost[0];
		const auto echo = messagesStartingWith(cap, "Average Echo Latency: ");
		ASSERT_EQ(echo.size(), 1u);
		EXPECT_TRUE(isMillisecondsText(echo[0], "Average Echo Latency: ")) << echo[0];
		const auto peer = messagesStartingWith(cap, "Average Peer Latency: ");
		ASSERT_EQ(peer.size(), 1u);
		EXPECT_TRUE(isMillisecondsText(peer[0], "Average Peer Latency: ")) << peer[0];
		EXPECT_EQ(countWith(cap, Log::Error, "Failed to parse message"), 0) << cap.dump();
	}
}

using namespace ConnectionLatencyTestHelpers;

TEST(ConnectionLatency, ConstructionOffersTheRegistryAndStoresTheProtocolBlock)
{
	Algo algo;
	const auto names = ConnectionFactory<std::string>::instance().supportedConnections();
	ASSERT_FALSE(names.empty());
	// The default protocol is the first name the factory lists, so the order of registration is
	// part of what this test fixes, as is the order in the joined text below.
	EXPECT_EQ(algo.connectionProtocol.value(), names.front());
	EXPECT_EQ(algo.connectionProtocol.value(), "TCP Socket Server");
	EXPECT_EQ(algo.connectionProtocol.label(), "Connection type");
	EXPECT_EQ(algo.connectionProtocol.paramType(), 9);
	const std::string joined = "TCP Socket Server,TCP Socket Client,Websocket Server,UDP Socket,Websocket Client";
	EXPECT_EQ(algo.connectionProtocol.attribute("values"), joined);
	EXPECT_EQ(algo.connectionProtocol.attribute("keys"), joined);
	EXPECT_EQ(algo.timeBetweenMessagesMs.value(), 100u);
	EXPECT_EQ(algo.protocolProperties(), *ConnectionFactory<std::string>::instance().connectionProperties(names.front()));

	// A protocol change loads its defaults; stored settings win over them.
	LogCapture cap(Log::Debug);
	// The capture was created after the constructor ran, so the count of 1 belongs to this change
	// alone.
	algo.connectionProtocol.setValue("UDP Socket");
	EXPECT_EQ(cap.count(Log::Info, "", "connection type changed"), 1);
	std::string key;
	// The key "peerIp" belongs to the UDP settings, so finding it shows that the block was
	// exchanged along with the protocol.
	EXPECT_TRUE(algo.protocolProperties().param("peerIp", key));

	Properties stored;
	algo.configuration(&stored);
	const Properties* block = stored.subProperties("Connection Properties");
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->name(), "Connection Properties");

	Algo other;
	Properties changed = stored;
	// The port is altered in a copy of the stored settings, so the value read back further down
	// can come from nowhere but configure().
	changed.subProperties("Connection Properties")->setParam("peerPort", 4711);
	changed.setParam("timeBetweenMessagesMs", 7ULL);
	// A fresh object starts as "TCP Socket Server", so configure() has to change the protocol,
	// which loads the UDP defaults, and must put the stored block in after that. In the opposite
	// order the defaults would overwrite 4711.
	other.configure(&changed);
	EXPECT_EQ(other.connectionProtocol.value(), "UDP Socket");
	EXPECT_EQ(other.timeBetweenMessagesMs.value(), 7u);
	int port = 0;
	EXPECT_TRUE(other.protocolProperties().param("peerPort", port));
	EXPECT_EQ(port, 4711);
	// Null settings must be accepted by both calls. There is nothing to compare; getting past
	// these lines is the check.
	other.configure(nullptr);
	other.configuration(nullptr);
}

TEST(ConnectionLatency, CreateCompatibleOnlyWithoutData)
{
	Algorithm* made = nullptr;
	// A null second argument asks whether creation is possible without creating anything.
	EXPECT_TRUE(Algo::createCompatible(DataList(), nullptr));
	ASSERT_TRUE(Algo::createCompatible(DataList(), &made));
	ASSERT_NE(made, nullptr);
	// The object made by createCompatible belongs to the caller.
	delete made;
	PointCloud someData;
	made = nullptr;
	// On refusal the output pointer must stay as it was, which is why it is set back to null
	// beforehand.
	EXPECT_FALSE(Algo::createCompatible(DataList({&someData}), &made));
	EXPECT_EQ(made, nullptr);
}

TEST(ConnectionLatency, ComputeWithUnknownProtocolFails)
{
	LogCapture cap(Log::Debug);
	Algo algo;
	int created = 0;
	algo.signalConnectionCreated.connect([&] { ++created; });
	algo.connectionProtocol.setValue("Serial Line");
	// An unknown protocol is accepted by the parameter and leaves an empty block. The failure
	// shows up later, in compute(), with the status, no created signal and no connection.
	EXPECT_TRUE(algo.protocolProperties().params().empty());
	algo.compute();
	EXPECT_EQ(algo.status(), Algorithm::StatusFailed);
	EXPECT_EQ(created, 0);
	EXPECT_EQ(algo.connection(), nullptr);
	EXPECT_EQ(cap.count(Log::Error, "ConnectionLatencyTestAlgorithm", "Could not create Connection"), 1) << cap.dump();
}

TEST(ConnectionLatency, ParsesDataLinesByTheirFirstMarkers)
{
	Algo algo;
	struct Case
	{
		std::string text;
		int id;
		long long stamp;
	};
	// Failure is reported as the pair -1 and -1, with one error logged. Other negative numbers are
	// valid results, as the case with -3 and -5 shows. A line that really carried -1 for both
	// would look the same as a failure in the returned pair, so the table has none.
	const std::vector<Case> cases{
		{"[TIMESTAMP]:1700000000123[ID]:0\n", 0, 1700000000123LL},
		{"[TIMESTAMP]:-5[ID]:-3\n", -3, -5},
		{"[TIMESTAMP]:12[ID]:7\n[TIMESTAMP]:99[ID]:8\n", 7, 12},   // several lines: the first
		{"[TIMESTAMP]: 42xyz[ID]:  9 tail\n", 9, 42},               // leading blanks, trailing rest
		{"[TIMESTAMP]:1[ID]:2147483647\n", 2147483647, 1},
		{"no markers at all", -1, -1},
		{"[TIMESTAMP]:12[ID]:7", -1, -1},                          // no line end
		{"[TIMESTAMP]:abc[ID]:7\n", -1, -1},
		{"[TIMESTAMP]:12[ID]:seven\n", -1, -1},
		{"[TIMESTAMP]:12[ID]:2147483648\n", -1, -1},                // id overflows 32 bits
		{"[TIMESTAMP]:99999999999999999999[ID]:1\n", -1, -1},      // stamp overflows 64 bits
		{"[ID]:7\n[TIMESTAMP]:12", -1, -1},                         // id before stamp
		{"", -1, -1},
	};
	for (const Case& c : cases)
	{
		// A new capture for each case keeps the error count to the one text under test.
		LogCapture cap(Log::Debug);
		const auto [id, stamp] = algo.processStringMessage(c.text);
		EXPECT_EQ(id, c.id) << c.text;
		EXPECT_EQ(stamp, c.stamp) << c.text;
		EXPECT_EQ(cap.count(Log::Error, "", "Failed to parse message"), c.id == -1 && c.stamp == -1 ? 1 : 0) << c.text;
	}
}

TEST(ConnectionLatency, ReceiverKeepsTheLastHundredAndCountsBadTextsAtEvaluation)
{
	LogCapture cap(Log::Debug);
	Algo algo;   // no connection: what it sends goes nowhere
	int started = 0;
	int stopped = 0;
	algo.signalPeerStarted.connect([&] { ++started; });
	algo.signalPeerStopped.connect([&] { ++stopped; });
	// The message goes straight into onMessage on the test's own thread, so the checks can follow
	// each call without waiting.
	auto deliver = [&](const std::string& text) { algo.onMessage(std::make_shared<const std::string>(text)); };

	deliver("[TIMESTAMP]:1[ID]:0\n");   // before START: dropped
	// A null message must be tolerated, and before "START" neither this nor the data line above
	// may be kept.
	algo.onMessage(nullptr);
	deliver("START");
	EXPECT_EQ(started, 1);
	EXPECT_EQ(algo.role(), 1);
	EXPECT_TRUE(algo.isMeasuring());
	const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
	// After "START" come 150 lines and 4 bad texts, 154 in all. Keeping 100 drops the first 54, so
	// ids 54 to 149 remain beside the bad ones. The stamps lie one second in the past to give the
	// mean a known lower limit.
	for (int i = 0; i < 150; ++i)
		deliver("[TIMESTAMP]:" + std::to_string(now - 1000) + "[ID]:" + std::to_string(i) + "\n");
	const std::vector<std::string> bad{"hello", "[TIMESTAMP]:x[ID]:1\n", "[ID]:3\n[TIMESTAMP]:5", "[TIMESTAMP]:1[ID]:99999999999\n"};
	for (const auto& text : bad)
		deliver(text);
	// Arriving texts are stored unread and parsed when the test is evaluated, so bad ones cause no
	// error before "STOP".
	EXPECT_EQ(countWith(cap, Log::Error, "Failed to parse message"), 0);   // not when they arrive
	deliver("STOP and START");   // a stop
	EXPECT_EQ(stopped, 1);
	EXPECT_FALSE(algo.isMeasuring());
	// 100 kept: the 4 bad ones and the last 96 lines.
	EXPECT_EQ(countWith(cap, Log::Error, "Failed to parse message"), 4) << cap.dump();
	const auto mean = messagesStartingWith(cap, "Average Peer Latency: ");
	ASSERT_EQ(mean.size(), 1u);
	const double value = std::stod(mean[0].substr(std::string("Average Peer Latency: ").size()));
	// Each stamp was already 1000 ms old when sent, so the mean cannot be lower; the upper limit
	// leaves a minute for slow machines. It also shows that bad texts stay out of the mean: a
	// stamp of -1 would count as a latency of the whole time since 1970, and a single one among
	// 100 would push the mean far past the limit.
	EXPECT_GE(value, 1000.0);
	EXPECT_LT(value, 1000.0 + 60000.0);

	// A second evaluation finds nothing: NaN on a receiver.
	EXPECT_TRUE(std::isnan(algo.averageLatency()));
}

TEST(ConnectionLatency, SenderWithoutEchoesReportsMinusOne)
{
	LogCapture cap(Log::Debug);
	Algo algo;
	// A new object counts as the sending side, which answers -1 when it has no echoes, where a
	// receiver with nothing to evaluate gives NaN.
	EXPECT_EQ(algo.averageLatency(), -1.0);
	EXPECT_EQ(cap.count(Log::Error, "", "No Latency computed on the sender side. Enable echo on the receiver side "), 1);
}

TEST(ConnectionLatencyNet, WebsocketPairMeasures)
{
	measureOver("Websocket Server", "Websocket Client", true);
}

TEST(ConnectionLatencyNet, TcpPairMeasures)
{
	// TCP is a byte stream and may join "START" with the first line, so the check on id 0 is left
	// out.
	measureOver("TCP Socket Server", "TCP Socket Client", false);
}

TEST(ConnectionLatency, SendingSideIgnoresStartAndStopEndsItsLoopBeforeEvaluating)
{
	LogCapture cap(Log::Debug);
	Algo algo;   // no connection: the loop's lines go nowhere
	int started = 0;
	int stopped = 0;
	algo.signalPeerStarted.connect([&] { ++started; });
	algo.signalPeerStopped.connect([&] { ++stopped; });
	algo.timeBetweenMessagesMs.setValue(1);
	algo.start();
	ASSERT_TRUE(algo.isSending());
	// Three sent lines make sure that id 0 is among them, so the echo built below matches a line
	// that was really sent.
	ASSERT_TRUE(waitFor([&] { return algo.sentLines() >= 3; }));
	algo.onMessage(std::make_shared<const std::string>("START"));
	// Role 0 is the sender. A "START" from the other side must not turn a running sender into a
	// receiver, so neither the signal nor the log message may appear.
	EXPECT_EQ(algo.role(), 0);
	EXPECT_EQ(started, 0);
	EXPECT_TRUE(algo.isSending());
	EXPECT_EQ(cap.count("Receiver: START received"), 0);

	// An echo of a line it sent, then "STOP" from the other side while the loop still runs.
	const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
	algo.onMessage(std::make_shared<const std::string>("[TIMESTAMP]:" + std::to_string(now) + "[ID]:0\n"));
	// By the time this call returns, the sending loop must have ended and the evaluation must have
	// run once. Evaluating while the loop still adds lines would count against a moving list.
	algo.onMessage(std::make_shared<const std::string>("STOP"));
	EXPECT_FALSE(algo.isSending());
	EXPECT_FALSE(algo.isMeasuring());
	EXPECT_EQ(stopped, 1);
	const auto lost = messagesStartingWith(cap, "Lost Echo Messages: ");
	ASSERT_EQ(lost.size(), 1u) << cap.dump();
	EXPECT_EQ(messagesStartingWith(cap, "Average Echo Latency: ").size(), 1u);
	// Stopping afterwards finds no loop: nothing more is sent or evaluated.
	algo.stop();
	EXPECT_EQ(messagesStartingWith(cap, "Lost Echo Messages: ").size(), 1u);
}

TEST(ConnectionLatencyNet, ComputeDuringATestStopsItFirst)
{
	LogCapture cap(Log::Debug);
	Link link = connectPair("TCP Socket Server", "TCP Socket Client");
	ASSERT_TRUE(link.server && link.client);
	link.client->timeBetweenMessagesMs.setValue(5);
	link.client->start();
	ASSERT_TRUE(waitFor([&] { return countWith(cap, Log::Debug, "Forwarding: ") >= 3; }));
	// compute() replaces the connection, so the running test has to be stopped while the old one
	// can still carry "STOP". The wait for the peer's mean below proves that it got through.
	link.client->compute();
	EXPECT_FALSE(link.client->isSending());
	EXPECT_FALSE(link.client->isMeasuring());
	EXPECT_EQ(link.client->status(), Algorithm::StatusSuccess);
	// The peer got "STOP" and evaluated.
	ASSERT_TRUE(waitFor([&] { return !messagesStartingWith(cap, "Average Peer Latency: ").empty(); })) << cap.dump();
	EXPECT_EQ(messagesStartingWith(cap, "Lost Echo Messages: ").size(), 1u);
}

namespace ConnectionLatencyTestHelpers
{
	/// Sender over TCP: START, then lines one at a time (each waits for its echo), then STOP.
	const char* const kPythonSender = R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(0.3)
buf = b''
def echo_of(line):
    global buf
    deadline = time.time() + 0.3
    while line not in buf and time.time() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    if line in buf:
        buf = buf[buf.index(line) + len(line):]
        return True
    return False
s.sendall(b'START')
ident = 0
started = time.time()
while time.time() - started < 20:
    line = ('[TIMESTAMP]:%d[ID]:%d\n' % (int(time.time() * 1000), ident)).encode()
    ident += 1
    s.sendall(line)
    if echo_of(line):
        break
ok = 0
for i in range(10):
    line = ('[TIMESTAMP]:%d[ID]:%d\n' % (int(time.time() * 1000), ident)).encode()
    ident += 1
    s.sendall(line)
    s.settimeout(10)
    if echo_of(line):
        ok += 1
print('ECHOED %d' % ok)
s.sendall(b'STOP')
s.settimeout(10)
while b'Latency: ' not in buf:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print('REPLY ' + buf[buf.index(b'Latency: '):].decode())
)";

	/// Receiver over TCP: serves one client, echoes every line, reports what it saw.
	const char* const kPythonReceiver = R"(
import socket, sys, time
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
print('PORT %d' % srv.getsockname()[1])
c, _ = srv.accept()
buf = b''
started = False
ids = []
times = []
reported = False
while True:
    chunk = c.recv(65536)
    if not chunk:
        break
    buf += chunk
    if not started and b'START' in buf:
        started = True
        buf = buf[buf.index(b'START') + 5:]
    while b'\n' in buf:
        line, buf = buf.split(b'\n', 1)
        c.sendall(line + b'\n')
        stamp, ident = line.split(b'[ID]:')
        ids.append(int(ident))
        # the sender's own time of sending (ms): its pacing, whenever this process got to read
        times.append(int(stamp.split(b'[TIMESTAMP]:')[1]) / 1000.0)
        if len(ids) >= 110 and not reported:
            reported = True
            print('SEEN 110')
    if b'STOP' in buf:
        break
gaps = sorted(b - a for a, b in zip(times, times[1:]))
print('IDS_IN_ORDER %s' % (ids == list(range(len(ids)))))
print('MEDIAN_GAP_MS %d' % round(gaps[len(gaps) // 2] * 1000))
print('STOP %d' % len(ids))
c.sendall(b'Latency: 1.000000')
time.sleep(0.5)
)";
}

TEST(ConnectionLatencyPeer, PythonSenderGetsEchoesAndTheLatencyReply)
{
	LogCapture cap(Log::Info);
	auto receiver = makeSide("TCP Socket Server", "127.0.0.1", 0);
	const unsigned short port = boundPortOf(receiver->connection());
	ASSERT_NE(port, 0);
	// The script gets the port as its first argument. It repeats data lines for up to 20 seconds
	// until one is echoed, because a line joined to "START" in one TCP text is taken as the start
	// and never comes back. Then it sends the ten lines that count.
	PeerProcess python("/usr/bin/python3", PeerProcess::python(kPythonSender, {std::to_string(port)}));
	ASSERT_TRUE(python.isRunning());
	// The 30 seconds cover the script's 20 second start phase. A missing line becomes an empty
	// text, so the comparison fails and prints the script's error output instead of throwing.
	EXPECT_EQ(python.readLine(std::chrono::seconds(30)).value_or(""), "ECHOED 10") << python.errorOutput();
	const auto reply = python.readLine(std::chrono::seconds(15)).value_or("");
	EXPECT_TRUE(isLatencyReply(reply, "REPLY Latency: ")) << reply << python.errorOutput();
	EXPECT_EQ(receiver->role(), 1);
	EXPECT_EQ(messagesStartingWith(cap, "Average Peer Latency: ").size(), 1u) << cap.dump();
	// The script ends with an exception, and so a non-zero exit code, if the connection closes
	// before a reply holding "Latency: " has come.
	EXPECT_EQ(python.wait(), 0) << python.errorOutput();
}

TEST(ConnectionLatencyPeer, PythonReceiverSeesPacedLinesAndSenderCountsLostEchoes)
{
	LogCapture cap(Log::Info);
	MessageCollector<std::string> echoes;   // outlives the connection that feeds it
	PeerProcess python("/usr/bin/python3", PeerProcess::python(kPythonReceiver));
	ASSERT_TRUE(python.isRunning());
	// The script listens on a port chosen by the system and prints it after listen(), so the
	// client can connect as soon as this line is read.
	const auto portLine = python.readLine();
	ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << python.errorOutput();
	auto sender = makeSide("TCP Socket Client", "127.0.0.1", std::stoi(portLine->substr(5)));
	auto* client = dynamic_cast<ClientConnectionBase<std::string>*>(sender->connection());
	ASSERT_NE(client, nullptr);
	// The sender must be connected before start(), since the script ignores data until it has seen
	// "START".
	ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
	echoes.attach(sender->connection()->signalMessageReceived);
	sender->timeBetweenMessagesMs.setValue(30);
	sender->start();
	// 110 lines are more than the 100 echoes kept, so some lines must turn out as lost even though
	// each one was echoed.
	ASSERT_TRUE(python.waitForLine("SEEN 110", std::chrono::seconds(60))) << python.errorOutput();
	sender->stop();
	// Taken after stop() has evaluated, so it may include texts that came too late for the
	// evaluation. That is why the limit below is 105 and not exactly 100.
	const std::size_t echoTexts = echoes.count();
	// The script prints ids, median gap and line count in this order after "STOP", and the reads
	// must follow the same order.
	EXPECT_EQ(python.readLine().value_or(""), "IDS_IN_ORDER True") << python.errorOutput();
	const auto gap = python.readLine().value_or("");
	ASSERT_EQ(gap.rfind("MEDIAN_GAP_MS ", 0), 0u) << gap << python.errorOutput();
	// The head "MEDIAN_GAP_MS " is 14 characters long. The median of the sender's own stamps is
	// used, so a few long stalls do not spoil it, and 20 to 90 is a wide band around the 30 ms
	// that were set.
	const int median = std::stoi(gap.substr(14));
	EXPECT_GE(median, 20) << gap;
	EXPECT_LE(median, 90) << gap;
	const auto stopLine = python.readLine().value_or("");
	ASSERT_EQ(stopLine.rfind("STOP ", 0), 0u) << stopLine << python.errorOutput();
	const int seen = std::stoi(stopLine.substr(5));
	EXPECT_GE(seen, 110);
	// The 100 kept echoes all match lines sent, so every older line counts as lost. TCP may
	// deliver several echoes as one text (one kept entry); only a machine so slow that fewer than
	// 100 texts arrived leaves more lines unmatched.
	const auto lost = messagesStartingWith(cap, "Lost Echo Messages: ");
	ASSERT_EQ(lost.size(), 1u) << cap.dump();
	const long long lostCount = std::stoll(lost[0].substr(std::string("Lost Echo Messages: ").size()));
	// With 112 lines seen, for example, 100 echoes are matched and exactly 12 are lost. In the
	// other branch fewer echoes may match, so the count can be higher, but it stays below the
	// number seen because at least one must match.
	if (echoTexts >= 105)
		EXPECT_EQ(lostCount, seen - 100) << echoTexts << " texts";
	else
	{
		EXPECT_GE(lostCount, seen - 100) << echoTexts << " texts";
		EXPECT_LT(lostCount, seen) << echoTexts << " texts";
	}
	EXPECT_EQ(python.wait(), 0) << python.errorOutput();
}

TEST(ConnectionLatencyControllerGui, ButtonsFollowTheTableAndProtocolChangeRebuildsTheForm)
{
	// Qt needs the application object before any widget is created.
	guiApp();
	Link link = connectPair("Websocket Server", "Websocket Client");
	ASSERT_TRUE(link.server && link.client);

	auto algo = std::make_unique<Algo>();
	auto controller = std::make_unique<WholePanel<ConnectionLatencyMeasuringController>>(algo.get());
	controller->init();
	QPushButton* start = controller->startButton();
	QPushButton* stop = controller->stopButton();
	ASSERT_TRUE(start && stop);
	EXPECT_EQ(start->text(), "Start Test");
	EXPECT_EQ(stop->text(), "Stop Test");
	EXPECT_FALSE(start->isEnabled());
	EXPECT_FALSE(stop->isEnabled());
	controller->show();
	EXPECT_TRUE(controller->computeButton()->isVisible());

	// Choosing another protocol in the form shows that protocol's keys.
	auto* combo = qobject_cast<QComboBox*>(controller->propertiesWidget()->control("connectionProtocol"));
	ASSERT_NE(combo, nullptr);
	const int udp = combo->findText("UDP Socket");
	ASSERT_GE(udp, 0);
	combo->setCurrentIndex(udp);
	// The form is rebuilt some time after the choice, so the new key is waited for. Once it is
	// there, the keys of the former protocol must be gone.
	ASSERT_TRUE(waitFor([&] { return controller->propertiesWidget()->control("Connection Properties/peerIp") != nullptr; }));
	EXPECT_EQ(algo->connectionProtocol.value(), "UDP Socket");
	EXPECT_EQ(controller->propertiesWidget()->control("Connection Properties/hostIp"), nullptr);
	std::string peerIp;
	EXPECT_TRUE(algo->protocolProperties().param("peerIp", peerIp));

	// Back to a client of the server above, then Compute.
	combo = qobject_cast<QComboBox*>(controller->propertiesWidget()->control("connectionProtocol"));
	// The combo box is looked up again because the rebuild may have replaced it; the earlier
	// pointer must not be used any more.
	ASSERT_NE(combo, nullptr);
	combo->setCurrentIndex(combo->findText("Websocket Client"));
	ASSERT_TRUE(waitFor([&] { return controller->propertiesWidget()->control("Connection Properties/hostIp") != nullptr; }));
	// Read after the form has changed to the new protocol, so that the address and port are put
	// into the client's settings and not into the UDP ones.
	Properties p = algo->protocolProperties();
	p.setParam("hostIp", std::string("127.0.0.1"));
	p.setParam("hostPort", static_cast<int>(boundPortOf(link.server->connection())));
	algo->setProtocolProperties(p);
	controller->computeButton()->click();
	ASSERT_EQ(algo->status(), Algorithm::StatusSuccess);
	EXPECT_TRUE(start->isEnabled());
	EXPECT_FALSE(stop->isEnabled());
	EXPECT_FALSE(controller->computeButton()->isVisible());
	auto* server = dynamic_cast<ServerConnectionBase<std::string>*>(link.server->connection());
	// Two clients: the one from connectPair and the panel's own. Starting before the second is
	// known to the server could leave the panel without "START".
	ASSERT_TRUE(waitFor([&] { return server->connectedClients() == 2; }));

	// The other end starts: this side becomes receiver and Start goes grey (queued to this thread).
	link.server->start();
	ASSERT_TRUE(waitFor([&] { return algo->role() == 1 && !start->isEnabled(); }));
	link.server->stop();
	ASSERT_TRUE(waitFor([&] { return start->isEnabled(); }));

	start->click();
	EXPECT_FALSE(start->isEnabled());
	EXPECT_TRUE(stop->isEnabled());
	EXPECT_TRUE(algo->isMeasuring());
	stop->click();
	// Stop stays enabled after a test has been stopped, while after Compute it was disabled. Both
	// states are intended by this test.
	EXPECT_TRUE(start->isEnabled());
	EXPECT_TRUE(stop->isEnabled());
	EXPECT_FALSE(algo->isMeasuring());

	// The controller was given a plain pointer to the algorithm, so it has to go first.
	controller.reset();
	algo.reset();
}

TEST(ConnectionLatencyControllerGui, AComputeInThePeersSlotOnTheIoThreadReachesTheButtonsOnTheGuiThread)
{
	guiApp();
	auto algo = std::make_unique<Algo>();
	algo->connectionProtocol.setValue("TCP Socket Server");
	Properties local = algo->protocolProperties();
	local.setParam("hostIp", std::string("127.0.0.1"));
	algo->setProtocolProperties(local);
	// As the contract allows: a slot of "START" arriving computes again, on that thread.
	Algo* measuring = algo.get();
	// Connected before the panel exists. The checks below expect the change for the created
	// connection to reach the panel ahead of the one for "START".
	auto computing = algo->signalPeerStarted.connect([measuring] { measuring->compute(); });
	auto controller = std::make_unique<WholePanel<ConnectionLatencyMeasuringController>>(algo.get());
	controller->init();
	controller->show();
	QPushButton* start = controller->startButton();
	QPushButton* stop = controller->stopButton();
	ASSERT_TRUE(start && stop);

	// This thread plays the part of the connection's IO thread. Joining it first means compute()
	// is finished and no other thread is running the slot during the checks.
	std::thread io([&] { measuring->onMessage(std::make_shared<const std::string>("START")); });
	io.join();
	ASSERT_EQ(algo->status(), Algorithm::StatusSuccess);
	ASSERT_NE(algo->connection(), nullptr);
	// Nothing of the panel was touched on that thread: the changes wait for the GUI thread.
	EXPECT_FALSE(start->isEnabled());
	EXPECT_FALSE(stop->isEnabled());
	EXPECT_TRUE(controller->computeButton()->isVisible());

	// Connection created (Compute hidden, Stop disabled), then "START" arrived (Start disabled).
	EXPECT_TRUE(waitFor([&] {
		QApplication::processEvents();
		return !controller->computeButton()->isVisible();
	}));
	EXPECT_FALSE(start->isEnabled());
	EXPECT_FALSE(stop->isEnabled());

	// The panel goes first, then the slot with its plain pointer is disconnected, and the
	// algorithm both refer to is destroyed last.
	controller.reset();
	computing->disconnect();
	algo.reset();
}
