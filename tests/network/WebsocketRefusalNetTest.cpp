// A WebSocket client whose server refuses the opening handshake: a raw listener on 127.0.0.1
// that closes, resets or declines each connection it accepts, or says nothing at all.

#include "NetTestUtils.h"
#include "network/WebsocketClient.h"
#include "support/LogCapture.h"
#include "support/RawSocket.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace WebsocketRefusalNet
{
	/// What the listener does with the connection it accepts.
	enum class Answer
	{
		Close,     ///< closes it at once, before reading anything
		Reset,     ///< resets it at once
		Declined,  ///< reads the upgrade request and answers 403, keeping the connection open
		Silent     ///< keeps it open and says nothing
	};

	struct Row
	{
		const char* name;
		Answer answer;
		/// Part of the warning that says how the server refused (empty: no refusal). A close
		/// with the client's request unread is a reset on the wire, so either may be reported.
		const char* refusal;
	};

	const Row kRows[] = {
		{"closed at once", Answer::Close, " connection before answering the handshake"},
		{"reset at once", Answer::Reset, " connection before answering the handshake"},
		{"answered 403", Answer::Declined, " refused the connection: it answered the handshake with HTTP status 403 instead of 101"},
		{"silent", Answer::Silent, ""},
	};

	/// Accepts one connection on its own thread and answers it as the row says; holds what it
	/// keeps open until it goes.
	class RefusingServer
	{
	public:
		explicit RefusingServer(Answer answer)
			: m_thread([this, answer] { serve(answer); })
		{
		}
		~RefusingServer() { m_thread.join(); }
		RefusingServer(const RefusingServer&) = delete;
		RefusingServer& operator=(const RefusingServer&) = delete;

		unsigned short port() const { return m_listener.port(); }

	private:
		void serve(Answer answer)
		{
			RawSocket peer = m_listener.accept();
			if (!peer.isValid())
				return;
			switch (answer)
			{
			case Answer::Close:
				peer.close();
				return;
			case Answer::Reset:
				peer.reset();
				return;
			case Answer::Declined:
				peer.readUntil("\r\n\r\n");
				peer.sendAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
				break;
			case Answer::Silent:
				break;
			}
			// Held until the client has gone (it closes its end, or the wait below ends).
			bool closed = false;
			peer.readToEnd(closed, 10s);
		}

		RawListener m_listener;
		std::thread m_thread;
	};

	/// The client's connect with the time-out against a server that answers as the row says;
	/// the time it took. `server`: the server's "127.0.0.1:port".
	long long connectOnce(const Row& row, bool returnOnRefusal, int timeoutMs, bool& connected, std::string& server)
	{
		RefusingServer refusing(row.answer);
		server = "127.0.0.1:" + std::to_string(refusing.port());
		WebsocketClient<std::string> client("127.0.0.1", refusing.port());
		client.setConnectReturnsOnRefusal(returnOnRefusal);
		const long long took = elapsedMs([&] { connected = client.connect(timeoutMs); });
		EXPECT_FALSE(client.isConnected()) << row.name;
		return took;
	}
}

using namespace WebsocketRefusalNet;

TEST(WebsocketRefusalNet, ARefusedHandshakeEndsTheConnectWaitAtOnceWithItsReason)
{
	for (const Row& row : kRows)
	{
		LogCapture cap(Log::Debug);
		bool connected = true;
		std::string server;
		// Generous, so that a refusal on a busy machine still comes well before it.
		const int timeoutMs = *row.refusal ? 5000 : 1000;
		const long long took = connectOnce(row, /*returnOnRefusal*/ true, timeoutMs, connected, server);
		EXPECT_FALSE(connected) << row.name;
		if (*row.refusal)
		{
			// The wait ended on the refusal, not at the time-out (what it took beyond that is
			// not asserted: a busy machine may take long).
			EXPECT_LT(took, timeoutMs) << row.name;
			const auto warnings = cap.atLeast(Log::Warning);
			ASSERT_EQ(warnings.size(), 1u) << row.name << ": one line says why\n" << cap.dump();
			EXPECT_EQ(warnings[0].category, "WebsocketClient");
			EXPECT_EQ(warnings[0].message.rfind("Server " + server + " refused the connection: it ", 0), 0u) << warnings[0].message;
			EXPECT_NE(warnings[0].message.find(row.refusal), std::string::npos) << row.name << ": " << warnings[0].message;
		}
		else
		{
			// A server that does not answer is no refusal: the whole time-out.
			EXPECT_GE(took, timeoutMs) << row.name;
			EXPECT_FALSE(cap.containsFragment("refused the connection")) << row.name << "\n" << cap.dump();
		}
	}
}

TEST(WebsocketRefusalNet, WithoutTheOptionConnectWaitsForItsWholeTimeoutAfterARefusal)
{
	for (const Row& row : kRows)
	{
		if (!*row.refusal)
			continue;
		LogCapture cap(Log::Debug);
		bool connected = true;
		std::string server;
		const long long took = connectOnce(row, /*returnOnRefusal*/ false, 1000, connected, server);
		EXPECT_FALSE(connected) << row.name;
		EXPECT_GE(took, 1000) << row.name;
		EXPECT_FALSE(cap.containsFragment("refused the connection")) << row.name << "\n" << cap.dump();
	}
}
