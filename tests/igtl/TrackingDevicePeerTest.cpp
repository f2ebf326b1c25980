// The tracking devices against independent peers: the library's TrackerClient, TrackerClient3 and
// ReceiveServer examples, and a Python peer that frames TDATA and TRACKING_QLM messages itself.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/tracking/TrackingSequence.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;
using IGTL::IgtlTrackingOutStream;
using IGTL::IgtlTrackingStream;

namespace TrackingPeerTests
{
	// The script path is built from the source directory, so the peer runs straight from the
	// source tree.
	std::string trackingPeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_tracking_peer.py").string(); }

	/// The packets of a stream, copied out.
	class Packets
	{
	public:
		// The slot captures this, so the destructor disconnects it. The tests declare each Packets
		// after its stream, so it is destroyed first and the stream is still alive at the
		// disconnect.
		explicit Packets(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				// A record of another kind fails the cast and is dropped, so the counts below are
				// counts of tracking packets.
				if (const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get()))
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_packets.push_back(packet->instruments());
				}
			});
		}
		~Packets() { m_handle->disconnect(); }
		// Returns a copy made under the lock, so a test can loop over it while the peer is still
		// sending.
		std::vector<std::vector<TrackingInstrument>> get() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_packets;
		}
		// Polls until at least count packets are there. More may have come by the time get() is
		// called again, so a test that needs an exact number checks it separately.
		bool waitForCount(std::size_t count) { return waitFor([&] { return get().size() >= count; }, 30s); }

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::vector<std::vector<TrackingInstrument>> m_packets;
	};

	// ID and name are both set to name, the model number is empty, and x is the translation in the
	// last column of the pose. The device time is fixed at 1500 ms.
	TrackingInstrument instrument(const std::string& name, double x, double quality = 1.0)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = x;
		return TrackingInstrument(TrackerID(name, "", name), pose, quality, 1500);
	}
}

using namespace TrackingPeerTests;

TEST(IgtlTrackingPeer, TrackerClientFeedsTheDevicesItsNameBegins)
{
	const std::string program = IgtlLink::exampleProgram("Tracker", "TrackerClient");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	auto server = streamServer("server");
	// The example sends TRANSFORM messages named "Tracker": the device of that name takes them, and
	// so does TrackerA, whose name begins with it; Trac's name does not.
	IgtlTrackingStream stream(*server, "Tracker", "TRANSFORM");
	IgtlTrackingStream longer(*server, "TrackerA", "TRANSFORM");
	IgtlTrackingStream shorter(*server, "Trac", "TRANSFORM");
	// The listeners are connected before the streams start, so the first published packet is not
	// missed.
	Packets packets(stream);
	Packets longerPackets(longer);
	Packets none(shorter);
	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(longer.startAsync().get());
	ASSERT_TRUE(shorter.startAsync().get());
	// The peer starts last, once all three streams are running: a stream that is only open takes
	// messages without publishing them.
	PeerProcess peer(program, {"127.0.0.1", std::to_string(server->boundPort()), "50"});
	ASSERT_TRUE(peer.isRunning());
	ASSERT_TRUE(packets.waitForCount(3)) << peer.errorOutput();
	ASSERT_TRUE(longerPackets.waitForCount(3)) << peer.errorOutput();
	for (const Packets* taken : {&packets, &longerPackets})
		for (const auto& packet : taken->get())
		{
			ASSERT_EQ(packet.size(), 1u);
			// Every message carries the one item name Tracker, and each stream numbers its own
			// items from 0, so both streams report igtl-0.
			EXPECT_EQ(packet[0].id.ID(), "igtl-0");
			EXPECT_EQ(packet[0].id.name(), "Tracker");
			EXPECT_EQ(packet[0].quality, 1.0);
		}
	// The poses move: the example sends a moving position.
	const auto got = packets.get();
	// Index 2 exists because the wait above asked for three packets. The matrices compare unequal
	// as soon as one coefficient differs.
	EXPECT_NE(got[0][0].pose, got[2][0].pose);
	peer.kill();
	// By now the two other streams have published at least three packets each, so an empty list
	// here comes from the name rule and not from a lack of messages.
	EXPECT_TRUE(none.get().empty()) << "Trac does not begin with \"Tracker\"";
	stream.closeAsync().get();
	longer.closeAsync().get();
	shorter.closeAsync().get();
}

TEST(IgtlTrackingPeer, TrackerClient3InstrumentsKeepTheirOwnIds)
{
	const std::string program = IgtlLink::exampleProgram("Tracker", "TrackerClient3");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	auto server = streamServer("server");
	IgtlTrackingStream stream(*server, "TrackerA", "TRANSFORM");
	Packets packets(stream);
	ASSERT_TRUE(stream.startAsync().get());
	// Track begins TrackerA and an item name follows the colon, so both names are taken, with
	// Probe and Pointer as the instrument names.
	PeerProcess peer(program, {"127.0.0.1", std::to_string(server->boundPort()), "50", "Track:Probe", "Track:Pointer"});
	ASSERT_TRUE(peer.isRunning());
	// Waits on the device list and not on a packet count: the list reaches two entries only when
	// both names have been seen, however the packets are spread over them.
	ASSERT_TRUE(waitFor([&] { return stream.devices().size() == 2; }, 30s)) << peer.errorOutput();
	const std::vector<TrackingInstrument> devices = stream.devices();
	// Ids follow the order in which the names first arrive, so these lines also need the peer to
	// send Probe before Pointer.
	EXPECT_EQ(devices[0].id.name(), "Probe");
	EXPECT_EQ(devices[0].id.ID(), "igtl-0");
	EXPECT_EQ(devices[1].id.name(), "Pointer");
	EXPECT_EQ(devices[1].id.ID(), "igtl-1");
	ASSERT_TRUE(packets.waitForCount(4));
	// A TRANSFORM message holds one pose, so each packet has one instrument although the stream
	// knows two. The id must go with the name whichever of the two the packet carries.
	for (const auto& packet : packets.get())
	{
		ASSERT_EQ(packet.size(), 1u);
		EXPECT_EQ(packet[0].id.ID(), packet[0].id.name() == "Probe" ? "igtl-0" : "igtl-1");
	}
	peer.kill();
	stream.closeAsync().get();
}

TEST(IgtlTrackingPeer, PythonPeerTdataAndTrackingQlm)
{
	auto server = streamServer("server");
	IgtlTrackingStream tdata(*server, "TrackerA", "TDATA");
	IgtlTrackingStream qlm(*server, "TrackerQ", "TRACKING_QLM");
	Packets tdataPackets(tdata);
	Packets qlmPackets(qlm);
	ASSERT_TRUE(tdata.startAsync().get());
	ASSERT_TRUE(qlm.startAsync().get());
	PeerProcess peer("/usr/bin/python3", {trackingPeerScript(), std::to_string(server->boundPort())});
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	// After the device name comes the time in seconds. A tdata line then lists its elements as
	// name,x,y,z; a qlm line gives the quality and then x y z.
	const char* const commands[] = {
		"tdata TrackerA 2.5 Probe,1,2,3 Pointer,4,5,6 Needle,7,8,9",
		"tdata TrackerA 3",   // no elements
		"qlm TrackerQ 1 0.25 1 2 3",
		"qlm Track:Tip 1 nan 4 5 6",
	};
	for (const char* command : commands)
	{
		// Each command waits for its own "sent" line before the next is written, so the messages
		// leave in the order of the array.
		ASSERT_TRUE(peer.writeLine(command));
		ASSERT_TRUE(peer.waitForLine("sent", 20s)) << peer.errorOutput();
	}
	// One TDATA packet is enough: the message without elements publishes nothing. The two
	// TRACKING_QLM messages are sent after it over the same connection, so waiting for them gives
	// a stray second TDATA packet time to show up in the size check below.
	ASSERT_TRUE(tdataPackets.waitForCount(1));
	ASSERT_TRUE(qlmPackets.waitForCount(2));
	ASSERT_TRUE(peer.writeLine("quit"));

	const auto three = tdataPackets.get();
	ASSERT_EQ(three.size(), 1u);
	ASSERT_EQ(three[0].size(), 3u);
	const char* const names[] = {"Probe", "Pointer", "Needle"};
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(three[0][i].id.ID(), "igtl-" + std::to_string(i));
		EXPECT_EQ(three[0][i].id.name(), names[i]);
		// The elements count on from 1 to 9. For Pointer, i = 1, this gives x = 1 + 3 = 4 and z =
		// 3 + 3 = 6, as in "Pointer,4,5,6".
		EXPECT_EQ(three[0][i].pose(0, 3), 1.0 + 3 * i);
		EXPECT_EQ(three[0][i].pose(2, 3), 3.0 + 3 * i);
		// The 2.5 s of the message become 2500 ms, and every element gets this one time.
		EXPECT_EQ(three[0][i].timestamp, 2500u);
	}
	// The later message without elements must leave the three instruments in the list.
	EXPECT_EQ(tdata.devices().size(), 3u);

	const auto qualities = qlmPackets.get();
	ASSERT_EQ(qualities.size(), 2u);
	// 0.25 has an exact float form, so it survives the wire and can be compared with ==.
	EXPECT_EQ(qualities[0][0].quality, 0.25);
	EXPECT_EQ(qualities[0][0].id.name(), "TrackerQ");
	EXPECT_EQ(qualities[0][0].pose(1, 3), 2.0);
	EXPECT_TRUE(std::isnan(qualities[1][0].quality));
	EXPECT_EQ(qualities[1][0].id.name(), "Tip");
	// The first message has no colon, so TrackerQ itself became the item with igtl-0 and Tip gets
	// the next id.
	EXPECT_EQ(qualities[1][0].id.ID(), "igtl-1");
	tdata.closeAsync().get();
	qlm.closeAsync().get();
}

// "Record Stream" started on a tracking stream that has not received a message yet (so it has no
// instruments): every sample the peer sends afterwards is in the recording.
TEST(IgtlTrackingPeer, RecordingStartedBeforeTheFirstMessageHoldsEverySample)
{
	LogCapture log;
	auto server = streamServer("server");
	IgtlTrackingStream stream(*server, "TrackerA", "TDATA");
	Packets packets(stream);
	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(stream.instruments().empty());

	Algorithm* created = nullptr;
	ASSERT_TRUE(StreamRecorderAlgorithm::createCompatible(DataList({&stream}), &created));
	// createCompatible hands the recorder out as a raw base pointer; the unique_ptr takes
	// ownership of it here.
	std::unique_ptr<StreamRecorderAlgorithm> recording(static_cast<StreamRecorderAlgorithm*>(created));
	recording->setSaveToFile(false);
	recording->start();
	ASSERT_TRUE(recording->isRecording());

	PeerProcess peer("/usr/bin/python3", {trackingPeerScript(), std::to_string(server->boundPort())});
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	constexpr int samples = 20;
	for (int i = 0; i < samples; ++i)
	{
		// The second instrument joins with the sixth message.
		std::string command = "tdata TrackerA " + std::to_string(10 + i) + " Probe," + std::to_string(i) + ",0,0";
		// Probe has x = i in every message. Pointer first appears at i = 5 with y = 5 and ends at
		// i = 19, which makes 15 poses.
		if (i >= 5)
			command += " Pointer,0," + std::to_string(i) + ",0";
		ASSERT_TRUE(peer.writeLine(command));
		ASSERT_TRUE(peer.waitForLine("sent", 20s)) << peer.errorOutput();
	}
	ASSERT_TRUE(packets.waitForCount(samples));
	ASSERT_TRUE(peer.writeLine("quit"));
	// The recorder takes each sample in a slot of its own, which may still run when the listener
	// above has seen the last one.
	EXPECT_TRUE(waitFor([&] { return recording->recordedTrackingData() >= samples; }, 20s)) << recording->recordedTrackingData();
	// The wait above accepts more than 20, so the exact number is checked again. Messages are
	// counted, not poses: the 20 messages hold 20 + 15 = 35 poses.
	EXPECT_EQ(recording->recordedTrackingData(), samples);
	recording->stop();

	OwningDataList output = recording->takeOutput();
	auto sequences = output.extractAll<TrackingSequence>();
	ASSERT_EQ(sequences.size(), 2u) << log.dump();
	// The map holds plain pointers into sequences, which must stay alive until the last check.
	std::map<std::string, const TrackingSequence*> byName;
	for (const auto& sequence : sequences)
		byName[sequence->trackerID().name()] = sequence.get();
	ASSERT_TRUE(byName.count("Probe") && byName.count("Pointer"));
	const TrackingSequence& probe = *byName["Probe"];
	const TrackingSequence& pointer = *byName["Pointer"];
	ASSERT_EQ(probe.size(), samples);
	// The sequence of an instrument that joins late has no entries for the messages before it: 20
	// - 5 = 15.
	ASSERT_EQ(pointer.size(), samples - 5);
	for (int i = 0; i < samples; ++i)
		EXPECT_EQ(probe.rawMatrix(i)(0, 3), i) << "sample " << i;
	// Sample 0 of Pointer comes from the message with i = 5, so its y is 5 and every later one is
	// shifted by the same five.
	for (int i = 0; i < samples - 5; ++i)
		EXPECT_EQ(pointer.rawMatrix(i)(1, 3), i + 5) << "sample " << i;
	EXPECT_EQ(probe.name(), "TrackerA recording");
	stream.closeAsync().get();
}

TEST(IgtlTrackingPeer, OutStreamToReceiveServer)
{
	const std::string program = IgtlLink::exampleProgram("Receiver", "ReceiveServer");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	// $0 is the program and $1 the port 0, which lets the system choose a free port. exec replaces
	// the shell, so kill() reaches the server itself, and 2>&1 puts both its outputs into the one
	// stream read below.
	PeerProcess peer("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", program, "0"});
	ASSERT_TRUE(peer.isRunning());
	const unsigned short port = peer.waitForListeningPort();
	ASSERT_NE(port, 0);
	IGTL::Connection client("client", "127.0.0.1", port, false, true, false);
	// The first attempt may fail, so opening is tried again for up to 20 s, and only while the
	// client is not connected.
	ASSERT_TRUE(waitFor([&] {
		if (!client.isConnected())
			client.openConnection();
		return client.isConnected();
	}, 20s)) << peer.errorOutput();

	IgtlTrackingOutStream transforms(client, "TrackerOut", "TRANSFORM");
	// Two instruments share the name Probe, so the three matrices are told apart by x. The values
	// are exact as floats and print without rounding.
	TrackingStreamData packet(&transforms, {instrument("Probe", 11.5), instrument("Pointer", 22.5), instrument("Probe", 33.5)});
	transforms.sendStreamData(packet);
	// The matrices, printed in the order sent: the translation is the last column.
	for (const char* x : {"11.5", "22.5", "33.5"})
	{
		bool found = false;
		while (!found)
		{
			// Lines are consumed as they are read, so 22.5 is found only after 11.5 and 33.5 only
			// after 22.5: this is what checks the order. A timeout ends the test.
			const std::optional<std::string> line = peer.readLine(20s);
			ASSERT_TRUE(line) << "no matrix with x = " << x;
			// The line that announces a message is passed over, so that a number in it cannot be
			// taken for the matrix.
			found = line->find("Receiving TRANSFORM") == std::string::npos && line->find(x) != std::string::npos;
		}
	}

	IgtlTrackingOutStream tdata(client, "TrackerOut", "TDATA");
	TrackingStreamData two(&tdata, {instrument("Probe", 1), instrument("Pointer", 2)});
	tdata.sendStreamData(two);
	EXPECT_TRUE(peer.waitForLine("Receiving : TDATA", 20s));
	EXPECT_TRUE(peer.waitForLine("Size : 140", 20s)) << "two elements of 70 bytes";

	IgtlTrackingOutStream qlm(client, "TrackerOut", "TRACKING_QLM");
	TrackingStreamData one(&qlm, {instrument("Probe", 1, 0.5)});
	qlm.sendStreamData(one);
	EXPECT_TRUE(peer.waitForLine("Receiving : TRACKING_QLM", 20s));
	// A TRANSFORM body is twelve floats, 48 bytes; the quality adds one float of 4 bytes.
	EXPECT_TRUE(peer.waitForLine("Size : 52", 20s));
	peer.kill();
}
