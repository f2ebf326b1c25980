// The send path of the OpenIGTLink connection: whole messages written under the send mutex,
// failed and stalled sends counted, a link that cannot take them ended.
#include "igtl/Connection.h"

#include "igtl/ConnectionDetail.h"
#include "igtl/IgtlCompat.h"

#include "host/core/Log.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Quellmar::IGTL
{
	using namespace ConnectionDetail;

	namespace
	{
		/// A message whose first byte cannot be written within this time is a failed send.
		constexpr auto sendStartLimit = std::chrono::seconds(1);
		/// A message being written whose peer takes no byte for this long ends the link.
		constexpr auto sendStallLimit = std::chrono::seconds(2);
		/// Failed sends in a row that a link survives.
		constexpr int failedSendLimit = 10;

		enum class WriteResult
		{
			Done,
			NotStarted,   ///< nothing written: the message did not fit within the start limit
			Failed,       ///< the socket reported an error
			Stalled       ///< part written, then the peer took nothing within the stall limit
		};

		/// True when a message may start on a writable socket: a message that fits into half the
		/// send buffer only when all of it fits now, so that a peer that stopped reading makes
		/// it fail before its first byte rather than stall half-way; a larger one at once.
		bool roomFor(int fd, std::size_t size)
		{
			int queued = 0;
			int buffer = 0;
			socklen_t length = sizeof(buffer);
			if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0)
				return true;   // the send itself tells
			// Half of the buffer holds data, the rest the kernel's bookkeeping.
			const std::size_t half = static_cast<std::size_t>(std::max(0, buffer / 2));
			if (size > half)
				return true;
			return size <= half - std::min<std::size_t>(half, static_cast<std::size_t>(std::max(0, queued)));
		}

		WriteResult writeWhole(int fd, const unsigned char* data, std::size_t size, int& error)
		{
			const auto startDeadline = Clock::now() + sendStartLimit;
			while (true)
			{
				pollfd waiting{fd, POLLOUT, 0};
				const int ready = ::poll(&waiting, 1, 0);
				if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)))
					break;   // the send below reports the error
				const bool writable = ready > 0 && (waiting.revents & POLLOUT);
				if (writable && roomFor(fd, size))
					break;
				const int left = remainingMs(startDeadline);
				if (left == 0)
					return WriteResult::NotStarted;
				if (writable)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				else
					::poll(&waiting, 1, std::min(50, left));
			}
			std::size_t done = 0;
			auto deadline = startDeadline;
			while (done < size)
			{
				const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
				if (sent > 0)
				{
					done += static_cast<std::size_t>(sent);
					deadline = Clock::now() + sendStallLimit;
					continue;
				}
				if (sent < 0 && errno == EINTR)
					continue;
				if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
				{
					error = errno;
					return WriteResult::Failed;
				}
				const int left = remainingMs(deadline);
				if (left == 0)
					return done == 0 ? WriteResult::NotStarted : WriteResult::Stalled;
				pollfd waiting{fd, POLLOUT, 0};
				::poll(&waiting, 1, left);
			}
			return WriteResult::Done;
		}
	}

	// Sending ----------------------------------------------------------------------------------

	void Connection::endLinkFromSender(const std::shared_ptr<Link>& link)
	{
		link->lost.store(true);
		m_state.store(Disconnected);
		link->shutdown();
	}

	bool Connection::sendMessage(igtl::MessageBase& message)
	{
		if (m_state.load() != Connected)
			return false;
		std::lock_guard<std::mutex> lock(m_impl->sendMutex);
		const std::shared_ptr<Link> link = m_impl->link;
		if (!link || link->lost.load() || link->closing.load() || m_state.load() != Connected)
			return false;

		message.Pack();
		const auto* data = static_cast<const unsigned char*>(Compat::GetBufferPointer(message));
		const int size = Compat::GetBufferSize(message);
		int error = 0;
		const WriteResult result = data && size > 0 ? writeWhole(link->fd, data, static_cast<std::size_t>(size), error) : WriteResult::NotStarted;
		if (result == WriteResult::Done)
		{
			m_failedSends.store(0);
			return true;
		}
		if (link->closing.load() || link->lost.load() || m_state.load() != Connected)
		{
			// The link is being ended by someone else meanwhile (a close of this connection: its
			// link thread shuts the socket down under a send in flight; the receiver found it
			// lost), and that one says why: this send just did not make it. Nothing is counted
			// and nothing more is ended.
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": a " + Compat::GetMessageType(message) + " message was not sent: the link is closing.");
			return false;
		}
		const int failures = ++m_failedSends;
		switch (result)
		{
		case WriteResult::Failed:
			QLM_LOG_ERROR(kConnectionCategory, name() + ": sending a " + Compat::GetMessageType(message) + " message failed (" + errorText(error) + "); closing the link.");
			endLinkFromSender(link);
			break;
		case WriteResult::Stalled:
			QLM_LOG_ERROR(kConnectionCategory, name() + ": the peer took no byte of a " + Compat::GetMessageType(message) +
										 " message for 2 s after it was started; closing the link.");
			endLinkFromSender(link);
			break;
		default:
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": a " + Compat::GetMessageType(message) + " message could not be sent within 1 s.");
			if (failures > failedSendLimit)
			{
				QLM_LOG_ERROR(kConnectionCategory, name() + ": " + std::to_string(failures) + " sends in a row failed; closing the link.");
				endLinkFromSender(link);
			}
			break;
		}
		return false;
	}
}
