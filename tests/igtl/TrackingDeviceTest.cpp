// The OpenIGTLink tracking devices: the input stream fed message by message, the out-stream's
// names, and both between two connections on 127.0.0.1.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/LogCapture.h"

#include "igtl/Factories.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "igtl/TrackingMessage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"

#include <gtest/gtest.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;
using IGTL::IgtlTrackingOutStream;
using IGTL::IgtlTrackingStream;
using IGTL::ParsedMessage;

namespace TrackingDeviceTests
{
	/// Every packet a stream emits.
	class PacketRecorder
	{
	public:
		// A record of another kind is stored as a null pointer and not dropped, so it still counts
		// as a packet.
		explicit PacketRecorder(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				auto packet = std::dynamic_pointer_cast<const TrackingStreamData>(data);
				std::lock_guard<std::mutex> lock(m_mutex);
				m_packets.push_back(std::move(packet));
				m_changed.notify_all();
			});
		}
		// The slot uses the mutex and the list, so it is disconnected before they are destroyed.
		~PacketRecorder() { m_handle->disconnect(); }

		// Returns at once when enough packets are already there, and false when the timeout passes
		// first. The predicate runs with the mutex held, so a packet arriving meanwhile is not
		// lost.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_packets.size() >= count; });
		}
		std::vector<std::shared_ptr<const TrackingStreamData>> packets() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_packets;
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<std::shared_ptr<const TrackingStreamData>> m_packets;
	};

	igtl::TimeStamp::Pointer stampOf(double seconds)
	{
		igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
		stamp->SetTime(seconds);
		return stamp;
	}

	// Starts from the identity, so a helper that passes an uninitialised matrix gets every element
	// set. The translation is the last column.
	void translation(igtl::Matrix4x4& matrix, float x, float y, float z)
	{
		igtl::IdentityMatrix(matrix);
		matrix[0][3] = x;
		matrix[1][3] = y;
		matrix[2][3] = z;
	}

	/// A message as a receiver gets it (packed, framed and unpacked again).
	igtl::MessageBase::Pointer transform(const std::string& name, float x = 0, double seconds = 1.0)
	{
		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName(name.c_str());
		igtl::Matrix4x4 matrix;
		// y and z are fixed at 2 and 3; only x differs between calls.
		translation(matrix, x, 2, 3);
		message->SetMatrix(matrix);
		igtl::TimeStamp::Pointer stamp = stampOf(seconds);
		message->SetTimeStamp(stamp);
		return Igtl::transmit(*message);
	}

	igtl::MessageBase::Pointer qlm(const std::string& name, float quality, double seconds = 1.0)
	{
		IGTL::TrackingMessage::Pointer message = IGTL::TrackingMessage::New();
		message->SetDeviceName(name.c_str());
		igtl::Matrix4x4 matrix;
		translation(matrix, 1, 2, 3);
		message->SetMatrix(matrix);
		// The quality travels as a float, so a value such as 0.8 arrives rounded, while 0.25 and
		// NaN come through unchanged.
		message->quality = quality;
		igtl::TimeStamp::Pointer stamp = stampOf(seconds);
		message->SetTimeStamp(stamp);
		return Igtl::transmit(*message);
	}

	// The header carries name, and each element its own name. Elements get x = 0, 1, 2 and so on,
	// so a pose shows the position its element had. An empty list gives a message without
	// elements.
	igtl::MessageBase::Pointer tdata(const std::string& name, const std::vector<std::string>& elements, double seconds = 1.0)
	{
		igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
		message->SetDeviceName(name.c_str());
		float x = 0;
		for (const std::string& element : elements)
		{
			igtl::TrackingDataElement::Pointer item = igtl::TrackingDataElement::New();
			item->SetName(element.c_str());
			igtl::Matrix4x4 matrix;
			translation(matrix, x++, 0, 0);
			item->SetMatrix(matrix);
			message->AddTrackingDataElement(item);
		}
		igtl::TimeStamp::Pointer stamp = stampOf(seconds);
		message->SetTimeStamp(stamp);
		return Igtl::transmit(*message);
	}

	/// A header name split as the connection splits it: the device-name part up to the first ":",
	/// the item name up to the second ":" (the whole name without ":").
	struct NameParts
	{
		std::string device;
		std::string item;
	};

	// "Track:Probe:Tip" gives Track and Probe. "TrackerA:" gives an empty item, since substr at
	// the very end of a string is allowed. An empty name gives two empty parts, unlike ":X", whose
	// item is X.
	NameParts split(const std::string& full)
	{
		const std::size_t colon = full.find(':');
		if (colon == std::string::npos)
			return {full, full};
		const std::string rest = full.substr(colon + 1);
		return {full.substr(0, colon), rest.substr(0, rest.find(':'))};
	}

	/// Hands the message to the stream as its connection would.
	bool deliver(IgtlTrackingStream& stream, const igtl::MessageBase::Pointer& message)
	{
		EXPECT_TRUE(message.IsNotNull());
		const auto [device, item] = split(message->GetDeviceName());
		const auto arrival = std::chrono::system_clock::now();
		unsigned int seconds = 0, fraction = 0;
		message->GetTimeStamp(&seconds, &fraction);
		// The fraction counts in units of 1/2^32 s. For 2.5 s the stamp is 2 and 2147483648, which
		// gives (2 + 0.5) * 1000 = 2500 ms.
		const double milliseconds = (seconds + fraction / 4294967296.0) * 1000.0;
		const ParsedMessage parsed{message.GetPointer(), device, item, arrival, milliseconds};
		// The result tells whether the stream took the message, which is not the same as
		// publishing a packet: an open stream that was not started takes it silently.
		return stream.receive(parsed);
	}

	// Gives a stream the connection it needs without a network: the tests leave it unopened and
	// pass messages in through deliver(). Declare it before the streams that refer to it, so that
	// it outlives them.
	struct Offline
	{
		Connection connection{"offline", "127.0.0.1", 0, false, true, false};
	};

	// The ID differs from the name here, so a sender that put the ID into a message name would
	// fail the name checks.
	TrackingInstrument instrument(const std::string& name, double x = 0, double quality = 1.0, std::uint64_t timestamp = 0)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = x;
		return TrackingInstrument(TrackerID("id-" + name, "", name), pose, quality, timestamp);
	}

	std::vector<TrackingInstrument> named(const std::vector<std::string>& names)
	{
		std::vector<TrackingInstrument> list;
		for (const std::string& name : names)
			list.push_back(instrument(name));
		return list;
	}

	// The factory is one instance shared by the whole process, so a blueprint whose name is
	// already registered is left alone and the function can be called more than once.
	void registerTrackingBlueprints()
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		for (IGTL::DeviceBlueprint& blueprint : IGTL::trackingStreamBlueprints())
			if (!factory.getBlueprint(blueprint.name))
				factory.registerBlueprint(std::move(blueprint));
	}
}

using namespace TrackingDeviceTests;

TEST(IgtlTrackingStream, NameRules)
{
	struct Case
	{
		const char* type;
		const char* messageName;
		// Expected both from receive() and from acceptsName().
		bool taken;
		const char* instrument;   // the name of the instrument of a taken TRANSFORM or TRACKING_QLM message
	};
	// The device is TrackerA throughout. The device-name part is the name up to the first ":", the
	// item name the text after it (the whole name without ":"). TDATA needs the device-name part to
	// be the device name; TRANSFORM and TRACKING_QLM also take any beginning of the device name as
	// device-name part, as long as an item name follows.
	const Case cases[] = {
		{"TRANSFORM", "Track:Probe", true, "Probe"},     // what the out-stream of a TrackerOut sends
		{"TRANSFORM", "TrackerA", true, "TrackerA"},
		{"TRANSFORM", "TrackerA:Probe", true, "Probe"},
		{"TRANSFORM", "TrackerA:", true, ""},            // the device name itself needs no item name
		{"TRANSFORM", "Trac", true, "Trac"},             // without ":" the item name is Trac itself
		{"TRANSFORM", "Tracker", true, "Tracker"},
		{"TRANSFORM", "T", true, "T"},
		{"TRANSFORM", "Trac:Probe", true, "Probe"},
		{"TRANSFORM", ":X", true, "X"},                  // the empty text begins every name
		{"TRANSFORM", "Track:Probe:Tip", true, "Probe"}, // the item name ends at a second ":"
		{"TRANSFORM", "Other:Probe", false, ""},
		{"TRANSFORM", "Track:", false, ""},
		{"TRANSFORM", "TrackerAB", false, ""},
		{"TRANSFORM", "TrackerB:Probe", false, ""},
		{"TRANSFORM", "trackerA", false, ""},
		{"TRANSFORM", "", false, ""},
		{"TRACKING_QLM", "Track:Probe", true, "Probe"},
		{"TRACKING_QLM", "T", true, "T"},
		{"TRACKING_QLM", "Other", false, ""},
		{"TDATA", "TrackerA:x", true, ""},
		{"TDATA", "TrackerA", true, ""},
		{"TDATA", "TrackerA:", true, ""},
		{"TDATA", "Tracker", false, ""},
		{"TDATA", "Track:x", false, ""},
		{"TDATA", "TrackerAB", false, ""},
	};
	Offline offline;
	LogCapture log;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.type) + " \"" + c.messageName + "\"");
		// Each case gets a new stream, so no item names or ids are carried over from the case
		// before.
		IgtlTrackingStream stream(offline.connection, "TrackerA", c.type);
		ASSERT_TRUE(stream.startAsync().get());
		PacketRecorder packets(stream);
		const std::string type = c.type;
		igtl::MessageBase::Pointer message = type == "TDATA" ? tdata(c.messageName, {"x"}) : type == "TRANSFORM" ? transform(c.messageName) : qlm(c.messageName, 0.5f);
		EXPECT_EQ(deliver(stream, message), c.taken);
		// Read straight after deliver() without waiting: receive() publishes in the calling thread
		// before it returns.
		ASSERT_EQ(packets.packets().size(), c.taken ? 1u : 0u);
		if (c.taken)
		{
			// In TDATA the instrument name comes from the element, here always x, and not from the
			// header.
			EXPECT_EQ(packets.packets()[0]->instruments().at(0).id.name(), type == "TDATA" ? std::string("x") : std::string(c.instrument));
		}
		const NameParts parts = split(c.messageName);
		// The name check asked directly must give the same answer as the whole delivery.
		EXPECT_EQ(stream.acceptsName(parts.device, parts.item), c.taken);
		stream.closeAsync().get();
	}
	// A message refused for its name is simply not for this stream and must not be logged as a
	// parse error.
	EXPECT_EQ(log.count("Failed to parse incoming message"), 0);
}

TEST(IgtlTrackingStream, TransformInstrumentsGetOneIdPerItem)
{
	Offline offline;
	IgtlTrackingStream stream(offline.connection, "TrackerA", "TRANSFORM");
	EXPECT_TRUE(stream.devices().empty());
	ASSERT_TRUE(stream.startAsync().get());
	PacketRecorder packets(stream);

	// Three item names arrive in four messages. The second Probe must reuse the first id, and
	// TrackerA, having no colon, is an item of its own.
	ASSERT_TRUE(deliver(stream, transform("Track:Probe", 1, 12.3456789)));
	ASSERT_TRUE(deliver(stream, transform("Track:Pointer", 2)));
	ASSERT_TRUE(deliver(stream, transform("Track:Probe", 5)));
	ASSERT_TRUE(deliver(stream, transform("TrackerA", 7)));

	const auto got = packets.packets();
	ASSERT_EQ(got.size(), 4u);
	const TrackingInstrument first = got[0]->instruments().at(0);
	EXPECT_EQ(got[0]->numInstruments(), 1u);
	EXPECT_EQ(first.id.ID(), "igtl-0");
	EXPECT_EQ(first.id.name(), "Probe");
	EXPECT_EQ(first.id.modelNumber(), "");
	EXPECT_EQ(first.quality, 1.0);
	EXPECT_TRUE(first.active);
	// 12.3456789 s are 12345.6789 ms. The fraction is cut off; rounding would give 12346.
	EXPECT_EQ(first.timestamp, 12345u);
	EXPECT_EQ(got[0]->timestampDevice(), 12345u);
	EXPECT_EQ(first.pose(0, 3), 1.0);
	EXPECT_EQ(first.pose(2, 3), 3.0);
	EXPECT_EQ(got[1]->instruments().at(0).id.ID(), "igtl-1");
	EXPECT_EQ(got[2]->instruments().at(0).id.ID(), "igtl-0");
	EXPECT_EQ(got[3]->instruments().at(0).id.ID(), "igtl-2");
	EXPECT_EQ(got[3]->instruments().at(0).id.name(), "TrackerA");

	// The latest instrument of every item, in the order first seen.
	const std::vector<TrackingInstrument> devices = stream.devices();
	ASSERT_EQ(devices.size(), 3u);
	// Probe keeps the first place although it was updated after Pointer arrived, and shows the x =
	// 5 of its latest message.
	EXPECT_EQ(devices[0].id.name(), "Probe");
	EXPECT_EQ(devices[0].pose(0, 3), 5.0);
	EXPECT_EQ(devices[1].id.name(), "Pointer");
	EXPECT_EQ(devices[2].id.ID(), "igtl-2");
	EXPECT_EQ(stream.instruments().size(), 3u);
	EXPECT_EQ(stream.kind(), Data::Kind::TrackingStream);
	EXPECT_FALSE(stream.supportsInstrumentRenaming());
	EXPECT_EQ(IgtlTrackingStream::supportedIgtlTypes(), (std::vector<std::string>{"TRACKING_QLM", "TDATA", "TRANSFORM"}));
	stream.closeAsync().get();
	EXPECT_EQ(stream.devices().size(), 3u) << "the list survives the close";
}

TEST(IgtlTrackingStream, TdataPacketsReplaceTheList)
{
	Offline offline;
	LogCapture log;
	IgtlTrackingStream stream(offline.connection, "TrackerA", "TDATA");
	// Connected even before the stream opens, so a packet published too early would be seen.
	PacketRecorder packets(stream);
	// Open but not started: taken, nothing published.
	ASSERT_TRUE(stream.openAsync().get());
	// An accepted message is reported as taken even though the stream only opens here; the two
	// checks below show that it leaves no trace, neither a packet nor a device.
	EXPECT_TRUE(deliver(stream, tdata("TrackerA", {"a"})));
	EXPECT_TRUE(packets.packets().empty());
	EXPECT_TRUE(stream.devices().empty());

	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(deliver(stream, tdata("TrackerA", {"a", "b", "c"}, 2.5)));
	ASSERT_EQ(packets.packets().size(), 1u);
	const auto three = packets.packets()[0]->instruments();
	ASSERT_EQ(three.size(), 3u);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(three[i].id.ID(), "igtl-" + std::to_string(i));
	EXPECT_EQ(three[1].id.name(), "b");
	// The second element was built with x = 1, which shows that names and poses stay paired.
	EXPECT_EQ(three[1].pose(0, 3), 1.0);
	EXPECT_EQ(packets.packets()[0]->timestampDevice(), 2500u);
	EXPECT_EQ(stream.devices().size(), 3u);

	// A TDATA message describes the whole set, so a, b and c disappear from the list. TRANSFORM
	// streams instead add to theirs item by item.
	ASSERT_TRUE(deliver(stream, tdata("TrackerA", {"z"})));
	ASSERT_EQ(stream.devices().size(), 1u);
	EXPECT_EQ(stream.devices()[0].id.name(), "z");

	// No elements: refused with the error, nothing published, the list kept.
	EXPECT_FALSE(deliver(stream, tdata("TrackerA", {})));
	EXPECT_EQ(log.count(Log::Error, "IgtlTrackingStream", "Failed to parse incoming message"), 1);
	// The two packets are the one with three elements and the one with z; the message delivered
	// before the start is not among them.
	EXPECT_EQ(packets.packets().size(), 2u);
	EXPECT_EQ(stream.devices().size(), 1u);

	// Other types, and no message at all: refused silently.
	EXPECT_FALSE(deliver(stream, transform("TrackerA")));
	// The name would fit in both cases, so it is the type alone that makes the stream refuse.
	EXPECT_FALSE(deliver(stream, qlm("TrackerA", 1.0f)));
	const auto now = std::chrono::system_clock::now();
	EXPECT_FALSE(stream.receive(ParsedMessage{nullptr, "TrackerA", "TrackerA", now, 0.0}));
	// Still the one entry from the message without elements.
	EXPECT_EQ(log.count("Failed to parse incoming message"), 1);
	stream.closeAsync().get();
}

TEST(IgtlTrackingStream, QualityOfTrackingQlm)
{
	Offline offline;
	IgtlTrackingStream stream(offline.connection, "TrackerA", "TRACKING_QLM");
	ASSERT_TRUE(stream.startAsync().get());
	PacketRecorder packets(stream);
	ASSERT_TRUE(deliver(stream, qlm("Track:Probe", 0.25f)));
	// NaN is a value like any other here: the message is taken and published, and the quality
	// stays NaN.
	ASSERT_TRUE(deliver(stream, qlm("Track:Probe", std::numeric_limits<float>::quiet_NaN())));
	// A plain TRANSFORM is not this stream's type.
	EXPECT_FALSE(deliver(stream, transform("Track:Probe")));
	const auto got = packets.packets();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0]->instruments()[0].quality, 0.25);
	EXPECT_TRUE(std::isnan(got[1]->instruments()[0].quality));
	// The second message has the same item name, so it keeps the first id.
	EXPECT_EQ(got[1]->instruments()[0].id.ID(), "igtl-0");
	stream.closeAsync().get();
}

TEST(IgtlTrackingStream, ItemNamesAreBounded)
{
	Offline offline;
	LogCapture log;
	IgtlTrackingStream stream(offline.connection, "T", "TRANSFORM");
	ASSERT_TRUE(stream.startAsync().get());
	// Fills the list to the limit with the names 0 to 1023, each of which must still be taken.
	for (std::size_t i = 0; i < IgtlTrackingStream::maxItems; ++i)
		ASSERT_TRUE(deliver(stream, transform("T:" + std::to_string(i))));
	EXPECT_FALSE(deliver(stream, transform("T:one-too-many")));
	// A second refused name makes sure that the error is logged once per stream and not once per
	// message: the count below is 1.
	EXPECT_FALSE(deliver(stream, transform("T:another")));
	EXPECT_TRUE(deliver(stream, transform("T:5"))) << "known names still pass";
	EXPECT_EQ(stream.devices().size(), IgtlTrackingStream::maxItems);
	EXPECT_EQ(log.count(Log::Error, "IgtlTrackingStream", "T: more than 1024 instrument names; messages of further names are refused."), 1);
	stream.closeAsync().get();
}

// A name is the first five characters of the device, a colon and the instrument name, cut to 20
// characters in all. A name already used gets -1, -2 and so on, and the text before the suffix is
// shortened to make room.
TEST(IgtlTrackingOutStream, InstrumentNames)
{
	struct Case
	{
		const char* what;
		std::string device;
		std::vector<std::string> instruments;
		std::vector<std::string> names;
	};
	std::vector<std::string> twelve(12, "A");
	// The first A has no suffix, so twelve equal names end at -11.
	std::vector<std::string> twelveNames = {"dev:A"};
	for (int k = 1; k < 12; ++k)
		twelveNames.push_back("dev:A-" + std::to_string(k));
	// "Track:VeryLongInstru" is 6 + 14 = 20 characters; with a suffix, 12 remain for the name: 6 +
	// 12 + 2 = 20. A suffixed name counts as used too: after A, A the third instrument A-1 finds
	// its name taken and becomes A-1-1, while in A-1, A, A the last one skips -1 and gets -2.
	const Case cases[] = {
		{"repeats and an unnamed one", "TrackerOut", {"Probe", "Probe", "", "Pointer"}, {"Track:Probe", "Track:Probe-1", "Track:instr", "Track:Pointer"}},
		{"long names", "Tracker", {"VeryLongInstrumentName", "VeryLongInstrumentName", "VeryLongInstrumentName"},
		 {"Track:VeryLongInstru", "Track:VeryLongInst-1", "Track:VeryLongInst-2"}},
		{"twelve of one name", "dev", twelve, twelveNames},
		{"a suffix meets an own name", "dev", {"A", "A", "A-1"}, {"dev:A", "dev:A-1", "dev:A-1-1"}},
		{"own name first", "dev", {"A-1", "A", "A"}, {"dev:A-1", "dev:A", "dev:A-2"}},
		{"equal after the cut", "dev", {"0123456789abcdefXYZ", "0123456789abcdefUVW"}, {"dev:0123456789abcdef", "dev:0123456789abcd-1"}},
		{"none", "dev", {}, {}},
	};
	for (const Case& c : cases)
	{
		const std::vector<std::string> names = IgtlTrackingOutStream::instrumentsNames(named(c.instruments), c.device);
		EXPECT_EQ(names, c.names) << c.what;
		// The device name field of an OpenIGTLink header holds 20 bytes, so a longer name would
		// not arrive whole.
		for (const std::string& name : names)
			EXPECT_LE(name.size(), 20u) << c.what;
	}
}

TEST(IgtlTrackingOutStream, StartsItselfAndSendsNothingWithoutLink)
{
	Offline offline;
	LogCapture log;
	IgtlTrackingOutStream out(offline.connection, "TrackerOut", "TRANSFORM");
	// No start call comes before this: the constructor leaves the out-stream running.
	EXPECT_EQ(out.currentState(), Stream::Running);
	EXPECT_EQ(out.kind(), Data::Kind::TrackingStream);
	EXPECT_EQ(IgtlTrackingOutStream::supportedIgtlTypes(), (std::vector<std::string>{"TRACKING_QLM", "TDATA", "TRANSFORM"}));
	TrackingStreamData packet(&out, named({"Probe"}));
	out.sendStreamData(packet);
	// Asked directly, a send without a link fails.
	EXPECT_FALSE(out.sendTransformMessage(&packet, "TrackerOut"));
	EXPECT_FALSE(out.sendTDataMessage(&packet, "TrackerOut"));
	// Neither the skipped packet nor the two failed direct sends may write to the log.
	EXPECT_TRUE(log.entries().empty());
}

TEST(IgtlTrackingNet, OutStreamToInputStream)
{
	LinkedPair link;
	// Records what reaches the server whichever stream takes it, so its count runs on through the
	// blocks below.
	IgtlLink::Recorder seen(*link.server);
	LogCapture log;

	// TRANSFORM: one message per instrument, named after the first five characters of the sender.
	{
		// The sender writes only Track before the colon. That begins TrackerIn as well, so the two
		// devices need not have the same name.
		IgtlTrackingStream in(*link.server, "TrackerIn", "TRANSFORM");
		ASSERT_TRUE(in.startAsync().get());
		PacketRecorder packets(in);
		IgtlTrackingOutStream out(*link.client, "TrackerOut", "TRANSFORM");
		// Each instrument has its own x and its own time, so a mix-up between the four messages
		// would show.
		std::vector<TrackingInstrument> four = {instrument("Probe", 1, 1, 1500), instrument("Probe", 2, 1, 1600), instrument("", 3, 1, 1700),
												instrument("Pointer", 4, 1, 1800)};
		TrackingStreamData packet(&out, four);
		out.sendStreamData(packet);
		ASSERT_TRUE(packets.waitForCount(4));
		const auto received = seen.seen();
		ASSERT_EQ(received.size(), 4u);
		const char* const expected[] = {"Track:Probe", "Track:Probe-1", "Track:instr", "Track:Pointer"};
		for (int i = 0; i < 4; ++i)
		{
			EXPECT_EQ(received[i].type, "TRANSFORM");
			EXPECT_EQ(received[i].deviceName + ":" + received[i].itemName, expected[i]);
			EXPECT_EQ(received[i].matrix[0][3], float(i + 1));
		}
		const std::vector<TrackingInstrument> devices = in.devices();
		ASSERT_EQ(devices.size(), 4u);
		for (int i = 0; i < 4; ++i)
		{
			EXPECT_EQ(devices[i].id.ID(), "igtl-" + std::to_string(i));
			// Cuts off the six characters of "Track:". The input stream therefore shows the
			// suffixed name Probe-1 and gives it an id of its own.
			EXPECT_EQ(devices[i].id.name(), std::string(expected[i]).substr(6));
			EXPECT_EQ(devices[i].pose(0, 3), double(i + 1));
		}
		EXPECT_EQ(devices[0].timestamp, 1500u) << "each message carries its instrument's own time";
		EXPECT_EQ(devices[3].timestamp, 1800u);

		// Stopped: nothing sent.
		ASSERT_TRUE(out.stopAsync().get());
		out.sendStreamData(packet);
		ASSERT_TRUE(out.startAsync().get());
		// An empty packet sends nothing; a record of another kind is skipped.
		TrackingStreamData empty(&out, {});
		out.sendStreamData(empty);
		ImageStreamData image(&out, SharedImageSet());
		out.sendStreamData(image);
		TrackingStreamData one(&out, {instrument("Last")});
		out.sendStreamData(one);
		// "Last" serves as a marker. Had the stopped stream, the empty packet or the image sent
		// anything, that message would stand at index 4 and the check of the name would fail.
		ASSERT_TRUE(seen.waitForCount(5));
		EXPECT_EQ(seen.seen()[4].itemName, "Last");
		in.closeAsync().get();
	}
	EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkTrackingOutStream", "Failed to send data"), 0);
	// One entry, for the image only: the empty packet is tracking data and passes without a word.
	EXPECT_EQ(log.count(Log::Debug, "OpenIGTLinkTrackingOutStream", "TrackerOut skips a record that is not tracking data."), 1);

	// TDATA: one message per packet, the packet's device time in seconds.
	{
		// Both ends need the same name here, as a TDATA stream does not accept a mere beginning of
		// its own.
		IgtlTrackingStream in(*link.server, "TrackerTData", "TDATA");
		ASSERT_TRUE(in.startAsync().get());
		PacketRecorder packets(in);
		IgtlTrackingOutStream out(*link.client, "TrackerTData", "TDATA");
		TrackingStreamData packet(&out, {instrument("a", 1, 1, 1500), instrument("b", 2, 1, 1700)});
		// The message has one time for all its elements, and it is taken from the packet. The 1700
		// of instrument b is not sent.
		packet.setTimestampDevice(1500);
		out.sendStreamData(packet);
		ASSERT_TRUE(packets.waitForCount(1));
		const auto got = packets.packets()[0];
		ASSERT_EQ(got->numInstruments(), 2u);
		EXPECT_EQ(got->timestampDevice(), 1500u);
		EXPECT_EQ(got->instruments()[1].id.name(), "b");
		EXPECT_EQ(got->instruments()[1].id.ID(), "igtl-1");
		in.closeAsync().get();
	}

	// TRACKING_QLM: the quality arrives as the nearest float.
	{
		IgtlTrackingStream in(*link.server, "TrackerQ", "TRACKING_QLM");
		ASSERT_TRUE(in.startAsync().get());
		PacketRecorder packets(in);
		IgtlTrackingOutStream out(*link.client, "TrackerQ", "TRACKING_QLM");
		// One message goes out per instrument, so the two qualities arrive in two packets.
		TrackingStreamData packet(&out, {instrument("p", 1, 0.8, 1500), instrument("q", 1, std::numeric_limits<double>::quiet_NaN(), 1500)});
		out.sendStreamData(packet);
		ASSERT_TRUE(packets.waitForCount(2));
		// 0.8 has no exact float form, so the value to expect is 0.8 rounded to float and widened
		// again, not 0.8 itself.
		EXPECT_EQ(packets.packets()[0]->instruments()[0].quality, double(0.8f));
		EXPECT_TRUE(std::isnan(packets.packets()[1]->instruments()[0].quality));
		in.closeAsync().get();
	}

	// A type outside the three: the type error under the empty category, then the send error.
	{
		// The constructor accepts the unknown type; the errors come only when a packet is sent.
		IgtlTrackingOutStream out(*link.client, "Odd", "IMAGE");
		TrackingStreamData packet(&out, {instrument("p")});
		out.sendStreamData(packet);
		EXPECT_EQ(log.count(Log::Error, "", "The type doesn't correspond with a valid tracking type."), 1);
		EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkTrackingOutStream", "Failed to send data"), 1);
	}

	// A sender whose connection went: nothing sent, nothing logged; asked directly, the send fails.
	IgtlTrackingOutStream late(*link.client, "Late", "TRANSFORM");
	// The sender was made while the link was up and stays in use after the close, which is the
	// case under test.
	link.client->closeAsync().get();
	TrackingStreamData packet(&late, {instrument("p")});
	late.sendStreamData(packet);
	EXPECT_FALSE(late.sendTransformMessage(&packet, "Late"));
	EXPECT_FALSE(late.sendTrackingQlmMessage(&packet, "Late"));
	// The count is still the 1 left by the IMAGE sender above, so nothing was added after the
	// close.
	EXPECT_EQ(log.count(Log::Error, "OpenIGTLinkTrackingOutStream", "Failed to send data"), 1);
}

TEST(IgtlTrackingNet, BlueprintsMakeBothDevices)
{
	registerTrackingBlueprints();
	IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
	Offline offline;
	auto in = factory.createDevice("Igtlink Input Tracking Stream", &offline.connection, "TDATA", "TrackerA", Properties());
	// The factory returns the general device type; the cast checks that the blueprint made the
	// right class, and in keeps ownership.
	auto* stream = dynamic_cast<IgtlTrackingStream*>(in.get());
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->igtlType(), "TDATA");
	// An input stream waits to be started, while the output stream below is running as soon as it
	// is made.
	EXPECT_EQ(stream->currentState(), Stream::Closed);
	auto out = factory.createDevice("Igtlink Output Tracking Stream", &offline.connection, "TRACKING_QLM", "TrackerOut", Properties());
	auto* sender = dynamic_cast<IgtlTrackingOutStream*>(out.get());
	ASSERT_NE(sender, nullptr);
	EXPECT_EQ(sender->igtlType(), "TRACKING_QLM");
	EXPECT_EQ(sender->currentState(), Stream::Running);
	// A type that the device does not support gives a null result instead of a device.
	EXPECT_EQ(factory.createDevice("Igtlink Input Tracking Stream", &offline.connection, "IMAGE", "TrackerA", Properties()), nullptr);
	EXPECT_EQ(factory.supportedIgtlTypes("Igtlink Output Tracking Stream"), (std::vector<std::string>{"TRACKING_QLM", "TDATA", "TRANSFORM"}));
	// Compatibility is about the data a device can send: a tracking stream fits the output device,
	// no data does not, and the input device does not accept the stream.
	EXPECT_TRUE(factory.isCompatible("Igtlink Output Tracking Stream", stream));
	EXPECT_FALSE(factory.isCompatible("Igtlink Output Tracking Stream", nullptr));
	EXPECT_FALSE(factory.isCompatible("Igtlink Input Tracking Stream", stream));
	EXPECT_EQ(factory.ioConfiguration("Igtlink Input Tracking Stream"), IGTL::Device::IO::Input);
	EXPECT_EQ(factory.ioConfiguration("Igtlink Output Tracking Stream"), IGTL::Device::IO::Output);
}
