// Header-version-2 messages from an independent peer (igtl_v2_peer.py, framed from the public
// protocol description with `struct` only): IMAGE, TRANSFORM and TDATA arrive as streams with the
// values of the same messages in version 1, with our connection as server and as client; and
// every malformed version-2 message is dropped with its reason while its valid neighbour on the
// same link arrives.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "igtl/MessageMetadata.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace Version2PeerTests
{
	const char* const kPython = "/usr/bin/python3";

	std::string v2PeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_v2_peer.py").string(); }

	std::string number(double value)
	{
		char text[32];
		std::snprintf(text, sizeof(text), "%g", value);
		return text;
	}

	/// Every packet a stream emits, as one line of text: all that the device hands on.
	class StreamText
	{
	public:
		explicit StreamText(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				const std::string line = describe(*data);
				std::lock_guard<std::mutex> lock(m_mutex);
				m_lines.push_back(line);
			});
		}
		~StreamText() { m_handle->disconnect(); }

		std::vector<std::string> lines() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_lines;
		}
		bool waitForCount(std::size_t count) { return waitFor([&] { return lines().size() >= count; }, 20s); }

		static std::string describe(const StreamData& data)
		{
			std::ostringstream out;
			out << "device " << data.timestampDevice();
			if (const auto* frame = dynamic_cast<const ImageStreamData*>(&data))
			{
				for (const auto& image : frame->images())
				{
					const MemImage* pixels = image->mem();
					out << " | image " << pixels->width() << "x" << pixels->height() << "x" << pixels->slices() << " type " << pixels->pixelType()
						<< " channels " << pixels->channels() << " spacing " << number(pixels->spacing().x()) << "," << number(pixels->spacing().y())
						<< "," << number(pixels->spacing().z()) << " pixels";
					const auto* bytes = static_cast<const unsigned char*>(pixels->data());
					for (std::size_t i = 0; i < pixels->byteSize(); ++i)
						out << (i == 0 ? " " : ",") << int(bytes[i]);
				}
			}
			if (const auto* packet = dynamic_cast<const TrackingStreamData*>(&data))
			{
				for (const TrackingInstrument& instrument : packet->instruments())
				{
					out << " | " << instrument.id.ID() << " " << instrument.id.name() << " quality " << number(instrument.quality) << " time "
						<< instrument.timestamp << " pose";
					for (int row = 0; row < 4; ++row)
						for (int column = 0; column < 4; ++column)
							out << (row + column == 0 ? " " : ",") << number(instrument.pose(row, column));
				}
			}
			return out.str();
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::vector<std::string> m_lines;
	};

	/// The metadata of a received message as text: "none" for version 1.
	std::string metadataText(const std::optional<IGTL::MessageMetadata>& metadata)
	{
		if (!metadata)
			return "none";
		std::string text = "id " + std::to_string(metadata->messageId);
		for (const IGTL::MetadataEntry& entry : metadata->entries)
			text += " " + entry.key + "=" + entry.value + "(" + std::to_string(entry.valueEncoding) + ")";
		return text;
	}

	/// The pixels the peer sends for a seed: big-endian 16-bit (seed + 300 i) % 65536, as the
	/// stream holds them (host order) in bytes.
	std::string peerImagePixels(int seed)
	{
		std::string text;
		for (int i = 0; i < 24; ++i)
		{
			const unsigned value = static_cast<unsigned>(seed + 300 * i) % 65536u;
			text += (i == 0 ? " " : ",") + std::to_string(value & 0xFF) + "," + std::to_string(value >> 8);
		}
		return text;
	}
}

using namespace Version2PeerTests;

TEST(IgtlVersion2Peer, ImageTransformAndTdataArriveAsStreamsAsInVersion1)
{
	struct Row
	{
		const char* command;   ///< without the version, which follows the command word
		const char* stream;    ///< the device that takes it
		std::string expected;  ///< what the stream emits for the version-1 message
	};
	const Row rows[] = {
		{"image probe 12.25 7", "image",
		 "device 12250 | image 6x4x1 type " + std::to_string(static_cast<int>(PixelType::UShort)) + " channels 1 spacing 0.5,0.25,5 pixels" + peerImagePixels(7)},
		{"transform Tracker 3.5 1.5 -2 40", "transform", "device 3500 | igtl-0 Tracker quality 1 time 3500 pose 1,0,0,1.5,0,1,0,-2,0,0,1,40,0,0,0,1"},
		{"tdata TrackerA 2.5 Probe,1,2,3 Pointer,4,5,6", "tdata",
		 "device 2500 | igtl-0 Probe quality 1 time 2500 pose 1,0,0,1,0,1,0,2,0,0,1,3,0,0,0,1 | igtl-1 Pointer quality 1 time 2500 pose "
		 "1,0,0,4,0,1,0,5,0,0,1,6,0,0,0,1"},
	};
	for (bool ourServer : {true, false})
	{
		SCOPED_TRACE(ourServer ? "our server, the peer connects" : "our client, the peer serves");
		LogCapture log;
		std::unique_ptr<IGTL::Connection> connection;
		std::unique_ptr<PeerProcess> peer;
		if (ourServer)
		{
			connection = IgtlDevices::streamServer("server");
			peer = std::make_unique<PeerProcess>(kPython, std::vector<std::string>{v2PeerScript(), "connect", std::to_string(connection->boundPort())});
		}
		else
		{
			peer = std::make_unique<PeerProcess>(kPython, std::vector<std::string>{v2PeerScript(), "serve"});
			const std::optional<std::string> port = peer->readLine(20s);
			ASSERT_TRUE(port && port->rfind("port ", 0) == 0) << peer->errorOutput();
			connection = IgtlDevices::streamClient("client", std::stoi(port->substr(5)));
		}
		ASSERT_TRUE(peer->waitForLine("connected", 20s)) << peer->errorOutput();
		ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }));

		IGTL::IgtlImageStream image(*connection, "probe");
		IGTL::IgtlTrackingStream transform(*connection, "Tracker", "TRANSFORM");
		IGTL::IgtlTrackingStream tdata(*connection, "TrackerA", "TDATA");
		StreamText imageText(image), transformText(transform), tdataText(tdata);
		std::map<std::string, StreamText*> texts = {{"image", &imageText}, {"transform", &transformText}, {"tdata", &tdataText}};
		IgtlLink::Recorder recorder(*connection);
		ASSERT_TRUE(image.startAsync().get());
		ASSERT_TRUE(transform.startAsync().get());
		ASSERT_TRUE(tdata.startAsync().get());

		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.command);
			const std::string word = std::string(row.command).substr(0, std::string(row.command).find(' '));
			const std::string rest = std::string(row.command).substr(word.size());
			for (int version : {1, 2})
			{
				ASSERT_TRUE(peer->writeLine(word + " " + std::to_string(version) + rest));
				ASSERT_TRUE(peer->waitForLine("sent", 20s)) << peer->errorOutput();
			}
			StreamText& text = *texts.at(row.stream);
			ASSERT_TRUE(text.waitForCount(2)) << log.dump();
			const std::vector<std::string> lines = text.lines();
			ASSERT_EQ(lines.size(), 2u);
			EXPECT_EQ(lines[0], row.expected) << "version 1";
			EXPECT_EQ(lines[1], lines[0]) << "version 2 differs from version 1";
		}
		for (const auto& [name, text] : texts)
			EXPECT_EQ(text->lines().size(), 2u) << name;

		// Each version-2 message carried its id and both metadata entries; version 1 none.
		const std::string metadata = " Modality=US(3) Operator=Zo\xC3\xAB(106)";
		// The recorder hears a message after the stream it reached, on the receiver thread.
		ASSERT_TRUE(waitFor([&] { return recorder.seen().size() >= 6; }));
		const std::vector<IgtlLink::Seen> seen = recorder.seen();
		ASSERT_EQ(seen.size(), 6u);
		for (std::size_t i = 0; i < seen.size(); ++i)
			EXPECT_EQ(metadataText(seen[i].metadata), i % 2 == 0 ? "none" : "id " + std::to_string(i / 2 + 1) + metadata) << i;
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

		ASSERT_TRUE(peer->writeLine("quit"));
		EXPECT_EQ(peer->wait(20s), 0) << peer->errorOutput();
		image.closeAsync().get();
		transform.closeAsync().get();
		tdata.closeAsync().get();
	}
}

TEST(IgtlVersion2Peer, MalformedMessagesAreDroppedAndTheirNeighboursArrive)
{
	// Each bad version-2 TRANSFORM (valid header and CRC around it unless said) is followed on the
	// same link by a valid version-2 TRANSFORM "check-N" with translation (N, 0, 0). The valid body
	// is 100 bytes: extended header 12, content 48, metadata header 2 + 2 x 8, metadata 22.
	struct Case
	{
		const char* name;
		const char* reason;
	};
	const Case cases[] = {
		{"short-body", "the header-version-2 body of 8 bytes is shorter than its 12-byte extended header"},
		{"ext-small", "the extended header size 8 is smaller than 12 bytes"},
		{"ext-past-body", "the extended header size 101 runs past the body of 100 bytes"},
		{"metadata-past-body",
		 "the metadata header of 18 bytes and the metadata of 71 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"metadata-size-huge",
		 "the metadata header of 18 bytes and the metadata of 4294967295 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"metadata-header-past-body",
		 "the metadata header of 65535 bytes and the metadata of 22 bytes run past the body of 100 bytes (88 bytes follow the extended header)"},
		{"count-beyond-header", "the metadata header of 18 bytes does not match its entry count of 3 (2 + 8 x 3 = 26 bytes)"},
		{"count-short-of-header", "the metadata header of 18 bytes does not match its entry count of 1 (2 + 8 x 1 = 10 bytes)"},
		{"header-one-byte", "the metadata header of 1 byte cannot hold its entry count"},
		{"no-header", "the metadata of 22 bytes has no metadata header"},
		{"key-past-metadata", "the key of metadata entry 0 (200 bytes) runs past the metadata of 22 bytes (22 left)"},
		{"value-past-metadata", "the value of metadata entry 1 (13 bytes) runs past the metadata of 22 bytes (4 left)"},
		{"metadata-unclaimed", "the keys and values of the 2 metadata entries fill 20 of the 22 metadata bytes"},
		{"content-short", "TRANSFORM body of 47 bytes; it must be 48 bytes"},
		{"crc", "CRC mismatch (the header carries 0x"},
	};
	LogCapture log;
	auto server = IgtlLink::openServer("server", false);
	IgtlLink::Recorder recorder(*server);
	PeerProcess peer(kPython, {v2PeerScript(), "connect", std::to_string(server->boundPort())});
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	int check = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(peer.writeLine(std::string("bad ") + c.name + " " + std::to_string(++check)));
		ASSERT_TRUE(peer.waitForLine("sent", 20s)) << peer.errorOutput();
		const std::optional<IgtlLink::Seen> neighbour = recorder.waitForDevice("check-" + std::to_string(check), 20s);
		ASSERT_TRUE(neighbour) << log.dump();
		EXPECT_EQ(neighbour->matrix[0][3], static_cast<float>(check));
		EXPECT_EQ(neighbour->body.size(), 48u);
		// The peer counts one message id per message, the bad ones included.
		EXPECT_EQ(metadataText(neighbour->metadata), "id " + std::to_string(2 * check) + " Modality=US(3) Operator=Zo\xC3\xAB(106)");
		// The device name is "bad-" + the case, cut to the 20 bytes of its header field.
		const std::string line = "server: dropped a TRANSFORM message of device \"" + ("bad-" + std::string(c.name)).substr(0, 20) + "\": " + c.reason;
		if (std::string(c.name) == "crc")
			EXPECT_TRUE(log.containsFragment(line)) << log.dump();
		else
			EXPECT_EQ(log.count(Log::Error, "IGTL.Connection", line), 1) << log.dump();
	}
	EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkImageStream", "receiveMsg: could not receive message body!"), check);
	EXPECT_EQ(recorder.count(), static_cast<std::size_t>(check)) << "only the neighbours are announced";
	EXPECT_TRUE(server->isConnected());
	EXPECT_EQ(log.count("Corrupted data on socket"), 0);
	ASSERT_TRUE(peer.writeLine("quit"));
	EXPECT_EQ(peer.wait(20s), 0) << peer.errorOutput();
}
