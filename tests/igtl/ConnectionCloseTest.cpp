// The OpenIGTLink connection's own close meeting a send on another thread. The send is held
// between taking the link and writing it (inside the message's `Pack`, which the send calls under
// the send mutex), the close runs meanwhile, and only then is the send let go: the order that a
// loaded machine gives now and then, made on purpose.

#include "ConnectionTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlLink;

namespace ConnectionCloseTests
{
	/// A TRANSFORM message that runs `whilePacking` after it was packed, that is on the sender's
	/// thread between taking the link and writing it.
	class HeldTransform : public igtl::TransformMessage
	{
	public:
		typedef HeldTransform Self;
		typedef igtl::TransformMessage Superclass;
		typedef igtl::SmartPointer<Self> Pointer;
		typedef igtl::SmartPointer<const Self> ConstPointer;
		igtlNewMacro(HeldTransform);
		igtlTypeMacro(HeldTransform, igtl::TransformMessage);

		int Pack() override
		{
			const int packed = Superclass::Pack();
			if (whilePacking)
				whilePacking();
			return packed;
		}

		std::function<void()> whilePacking;

	protected:
		HeldTransform() = default;
		~HeldTransform() override = default;
	};

	/// Which end sends and how it is closed.
	struct CloseCase
	{
		const char* name;
		bool serverSends;
		bool throughStream;   ///< the stream's close (on its worker) instead of `closeConnection`
	};

	/// The sending connection and the raw peer at the other end of its link.
	struct Ends
	{
		std::unique_ptr<Connection> sender;
		PeerSocket listener;   ///< for a client: where it connects
		PeerSocket peer;
	};

	/// Opens (or opens again) the sender's link and accepts or makes the peer's end of it.
	bool link(Ends& ends, const CloseCase& row)
	{
		Connection& sender = *ends.sender;
		if (row.throughStream)
			sender.openAsync().get();
		else
			sender.openConnection();
		if (row.serverSends)
		{
			if (!waitFor([&] { return sender.linkState() == Connection::WaitingForClient && sender.boundPort() != 0; }))
				return false;
			ends.peer = PeerSocket::connectTo(sender.boundPort());
		}
		else
			ends.peer = ends.listener.accept();
		return ends.peer.isValid() && waitFor([&] { return sender.isConnected(); });
	}

	Ends makeEnds(const CloseCase& row)
	{
		Ends ends;
		if (row.serverSends)
		{
			ends.sender = std::make_unique<Connection>("server", "localhost", 0, true, true, false);
			ends.sender->setListenAddress("127.0.0.1");
		}
		else
		{
			int port = 0;
			ends.listener = PeerSocket::listenAny(port);
			ends.sender = std::make_unique<Connection>("client", "127.0.0.1", port, false, true, false);
		}
		return ends;
	}
}

using namespace ConnectionCloseTests;

TEST(IgtlConnectionCloseNet, ASendThatMeetsItsOwnLinksCloseFailsQuietlyAndEndsNothingMore)
{
	// A close is no fault of the link: the send it cuts short returns false, logs no error,
	// counts no failed send and announces no loss, and the connection opens and sends again.
	const CloseCase rows[] = {
		{"client closed by closeConnection", false, false},
		{"client closed through its stream", false, true},
		{"server closed by closeConnection", true, false},
	};
	for (const CloseCase& row : rows)
	{
		SCOPED_TRACE(row.name);
		LogCapture log(Log::Warning);
		Ends ends = makeEnds(row);
		ASSERT_TRUE(link(ends, row));
		Connection& sender = *ends.sender;
		Counter lost(sender.connectionLost);

		std::promise<void> packing;
		std::promise<void> release;
		std::shared_future<void> released = release.get_future().share();
		HeldTransform::Pointer held = HeldTransform::New();
		held->SetDeviceName("held");
		held->whilePacking = [&packing, released] {
			packing.set_value();
			released.wait();
		};
		std::future<bool> sent = std::async(std::launch::async, [&] { return sender.sendMessage(*held); });
		const bool heldInSend = packing.get_future().wait_for(20s) == std::future_status::ready;
		// The close runs while the send holds the link; it cannot return before the send has
		// let go of it.
		std::future<void> closed = std::async(std::launch::async, [&] {
			if (row.throughStream)
				sender.closeAsync().get();
			else
				sender.closeConnection();
		});
		// The close does not wait for the held send to shut the link down: the peer sees it end.
		const bool peerSawTheEnd = ends.peer.waitClosed(20s);
		release.set_value();
		const bool sendReturned = sent.wait_for(20s) == std::future_status::ready;
		const bool closeReturned = closed.wait_for(20s) == std::future_status::ready;
		ASSERT_TRUE(heldInSend);
		ASSERT_TRUE(sendReturned);
		ASSERT_TRUE(closeReturned);
		EXPECT_TRUE(peerSawTheEnd);
		EXPECT_FALSE(sent.get());
		EXPECT_EQ(sender.linkState(), Connection::Disconnected);
		EXPECT_EQ(sender.failedSendCount(), 0);
		EXPECT_EQ(lost.value.load(), 0);
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();

		// Nothing of the connection was left broken: a new link carries whole messages.
		held->whilePacking = nullptr;
		ASSERT_TRUE(link(ends, row));
		EXPECT_TRUE(sender.sendMessage(*transformMessage("after", 2.0f)));
		Bytes frame;
		ASSERT_TRUE(ends.peer.receive(frame, 106));
		EXPECT_EQ(frame, packedTransform("after", 2.0f));
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}
}
