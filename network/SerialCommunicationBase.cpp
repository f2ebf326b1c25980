/*
 * Drives one serial port, with blocking calls that throw on failure and asynchronous ones that
 * leave their result in `readOk` or `writeOk`. The constructor copies the parameters and opens the
 * port. An asynchronous call only starts its operation and, with a non-zero timeout parameter, the
 * shared timer; the handlers run once `ioContext` is run, one at a time through `strand`. A
 * successful transfer cancels the timer, while an expired timer cancels the port's pending
 * operations, whose handlers then see an error.
 */
#include "network/SerialCommunicationBase.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace Quellmar
{
	namespace
	{
		void info(const std::string& message) { QLM_LOG_INFO("", message); }

		void logThreadTime(std::chrono::system_clock::time_point start)
		{
			// Whole seconds, cut off: 1.9 s is logged as 1.
			info("TOTAL THREAD TIME:");
			info(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start).count()));
			info("THREAD FINISHED");
		}
	}

	SerialCommunicationBase::SerialCommunicationBase(const SerialCommunicationParameters& parameters, std::size_t maxInputBytes)
		: serialParameters("serialConnectionParameters", SerialCommunicationParameters(), this)
		, inputBuffer(std::max<std::size_t>(maxInputBytes, 1))
		, timer(ioContext)
		, serialPort(ioContext)
		, strand(boost::asio::make_strand(ioContext))
	{
		timer.expires_at(std::chrono::system_clock::now());
		readOk = false;
		writeOk = false;
		// The values travel through a `Properties` object: written out from the caller's
		// parameters, then read into the member's own.
		Properties values;
		parameters.configuration(&values);
		serialParameters.value().configure(&values);
		// Throws when the port cannot be opened or set up, so construction fails with it.
		setConnectionBoostParameters();
	}

	SerialCommunicationBase::~SerialCommunicationBase()
	{
		// The overloads taking an error code are used because an exception must not leave a
		// destructor.
		boost::system::error_code ignored;
		if (serialPort.is_open())
			serialPort.close(ignored);
		timer.cancel(ignored);
	}

	boost::asio::serial_port_base::flow_control SerialCommunicationBase::boostFlowControl(const Parameter<unsigned long>& parameter)
	{
		using F = boost::asio::serial_port_base::flow_control;
		// Values other than 1 and 2 fall back to no flow control instead of failing.
		switch (parameter.value())
		{
		case 1: return F(F::hardware);
		case 2: return F(F::software);
		default: return F(F::none);
		}
	}

	boost::asio::serial_port_base::parity SerialCommunicationBase::boostParity(const Parameter<unsigned long>& parameter)
	{
		using P = boost::asio::serial_port_base::parity;
		switch (parameter.value())
		{
		case 1: return P(P::odd);
		case 2: return P(P::even);
		default: return P(P::none);
		}
	}

	boost::asio::serial_port_base::stop_bits SerialCommunicationBase::boostStopBits(const Parameter<unsigned long>& parameter)
	{
		using S = boost::asio::serial_port_base::stop_bits;
		// The value is an index, not a number of stop bits: 0 gives one, 1 gives one and a half, 2
		// gives two.
		switch (parameter.value())
		{
		case 1: return S(S::onepointfive);
		case 2: return S(S::two);
		default: return S(S::one);
		}
	}

	void SerialCommunicationBase::setConnectionBoostParameters()
	{
		const SerialCommunicationParameters& p = serialParameters.value();
		boost::system::error_code error;
		// Allows a repeated call after a parameter change: the port is closed, then opened anew
		// under the current name.
		if (serialPort.is_open())
		{
			serialPort.close(error);
			if (error)
				throw boost::system::system_error(error, "close");
		}
		// `activateTimer` takes its duration from this copy, so a changed timeout parameter
		// reaches it when this method runs again.
		timeoutSeconds = p.serialPortReadingTimeoutSeconds.value();
		serialPort.open(p.serialPortConnectionPortName.value(), error);
		if (error)
			throw boost::system::system_error(error, "open");
		// Closes the port before throwing, so that a half-configured port is not left open.
		auto apply = [&](const auto& option) {
			serialPort.set_option(option, error);
			if (!error)
				return;
			boost::system::error_code ignored;
			serialPort.close(ignored);
			throw boost::system::system_error(error, "set_option");
		};
		const unsigned long baud = p.serialPortConnectionBaudRate.value();
		// The option takes an unsigned int, and the cast below would silently wrap where unsigned
		// long is wider: 4294976896 would become 9600.
		if (baud > 0xffffffffUL)
		{
			error = boost::asio::error::invalid_argument;
			boost::system::error_code ignored;
			serialPort.close(ignored);
			throw boost::system::system_error(error, "set_option");
		}
		apply(boost::asio::serial_port_base::baud_rate(static_cast<unsigned int>(baud)));
		apply(boostParity(p.serialPortPairityControl));
		apply(boostFlowControl(p.serialPortFlowControl));
		apply(boostStopBits(p.serialPortStopBits));
	}

	void SerialCommunicationBase::write(const std::string& message)
	{
		// An empty message is a successful no-op here, whereas `writeAsynchronously` reports it as
		// not written.
		if (message.empty())
			return;
		boost::asio::write(serialPort, boost::asio::buffer(message));
	}

	void SerialCommunicationBase::read()
	{
		// Blocks until the port fails or the buffer is full and therefore always leaves by an
		// exception; the bytes read so far remain in `inputBuffer` for the caller that catches it.
		boost::system::error_code error;
		boost::asio::read(serialPort, inputBuffer, boost::asio::transfer_all(), error);
		// A full buffer ends the read without an error: it fails all the same.
		if (!error)
			error = boost::asio::error::no_buffer_space;
		throw boost::system::system_error(error, "read");
	}

	std::size_t SerialCommunicationBase::inputRoom() const { return inputBuffer.max_size() - inputBuffer.size(); }

	void SerialCommunicationBase::onReadA(const boost::system::error_code& error, std::size_t bytes)
	{
		if (error || bytes == 0)
		{
			readOk = false;
			return;
		}
		boost::system::error_code ignored;
		// Stops the timeout, which would otherwise cancel whatever is pending on the port when it
		// expires.
		timer.cancel(ignored);
		readOk = true;
	}

	void SerialCommunicationBase::initiateReadingType()
	{
		const SerialCommunicationParameters& p = serialParameters.value();
		const unsigned long type = p.serialPortReadType.value();
		// Type 0 reads up to a newline, type 1 takes what one read delivers, and other values read
		// until the buffer is full or an error ends the read. Type 0 may leave bytes beyond the
		// newline in the buffer, and completes without reading when a newline is already there.
		if (type == 0)
		{
			// With a full buffer the read-until fails (not found) instead of growing it.
			boost::asio::async_read_until(serialPort, inputBuffer, '\n',
				boost::asio::bind_executor(strand, [this](const boost::system::error_code& error, std::size_t bytes) { onReadA(error, bytes); }));
		}
		else if (type == 1)
		{
			// At most the room left: a full buffer reads nothing and so fails.
			const std::size_t wanted = std::min<std::size_t>(p.serialBufferSizeChar.value(), inputRoom());
			// `prepare` throws when asked for more than the room left, hence the minimum above:
			// 512 wanted with 100 free asks for 100. The prepared area must stay untouched until
			// the handler commits it.
			serialPort.async_read_some(inputBuffer.prepare(wanted),
				boost::asio::bind_executor(strand, [this](const boost::system::error_code& error, std::size_t bytes) {
					// Makes the received bytes readable; until then they lie outside the buffer's
					// contents.
					inputBuffer.commit(bytes);
					onReadA(error, bytes);
				}));
		}
		else
		{
			boost::asio::async_read(serialPort, inputBuffer, boost::asio::transfer_all(),
				boost::asio::bind_executor(strand, [this](const boost::system::error_code& error, std::size_t bytes) {
					const auto start = std::chrono::system_clock::now();
					// A read that stopped at the buffer's limit did not read until the port failed.
					if (error || bytes == 0 || inputRoom() == 0)
					{
						readOk = false;
						info("FAILED READ UNTIL");
					}
					else
					{
						boost::system::error_code ignored;
						timer.cancel(ignored);
						readOk = true;
						info("SUCCESSFUL READ");
					}
					info("TOTAL READ TIME:");
					info(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start).count()));
				}));
		}
	}

	void SerialCommunicationBase::readAsynchronously()
	{
		info("READING THREAD FIRED");
		const auto start = std::chrono::system_clock::now();
		// Cleared before the read starts, so a result from an earlier read is not taken for this
		// one.
		readOk = false;
		initiateReadingType();
		if (serialParameters.value().serialPortReadingTimeoutSeconds.value() != 0)
			activateTimer();
		// The time logged covers starting the read, not the transfer, which completes later in its
		// handler.
		logThreadTime(start);
	}

	void SerialCommunicationBase::writeAsynchronously(const std::string& message)
	{
		info("WRITE THREAD FIRED");
		const auto start = std::chrono::system_clock::now();
		// The write refers to these bytes after this method has returned; the handler's captured
		// pointer keeps them alive until it completes.
		auto copy = std::make_shared<std::string>(message);
		boost::asio::async_write(serialPort, boost::asio::buffer(*copy),
			boost::asio::bind_executor(strand, [this, copy](const boost::system::error_code& error, std::size_t bytes) {
				if (error || bytes == 0)
				{
					writeOk = false;
					return;
				}
				boost::system::error_code ignored;
				timer.cancel(ignored);
				writeOk = true;
			}));
		if (serialParameters.value().serialPortReadingTimeoutSeconds.value() != 0)
			activateTimer();
		logThreadTime(start);
	}

	void SerialCommunicationBase::activateTimer()
	{
		info("TIMER ACTIVATED");
		using Clock = std::chrono::system_clock;
		const Clock::time_point now = Clock::now();
		// A stored timeout of 0 becomes one hour.
		const std::uint64_t seconds = timeoutSeconds == 0 ? 3600 : timeoutSeconds;
		const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
		// Comparing in seconds first avoids overflow in the conversion and the addition. With
		// 64-bit nanosecond ticks the clock ends about 9.22 billion seconds after its epoch, so a
		// timeout of 10 billion is cut to the latest time point, while 30 simply gives now + 30 s.
		const Clock::time_point expiry = seconds >= static_cast<std::uint64_t>(room)
			? Clock::time_point::max()
			: now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(static_cast<long long>(seconds)));
		timer.expires_at(expiry);   // cancels a wait still pending
		timer.async_wait(boost::asio::bind_executor(strand, [this](const boost::system::error_code& error) {
			// A cancelled wait arrives here as well, so these lines also appear in the log after a
			// transfer that finished in time or when a new deadline replaced this one.
			if (error)
			{
				info("FAILED ASYNC WAIT");
				info(error.message());
				return;
			}
			boost::system::error_code cancelError;
			// Ends reads and writes alike, since the timer is shared; their handlers then run with
			// an error and set their flags to false.
			serialPort.cancel(cancelError);
			if (cancelError)
			{
				// The port was closed meanwhile: nothing is pending on it any more.
				info("Timer expired, but the port could not be cancelled: " + cancelError.message());
				return;
			}
			info("SUCCESSFUL ASYNC WAIT");
		}));
	}
}
