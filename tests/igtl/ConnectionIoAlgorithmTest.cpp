// The IO algorithm that opens an OpenIGTLink connection: its keys and defaults, registration,
// the connection it makes and hands out once, and its panel.

#include "ConnectionTestSupport.h"
#include "support/TestPaths.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"

#include "igtl/ConnectionIoAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlLink;
using Quellmar::IGTL::ConnectionIoAlgorithm;

namespace ConnectionIoAlgorithmTests
{
	/// Servers made by the algorithm listen on loopback only while these tests run.
	class ConnectionIoAlgorithmNet : public ::testing::Test
	{
	protected:
		// The default listen address is static state of Connection, shared by all tests in the
		// process, so TearDown sets it again after each test.
		void SetUp() override { Connection::setDefaultListenAddress("127.0.0.1"); }
		void TearDown() override { Connection::setDefaultListenAddress(""); }

		/// A client of a port that the test holds bound and nobody listens on.
		void configureUnreachableClient(ConnectionIoAlgorithm& algorithm);

		// A member, not a local of the helper, so that the port stays bound until the test ends.
		HeldPort m_closedPort;
	};

	// The pointer is borrowed: it is null once takeOutput has handed the connection over, and
	// another compute replaces the connection behind it.
	Connection* heldConnection(const ConnectionIoAlgorithm& algorithm) { return algorithm.connection(); }

	template <typename T>
	T paramValue(const Properties& p, const std::string& key)
	{
		// Value-initialised, so a missing key fails the expectation and still returns a defined
		// value; the test goes on and reports the remaining keys too.
		T out{};
		EXPECT_TRUE(p.param(key, out)) << key;
		return out;
	}

	// Leaves out "Crc Check" and "reconnect", which therefore keep the algorithm's own values.
	void configureAlgorithm(ConnectionIoAlgorithm& algorithm, bool server, int port, const std::string& name = "IGTLink Connection")
	{
		Properties p;
		p.setParam("Connection Name", name);
		p.setParam("Host Name", std::string("127.0.0.1"));
		p.setParam("Port", port);
		p.setParam("Is Server", server);
		algorithm.configure(&p);
	}
}

using namespace ConnectionIoAlgorithmTests;

// An ASSERT in here returns only from this helper, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void ConnectionIoAlgorithmNet::configureUnreachableClient(ConnectionIoAlgorithm& algorithm)
{
	// A port that is bound but not listening refuses connections, and while it is held no other
	// program can start a server on it.
	m_closedPort = HeldPort::tcp();
	ASSERT_NE(m_closedPort.port(), 0);
	configureAlgorithm(algorithm, false, m_closedPort.port());
}

TEST(ConnectionIoAlgorithm, DefaultsAndKeys)
{
	ConnectionIoAlgorithm algorithm;
	Properties p;
	algorithm.configuration(&p);
	EXPECT_EQ(paramValue<std::string>(p, "Connection Name"), "IGTLink Connection");
	EXPECT_EQ(paramValue<std::string>(p, "Host Name"), "localhost");
	EXPECT_EQ(paramValue<int>(p, "Port"), 18944);
	EXPECT_EQ(paramValue<bool>(p, "Is Server"), true);
	EXPECT_EQ(paramValue<bool>(p, "Crc Check"), true);
	EXPECT_EQ(paramValue<bool>(p, "reconnect"), true);
	// Compares the keys in order too, so a renamed, added or reordered setting fails here.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"Connection Name", "Host Name", "Port", "Is Server", "Crc Check", "reconnect"}));
	EXPECT_EQ(algorithm.ioMode(), IoAlgorithm::Input);
	EXPECT_EQ(algorithm.locationFlags(), 8);
	EXPECT_EQ(algorithm.status(), Algorithm::StatusUnknown);
	EXPECT_TRUE(algorithm.takeOutput().empty());

	// Only two keys are given; the host name checked below must survive a partial configuration.
	Properties changed;
	changed.setParam("Port", 2000);
	changed.setParam("reconnect", false);
	algorithm.configure(&changed);
	EXPECT_EQ(algorithm.port.value(), 2000);
	EXPECT_FALSE(algorithm.reconnect.value());
	EXPECT_EQ(algorithm.hostName.value(), "localhost");
}

TEST(ConnectionIoAlgorithm, CreateCompatibleAndRegistration)
{
	Algorithm* made = nullptr;
	// A null second argument asks only whether the data fits, without making an algorithm.
	EXPECT_TRUE(ConnectionIoAlgorithm::createCompatible(DataList(), nullptr));
	ASSERT_TRUE(ConnectionIoAlgorithm::createCompatible(DataList(), &made));
	ASSERT_NE(made, nullptr);
	std::unique_ptr<Algorithm> owned(made);
	EXPECT_NE(dynamic_cast<ConnectionIoAlgorithm*>(owned.get()), nullptr);
	Connection other("other", "localhost", 1, false, true, false);
	// Reset because the pointer still holds the object now owned above; otherwise the null check
	// below could not show that a refusal creates nothing.
	made = nullptr;
	EXPECT_FALSE(ConnectionIoAlgorithm::createCompatible(DataList{&other}, &made));
	EXPECT_EQ(made, nullptr);

	StreamAlgorithmFactory factory;
	const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("IO;Streaming;IGTLink Connection", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.IgtlConnectionIo");
	EXPECT_TRUE(descriptor->io);
	EXPECT_EQ(factory.algorithmId<ConnectionIoAlgorithm>(), "Stream.IgtlConnectionIo");
	// The descriptor must give the same answer as createCompatible: this algorithm takes no input
	// data.
	EXPECT_FALSE(descriptor->compatible(DataList{&other}));
	auto algorithm = factory.instantiateIoAlgorithm("Stream.IgtlConnectionIo", DataList());
	ASSERT_TRUE(algorithm);
	EXPECT_NE(dynamic_cast<ConnectionIoAlgorithm*>(algorithm.get()), nullptr);
}

TEST_F(ConnectionIoAlgorithmNet, ServerWaitsWithoutLimitAndIsHandedOutOnce)
{
	LogCapture log;
	ConnectionIoAlgorithm algorithm;
	// Port 0 lets the system choose, so tests cannot collide on a fixed port; the real one is read
	// later with boundPort.
	configureAlgorithm(algorithm, true, 0, "Tracker Link");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	Connection* connection = heldConnection(algorithm);
	ASSERT_NE(connection, nullptr);
	EXPECT_EQ(connection->name(), "Tracker Link");
	EXPECT_EQ(connection->currentState(), Stream::Running);
	EXPECT_TRUE(connection->isServer());
	EXPECT_TRUE(connection->crcCheck());
	EXPECT_TRUE(connection->reconnect());
	// The stream already counts as running when compute returns, but the link reaches its waiting
	// state on another thread, so the test has to poll for it.
	ASSERT_TRUE(waitFor([&] { return connection->linkState() == Connection::WaitingForClient; }));
	// The message shows the configured port 0, not the one the system chose.
	EXPECT_EQ(log.count(Log::Info, "IGTL.Connection", "Set up server on: 127.0.0.1:0"), 1);

	// Taking the output moves ownership to the list, which must stay alive while connection is
	// used below. A second take is empty and the algorithm no longer holds the connection.
	OwningDataList first = algorithm.takeOutput();
	ASSERT_EQ(first.size(), 1u);
	EXPECT_EQ(first.get(0), connection);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_EQ(heldConnection(algorithm), nullptr);

	// Still waiting after more than a few accept periods; a client is then accepted.
	std::this_thread::sleep_for(500ms);
	EXPECT_EQ(connection->linkState(), Connection::WaitingForClient);
	PeerSocket client = PeerSocket::connectTo(connection->boundPort());
	EXPECT_TRUE(waitFor([&] { return connection->isConnected(); }));
	EXPECT_TRUE(connection->closeAsync().get());
	EXPECT_EQ(connection->linkState(), Connection::Disconnected);
}

TEST_F(ConnectionIoAlgorithmNet, ComputeTwiceClosesTheFirstConnection)
{
	LogCapture log;
	ConnectionIoAlgorithm algorithm;
	configureAlgorithm(algorithm, true, 0, "first");
	algorithm.compute();
	Connection* first = heldConnection(algorithm);
	// Waits for the port as well as the state, since the port has to be known before the second
	// compute closes this server.
	ASSERT_TRUE(waitFor([&] { return first->linkState() == Connection::WaitingForClient && first->boundPort() != 0; }));
	const int firstPort = first->boundPort();
	configureAlgorithm(algorithm, true, 0, "second");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	// The close has to be finished when compute returns, as the log is read without waiting.
	EXPECT_EQ(log.count(Log::Info, "IGTL.Connection", "first is disconnected!"), 1);
	// A plain blocking socket tries the old port: a connect that succeeds would mean the first
	// server still accepts.
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<std::uint16_t>(firstPort));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << "the first server still listens";
	::close(fd);

	// Just one connection comes out; the first was replaced, not queued beside the second.
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(output.get(0)->name(), "second");
}

TEST_F(ConnectionIoAlgorithmNet, UnreachableClientGivesStatusZeroAndNoLink)
{
	LogCapture log;
	ConnectionIoAlgorithm algorithm;
	ASSERT_NO_FATAL_FAILURE(configureUnreachableClient(algorithm));
	algorithm.compute();
	// Success means that the connection was made and its stream started, not that the peer was
	// reached. The connection is still handed out, and the failure shows in isConnected and in the
	// log.
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* connection = dynamic_cast<Connection*>(output.get(0));
	ASSERT_NE(connection, nullptr);
	EXPECT_EQ(connection->currentState(), Stream::Running);
	EXPECT_FALSE(connection->isConnected());
	EXPECT_EQ(log.count(Log::Error, "IGTL.Connection", "IGTLink Connection could not connect to the server!"), 1);
	EXPECT_TRUE(connection->closeAsync().get());
}

// A slot of the held connection may compute again on the connection's link thread while the panel
// edits the settings on the GUI thread: the compute reads each setting whole (a name longer than
// a short string's buffer, so that a torn copy would read freed or half-written memory).
TEST_F(ConnectionIoAlgorithmNet, SettingsEditedWhileAnotherThreadComputesAreReadWhole)
{
	LogCapture log;
	ConnectionIoAlgorithm algorithm;
	ASSERT_NO_FATAL_FAILURE(configureUnreachableClient(algorithm));
	algorithm.reconnect.setValue(false);
	const std::string first = "the first name of this connection, longer than a short string";
	const std::string second = "the second name of this connection, longer than a short string too";
	algorithm.connectionName.setValue(first);

	// Each compute replaces the connection of the one before, so twenty rounds give the edits many
	// chances to land in the middle of a read.
	constexpr int kComputes = 20;
	std::atomic<int> computed{0};
	// The two vectors need no lock: only the link thread writes them, and this thread reads them
	// after the join.
	std::vector<std::string> names;
	std::vector<int> statuses;
	std::thread link([&] {
		for (int i = 0; i < kComputes; ++i)
		{
			algorithm.compute();
			statuses.push_back(algorithm.status());
			// Looked up on the computing thread itself, so no other compute can replace the
			// connection before its name is read.
			if (Connection* connection = heldConnection(algorithm))
				names.push_back(connection->name());
			// Set last in each round, so the editing loop runs on until the final compute has
			// finished.
			computed = i + 1;
		}
	});
	for (int edit = 0; computed.load() < kComputes; ++edit)
	{
		// Alternates two long names with different text and length, so a mix of both equals
		// neither and fails the comparison below.
		algorithm.connectionName.setValue(edit % 2 ? first : second);
		algorithm.crcCheck.setValue(edit % 2 == 0);
		std::this_thread::yield();
	}
	link.join();

	// Checked after the join, on the test's own thread. A missing name would mean that some
	// compute left no connection behind.
	ASSERT_EQ(statuses.size(), std::size_t(kComputes));
	for (const int status : statuses)
		EXPECT_EQ(status, Algorithm::StatusSuccess);
	ASSERT_EQ(names.size(), std::size_t(kComputes));
	for (const std::string& name : names)
		EXPECT_TRUE(name == first || name == second) << name;
	// Twenty computes still leave one connection, the last; its name depends on timing, so either
	// is accepted.
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_TRUE(output.get(0)->name() == first || output.get(0)->name() == second);
}

TEST(ConnectionIoAlgorithmGui, PanelIsTheDefaultControllerWithStatus)
{
	// Must come before the controller is made, since Qt widgets need an application object.
	Quellmar::Test::guiApp();
	ConnectionIoAlgorithm algorithm;
	// Goes through the registered chain of controllers instead of building the panel directly, so
	// the test shows which one is chosen for this algorithm.
	std::unique_ptr<AlgorithmController> controller(StreamAlgorithmControllerFactory::createFromChain(StreamAlgorithmControllerFactory::controllerChain(), &algorithm));
	ASSERT_TRUE(controller);
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(controller.get());
	ASSERT_NE(panel, nullptr);
}

TEST(ConnectionIoAlgorithmPeer, DemoHostRunsTheConnectionAgainstImagerServer)
{
	const std::string imagerServer = exampleProgram("Imager", "ImagerServer");
	if (imagerServer.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	// Port 0: one of the system's choice, read back from the system (no probe connection, which
	// ImagerServer, serving one client at a time, would have to notice gone first).
	PeerProcess server(imagerServer, {"0", "10", (std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / "Imager" / "img").string()});
	ASSERT_TRUE(server.isRunning());
	// Waits until the server listens, so that the host started below does not try to connect too
	// early.
	const unsigned short port = server.waitForListeningPort();
	ASSERT_NE(port, 0);

	// The process ID in the name keeps test runs going on at the same time from overwriting each
	// other's settings.
	const std::filesystem::path config = std::filesystem::temp_directory_path() / ("quellmar-igtl-client-" + std::to_string(::getpid()) + ".json");
	{
		Properties p;
		p.setParam("Connection Name", std::string("Imager Link"));
		p.setParam("Host Name", std::string("127.0.0.1"));
		p.setParam("Port", static_cast<int>(port));
		p.setParam("Is Server", false);
		ASSERT_TRUE(PropertiesIO::saveToFile(p, config.string()));
	}
	// Runs the real program with the saved settings for three seconds, so the algorithm is reached
	// by its menu path and configured from a file as a user would do it.
	PeerProcess host(Quellmar::Test::buildDir() + "/bin/quellmar",
					 {"run", "IO;Streaming;IGTLink Connection", "--config", config.string(), "--seconds", "3"});
	ASSERT_TRUE(host.isRunning());
	// The first line gets a long limit because it includes the program's start; the later ones
	// follow a second apart. The rate stays at 0.0 while the link is up.
	EXPECT_TRUE(host.waitForLine("[1 s] Imager Link: Running, 0.0 fps", 60s)) << host.errorOutput();
	EXPECT_TRUE(host.waitForLine("[2 s] Imager Link: Running, 0.0 fps", 10s));
	EXPECT_TRUE(host.waitForLine("[3 s] Imager Link: Running, 0.0 fps", 10s));
	EXPECT_TRUE(host.waitForLine("Imager Link: Closed", 20s));
	// Waiting for the exit also ensures that the host has finished with the settings file before
	// it is removed.
	EXPECT_EQ(host.wait(20s), 0) << host.errorOutput();
	std::filesystem::remove(config);
	// The status lines alone do not prove a link, since a client that reaches nobody is also
	// Running; this message does.
	EXPECT_NE(host.errorOutput().find("Imager Link is connected to the server on: 127.0.0.1:" + std::to_string(port)), std::string::npos) << host.errorOutput();
}
