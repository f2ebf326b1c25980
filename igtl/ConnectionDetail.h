#pragma once

// What the source files of the OpenIGTLink connection share: the link, the connection's private
// state and the helpers of its sockets. Connection.cpp holds the life cycle (opening, closing,
// the link thread, filters and devices), ConnectionSetup.cpp the socket set-up (client connect,
// server accept loop), ConnectionReceive.cpp the receive loop and ConnectionSend.cpp the send
// path. Internal: include only from those .cpp files.

#include "igtl/Connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::IGTL
{
	namespace ConnectionDetail
	{
		inline const char* const kConnectionCategory = "IGTL.Connection";

		using Clock = std::chrono::steady_clock;

		/// How long the accept and receive loops wait before they look at a stop request.
		constexpr int loopWaitMs = 100;

		inline std::string errorText(int error) { return std::to_string(error) + " " + std::strerror(error); }

		inline int remainingMs(Clock::time_point deadline)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
			return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
		}

		/// Runs `emission` (an emission of one of the connection's signals) inside a pass of its gate;
		/// what a slot throws becomes `failure` (": " and its text, or "."). False when the pass
		/// was refused, or when the connection was closed or destroyed meanwhile: the caller then
		/// returns at once, touching nothing of the connection.
		template<typename Emission>
		bool emitThrough(Threading::CallbackGate& gate, Emission&& emission, std::string& failure)
		{
			Threading::CallbackGate::Pass pass(gate);
			if (!pass)
				return false;
			try
			{
				emission();
			}
			catch (const std::exception& e)
			{
				failure = std::string(": ") + e.what();
			}
			catch (...)
			{
				failure = ".";
			}
			return pass.open();
		}
	}

	/// One TCP link: its socket and whether it was found lost. Shared by the connection (while it
	/// is the current link) and its link thread; the socket closes with the last holder.
	/// Writes go through the connection's send mutex, under which the current link is replaced.
	struct Connection::Link
	{
		explicit Link(int descriptor)
			: fd(descriptor)
		{
		}
		~Link()
		{
			if (fd >= 0)
				::close(fd);
		}
		Link(const Link&) = delete;
		Link& operator=(const Link&) = delete;

		/// Ends both directions; a receiver waiting on the socket wakes at once.
		void shutdown() const { ::shutdown(fd, SHUT_RDWR); }

		const int fd;
		/// Set when the link is found lost (by a sender); the receiver then ends it as lost.
		std::atomic<bool> lost{false};
		/// Set before the connection shuts the link down on a close (its link thread ended, or the
		/// link dropped): a send that meets it did not fail, it was cut short by that close.
		std::atomic<bool> closing{false};
	};

	struct Connection::Impl
	{
		/// Guards `link`, every write on it, and the changes of the link state that go with a
		/// change of the link.
		std::mutex sendMutex;
		std::shared_ptr<Link> link;

		mutable std::mutex listenMutex;
		std::string listenAddress;
	};
}
