#pragma once

// Helpers of the device tests: connections opened through the stream life cycle (so that closing
// them reaches `Closed`), a connected pair on 127.0.0.1, and IMAGE messages.

#include "igtl/Connection.h"
#include "igtl/Device.h"
#include "igtl/DeviceImpl.h"
#include "stream/ImageStream.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar::Test::IgtlDevices
{
	using IGTL::Connection;

	/// A server on 127.0.0.1 with a system-chosen port, opened as a stream and waiting for a client.
	inline std::unique_ptr<Connection> streamServer(const std::string& name, bool reconnect = false, bool crcCheck = true)
	{
		auto server = std::make_unique<Connection>(name, "localhost", 0, true, crcCheck, reconnect);
		server->setListenAddress("127.0.0.1");
		EXPECT_TRUE(server->openAsync().get());
		EXPECT_TRUE(waitFor([&] { return server->linkState() == Connection::WaitingForClient && server->boundPort() != 0; })) << "no accept loop";
		return server;
	}

	/// A client of 127.0.0.1:port, opened as a stream (connected when the server listens).
	inline std::unique_ptr<Connection> streamClient(const std::string& name, int port, bool crcCheck = true)
	{
		auto client = std::make_unique<Connection>(name, "127.0.0.1", port, false, crcCheck, false);
		EXPECT_TRUE(client->openAsync().get());
		return client;
	}

	/// Two connections linked to each other.
	struct LinkedPair
	{
		std::unique_ptr<Connection> server;
		std::unique_ptr<Connection> client;

		explicit LinkedPair(bool reconnect = false, bool crcCheck = true)
		{
			server = streamServer("server", reconnect, crcCheck);
			client = streamClient("client", server->boundPort(), crcCheck);
			EXPECT_TRUE(waitFor([&] { return server->isConnected() && client->isConnected(); })) << "no link";
		}
	};

	/// A new IMAGE message of `width` x `height` x `depth` pixels of one channel; pixel i is
	/// (seed + i) truncated to the type.
	inline igtl::ImageMessage::Pointer imageMessage(const std::string& deviceName, int width, int height, int depth = 1, int seed = 0,
													int scalarType = igtl::ImageMessage::TYPE_UINT8, double timestampSeconds = 0.0)
	{
		igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
		int size[3] = {width, height, depth};
		message->SetDimensions(size);
		message->SetSpacing(1.0f, 1.0f, 5.0f);
		message->SetScalarType(scalarType);
		message->SetDeviceName(deviceName.c_str());
		message->AllocateScalars();
		auto* bytes = static_cast<unsigned char*>(message->GetScalarPointer());
		for (int i = 0; i < message->GetImageSize(); ++i)
			bytes[i] = static_cast<unsigned char>(seed + i);
		if (timestampSeconds > 0.0)
		{
			igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
			stamp->SetTime(timestampSeconds);
			message->SetTimeStamp(stamp);
		}
		return message;
	}

	/// The number of (type, name) filters of the connection equal to the pair.
	inline long filterCount(const Connection& connection, const std::string& type, const std::string& name)
	{
		const auto filters = connection.filters();
		return std::count(filters.begin(), filters.end(), std::make_pair(type, name));
	}

	/// An image stream that does nothing itself (for compatibility checks).
	class PlainImageStream : public Test::PassiveStream<ImageStream>
	{
	public:
		PlainImageStream()
			: PassiveStream("plain image")
		{
		}
	};
}
