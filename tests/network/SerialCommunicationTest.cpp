// The serial-port base on a pseudo-terminal pair made by socat: the test holds one end, the base
// the other.

#include "network/SerialCommunicationBase.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestWait.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace SerialCommunicationTestHelpers
{
	using Parameters = SerialCommunicationBase::SerialCommunicationParameters;

	/// The base with its I/O context run by the test, as a device class would.
	class TestDevice : public SerialCommunicationBase
	{
	public:
		using SerialCommunicationBase::SerialCommunicationBase;

		/// Runs the handlers of the pending operations to their end.
		void runIo()
		{
			ioContext.restart();
			ioContext.run();
		}
		bool lastReadOk() const { return readOk; }
		bool lastWriteOk() const { return writeOk; }
		std::string input() const
		{
			const auto data = inputBuffer.data();
			return std::string(static_cast<const char*>(data.data()), data.size());
		}
		/// Bytes waiting on the port, not read yet.
		int pending()
		{
			int n = 0;
			::ioctl(serialPort.native_handle(), FIONREAD, &n);
			return n;
		}
		bool portOpen() const { return serialPort.is_open(); }
		void closePort() { serialPort.close(); }
	};

	/// Info messages of the empty category, in order.
	std::vector<std::string> baseMessages(const LogCapture& cap)
	{
		std::vector<std::string> result;
		for (const auto& e : cap.entries())
			if (e.level == Log::Info && e.category.empty())
				result.push_back(e.message);
		return result;
	}

	std::string joinedLines(const std::vector<std::string>& lines)
	{
		std::string result;
		for (const auto& l : lines)
			result += l + "\n";
		return result;
	}
}

using namespace SerialCommunicationTestHelpers;

/// socat links two pseudo-terminals as <tmp>/ttyA and <tmp>/ttyB; killed by its process id in
/// teardown (also after a failed assertion).
class SerialCommunicationPeer : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string pattern = Filesystem::tempDirectory().string() + "/serial-XXXXXX";
		std::vector<char> name(pattern.begin(), pattern.end());
		name.push_back('\0');
		ASSERT_NE(::mkdtemp(name.data()), nullptr);
		m_dir = name.data();
		startSocat();
	}

	void TearDown() override
	{
		stopSocat();
		::rmdir(m_dir.c_str());
	}

	/// (Re)starts socat: closing the base's end makes it leave, so each new port set-up gets a fresh pair.
	void startSocat()
	{
		stopSocat();
		m_socat = std::make_unique<PeerProcess>("/usr/bin/socat",
			std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + ttyA(), "pty,raw,echo=0,link=" + ttyB()});
		ASSERT_TRUE(m_socat->isRunning());
		// socat makes the links before it sets the ptys raw: bytes written before that are cooked
		// ("\n" arrives as "\r\n"), and a set-up made before it is overwritten.
		ASSERT_TRUE(waitFor([&] { return isRaw(ttyA()) && isRaw(ttyB()); }, std::chrono::seconds(10))) << m_socat->errorOutput();
		m_b = ::open(ttyB().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(m_b, 0);
	}

	/// Whether the pty behind `link` exists and is raw, without echo, as socat sets it up.
	static bool isRaw(const std::string& link)
	{
		const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (fd < 0)
			return false;
		termios settings{};
		const bool raw = ::tcgetattr(fd, &settings) == 0 && (settings.c_oflag & OPOST) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
		::close(fd);
		return raw;
	}

	void stopSocat()
	{
		if (m_b >= 0)
			::close(m_b);
		m_b = -1;
		if (m_socat)
			m_socat->kill();
		m_socat.reset();
		::unlink(ttyA().c_str());
		::unlink(ttyB().c_str());
	}

	std::string ttyA() const { return m_dir + "/ttyA"; }
	std::string ttyB() const { return m_dir + "/ttyB"; }

	Parameters parametersOnA(unsigned long timeout = 5) const
	{
		Parameters p;
		p.serialPortConnectionPortName.setValue(ttyA());
		p.serialPortReadingTimeoutSeconds.setValue(timeout);
		return p;
	}

	void writeB(const std::string& bytes)
	{
		ASSERT_EQ(::write(m_b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	/// Reads from ttyB until `count` bytes arrived or 10 s passed.
	std::string readB(std::size_t count)
	{
		std::string result;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (result.size() < count && std::chrono::steady_clock::now() < deadline)
		{
			pollfd fd{m_b, POLLIN, 0};
			if (::poll(&fd, 1, 100) <= 0)
				continue;
			char chunk[256];
			const ssize_t n = ::read(m_b, chunk, sizeof(chunk));
			if (n > 0)
				result.append(chunk, static_cast<std::size_t>(n));
		}
		return result;
	}

	/// The settings of ttyA as `stty -a` shows them.
	std::string sttyOfA()
	{
		PeerProcess stty("/usr/bin/stty", {"-a", "-F", ttyA()});
		std::string text;
		while (auto line = stty.readLine(std::chrono::seconds(10)))
			text += *line + "\n";
		return text;
	}

	std::string m_dir;
	std::unique_ptr<PeerProcess> m_socat;
	int m_b = -1;
};

TEST(SerialCommunication, ParameterBlockKeysDefaultsAndSubProperty)
{
	Parameters p;
	const std::vector<std::string> keys{"serialBufferSizeChar", "serialPortFlowControl", "serialPortPairityControl",
		"serialPortConnectionBaudRate", "serialPortConnectionPortName", "serialPortStopBits", "serialPortReadingTimeoutSeconds",
		"serialPortReadType", "serialPortWithTimer"};
	Properties block;
	p.configuration(&block);
	std::vector<std::string> written;
	for (const auto& param : block.params())
		written.push_back(param.key);
	EXPECT_EQ(written, keys);
	EXPECT_EQ(p.serialBufferSizeChar.value(), 10u);
	EXPECT_EQ(p.serialPortConnectionBaudRate.value(), 38400u);
	EXPECT_EQ(p.serialPortConnectionPortName.value(), "/dev/ttyACM0");
	EXPECT_EQ(p.serialPortReadingTimeoutSeconds.value(), 5u);
	EXPECT_EQ(p.serialPortReadType.value(), 0u);
	EXPECT_EQ(SerialCommunicationBase::boostParity(p.serialPortPairityControl).value(), boost::asio::serial_port_base::parity::none);
	EXPECT_EQ(SerialCommunicationBase::boostFlowControl(p.serialPortFlowControl).value(), boost::asio::serial_port_base::flow_control::none);
	EXPECT_EQ(SerialCommunicationBase::boostStopBits(p.serialPortStopBits).value(), boost::asio::serial_port_base::stop_bits::one);

	// A sub-property reads and writes the block of its name and forwards changes of its value.
	Configurable owner;
	SubProperty<Parameters> sub("serialConnectionParameters", Parameters(), &owner);
	sub.setAttribute("label", "Serial port");
	int ownerChanges = 0;
	owner.signalParametersChanged.connect([&] { ++ownerChanges; });
	sub->serialPortReadType.setValue(2);
	EXPECT_EQ(ownerChanges, 1);
	Properties outer;
	owner.configuration(&outer);
	const Properties* inner = outer.subProperties("serialConnectionParameters");
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(inner->attribute("label"), "Serial port");
	unsigned long type = 0;
	EXPECT_TRUE(inner->param("serialPortReadType", type));
	EXPECT_EQ(type, 2u);

	Properties changed = outer;
	changed.subProperties("serialConnectionParameters")->setParam("serialPortConnectionBaudRate", 9600UL);
	changed.subProperties("serialConnectionParameters")->setParam("serialPortPairityControl", 2UL);
	owner.configure(&changed);
	EXPECT_EQ(sub->serialPortConnectionBaudRate.value(), 9600u);
	EXPECT_EQ(SerialCommunicationBase::boostParity(sub->serialPortPairityControl).value(), boost::asio::serial_port_base::parity::even);
	Properties without;
	without.setParam("other", 1);
	owner.configure(&without);   // no block of that name: nothing changes
	EXPECT_EQ(sub->serialPortConnectionBaudRate.value(), 9600u);
}

TEST_F(SerialCommunicationPeer, OpensWithDefaultsAndAppliesStopBitsAndFlowControl)
{
	{
		TestDevice device(parametersOnA());
		Properties stored;
		device.configuration(&stored);
		ASSERT_NE(stored.subProperties("serialConnectionParameters"), nullptr);
		const std::string stty = sttyOfA();
		EXPECT_NE(stty.find("speed 38400 baud"), std::string::npos) << stty;
		for (const char* flag : {" cs8", " -cstopb", " -crtscts", " -ixon", " -ixoff", " cread", " clocal"})
			EXPECT_NE(stty.find(flag), std::string::npos) << flag << "\n" << stty;
	}
	struct Row
	{
		unsigned long stopBits;
		unsigned long flow;
		std::vector<const char*> flags;
	};
	const std::vector<Row> rows{{2, 0, {" cstopb", " -crtscts"}}, {0, 1, {" -cstopb", " crtscts", " -ixon"}}, {0, 2, {" ixon", " ixoff", " -crtscts"}}};
	for (const Row& row : rows)
	{
		startSocat();
		Parameters p = parametersOnA();
		p.serialPortStopBits.setValue(row.stopBits);
		p.serialPortFlowControl.setValue(row.flow);
		p.serialPortConnectionBaudRate.setValue(115200);
		TestDevice device(p);
		const std::string stty = sttyOfA();
		EXPECT_NE(stty.find("speed 115200 baud"), std::string::npos) << stty;
		for (const char* flag : row.flags)
			EXPECT_NE(stty.find(flag), std::string::npos) << row.stopBits << "/" << row.flow << " " << flag << "\n" << stty;
	}
}

TEST_F(SerialCommunicationPeer, RefusedSetUpsThrowAndLeaveThePortClosed)
{
	struct Row
	{
		std::string port;
		unsigned long baud;
		unsigned long stopBits;
		std::string what;
	};
	const std::vector<Row> rows{{m_dir + "/missing", 38400, 0, "open"}, {ttyA(), 14400, 0, "set_option"},
		{ttyA(), 1500000, 0, "set_option"}, {ttyA(), 38400, 1, "set_option"}};
	for (const Row& row : rows)
	{
		Parameters p = parametersOnA();
		p.serialPortConnectionPortName.setValue(row.port);
		p.serialPortConnectionBaudRate.setValue(row.baud);
		p.serialPortStopBits.setValue(row.stopBits);
		try
		{
			TestDevice device(p);
			ADD_FAILURE() << row.port << " " << row.baud << " " << row.stopBits << " was accepted";
		}
		catch (const boost::system::system_error& e)
		{
			EXPECT_EQ(std::string(e.what()).rfind(row.what + ":", 0), 0u) << e.what();
		}
	}

	// On a device that is open: a refused re-set-up closes it.
	startSocat();
	TestDevice device(parametersOnA());
	ASSERT_TRUE(device.portOpen());
	device.parameters().serialPortConnectionBaudRate.setValue(14400);
	EXPECT_THROW(device.setConnectionBoostParameters(), boost::system::system_error);
	EXPECT_FALSE(device.portOpen());
}

TEST_F(SerialCommunicationPeer, BlockingAndAsynchronousWritesArrive)
{
	TestDevice device(parametersOnA());
	device.write("");
	device.write("hello\n");
	EXPECT_EQ(readB(6), "hello\n");

	LogCapture cap(Log::Info);
	device.writeAsynchronously("world\n");
	device.runIo();
	EXPECT_TRUE(device.lastWriteOk());
	EXPECT_EQ(readB(6), "world\n");
	const auto log = baseMessages(cap);
	ASSERT_GE(log.size(), 6u) << joinedLines(log);
	EXPECT_EQ(log[0], "WRITE THREAD FIRED");
	EXPECT_EQ(log[1], "TIMER ACTIVATED");
	EXPECT_EQ(log[2], "TOTAL THREAD TIME:");
	EXPECT_EQ(log[3], "0");
	EXPECT_EQ(log[4], "THREAD FINISHED");
	EXPECT_EQ(log[5], "FAILED ASYNC WAIT");   // the write finished first and cancelled the timer
}

TEST_F(SerialCommunicationPeer, ReadTypesNewlineSizeAndUntilTheTimer)
{
	{
		// Type 0 completes at the newline; the cancelled timer leaves readOk as the read set it.
		TestDevice device(parametersOnA());
		LogCapture cap(Log::Info);
		writeB("abc");
		writeB("def\nrest");
		device.readAsynchronously();
		device.runIo();
		EXPECT_TRUE(device.lastReadOk());
		EXPECT_EQ(device.input().substr(0, 7), "abcdef\n");
		const auto log = baseMessages(cap);
		ASSERT_EQ(log.size(), 7u) << joinedLines(log);
		EXPECT_EQ(log[0], "READING THREAD FIRED");
		EXPECT_EQ(log[1], "TIMER ACTIVATED");
		EXPECT_EQ(log[2], "TOTAL THREAD TIME:");
		EXPECT_EQ(log[4], "THREAD FINISHED");
		EXPECT_EQ(log[5], "FAILED ASYNC WAIT");
	}
	startSocat();   // a fresh pair: no bytes left over from the case above
	{
		// Type 1 adds at most "serialBufferSizeChar" bytes.
		Parameters p = parametersOnA();
		p.serialPortReadType.setValue(1);
		TestDevice device(p);
		writeB(std::string(25, 'x'));
		ASSERT_TRUE(waitFor([&] { return device.pending() >= 25; }));
		device.readAsynchronously();
		device.runIo();
		EXPECT_TRUE(device.lastReadOk());
		EXPECT_EQ(device.input(), std::string(10, 'x'));
		device.readAsynchronously();
		device.runIo();
		EXPECT_EQ(device.input(), std::string(20, 'x'));
	}
	startSocat();
	{
		// Any other type reads until the port fails: here the timer ends it.
		Parameters p = parametersOnA(1);
		p.serialPortReadType.setValue(2);
		TestDevice device(p);
		LogCapture cap(Log::Info);
		writeB("xyz");
		device.readAsynchronously();
		device.runIo();
		EXPECT_FALSE(device.lastReadOk());
		EXPECT_EQ(device.input(), "xyz");
		const auto log = baseMessages(cap);
		ASSERT_EQ(log.size(), 9u) << joinedLines(log);
		EXPECT_EQ(log[0], "READING THREAD FIRED");
		EXPECT_EQ(log[1], "TIMER ACTIVATED");
		EXPECT_EQ(log[2], "TOTAL THREAD TIME:");
		EXPECT_EQ(log[4], "THREAD FINISHED");
		EXPECT_EQ(log[5], "SUCCESSFUL ASYNC WAIT");
		EXPECT_EQ(log[6], "FAILED READ UNTIL");
		EXPECT_EQ(log[7], "TOTAL READ TIME:");
		EXPECT_EQ(log[8], "0");
	}
}

TEST_F(SerialCommunicationPeer, TimerAfterThePortClosedLogsInsteadOfThrowing)
{
	TestDevice device(parametersOnA(1));
	LogCapture cap(Log::Info);
	device.readAsynchronously();
	device.closePort();   // the read ends aborted; the timer still runs
	EXPECT_NO_THROW(device.runIo());
	EXPECT_FALSE(device.lastReadOk());
	const auto log = baseMessages(cap);
	EXPECT_EQ(cap.count("SUCCESSFUL ASYNC WAIT"), 0) << joinedLines(log);
	EXPECT_EQ(cap.containsFragment("Timer expired, but the port could not be cancelled"), true) << joinedLines(log);
}

TEST_F(SerialCommunicationPeer, InputBufferHasAMaximum)
{
	{
		// A line longer than the buffer never completes a newline read.
		// A failed read leaves the timer running: a short one keeps the test short.
		TestDevice device(parametersOnA(1), 16);
		writeB(std::string(40, 'y') + "\n");
		ASSERT_TRUE(waitFor([&] { return device.pending() >= 41; }));
		device.readAsynchronously();
		device.runIo();
		EXPECT_FALSE(device.lastReadOk());
		EXPECT_LE(device.input().size(), 16u);
	}
	startSocat();
	{
		// Reading until failure stops at the limit and fails.
		Parameters p = parametersOnA(1);
		p.serialPortReadType.setValue(2);
		TestDevice device(p, 16);
		LogCapture cap(Log::Info);
		writeB(std::string(40, 'z'));
		ASSERT_TRUE(waitFor([&] { return device.pending() >= 40; }));
		device.readAsynchronously();
		device.runIo();
		EXPECT_FALSE(device.lastReadOk());
		EXPECT_EQ(device.input(), std::string(16, 'z'));
		EXPECT_EQ(cap.count("FAILED READ UNTIL"), 1);
	}
	startSocat();
	{
		// The blocking read throws once the buffer is full, the bytes kept.
		TestDevice device(parametersOnA(), 16);
		writeB(std::string(20, 'w'));
		ASSERT_TRUE(waitFor([&] { return device.pending() >= 20; }));
		try
		{
			device.read();
			ADD_FAILURE() << "read returned";
		}
		catch (const boost::system::system_error& e)
		{
			EXPECT_EQ(std::string(e.what()).rfind("read:", 0), 0u) << e.what();
		}
		EXPECT_EQ(device.input(), std::string(16, 'w'));
	}
}
