// The connection registries for text and byte-buffer messages.

#include "NetTestUtils.h"
#include "support/PeerProcess.h"
#include "network/ConnectionFactory.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/UDPSocket.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"
#include "support/LogCapture.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;

namespace
{
	const std::vector<std::string> kNames{"TCP Socket Server", "TCP Socket Client", "Websocket Server", "UDP Socket", "Websocket Client"};

	/// key and value text of every parameter, in order
	std::vector<std::pair<std::string, std::string>> contents(const Properties& properties)
	{
		std::vector<std::pair<std::string, std::string>> result;
		for (const auto& param : properties.params())
			result.emplace_back(param.key, param.value.toText());
		return result;
	}

	/// The names of the registry that the library registers itself. They come first: a test
	/// of this process may have registered more after them (entries are never removed).
	template<typename T>
	std::vector<std::string> builtInNames(const ConnectionFactory<T>& factory)
	{
		std::vector<std::string> names = factory.supportedConnections();
		names.resize(std::min(names.size(), kNames.size()));
		return names;
	}

	template<typename T>
	void defaultsAndNames()
	{
		auto& factory = ConnectionFactory<T>::instance();
		EXPECT_EQ(builtInNames(factory), kNames);
		using Contents = std::vector<std::pair<std::string, std::string>>;
		EXPECT_EQ(contents(*factory.connectionProperties("Websocket Client")), (Contents{{"hostIp", ""}, {"hostPort", "0"}, {"connectionTimeout", "50"}}));
		EXPECT_EQ(contents(*factory.connectionProperties("Websocket Server")), (Contents{{"hostIp", ""}, {"hostPort", "0"}, {"threads", "1"}}));
		EXPECT_EQ(contents(*factory.connectionProperties("TCP Socket Client")), (Contents{{"hostIp", ""}, {"hostPort", "0"}}));
		EXPECT_EQ(contents(*factory.connectionProperties("TCP Socket Server")), (Contents{{"hostIp", ""}, {"hostPort", "0"}, {"threads", "1"}}));
		EXPECT_EQ(contents(*factory.connectionProperties("UDP Socket")), (Contents{{"ownIp", ""}, {"ownPort", "0"}, {"peerIp", ""}, {"peerPort", "0"}}));
		std::string host;
		int port = -1;
		const auto block = *factory.connectionProperties("TCP Socket Client");
		EXPECT_TRUE(block.param("hostIp", host));
		EXPECT_TRUE(block.param("hostPort", port));
		EXPECT_EQ(port, 0);

		LogCapture cap(Log::Debug);
		for (const char* unknown : {"tcp socket client", "UDP Socket ", "", "Serial"})
		{
			EXPECT_FALSE(factory.connectionProperties(unknown).has_value()) << unknown;
			EXPECT_EQ(factory.createConnection(unknown, Properties()), nullptr) << unknown;
		}
		EXPECT_TRUE(cap.entries().empty()) << cap.dump();
	}
}

TEST(ConnectionFactory, TextRegistryDefaultsAndNames)
{
	defaultsAndNames<std::string>();
}

TEST(ConnectionFactory, BinaryRegistryDefaultsAndNames)
{
	defaultsAndNames<ByteBuffer>();
}

TEST(ConnectionFactory, DuplicateRegistrationWarnsAndReplaces)
{
	auto& factory = ConnectionFactory<ByteBuffer>::instance();
	int created = 0;
	ConnectionBlueprint<ByteBuffer> replacement;
	replacement.name = "UDP Socket";
	replacement.connectionProperties = [] {
		Properties p;
		p.setParam("only", 1);
		return p;
	};
	replacement.createConnection = [&created](const Properties&) -> std::unique_ptr<TypedConnectionBase<ByteBuffer>> {
		++created;
		return nullptr;
	};
	{
		LogCapture cap(Log::Debug);
		EXPECT_TRUE(factory.registerBlueprint(std::move(replacement)));
		EXPECT_EQ(cap.count(Log::Warning, "", "The connection protocol was already registered, overwriting the previous entry"), 1);
		EXPECT_EQ(cap.entries().size(), 1u);
	}
	const std::vector<std::string> names = factory.supportedConnections();
	EXPECT_EQ(builtInNames(factory), kNames);
	EXPECT_EQ(factory.createConnection("UDP Socket", Properties()), nullptr);
	EXPECT_EQ(created, 1);
	EXPECT_TRUE(factory.connectionProperties("UDP Socket")->hasParam("only"));

	// Put the built-in entry back for the other tests of this process.
	LogCapture quiet;
	factory.registerBlueprint(UDPSocket<ByteBuffer>::blueprint());
	EXPECT_FALSE(factory.connectionProperties("UDP Socket")->hasParam("only"));
	EXPECT_EQ(factory.supportedConnections(), names);
}

// Entries are never removed: this test leaves two more names in the binary registry (the other
// tests of this process count only the built-in names, which come first).
TEST(ConnectionFactory, LaterProtocolsFollowTheBuiltInOnesInRegistrationOrder)
{
	auto& factory = ConnectionFactory<ByteBuffer>::instance();
	auto blueprint = [](const char* name) {
		ConnectionBlueprint<ByteBuffer> result;
		result.name = name;
		result.connectionProperties = [] { return Properties(); };
		result.createConnection = [](const Properties&) -> std::unique_ptr<TypedConnectionBase<ByteBuffer>> { return nullptr; };
		return result;
	};
	// The names registered before, by the library and (in a repeated run) by this test.
	std::vector<std::string> expected = factory.supportedConnections();
	ASSERT_EQ(builtInNames(factory), kNames);
	for (const char* name : {"Serial Line", "A Pipe"})
		if (std::find(expected.begin(), expected.end(), name) == expected.end())
			expected.push_back(name);
	{
		LogCapture quiet; // a repeated run replaces its own entries
		EXPECT_TRUE(factory.registerBlueprint(blueprint("Serial Line")));
		EXPECT_TRUE(factory.registerBlueprint(blueprint("A Pipe")));
	}
	EXPECT_EQ(factory.supportedConnections(), expected);
	{
		// Replacing an entry, built-in or not, moves no name.
		LogCapture quiet;
		factory.registerBlueprint(blueprint("Serial Line"));
		factory.registerBlueprint(UDPSocket<ByteBuffer>::blueprint());
		factory.registerBlueprint(WebsocketClient<ByteBuffer>::blueprint());
	}
	EXPECT_EQ(factory.supportedConnections(), expected);
	// The text registry has its own entries.
	EXPECT_EQ(ConnectionFactory<std::string>::instance().supportedConnections(), kNames);
}

TEST(ConnectionFactoryNet, CreatorsConnectOrRunAtOnce)
{
	auto& factory = ConnectionFactory<std::string>::instance();

	// Servers on a free port run at once.
	Properties wsServerBlock = *factory.connectionProperties("Websocket Server");
	wsServerBlock.setParam("hostIp", std::string("127.0.0.1"));
	auto wsServer = factory.createConnection("Websocket Server", wsServerBlock);
	auto* ws = dynamic_cast<WebsocketServer<std::string>*>(wsServer.get());
	ASSERT_TRUE(ws);
	EXPECT_TRUE(ws->isRunning());

	auto tcpServer = factory.createConnection("TCP Socket Server", *factory.connectionProperties("TCP Socket Server"));
	auto* tcp = dynamic_cast<TCPSocketServer<std::string>*>(tcpServer.get());
	ASSERT_TRUE(tcp);
	EXPECT_TRUE(tcp->isRunning());

	// Clients connect at once.
	Properties wsClientBlock = *factory.connectionProperties("Websocket Client");
	wsClientBlock.setParam("hostIp", std::string("127.0.0.1"));
	wsClientBlock.setParam("hostPort", static_cast<int>(ws->boundPort()));
	wsClientBlock.setParam("connectionTimeout", 5000.0);
	auto wsClient = factory.createConnection("Websocket Client", wsClientBlock);
	auto* wsc = dynamic_cast<WebsocketClient<std::string>*>(wsClient.get());
	ASSERT_TRUE(wsc);
	EXPECT_TRUE(wsc->isConnected());

	Properties tcpClientBlock;
	tcpClientBlock.setParam("hostIp", std::string("127.0.0.1"));
	tcpClientBlock.setParam("hostPort", static_cast<int>(tcp->boundPort()));
	auto tcpClient = factory.createConnection("TCP Socket Client", tcpClientBlock);
	auto* tcpc = dynamic_cast<TCPSocketClient<std::string>*>(tcpClient.get());
	ASSERT_TRUE(tcpc);
	EXPECT_TRUE(tcpc->isConnected());

	// A client towards a closed port is returned unconnected after its full wait.
	Properties closedBlock = tcpClientBlock;
	const auto closedPort = HeldPort::tcp();   // bound by the test, listened on by nobody
	ASSERT_NE(closedPort.port(), 0);
	closedBlock.setParam("hostPort", static_cast<int>(closedPort.port()));
	std::unique_ptr<TypedConnectionBase<std::string>> unconnected;
	const auto took = elapsedMs([&] { unconnected = factory.createConnection("TCP Socket Client", closedBlock); });
	ASSERT_TRUE(unconnected);
	EXPECT_FALSE(dynamic_cast<TCPSocketClient<std::string>*>(unconnected.get())->isConnected());
	EXPECT_GE(took, 500);
	EXPECT_LT(took, 500 + kLoadedMachineSlackMs);

	// UDP: the default block has no own address, so construction fails; with one it runs.
	EXPECT_THROW(factory.createConnection("UDP Socket", *factory.connectionProperties("UDP Socket")), boost::system::system_error);
	Properties udpBlock = *factory.connectionProperties("UDP Socket");
	udpBlock.setParam("ownIp", std::string("127.0.0.1"));
	udpBlock.setParam("peerIp", std::string("127.0.0.1"));
	const auto peerPort = HeldPort::udp();
	udpBlock.setParam("peerPort", static_cast<int>(peerPort.port()));
	auto udp = factory.createConnection("UDP Socket", udpBlock);
	auto* u = dynamic_cast<UDPSocket<std::string>*>(udp.get());
	ASSERT_TRUE(u);
	EXPECT_TRUE(u->isRunning());

	// Out-of-range ports are refused, not wrapped.
	udpBlock.setParam("ownPort", 70000);
	EXPECT_EQ(factory.createConnection("UDP Socket", udpBlock), nullptr);
}

TEST(ConnectionFactoryNet, WebsocketClientTimeoutIsTruncated)
{
	auto& factory = ConnectionFactory<ByteBuffer>::instance();
	Properties block = *factory.connectionProperties("Websocket Client");
	block.setParam("hostIp", std::string("127.0.0.1"));
	const auto closedPort = HeldPort::tcp();   // bound by the test, listened on by nobody
	ASSERT_NE(closedPort.port(), 0);
	block.setParam("hostPort", static_cast<int>(closedPort.port()));
	block.setParam("connectionTimeout", 199.9);
	const auto took = elapsedMs([&] { factory.createConnection("Websocket Client", block); });
	EXPECT_GE(took, 199);
	EXPECT_LT(took, 199 + kLoadedMachineSlackMs);

	block.removeParam("connectionTimeout");
	const auto defaultTook = elapsedMs([&] { factory.createConnection("Websocket Client", block); });
	EXPECT_GE(defaultTook, 50);
	EXPECT_LT(defaultTook, took);
}
