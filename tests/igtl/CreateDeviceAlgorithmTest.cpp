// The create-device algorithms: offers, device lists, the three compute paths and the
// configuration.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/LogCapture.h"

#include "host/core/DataList.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Common.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/ImageData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using IGTL::CreateDataIoAlgorithm;
using IGTL::CreateDeviceAlgorithm;

namespace CreateDeviceTests
{
	/// The image blueprints in the process-wide factory, as the plug-in's start-up leaves them.
	void registerImageBlueprints()
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
			if (!factory.getBlueprint(blueprint.name))
				factory.registerBlueprint(std::move(blueprint));
	}

	// Fills the three values that compute() reads: the device type picks the blueprint, the
	// message type must be one that device type handles, and the name is the device to listen to
	// or send as.
	void choose(CreateDeviceAlgorithm& algorithm, const std::string& deviceType, const std::string& messageType, const std::string& name)
	{
		algorithm.streamType.setValue(deviceType);
		algorithm.type.setValue(messageType);
		algorithm.deviceName.setValue(name);
	}

	// Byte i holds seed + i, cut to eight bits, so the first pixel equals the seed. Images made
	// with different seeds can thus be told apart after a trip over the link: seed 1 starts 1, 2,
	// 3 and seed 2 starts 2, 3, 4.
	std::shared_ptr<SharedImage> patternImage(int width, int height, int seed)
	{
		std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelTypes::UByte, width, height, 1, 1));
		auto* bytes = static_cast<unsigned char*>(image->data());
		for (std::size_t i = 0; i < image->byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(seed + static_cast<int>(i));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(image));
	}
}

using namespace CreateDeviceTests;

TEST(IgtlCreateDataIoAlgorithm, OfferedForAConnectionWithAtMostOneOtherItem)
{
	// Nothing here opens these connections. The offer is decided from the contents of the list
	// alone, so a link that is not up is still offered.
	IGTL::Connection connection("link", "127.0.0.1", 0, false, true, false);
	IGTL::Connection second("second", "127.0.0.1", 0, false, true, false);
	SharedImageSet set;
	SharedImageSet other;
	struct Case
	{
		const char* what;
		DataList data;
		bool offered;
		// What the algorithm must report as its input data; null where nothing is to be sent or no
		// algorithm is made.
		Data* toSend;
	};
	// Order in the list does not matter for a connection and a set. With two connections the first
	// becomes the link and the second is treated as the data to send. A null item is tolerated and
	// leaves the input empty, while three items are refused even though one of them is a
	// connection.
	const std::vector<Case> cases = {
		{"nothing", DataList(), false, nullptr},
		{"connection", DataList({&connection}), true, nullptr},
		{"connection and set", DataList({&connection, &set}), true, &set},
		{"set and connection", DataList({&set, &connection}), true, &set},
		{"set", DataList({&set}), false, nullptr},
		{"two sets", DataList({&set, &other}), false, nullptr},
		{"two connections", DataList({&connection, &second}), true, &second},
		{"three items", DataList({&connection, &set, &other}), false, nullptr},
		{"null and connection", DataList({nullptr, &connection}), true, nullptr},
	};
	for (const Case& c : cases)
	{
		Algorithm* made = nullptr;
		// With an out-pointer the call also builds the algorithm; with null it only answers. Both
		// forms must give the same answer for the same list.
		EXPECT_EQ(CreateDataIoAlgorithm::createCompatible(c.data, &made), c.offered) << c.what;
		EXPECT_EQ(CreateDataIoAlgorithm::createCompatible(c.data, nullptr), c.offered) << c.what;
		// The caller owns what createCompatible made, so it is wrapped at once and freed at the
		// end of each round. For a refused list this holds null.
		std::unique_ptr<Algorithm> owned(made);
		EXPECT_EQ(made != nullptr, c.offered) << c.what;
		// A cast of null gives null, so refused cases skip this block. The check above has already
		// settled whether something should have been made.
		if (auto* algorithm = dynamic_cast<CreateDataIoAlgorithm*>(made))
		{
			EXPECT_EQ(algorithm->connection(), &connection) << c.what;
			EXPECT_EQ(algorithm->inputData(), c.toSend) << c.what;
			// Before the first compute() the status is already an error, so a caller cannot take
			// an algorithm that has not run for a successful one.
			EXPECT_EQ(algorithm->status(), Algorithm::StatusError);
		}
		// The base class turns down every list in the table, including those the derived class
		// accepts, so only the derived class is ever offered for them.
		EXPECT_FALSE(CreateDeviceAlgorithm::createCompatible(c.data, nullptr)) << c.what;
	}
}

TEST(IgtlCreateDeviceAlgorithm, DeviceAndMessageTypeListsAndSeenNames)
{
	registerImageBlueprints();
	LinkedPair link;
	PlainImageStream imageStream;
	SharedImageSet set;
	struct Case
	{
		const char* what;
		// Decides the direction: null asks for input devices, anything else for output devices
		// that can send this object.
		Data* input;
		std::vector<std::string> devices;
	};
	// A set and a stream each match exactly one output type, so the kind of the input object picks
	// the device. A connection is a valid Data object, yet no image device can send it, which
	// gives an empty list.
	const std::vector<Case> cases = {
		{"nothing to send", nullptr, {"Igtlink Input Image Stream", "Igtlink Input Image Data"}},
		{"an image set", &set, {"Igtlink Output Image Data"}},
		{"an image stream", &imageStream, {"Igtlink Output Image Stream"}},
		{"the connection itself", link.client.get(), {}},
	};
	for (const Case& c : cases)
	{
		CreateDataIoAlgorithm algorithm(link.server.get(), c.input);
		std::vector<std::string> listed;
		// Only the registered types: the image types are those this library has so far.
		for (const std::string& name : algorithm.getSupportedIgtlDevices())
			if (name.find("Image") != std::string::npos)
				listed.push_back(name);
		EXPECT_EQ(listed, c.devices) << c.what;
		// Both spellings of the method exist and must return the same list.
		EXPECT_EQ(algorithm.getSupportedIglDevices(), algorithm.getSupportedIgtlDevices());
	}
	EXPECT_EQ(CreateDeviceAlgorithm::getSupportedIgtlTypes("Igtlink Input Image Stream"), (std::vector<std::string>{"IMAGE"}));
	EXPECT_TRUE(CreateDeviceAlgorithm::getSupportedIgtlTypes("no such type").empty());

	// Five messages leave four pairs of message type and name, because a name counts only up to
	// its colon: "probe:item" falls together with "probe", and "tool:tip" is listed as "tool". The
	// pairs are IMAGE camera, IMAGE probe, TRANSFORM probe and TRANSFORM tool.
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 2, 2)));
	ASSERT_TRUE(link.client->sendMessage(*IgtlLink::transformMessage("tool:tip")));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe:item", 2, 2)));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("camera", 2, 2)));
	ASSERT_TRUE(link.client->sendMessage(*IgtlLink::transformMessage("probe")));
	// Sending returns before the server has necessarily handled the messages, so the lists are
	// read only after all four pairs have arrived.
	ASSERT_TRUE(waitFor([&] { return link.server->getConnectedDevices().size() == 4; }));
	CreateDataIoAlgorithm algorithm(link.server.get(), nullptr);
	// The names of the pairs whose message type is not the one asked for, in the link's order
	// (message type, then name); a name comes once per such type.
	struct Seen
	{
		const char* asked;
		std::vector<std::string> names;
	};
	// Asking for IMAGE drops the two IMAGE pairs and leaves probe and tool. Asking for TDATA
	// matches no pair, so all four names stay and probe appears twice, once for IMAGE and once for
	// TRANSFORM. A device type is no message type either and gives the same full list.
	const Seen seen[] = {
		{"IMAGE", {"probe", "tool"}},
		{"TRANSFORM", {"camera", "probe"}},
		{"TDATA", {"camera", "probe", "probe", "tool"}},
		{"Igtlink Input Image Stream", {"camera", "probe", "probe", "tool"}},   // what the panel asks
		{"", {"camera", "probe", "probe", "tool"}},
	};
	for (const Seen& c : seen)
		EXPECT_EQ(algorithm.getConnectedDevices(c.asked), c.names) << c.asked;
	// Without a connection the list is empty; the call must not reach through the null pointer.
	EXPECT_TRUE(CreateDataIoAlgorithm(nullptr, nullptr).getConnectedDevices("IMAGE").empty());
}

TEST(IgtlCreateDeviceAlgorithm, AMessageTypeTheDeviceTypeDoesNotHandleMakesNothing)
{
	registerImageBlueprints();
	IGTL::Connection connection("link", "127.0.0.1", 0, false, true, false);
	struct Case
	{
		std::string deviceType;
		std::string messageType;
	};
	// The first pair names a registered device type with a message type outside its list, which
	// holds only IMAGE. The second names no registered device type at all.
	const std::vector<Case> cases = {{"Igtlink Input Image Stream", "TRANSFORM"}, {"no such type", "IMAGE"}, {"", "UNKNOWN"}};
	for (const Case& c : cases)
	{
		CreateDataIoAlgorithm algorithm(&connection, nullptr);
		choose(algorithm, c.deviceType, c.messageType, "probe");
		// A new capture for each case, so the count of one below belongs to this compute() alone.
		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError) << c.deviceType;
		EXPECT_EQ(log.count(Log::Error, "IgtLinkCreateStreamAlgorithm", "Could not create igtlink stream"), 1) << c.deviceType;
		EXPECT_EQ(algorithm.device(), nullptr);
		EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	}
	// The base algorithm keeps what it made.
	CreateDeviceAlgorithm base(&connection, nullptr);
	// A valid choice this time. The base compute() makes the device and keeps it for device(), but
	// neither reports success nor puts anything in the output; starting and handing out is added
	// by the derived class.
	choose(base, "Igtlink Input Image Data", "IMAGE", "probe");
	base.compute();
	EXPECT_EQ(base.status(), Algorithm::StatusError);
	EXPECT_NE(base.device(), nullptr);
	EXPECT_EQ(base.takeOutput().size(), 0u);
}

TEST(IgtlCreateDataIoAlgorithmNet, StreamDevicesAreStartedAndHandedOutOnce)
{
	registerImageBlueprints();
	LinkedPair link;
	CreateDataIoAlgorithm algorithm(link.server.get(), nullptr);
	choose(algorithm, "Igtlink Input Image Stream", "IMAGE", "probe");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	// Taking the output passes ownership to this list. The stream therefore lives as long as the
	// list does, and a second take finds nothing.
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* stream = dynamic_cast<IGTL::IgtlImageStream*>(output.get(0));
	ASSERT_NE(stream, nullptr);
	// The stream is already running when compute() returns, so the caller need not start it.
	EXPECT_EQ(stream->currentState(), Stream::Running);
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);

	// An out-stream for an image stream to send.
	PlainImageStream source;
	CreateDataIoAlgorithm sending(link.server.get(), &source);
	choose(sending, "Igtlink Output Image Stream", "IMAGE", "out");
	sending.compute();
	EXPECT_EQ(sending.status(), Algorithm::StatusSuccess);
	OwningDataList out = sending.takeOutput();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_NE(dynamic_cast<IGTL::IgtlImageOutStream*>(out.get(0)), nullptr);

	// On a closed connection the input stream cannot open: status 1 with an error, nothing out.
	link.server->closeAsync().get();
	CreateDataIoAlgorithm late(link.server.get(), nullptr);
	choose(late, "Igtlink Input Image Stream", "IMAGE", "probe");
	LogCapture log;
	late.compute();
	EXPECT_EQ(late.status(), Algorithm::StatusError);
	// The message names the device, here "probe". The device could be made but not started, unlike
	// the "Could not create" case where the factory returns nothing.
	EXPECT_EQ(log.count(Log::Error, "IgtLinkCreateStreamAlgorithm", "Could not start igtlink stream probe"), 1);
	EXPECT_EQ(late.takeOutput().size(), 0u);
	// Both streams are closed, and the closing waited for, while the link and the source they
	// refer to still exist.
	dynamic_cast<Stream*>(output.get(0))->closeAsync().get();
	dynamic_cast<Stream*>(out.get(0))->closeAsync().get();
}

TEST(IgtlCreateDataIoAlgorithmNet, DataDevicesWaitForTheirFirstDataThenHandItOutOnce)
{
	registerImageBlueprints();
	LinkedPair link;
	// Held by pointer so that it can be destroyed in the middle of the test, before the set it
	// handed out.
	auto algorithm = std::make_unique<CreateDataIoAlgorithm>(link.server.get(), nullptr);
	// Atomic because the signal may fire on the thread that receives messages while this one polls
	// the count.
	std::atomic<int> ready{0};
	auto handle = algorithm->outputReady.connect([&] { ++ready; });
	choose(*algorithm, "Igtlink Input Image Data", "IMAGE", "probe");
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::StatusIncomplete);
	EXPECT_EQ(algorithm->takeOutput().size(), 0u);

	// Sent first on purpose: a message under another name must not count as the first data. The
	// set's size of one further down shows that it was left out.
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("someone-else", 2, 2)));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 3, 3)));
	ASSERT_TRUE(waitFor([&] { return ready == 1; }));
	EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* set = dynamic_cast<IGTL::ImageData*>(output.get(0));
	ASSERT_NE(set, nullptr);
	// The image that ended the wait is already in the set, so the first message is not lost to the
	// hand-over.
	EXPECT_EQ(set->size(), 1);
	EXPECT_EQ(algorithm->takeOutput().size(), 0u);

	// Later messages only announce again; the set handed out keeps collecting.
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 3, 3)));
	ASSERT_TRUE(waitFor([&] { return ready == 2; }));
	EXPECT_EQ(set->size(), 2);
	EXPECT_EQ(algorithm->takeOutput().size(), 0u);

	// The algorithm goes first; the set's later messages call nothing of it.
	algorithm.reset();
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 3, 3)));
	// The output list owns the set, so the pointer stays valid after the algorithm is gone. The
	// set grows from two to three while the ready count stays at two.
	ASSERT_TRUE(waitFor([&] { return set->size() == 3; }));
	EXPECT_EQ(ready.load(), 2);
}

// A stress test: images arrive without pause while algorithms are made, recomputed, emptied and
// destroyed. It mainly has to get through without a crash or a hang.
TEST(IgtlCreateDataIoAlgorithmNet, DestroyedOrRecomputedWhileDataArrives)
{
	registerImageBlueprints();
	LinkedPair link;
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		igtl::ImageMessage::Pointer message = imageMessage("probe", 8, 8);
		while (!stop)
			link.client->sendMessage(*message);
	});
	// Of the 40 rounds, 20 compute twice, 10 wait for data and 5 of those also take the output,
	// which is dropped at once and so destroys a set that is still receiving. The odd rounds
	// destroy the algorithm right after compute().
	for (int i = 0; i < 40; ++i)
	{
		CreateDataIoAlgorithm algorithm(link.server.get(), nullptr);
		choose(algorithm, "Igtlink Input Image Data", "IMAGE", "probe");
		algorithm.compute();
		if (i % 2 == 0)
			algorithm.compute();   // replaces the device while it may be receiving
		if (i % 4 == 0)
			waitFor([&] { return algorithm.status() == Algorithm::StatusSuccess; });
		if (i % 8 == 0)
			algorithm.takeOutput();
	}
	// The thread uses the link and the flag by reference, so it must be joined before either goes
	// out of scope.
	stop = true;
	sender.join();
	// Every device is gone by now, so none may have left its filter on the connection; a leftover
	// would be called with a dead receiver.
	EXPECT_TRUE(link.server->filters().empty());
}

TEST(IgtlCreateDataIoAlgorithmNet, DataDeviceWithInputDataSendsItOnce)
{
	registerImageBlueprints();
	LinkedPair link;
	// Listening starts before compute(), otherwise the images could pass before anyone records
	// them.
	IgtlLink::Recorder received(*link.client);
	SharedImageSet set;
	set.add(patternImage(4, 4, 1));
	set.add(patternImage(4, 4, 2));
	CreateDataIoAlgorithm algorithm(link.server.get(), &set);
	choose(algorithm, "Igtlink Output Image Data", "IMAGE", "sent-set");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	// With input data the device only sends. It produces nothing for the data model, yet the
	// status is a success.
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	ASSERT_TRUE(received.waitForCount(2));
	EXPECT_EQ(received.seen()[1].deviceName, "sent-set");
	// The second image was made with seed 2, so a first pixel of 2 shows that the images arrive in
	// the order of the set.
	EXPECT_EQ(received.seen()[1].pixels[0], 2);

	// A send that fails (the link is gone) is no success.
	link.client.reset();
	// Until the server notices that its peer is gone, a send could still appear to work.
	ASSERT_TRUE(waitFor([&] { return !link.server->isConnected(); }));
	CreateDataIoAlgorithm failing(link.server.get(), &set);
	choose(failing, "Igtlink Output Image Data", "IMAGE", "sent-set");
	LogCapture log;
	failing.compute();
	EXPECT_EQ(failing.status(), Algorithm::StatusError);
	// Logged once although the set holds two images. The algorithm then adds its own error with
	// the device name.
	EXPECT_EQ(log.count(Log::Error, "IgtlImageData", "Failed to send image"), 1);
	EXPECT_EQ(log.count(Log::Error, "IgtLinkCreateStreamAlgorithm", "Could not send the data as sent-set"), 1);
}

TEST(IgtlCreateDeviceAlgorithm, StreamPropertiesRoundTrip)
{
	IGTL::Connection connection("link", "127.0.0.1", 0, false, true, false);
	CreateDataIoAlgorithm algorithm(&connection, nullptr);
	Properties stored("algorithm");
	// The keys are case-sensitive text in the stored block: "Type" is written with a capital, the
	// others are not.
	stored.setParam("streamType", std::string("Igtlink Input Image Stream"));
	stored.setParam("Type", std::string("IMAGE"));
	stored.setParam("deviceName", std::string("probe"));
	// The default is true, so only a stored false shows that the value is read.
	stored.setParam("start", false);
	// The sub-block belongs to the stored properties. Its contents become the algorithm's creation
	// properties and must come back under the same name when the configuration is written.
	Properties* block = stored.addSubProperties("Stream Properties");
	block->setParam("fps", 25);
	algorithm.configure(&stored);
	EXPECT_EQ(algorithm.streamType.value(), "Igtlink Input Image Stream");
	EXPECT_EQ(algorithm.type.value(), "IMAGE");
	EXPECT_EQ(algorithm.deviceName.value(), "probe");
	EXPECT_FALSE(algorithm.start.value());

	Properties written("algorithm");
	algorithm.configuration(&written);
	const Properties* back = written.subProperties("Stream Properties");
	ASSERT_NE(back, nullptr);
	int fps = 0;
	EXPECT_TRUE(back->param("fps", fps));
	EXPECT_EQ(fps, 25);
	std::string value;
	EXPECT_TRUE(written.param("streamType", value));
	EXPECT_EQ(value, "Igtlink Input Image Stream");

	// Without the sub-block the earlier creation properties stay.
	Properties plain("algorithm");
	plain.setParam("deviceName", std::string("other"));
	algorithm.configure(&plain);
	EXPECT_EQ(algorithm.creationProperties().subPropertiesCount() + 0, 0);
	// Reset so that the 25 below can come only from the kept properties and not from the earlier
	// read.
	fps = 0;
	EXPECT_TRUE(algorithm.creationProperties().param("fps", fps));
	EXPECT_EQ(fps, 25);

	// Defaults.
	CreateDeviceAlgorithm fresh(&connection, nullptr);
	EXPECT_EQ(fresh.streamType.value(), "");
	EXPECT_EQ(fresh.type.value(), "UNKNOWN");
	EXPECT_EQ(fresh.deviceName.value(), "");
	EXPECT_TRUE(fresh.start.value());
	EXPECT_EQ(fresh.status(), Algorithm::StatusError);
	// A copy takes over the connection and the creation properties, but its own settings start at
	// their defaults: the device name is empty although the original was configured with one.
	CreateDataIoAlgorithm copied(algorithm);
	EXPECT_EQ(copied.deviceName.value(), "");
	EXPECT_TRUE(copied.creationProperties().param("fps", fps));
	EXPECT_EQ(copied.connection(), &connection);
}
