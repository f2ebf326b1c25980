// The receive loop of the OpenIGTLink connection: the link thread reads, decodes and announces
// the messages of one link until it ends.
#include "igtl/Connection.h"

#include "igtl/ConnectionDetail.h"
#include "igtl/IgtlCompat.h"
#include "igtl/ReceiveDecoder.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/StringUtils.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	using namespace ConnectionDetail;

	namespace
	{
		/// A frame (header or body) that got no new byte for this long ends the link.
		constexpr auto frameStallLimit = std::chrono::seconds(2);
	}

	// Receive loop -----------------------------------------------------------------------------

	bool Connection::announce(igtl::MessageBase& message, const std::string& deviceName, double timestampSeconds, const MessageMetadata* metadata)
	{
		const std::vector<std::string> parts = String::split(deviceName, ":");
		const std::string device = parts.empty() ? std::string() : parts[0];
		const std::string item = parts.size() > 1 ? parts[1] : device;
		const std::chrono::system_clock::time_point arrival = std::chrono::system_clock::now();
		const ParsedMessage parsed{&message, device, item, arrival, timestampSeconds * 1000.0, metadata};
		std::string failure;
		if (!emitThrough(m_linkCallbacks, [&] { messageReceived.emitSignal(parsed); }, failure))
			return false;
		if (!failure.empty())
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of a " + Compat::GetMessageType(message) + " message failed" + failure);
		return true;
	}

	Connection::LinkEnd Connection::receive(std::shared_ptr<Link> link)
	{
		QLM_LOG_INFO(kConnectionCategory, "Receiver thread initialize");

		/// What the decoder reports, turned into announcements and log messages; nothing once an
		/// announcement found the connection closed or destroyed (`released`).
		class Reports : public ReceiveDecoder::Sink
		{
		public:
			Reports(Connection& connection, bool& released)
				: m_connection(connection)
				, m_released(released)
			{
			}
			void headerReceived(const ReceivedHeader& header) override
			{
				if (!m_released)
					m_connection.recordDevice(header.type, header.deviceName);
			}
			void messageDecoded(const ReceivedHeader& header, igtl::MessageBase& message) override
			{
				if (m_released)
					return;
				m_released = !m_connection.announce(message, header.deviceName, header.timestampSeconds(), header.version == 2 ? &header.metadata : nullptr);
			}
			void messageDropped(const ReceivedHeader& header, const std::string& reason) override
			{
				if (m_released)
					return;
				QLM_LOG_ERROR("OpenIGTLinkImageStream", "receiveMsg: could not receive message body!");
				QLM_LOG_ERROR(kConnectionCategory, m_connection.name() + ": dropped a " + header.type + " message of device \"" + printableText(header.deviceName) +
											 "\": " + reason);
			}
			void frameSkipped(const ReceivedHeader& header, ReceiveDecoder::SkipReason reason) override
			{
				if (m_released || reason != ReceiveDecoder::SkipReason::NewerHeaderVersion || m_warnedVersion)
					return;
				m_warnedVersion = true;
				QLM_LOG_WARN(kConnectionCategory, m_connection.name() + ": skipped a " + header.type + " message of device \"" + printableText(header.deviceName) +
											"\" with header version " + std::to_string(header.version) +
											", which is not read (versions 1 and 2 are); later ones on this link are skipped without a message.");
			}

		private:
			Connection& m_connection;
			bool& m_released;
			bool m_warnedVersion = false;
		};

		// Set when an announcement found the connection closed or destroyed (a slot may have
		// destroyed it): from then on the thread touches nothing of it.
		bool released = false;
		bool lost = false;
		try
		{
			ReceiveDecoder decoder(m_crcCheck, maxBodySize());
			Reports reports(*this, released);
			auto lastByte = Clock::now();
			// The link is found lost by the peer (closed, reset), the bytes (a broken header, a
			// stalled frame) or a sender (link->lost).
			auto endAsLost = [&] {
				lost = true;
				link->lost.store(true);
			};
			auto describeFrame = [&]() -> std::string {
				if (const ReceivedHeader* header = decoder.currentHeader())
					return "the " + header->type + " message body of device \"" + printableText(header->deviceName) + "\" (" +
						   std::to_string(decoder.bodyBytesDone()) + " of " + std::to_string(header->bodySize) + " bytes)";
				return "a message header";
			};

			while (!Threading::StoppableThread::isStopRequested() && !link->lost.load())
			{
				pollfd waiting{link->fd, POLLIN, 0};
				const int ready = ::poll(&waiting, 1, loopWaitMs);
				const int pollError = errno;
				// Ended (a close shuts the socket down after it): the link is not lost, it is closed.
				if (Threading::StoppableThread::isStopRequested())
					break;
				if (ready == 0 || (ready < 0 && pollError == EINTR))
				{
					if (decoder.midFrame() && Clock::now() - lastByte > frameStallLimit)
					{
						QLM_LOG_ERROR(kConnectionCategory, name() + ": no byte of " + describeFrame() + " arrived for 2 s; closing the link.");
						endAsLost();
					}
					continue;
				}
				const ReceiveDecoder::Window window = ready > 0 ? decoder.window() : ReceiveDecoder::Window{};
				const ssize_t received = ready > 0 ? ::recv(link->fd, window.data, window.size, MSG_DONTWAIT) : -1;
				const int error = ready > 0 ? errno : pollError;
				if (received > 0)
				{
					lastByte = Clock::now();
					const bool committed = decoder.commit(static_cast<std::size_t>(received), reports);
					if (released)
						return LinkEnd::Released;
					if (!committed)
					{
						QLM_LOG_ERROR(kConnectionCategory, name() + ": received a broken message header: " + decoder.error() + "; closing the link.");
						endAsLost();
					}
					continue;
				}
				if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
					continue;
				if (link->lost.load())
					break;   // ended by a sender; it said why
				if (received < 0)
					QLM_LOG_DEBUG(kConnectionCategory, name() + ": connection error: " + errorText(error));
				if (received < 0 && (error == EBADF || error == ENOTSOCK))
					QLM_LOG_INFO(kConnectionCategory, "Corrupted data on socket");
				else
				{
					if (decoder.midFrame())
						QLM_LOG_INFO(kConnectionCategory, "Corrupted data on socket");
					QLM_LOG_WARN(kConnectionCategory, name() + ": Connection is terminated.");
				}
				endAsLost();
			}
			lost = lost || link->lost.load();
		}
		catch (const std::exception& e)
		{
			if (released)
				return LinkEnd::Released;
			QLM_LOG_ERROR(kConnectionCategory, name() + ": receiving failed: " + e.what() + "; closing the link.");
			lost = true;
		}
		catch (...)
		{
			if (released)
				return LinkEnd::Released;
			QLM_LOG_ERROR(kConnectionCategory, name() + ": receiving failed; closing the link.");
			lost = true;
		}

		// Exit steps: the socket is shut down, and a link still current is dropped and, when it
		// was lost, announced. A link that a close or a newer link replaced meanwhile changes
		// nothing. Not lost, the thread was ended by a close: the link is marked as closing
		// before it is shut down, so that a send under way on it (the send mutex held, which
		// the closer then waits for) ends quietly instead of finding it broken.
		QLM_LOG_INFO(kConnectionCategory, "Thread closing");
		if (!lost)
			link->closing.store(true);
		link->shutdown();
		bool current = false;
		{
			std::lock_guard<std::mutex> lock(m_impl->sendMutex);
			current = m_impl->link == link;
			if (current)
			{
				m_impl->link.reset();
				m_state.store(Disconnected);
			}
		}
		link.reset();
		if (!current || !lost)
			return LinkEnd::Ended;
		if (!announceEvent(connectionLost, "the lost connection"))
			return LinkEnd::Released;
		return LinkEnd::Lost;
	}
}
