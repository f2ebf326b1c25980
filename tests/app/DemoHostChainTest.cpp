// `quellmar run ... --then ...`: chains of algorithms run headless, each as its panel's main
// button would, against independent peers (the OpenIGTLink library's example programs, a Python
// OpenIGTLink server) and against a second demo host.

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"
#include "video/RemoteVideoStream.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace DemoHostChainTests
{
	using namespace std::chrono_literals;
	using Quellmar::Properties;
	using Quellmar::Test::PeerProcess;

	std::string quellmar() { return Quellmar::Test::buildDir() + "/bin/quellmar"; }

	/// A library example program built for the tests, or empty when its sources are missing.
	std::string exampleProgram(const std::string& folder, const std::string& program)
	{
#ifdef QUELLMAR_IGTL_EXAMPLES_DIR
		if (std::filesystem::exists(std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / folder / "CMakeLists.txt"))
			return (std::filesystem::path(Quellmar::Test::buildDir()) / "igtl-peers" / folder / program).string();
#endif
		return {};
	}

	/// A properties file in `dir` holding the string and integer parameters given.
	struct Param
	{
		std::string key;
		std::string text;
		std::optional<int> number;
		std::optional<bool> flag;
	};
	Param text(const std::string& key, const std::string& value) { return {key, value, std::nullopt, std::nullopt}; }
	Param number(const std::string& key, int value) { return {key, {}, value, std::nullopt}; }
	Param flag(const std::string& key, bool value) { return {key, {}, std::nullopt, value}; }

	std::string writeConfig(const QTemporaryDir& dir, const std::string& name, const std::vector<Param>& params)
	{
		Properties properties;
		for (const Param& p : params)
		{
			if (p.number)
				properties.setParam(p.key, *p.number);
			else if (p.flag)
				properties.setParam(p.key, *p.flag);
			else
				properties.setParam(p.key, p.text);
		}
		const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
		EXPECT_TRUE(Quellmar::PropertiesIO::saveToFile(properties, path));
		return path;
	}

	/// Every line the process prints until its output ends.
	/// Reads the program's output until it ends (however long a busy machine keeps it quiet), or
	/// until `timeout` has passed.
	std::vector<std::string> readAll(PeerProcess& process, std::chrono::seconds timeout = 180s)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (!process.outputEnded() && std::chrono::steady_clock::now() < deadline)
			process.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
		return process.lines();
	}

	std::string joined(const std::vector<std::string>& lines)
	{
		std::string all;
		for (const std::string& line : lines)
			all += line + "\n";
		return all;
	}

	bool has(const std::vector<std::string>& lines, const std::string& line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	/// The rates of "[<n> s] <name>: <state>, <rate> fps" in order of the seconds.
	std::vector<double> rates(const std::vector<std::string>& lines, const std::string& name, const std::string& state = "Running")
	{
		std::vector<double> result;
		const std::string middle = "] " + name + ": " + state + ", ";
		for (const std::string& line : lines)
		{
			const auto at = line.find(middle);
			if (line.rfind("[", 0) != 0 || at == std::string::npos || line.size() < 4 || line.compare(line.size() - 4, 4, " fps") != 0)
				continue;
			result.push_back(std::stod(line.substr(at + middle.size())));
		}
		return result;
	}

	std::size_t position(const std::vector<std::string>& lines, const std::string& line)
	{
		return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
	}

	std::string igtlDevice(const QTemporaryDir& dir, const std::string& file, const std::string& deviceType, const std::string& messageType,
		const std::string& deviceName)
	{
		return writeConfig(dir, file, {text("streamType", deviceType), text("Type", messageType), text("deviceName", deviceName)});
	}


	// A server connection whose image output device is fed by the simulated image stream: the
	// library's ReceiveClient connects and receives the frames; the run prints every stream's rate
	// each second and closes the device before its connection.
	TEST(DemoHostChainPeer, AnOpenIGTLinkServerSendsTheSimulatedStreamToReceiveClient)
	{
		const std::string receiveClient = exampleProgram("Receiver", "ReceiveClient");
		if (receiveClient.empty())
			GTEST_SKIP() << "The OpenIGTLink example sources are not installed";
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		// Port 0: the host's server listens on a port of the system's choice, read back from the system.
		const std::string server = writeConfig(dir, "server.json", {text("Connection Name", "Image Server"), number("Port", 0), flag("Is Server", true)});
		const std::string device = igtlDevice(dir, "device.json", "Igtlink Output Image Stream", "IMAGE", "Image");

		PeerProcess host(quellmar(), {"run", "IO;Streaming;Fake Image Stream", "--then", "IO;Streaming;IGTLink Connection", "--config", server, "--then",
										 "IGTLink Data IO", "--config", device, "--seconds", "4"});
		ASSERT_TRUE(host.isRunning());
		ASSERT_TRUE(host.waitForLine("IGTLink Data IO: Image sends Fake Image Stream", 60s)) << joined(host.lines()) << host.errorOutput();
		const unsigned short port = host.waitForListeningPort();
		ASSERT_NE(port, 0) << host.errorOutput();
		PeerProcess client(receiveClient, {"127.0.0.1", std::to_string(port)});
		ASSERT_TRUE(client.isRunning());

		const std::vector<std::string> lines = readAll(host);
		EXPECT_EQ(host.wait(30s), 0) << joined(lines) << host.errorOutput();
		const std::vector<double> source = rates(lines, "Fake Image Stream");
		ASSERT_EQ(source.size(), 4u) << joined(lines);
		// 30 a second; a loaded machine makes fewer, but frames flow.
		EXPECT_GT(*std::max_element(source.begin(), source.end()), 0.0) << joined(lines);
		EXPECT_EQ(rates(lines, "Image Server").size(), 4u) << joined(lines);
		EXPECT_EQ(rates(lines, "Image").size(), 4u) << joined(lines);
		// The device closes before its connection, the connection before the stream it was added after.
		ASSERT_TRUE(has(lines, "Image: Closed")) << joined(lines);
		EXPECT_LT(position(lines, "Image: Closed"), position(lines, "Image Server: Closed"));
		EXPECT_LT(position(lines, "Image Server: Closed"), position(lines, "Fake Image Stream: Closed"));

		client.kill();
		const std::string received = client.errorOutput() + joined(client.lines());
		std::size_t images = 0;
		for (auto at = received.find("Dimensions"); at != std::string::npos; at = received.find("Dimensions", at + 1))
			++images;
		EXPECT_GT(images, 0u) << received;
		EXPECT_NE(received.find("(100, 100, 1)"), std::string::npos) << received;
	}

	// A client connection with an input tracking device, fed by a Python OpenIGTLink server: the
	// device's rate follows the peer's, and --record saves its samples once they arrive.
	TEST(DemoHostChainPeer, AnOpenIGTLinkClientReceivesTrackingFromAPeerAndRecordsIt)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string script = (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "app" / "igtl_transform_server.py").string();
		PeerProcess peer("/usr/bin/python3", {"-u", script, "Probe", "50"});
		ASSERT_TRUE(peer.isRunning());
		const std::optional<std::string> ready = peer.readLine(20s);
		ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << peer.errorOutput();
		const int port = std::stoi(ready->substr(6));

		const std::string client = writeConfig(dir, "client.json",
			{text("Connection Name", "Tracker Link"), text("Host Name", "127.0.0.1"), number("Port", port), flag("Is Server", false)});
		const std::string device = igtlDevice(dir, "device.json", "Igtlink Input Tracking Stream", "TRANSFORM", "Probe");
		const std::string folder = dir.filePath("recordings").toStdString();
		PeerProcess host(quellmar(), {"run", "IO;Streaming;IGTLink Connection", "--config", client, "--then", "IGTLink Data IO", "--config", device,
										 "--seconds", "3", "--record", folder});
		ASSERT_TRUE(host.isRunning());
		const std::vector<std::string> lines = readAll(host);
		EXPECT_EQ(host.wait(30s), 0) << joined(lines) << host.errorOutput();
		EXPECT_TRUE(peer.waitForLine("connected", 5s)) << peer.errorOutput();

		const std::vector<double> probe = rates(lines, "Probe");
		ASSERT_EQ(probe.size(), 3u) << joined(lines);
		// 50 a second, never more; a loaded machine delivers fewer.
		EXPECT_GT(*std::max_element(probe.begin(), probe.end()), 0.0) << joined(lines);
		EXPECT_LT(probe.back(), 60.0) << joined(lines);
		EXPECT_EQ(rates(lines, "Tracker Link").size(), 3u) << joined(lines);

		const auto saved = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind("saved: " + folder + "/", 0) == 0; });
		ASSERT_NE(saved, lines.end()) << joined(lines);
		const auto open = saved->find(".qlm (");
		ASSERT_NE(open, std::string::npos) << *saved;
		const int recorded = std::stoi(saved->substr(open + 6));
		EXPECT_GT(recorded, 0) << *saved;
		EXPECT_NE(saved->find(" samples)"), std::string::npos) << *saved;
		EXPECT_LT(position(lines, "Probe: Closed"), position(lines, "Tracker Link: Closed")) << joined(lines);
		// The peer ends when the link closes.
		const std::optional<std::string> sent = peer.readLine(10s);
		ASSERT_TRUE(sent && sent->rfind("sent ", 0) == 0) << peer.errorOutput();
		// Samples sent after the recording stopped are not in it.
		EXPECT_GE(std::stoi(sent->substr(5)), recorded) << *sent;
	}

	// The simulated stream served by the live streaming algorithm in one demo host and received by a
	// remote video stream in another, both headless: the receiver prints the stream's rate. The
	// serving host then ends as a run does, after its time: cleanly, with its stream closed.
	TEST(DemoHostChainNet, LiveStreamingServesARemoteVideoStreamInAnotherProcess)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string colour = writeConfig(dir, "colour.json", {number("width", 320), number("height", 240), number("channels", 3)});
		// The server binds ports of the system's choice (ones the remote stream accepts) and says
		// which; the client connects there.
		const std::string serverLink = writeConfig(dir, "server-link.json",
			{text("Host", "127.0.0.1"), number("VideoPort", 0), number("ControlPort", 0), text("Encoder", "mpeg4")});

		// The server serves for longer than the receiver needs, even on a busy machine that takes
		// many seconds to start a demo host (up to three times), and then ends by itself.
		constexpr int kServingSeconds = 60;
		PeerProcess server(quellmar(), {"run", "IO;Streaming;Fake Image Stream", "--config", colour, "--then", "Streaming;Live Streaming Algorithm",
										   "--config", serverLink, "--seconds", std::to_string(kServingSeconds)});
		ASSERT_TRUE(server.isRunning());
		const std::string serving = "Live Streaming Algorithm: serving video on 127.0.0.1:";
		std::optional<std::string> servingLine;
		const auto servingSince = std::chrono::steady_clock::now();
		while (!servingLine && std::chrono::steady_clock::now() - servingSince < 60s)
		{
			const std::optional<std::string> line = server.readLine(60s);
			if (!line)
				break;
			if (line->rfind(serving, 0) == 0)
				servingLine = line;
		}
		ASSERT_TRUE(servingLine) << joined(server.lines()) << server.errorOutput();
		int videoPort = 0, controlPort = 0;
		ASSERT_EQ(std::sscanf(servingLine->c_str() + serving.size(), "%d, control on port %d (mpeg4)", &videoPort, &controlPort), 2) << *servingLine;
		ASSERT_LE(videoPort, Quellmar::RemoteVideoStream::maxPort);
		ASSERT_LE(controlPort, Quellmar::RemoteVideoStream::maxPort);
		const std::string link = writeConfig(dir, "link.json",
			{text("Host", "127.0.0.1"), number("VideoPort", videoPort), number("ControlPort", controlPort), text("Encoder", "mpeg4")});

		// The receiver connects each channel within 5 s or gives up, and says so: a machine too
		// busy for that gets another try.
		const std::string refused = "quellmar: Remote Camera Stream could not connect to the live streaming server on 127.0.0.1";
		std::vector<std::string> received;
		std::string receiverErrors;
		int status = -1;
		for (int attempt = 0; attempt < 3; ++attempt)
		{
			PeerProcess client(quellmar(), {"run", "IO;Streaming;Remote Video Stream", "--config", link, "--seconds", "3"});
			ASSERT_TRUE(client.isRunning());
			received = readAll(client);
			status = client.wait(30s);
			receiverErrors = client.errorOutput();
			if (status == 0 || receiverErrors.find(refused) == std::string::npos)
				break;
		}
		EXPECT_EQ(status, 0) << joined(received) << receiverErrors;
		EXPECT_TRUE(has(received, "Remote Camera Stream: connected to 127.0.0.1 (video port " + std::to_string(videoPort) + ", control port " +
									  std::to_string(controlPort) + ")"))
			<< joined(received);
		const std::vector<double> remote = rates(received, "Remote Camera Stream");
		ASSERT_EQ(remote.size(), 3u) << joined(received) << receiverErrors << "\nserver:\n" << server.errorOutput();
		// The simulated stream's 30 frames a second; a loaded machine (or a sanitizer build) decodes fewer, in bursts.
		EXPECT_GT(*std::max_element(remote.begin(), remote.end()), 0.0) << joined(received);
		// No upper bound: the rate is measured over the arrival times of the last frames, and after
		// a stall the packets waiting for the viewer (in the server's queue and the sockets) arrive
		// at once, at any rate.
		EXPECT_TRUE(has(received, "Remote Camera Stream: Closed")) << joined(received);

		// The server served its whole time, saw the viewer go, and then ended cleanly: status 0,
		// its stream closed.
		const std::vector<std::string> served = readAll(server);
		EXPECT_EQ(server.wait(60s), 0) << joined(served) << server.errorOutput();
		EXPECT_EQ(rates(served, "Fake Image Stream").size(), static_cast<std::size_t>(kServingSeconds)) << joined(served);
		EXPECT_TRUE(has(served, "Fake Image Stream: Closed")) << joined(served) << server.errorOutput();
		EXPECT_NE(server.errorOutput().find("disconnected. Stopping streaming."), std::string::npos) << server.errorOutput();
	}

	// The executor runs what its panel's Start would: the list's first entry without a
	// configuration, the configured "algorithmName" with one; its unnamed output gets frames.
	TEST(DemoHostChain, TheExecutorRunsItsPanelsChoiceOnTheSimulatedStream)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string morphology = writeConfig(dir, "morphology.json", {text("algorithmName", "Morphological Operations")});
		const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
			{{}, "Created algorithm: Host.BasicProcessing"},
			{{"--config", morphology}, "Created algorithm: Host.MorphologicalOperations"},
		};
		for (const auto& [config, created] : rows)
		{
			// The algorithm is made for the first frame. A machine too busy to make one while the run
			// lasts (a sanitizer build with every core taken) gets a longer run, not a failure.
			for (const int seconds : {3, 10, 30})
			{
				std::vector<std::string> arguments = {"run", "IO;Streaming;Fake Image Stream", "--then", "Streaming;Execute Stream Algorithm"};
				arguments.insert(arguments.end(), config.begin(), config.end());
				arguments.insert(arguments.end(), {"--seconds", std::to_string(seconds)});
				PeerProcess host(quellmar(), arguments);
				const std::vector<std::string> lines = readAll(host);
				ASSERT_EQ(host.wait(60s), 0) << created << "\n" << joined(lines) << host.errorOutput();
				const std::vector<double> produced = rates(lines, "Fake Image Stream");
				ASSERT_EQ(produced.size(), static_cast<std::size_t>(seconds)) << joined(lines);
				if (seconds != 30 && *std::max_element(produced.begin(), produced.end()) == 0.0)
					continue;
				EXPECT_NE(host.errorOutput().find(created), std::string::npos) << host.errorOutput();
				// The output is driven by its input and keeps the state it was created in.
				const std::vector<double> processed = rates(lines, "(unnamed image stream)", "Closed");
				ASSERT_EQ(processed.size(), static_cast<std::size_t>(seconds)) << joined(lines);
				EXPECT_GT(*std::max_element(processed.begin(), processed.end()), 0.0) << joined(lines);
				break;
			}
		}
	}

	// A step that cannot be created for the data before it, or whose run fails, ends the run with
	// status 1 and says why, before any rate is printed.
	TEST(DemoHostChain, AStepThatCannotBeCreatedOrFailsEndsTheRun)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		// Bound by the test and listened on by nobody: the client finds no server there.
		const auto held = Quellmar::Test::HeldPort::tcp();
		const int port = held.port();
		ASSERT_NE(port, 0);
		const std::string client = writeConfig(dir, "client.json", {text("Host Name", "127.0.0.1"), number("Port", port), flag("Is Server", false)});
		const std::string server = writeConfig(dir, "server.json", {text("Connection Name", "Link"), number("Port", 0), flag("Is Server", true)});
		const std::string noDevice = igtlDevice(dir, "nodevice.json", "Igtlink Input Tracking Stream", "IMAGE", "Tracker");
		const std::string samePorts = writeConfig(dir, "same.json", {number("VideoPort", port), number("ControlPort", port)});
		const std::string unknownAlgorithm = writeConfig(dir, "sharpen.json", {text("algorithmName", "Sharpen")});
		struct Row
		{
			std::vector<std::string> arguments;
			std::string message;
		};
		const std::vector<Row> rows = {
			{{"--then", "Filters;Threshold"}, "quellmar: 'Filters;Threshold' cannot be used with the data of the step before it (Fake Image Stream)"},
			{{"--then", "No;Such Step"}, "quellmar: no algorithm is registered with the menu path 'No;Such Step'"},
			{{"--then", "Streaming;Live Streaming Algorithm", "--config", dir.filePath("missing.json").toStdString()},
				"quellmar: cannot read the configuration file '" + dir.filePath("missing.json").toStdString() + "'"},
			{{"--then", "Streaming;Live Streaming Algorithm", "--config", samePorts}, "quellmar: Stream.LiveStreamingAlgorithm failed with status 1"},
			{{"--then", "Streaming;Execute Stream Algorithm", "--config", unknownAlgorithm},
				"quellmar: Stream.StreamAlgorithmExecutor: no algorithm is registered as 'Sharpen' (its \"algorithmName\")"},
			{{"--then", "IO;Streaming;IGTLink Connection", "--config", client},
				"quellmar: IGTLink Connection could not connect to the OpenIGTLink server on 127.0.0.1:" + std::to_string(port)},
			{{"--then", "IO;Streaming;IGTLink Connection", "--config", server, "--then", "IGTLink Data IO", "--config", noDevice},
				"quellmar: Stream.IgtlCreateDataIo failed with status 1: no device 'Igtlink Input Tracking Stream' (IMAGE, device name 'Tracker') on this connection"},
		};
		for (const Row& row : rows)
		{
			std::vector<std::string> arguments = {"run", "IO;Streaming;Fake Image Stream"};
			arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
			arguments.insert(arguments.end(), {"--seconds", "1"});
			PeerProcess host(quellmar(), arguments);
			const std::vector<std::string> lines = readAll(host);
			EXPECT_EQ(host.wait(30s), 1) << row.message << "\n" << joined(lines);
			const std::string errors = host.errorOutput();
			EXPECT_NE(errors.find(row.message + "\n"), std::string::npos) << errors;
			EXPECT_TRUE(rates(lines, "Fake Image Stream").empty()) << joined(lines);
		}

		PeerProcess early(quellmar(), {"run", "--then", "IGTLink Data IO"});
		readAll(early);
		EXPECT_EQ(early.wait(30s), 1);
		EXPECT_NE(early.errorOutput().find("quellmar: --then follows the menu path of the IO algorithm"), std::string::npos) << early.errorOutput();
	}

	// An executor whose algorithm exists but cannot run frame by frame fails on the first frame:
	// the run ends there with status 1 and says why, and writes no snapshot of the output.
	TEST(DemoHostChain, AnExecutorThatCannotMakeItsAlgorithmForTheFramesEndsTheRun)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const std::string recorder = writeConfig(dir, "recorder.json", {text("algorithmName", "Record Stream")});
		const std::string png = dir.filePath("out.png").toStdString();
		PeerProcess host(quellmar(),
			{"run", "IO;Streaming;Fake Image Stream", "--then", "Streaming;Execute Stream Algorithm", "--config", recorder, "--seconds", "30", "--snapshot", png});
		const std::vector<std::string> lines = readAll(host);
		EXPECT_EQ(host.wait(30s), 1) << joined(lines) << host.errorOutput();
		const std::string errors = host.errorOutput();
		EXPECT_NE(errors.find("Could not factory-create algorithm Record Stream\n"), std::string::npos) << errors;
		EXPECT_NE(errors.find("quellmar: Stream.StreamAlgorithmExecutor failed with status 2: its per-frame algorithm could not be made for the frames of "
							  "Fake Image Stream\n"),
			std::string::npos)
			<< errors;
		EXPECT_FALSE(std::filesystem::exists(png));
		EXPECT_FALSE(std::filesystem::exists(dir.filePath("out-2.png").toStdString()));
		EXPECT_LT(rates(lines, "Fake Image Stream").size(), 30u) << "it ends at the failure";
	}
}
