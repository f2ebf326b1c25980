#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/SubProperty.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/system_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quellmar
{
	/// Base of devices on a serial port: the port settings as a parameter block, the set-up of
	/// the port, blocking and asynchronous reads and writes, and a timer that cancels a pending
	/// asynchronous operation after a configured number of seconds.
	///
	/// The class starts no thread: a subclass starts reads and writes, then runs `ioContext`
	/// (restarting it before each run) until its handlers have run, and takes the received bytes
	/// from `inputBuffer` and the outcomes from `readOk` / `writeOk`. All completion handlers run
	/// through one strand. Every message is logged at info level under the empty category.
	///
	/// The input buffer holds at most `maxInputBytes` (1 MiB by default): a read that would pass
	/// it fails (`readOk` false; `read()` throws with "read").
	class SerialCommunicationBase : protected Configurable
	{
	public:
		/// The port settings; keys as stored in configurations.
		class SerialCommunicationParameters : public Configurable
		{
		public:
			/// Bytes asked for by one read of read type 1.
			Parameter<unsigned long> serialBufferSizeChar{"serialBufferSizeChar", 10UL, this};
			/// 1 hardware, 2 software, any other value none.
			Parameter<unsigned long> serialPortFlowControl{"serialPortFlowControl", 0UL, this};
			/// 1 odd, 2 even, any other value none.
			Parameter<unsigned long> serialPortPairityControl{"serialPortPairityControl", 0UL, this};
			Parameter<unsigned long> serialPortConnectionBaudRate{"serialPortConnectionBaudRate", 38400UL, this};
			Parameter<std::string> serialPortConnectionPortName{"serialPortConnectionPortName", std::string("/dev/ttyACM0"), this};
			/// 1 one and a half (not supported by POSIX ports), 2 two, any other value one.
			Parameter<unsigned long> serialPortStopBits{"serialPortStopBits", 0UL, this};
			/// Time-out of an asynchronous read or write in seconds; 0 = no timer.
			Parameter<unsigned long> serialPortReadingTimeoutSeconds{"serialPortReadingTimeoutSeconds", 5UL, this};
			/// 0 read up to a newline, 1 read once up to "serialBufferSizeChar" bytes, any other
			/// value read until the port fails (or the timer ends it).
			Parameter<unsigned long> serialPortReadType{"serialPortReadType", 0UL, this};
			/// Stored and configurable only.
			Parameter<unsigned long> serialPortWithTimer{"serialPortWithTimer", 0UL, this};
		};

		static constexpr std::size_t kDefaultMaxInputBytes = std::size_t(1) << 20;

		/// Copies the parameters and sets up the port; a failure of the set-up throws
		/// `boost::system::system_error` ("open", "set_option").
		explicit SerialCommunicationBase(const SerialCommunicationParameters& parameters, std::size_t maxInputBytes = kDefaultMaxInputBytes);
		/// Closes the port and cancels the timer; pending handlers are destroyed without running.
		~SerialCommunicationBase() override;

		SerialCommunicationBase(const SerialCommunicationBase&) = delete;
		SerialCommunicationBase& operator=(const SerialCommunicationBase&) = delete;

		/// (Re)opens the port and applies speed, parity, flow control and stop bits. Throws
		/// `boost::system::system_error` with "close", "open" or "set_option"; after a failure
		/// the port is closed.
		void setConnectionBoostParameters();

		/// Writes all bytes, blocking; throws with "write" on failure. An empty message returns at once.
		void write(const std::string& message);
		/// Reads into `inputBuffer` until the port fails, blocking; always ends by throwing with
		/// "read" (also when the buffer is full). The bytes read stay in `inputBuffer`.
		void read();

		/// Starts one asynchronous read of the configured read type (with the timer unless the
		/// time-out is 0).
		void readAsynchronously();
		/// Starts one asynchronous write of a copy of `message` (with the timer unless the
		/// time-out is 0).
		void writeAsynchronously(const std::string& message);
		/// Starts the read of the configured read type.
		void initiateReadingType();
		/// (Re)arms the timer for `timeoutSeconds` (an hour when 0) and waits for it.
		void activateTimer();

		static boost::asio::serial_port_base::flow_control boostFlowControl(const Parameter<unsigned long>& parameter);
		static boost::asio::serial_port_base::parity boostParity(const Parameter<unsigned long>& parameter);
		static boost::asio::serial_port_base::stop_bits boostStopBits(const Parameter<unsigned long>& parameter);

		using Configurable::configuration;
		using Configurable::configure;

		SerialCommunicationParameters& parameters() { return serialParameters.value(); }
		const SerialCommunicationParameters& parameters() const { return serialParameters.value(); }

	protected:
		SubProperty<SerialCommunicationParameters> serialParameters;
		bool readOk = false;
		bool writeOk = false;
		boost::asio::io_context ioContext;
		boost::asio::streambuf inputBuffer;
		boost::asio::system_timer timer;
		boost::asio::serial_port serialPort;
		boost::asio::strand<boost::asio::io_context::executor_type> strand;
		std::uint64_t timeoutSeconds = 0;

	private:
		void onReadA(const boost::system::error_code& error, std::size_t bytes);
		/// Room left in the input buffer.
		std::size_t inputRoom() const;
	};
}
