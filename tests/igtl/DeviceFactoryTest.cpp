// The device factory over test blueprints, and the four image blueprints.

#include "DeviceTestSupport.h"
#include "support/LogCapture.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/ImageData.h"
#include "igtl/IgtlPolyDataOutStream.h"
#include "igtl/IgtlPolyDataStream.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "igtl/MeshData.h"
#include "igtl/PointCloudData.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using IGTL::Device;
using IGTL::DeviceBlueprint;
using IGTL::DeviceFactory;

namespace DeviceFactoryTests
{
	using IO = Device::IO;

	/// A blueprint of plain devices; counts its `create` calls.
	DeviceBlueprint testBlueprint(const std::string& name, IO io, std::vector<std::string> types, int* creates = nullptr, int tag = 0)
	{
		// The lambdas below run long after this function has returned, so they capture `types`,
		// `io` and `tag` by value. Only `creates` stays a raw pointer: the caller's counter has to
		// live as long as `create` may be called.
		DeviceBlueprint blueprint;
		blueprint.name = name;
		// The tag ends up in the properties so that a test can tell which of two blueprints
		// registered under one name has answered.
		blueprint.creationProperties = [tag](const std::string& n) {
			Properties p(n);
			p.setParam("tag", tag);
			return p;
		};
		// The device gets the requested message type as its own and the whole list as the types it
		// supports. The counter goes up before the device is built, so it counts calls rather than
		// successes.
		blueprint.create = [types, creates](IGTL::Connection* connection, const std::string& type, const std::string& deviceName, const Properties&) {
			if (creates)
				++*creates;
			return std::make_unique<Device>(connection, deviceName, type, types);
		};
		blueprint.supportedIgtlTypes = [types] { return types; };
		blueprint.ioConfiguration = [io] { return io; };
		// The class of the object plays no part here: an output blueprint accepts any non-null
		// data, and an input blueprint refuses everything.
		blueprint.isCompatible = [io](Data* data) { return io == IO::Output && data != nullptr; };
		return blueprint;
	}
}

using namespace DeviceFactoryTests;

TEST(IgtlDeviceFactory, ListsOrderAndDirectionsAndRefusesMismatchesAndUnknownNames)
{
	DeviceFactory factory;
	EXPECT_TRUE(factory.supportedIgtlDevices().empty());
	EXPECT_TRUE(factory.supportedIgtlDevices(IO::Input).empty());
	auto connection = std::make_unique<IGTL::Connection>("idle", "127.0.0.1", 0, false, true, false);
	// With nothing registered, a request gives a null device rather than an exception.
	EXPECT_EQ(factory.createDevice("in", connection.get(), "IMAGE", "probe", Properties()), nullptr);

	int creates = 0;
	// The result says whether an earlier blueprint of that name was replaced, so false is the
	// normal answer for a new name and not a failure.
	EXPECT_FALSE(factory.registerBlueprint(testBlueprint("in", IO::Input, {"IMAGE"}, &creates)));
	EXPECT_FALSE(factory.registerBlueprint(testBlueprint("out", IO::Output, {"IMAGE"}, &creates)));
	EXPECT_FALSE(factory.registerBlueprint(testBlueprint("track in", IO::Input, {"TDATA", "TRANSFORM"}, &creates)));
	EXPECT_EQ(factory.supportedIgtlDevices(), (std::vector<std::string>{"in", "out", "track in"}));
	EXPECT_EQ(factory.supportedIgtlDevices(IO::Input), (std::vector<std::string>{"in", "track in"}));
	EXPECT_EQ(factory.supportedIgtlDevices(IO::Output), (std::vector<std::string>{"out"}));
	// `Unknown` is matched like any other direction and is no wildcard; the overload without an
	// argument is the one that lists everything.
	EXPECT_TRUE(factory.supportedIgtlDevices(IO::Unknown).empty());

	struct Case
	{
		std::string deviceType;
		std::string messageType;
		bool made;
	};
	// The message type must equal a listed one exactly, so "image" is refused where "IMAGE" is
	// accepted. "track in" is asked for its second type, which shows that the whole list is
	// searched and not just its front.
	const std::vector<Case> cases = {
		{"in", "IMAGE", true},          {"in", "TRANSFORM", false},  {"in", "image", false},
		{"track in", "TRANSFORM", true}, {"track in", "IMAGE", false}, {"never registered", "IMAGE", false},
		{"", "UNKNOWN", false},
	};
	for (const Case& c : cases)
	{
		// The counter runs on across the cases, so each one is judged by the difference. The
		// fourth case, for example, starts at 1 and ends at 2, because only the first has created
		// a device before it.
		const int before = creates;
		std::unique_ptr<Device> device = factory.createDevice(c.deviceType, connection.get(), c.messageType, "probe", Properties());
		EXPECT_EQ(device != nullptr, c.made) << c.deviceType << " / " << c.messageType;
		EXPECT_EQ(creates - before, c.made ? 1 : 0) << "the blueprint is asked only for a listed type";
		if (device)
		{
			// The device carries the type that was asked for: "track in" gives a TRANSFORM device
			// although TDATA comes first in its list.
			EXPECT_EQ(device->igtlType(), c.messageType);
			EXPECT_EQ(device->deviceName(), "probe");
		}
	}

	SharedImageSet set;
	// Each lookup of an unregistered name answers with a neutral value (unknown direction, false,
	// nothing, an empty list), so callers can ask without checking the name first.
	EXPECT_EQ(factory.ioConfiguration("never registered"), IO::Unknown);
	EXPECT_FALSE(factory.isCompatible("never registered", &set));
	EXPECT_FALSE(factory.getBlueprint("never registered"));
	EXPECT_FALSE(factory.deviceCreationProperties("never registered"));
	EXPECT_TRUE(factory.supportedIgtlTypes("never registered").empty());
	EXPECT_TRUE(factory.isCompatible("out", &set));
	EXPECT_FALSE(factory.isCompatible("in", &set));
	EXPECT_EQ(factory.supportedIgtlTypes("track in"), (std::vector<std::string>{"TDATA", "TRANSFORM"}));
	// The assertion protects the dereference that follows. The name comes out as "out" because the
	// factory hands the device type's name to `creationProperties`, which builds the properties
	// from it.
	ASSERT_TRUE(factory.deviceCreationProperties("out"));
	EXPECT_EQ(factory.deviceCreationProperties("out")->name(), "out");
}

TEST(IgtlDeviceFactory, ASecondBlueprintOfOneNameReplacesTheFirstAndIsListedTwice)
{
	DeviceFactory factory;
	factory.registerBlueprint(testBlueprint("dup", IO::Input, {"IMAGE"}, nullptr, 1));
	factory.registerBlueprint(testBlueprint("other", IO::Output, {"IMAGE"}));
	EXPECT_TRUE(factory.registerBlueprint(testBlueprint("dup", IO::Input, {"POLYDATA"}, nullptr, 2)));
	// Registration appends to the list of names even when it replaces a blueprint, while a lookup
	// by name finds only the newest. Both "dup" entries therefore lead to the second blueprint,
	// and code that walks the list meets it twice.
	EXPECT_EQ(factory.supportedIgtlDevices(), (std::vector<std::string>{"dup", "other", "dup"}));
	EXPECT_EQ(factory.supportedIgtlDevices(IO::Input), (std::vector<std::string>{"dup", "dup"}));
	EXPECT_EQ(factory.supportedIgtlTypes("dup"), (std::vector<std::string>{"POLYDATA"}));
	// Zero is the tag of neither "dup" blueprint, so the 2 expected below can only have been read
	// from the properties.
	int tag = 0;
	EXPECT_TRUE(factory.deviceCreationProperties("dup")->param("tag", tag));
	EXPECT_EQ(tag, 2);
}

TEST(IgtlDeviceFactory, AnEmptyCallableThrowsToTheCaller)
{
	DeviceFactory factory;
	DeviceBlueprint blueprint = testBlueprint("broken", IO::Input, {"IMAGE"});
	blueprint.ioConfiguration = nullptr;
	// Registration has to succeed with the empty callable. It stands outside the throw check, so a
	// factory that called `ioConfiguration` this early would fail the test here.
	factory.registerBlueprint(std::move(blueprint));
	EXPECT_THROW(factory.ioConfiguration("broken"), std::bad_function_call);
}

TEST(IgtlImageBlueprints, NamesDirectionsTypesAndWhatEachCanSend)
{
	DeviceFactory factory;
	// The loop moves each blueprint out of the list it walks, and the order of that list becomes
	// the registration order that the index-based checks below rely on.
	for (DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
		factory.registerBlueprint(std::move(blueprint));
	namespace Names = IGTL::SupportedDeviceTypes;
	EXPECT_EQ(factory.supportedIgtlDevices(),
			  (std::vector<std::string>{Names::IgtlImageStream, Names::IgtlImageStreamOut, Names::IgtlImageData, Names::IgtlImageDataOut}));
	// The literal texts are deliberate: the check above compares constants with themselves and
	// would still pass if their wording changed.
	EXPECT_EQ(factory.supportedIgtlDevices(IO::Input), (std::vector<std::string>{"Igtlink Input Image Stream", "Igtlink Input Image Data"}));
	EXPECT_EQ(factory.supportedIgtlDevices(IO::Output),
			  (std::vector<std::string>{"Igtlink Output Image Stream", "Igtlink Output Image Data"}));

	PlainImageStream imageStream;
	SharedImageSet imageSet;
	Mesh mesh;
	struct Case
	{
		const char* what;
		Data* data;
		std::vector<bool> accepted;   ///< per device type, in registration order
	};
	// The columns are input stream, output stream, input data, output data. Only the second and
	// fourth can hold a true, since the input types have nothing to send.
	const std::vector<Case> cases = {
		{"image stream", &imageStream, {false, true, false, false}},
		{"image set", &imageSet, {false, false, false, true}},
		{"mesh", &mesh, {false, false, false, false}},
		{"nothing", nullptr, {false, false, false, false}},
	};
	// The capture has to exist before the loop, whose calls write the message counted afterwards.
	LogCapture log;
	for (const Case& c : cases)
		for (std::size_t i = 0; i < 4; ++i)
			EXPECT_EQ(factory.isCompatible(factory.supportedIgtlDevices()[i], c.data), c.accepted[i]) << c.what << " / " << i;
	// Of the sixteen checks above only the image stream against the output stream succeeds, hence
	// one message. Another accepted stream in the table, or a further `isCompatible` call on one,
	// would change this number.
	EXPECT_EQ(log.count(Log::Info, "Stream.PlaybackStreamBase", "IgtlImageStreamOut is compatible"), 1);

	for (const std::string& name : factory.supportedIgtlDevices())
	{
		EXPECT_EQ(factory.supportedIgtlTypes(name), (std::vector<std::string>{"IMAGE"})) << name;
		ASSERT_TRUE(factory.deviceCreationProperties(name)) << name;
		EXPECT_TRUE(factory.deviceCreationProperties(name)->isEmpty()) << name;
	}

	// Each creates its class on the connection, whatever the message type beyond the check.
	auto connection = std::make_unique<IGTL::Connection>("idle", "127.0.0.1", 0, false, true, false);
	auto inStream = factory.createDevice(Names::IgtlImageStream, connection.get(), "IMAGE", "probe", Properties());
	auto outStream = factory.createDevice(Names::IgtlImageStreamOut, connection.get(), "IMAGE", "probe", Properties());
	auto inData = factory.createDevice(Names::IgtlImageData, connection.get(), "IMAGE", "probe", Properties());
	auto outData = factory.createDevice(Names::IgtlImageDataOut, connection.get(), "IMAGE", "probe", Properties());
	EXPECT_NE(dynamic_cast<IGTL::IgtlImageStream*>(inStream.get()), nullptr);
	EXPECT_NE(dynamic_cast<IGTL::IgtlImageOutStream*>(outStream.get()), nullptr);
	// An assertion rather than an expectation, because the next line dereferences the same cast.
	ASSERT_NE(dynamic_cast<IGTL::ImageData*>(inData.get()), nullptr);
	EXPECT_FALSE(dynamic_cast<IGTL::ImageData*>(inData.get())->cloneImages());
	// Input and output data devices share one class, so the cast cannot tell them apart; their
	// direction is known only from the blueprint.
	EXPECT_NE(dynamic_cast<IGTL::ImageData*>(outData.get()), nullptr);
	EXPECT_EQ(dynamic_cast<Stream*>(inStream.get())->name(), "probe");
	// The output devices register a filter pair just as the input ones do, and equal pairs are not
	// merged: four devices of one type and name give four.
	EXPECT_EQ(filterCount(*connection, "IMAGE", "probe"), 4);
	EXPECT_EQ(factory.createDevice(Names::IgtlImageStream, connection.get(), "TRANSFORM", "probe", Properties()), nullptr);
}

TEST(IgtlAllBlueprints, TwelveInOrderAndTheCompatibilityTable)
{
	DeviceFactory factory;
	// The order of the groups fixes the indices used below: image types take 0 to 3, tracking 4
	// and 5, poly-data, mesh and point cloud 6 to 11.
	for (auto group : {&IGTL::imageStreamBlueprints, &IGTL::trackingStreamBlueprints, &IGTL::polyDataBlueprints})
		for (DeviceBlueprint& blueprint : group())
			factory.registerBlueprint(std::move(blueprint));
	namespace Names = IGTL::SupportedDeviceTypes;
	const std::vector<std::string> names = factory.supportedIgtlDevices();
	// The test stops here on a mismatch, since the checks that follow identify a device type by
	// its position alone.
	ASSERT_EQ(names, (std::vector<std::string>{Names::IgtlImageStream, Names::IgtlImageStreamOut, Names::IgtlImageData, Names::IgtlImageDataOut,
											   Names::IgtlTrackingStream, Names::IgtlTrackingStreamOut, Names::IgtlPolyDataStream,
											   Names::IgtlPolyDataStreamOut, Names::IgtlMeshData, Names::IgtlMeshDataOut, Names::IgtlPointCloudData,
											   Names::IgtlPointCloudDataOut}));
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		// Each input type is followed directly by its output type, so parity gives the direction:
		// 4 is the tracking input and 5 the tracking output.
		EXPECT_EQ(factory.ioConfiguration(names[i]), i % 2 == 0 ? IO::Input : IO::Output) << names[i];
		EXPECT_TRUE(factory.deviceCreationProperties(names[i])->isEmpty()) << names[i];
	}

	// The devices themselves serve as the data objects of each class.
	IGTL::Connection connection("idle", "127.0.0.1", 0, false, true, false);
	IGTL::IgtlImageStream imageStream(connection, "a");
	IGTL::ImageData imageSet(connection, "b", false);
	IGTL::IgtlTrackingStream tracking(connection, "c", "TDATA");
	IGTL::IgtlPolyDataStream poly(connection, "d");
	IGTL::MeshData mesh(connection, "e");
	IGTL::PointCloudData cloud(connection, "f");
	struct Case
	{
		const char* what;
		Data* data;
		int acceptedBy;   ///< the one device type that accepts it, -1 for none
	};
	// The accepting indices are all odd, being output types. Mesh and point cloud both travel as
	// POLYDATA, yet each is accepted only by its own type, 9 and 11.
	const Case cases[] = {
		{"image stream", &imageStream, 1}, {"image set", &imageSet, 3}, {"tracking stream", &tracking, 5}, {"poly-data stream", &poly, 7},
		{"mesh", &mesh, 9},                {"point cloud", &cloud, 11}, {"nothing", nullptr, -1},
	};
	// Every object is tried against every type, so a second type that accepted it would fail as
	// well. For the null object, -1 equals no index and each answer must be false.
	for (const Case& c : cases)
		for (std::size_t i = 0; i < names.size(); ++i)
			EXPECT_EQ(factory.isCompatible(names[i], c.data), static_cast<int>(i) == c.acceptedBy) << c.what << " / " << names[i];

	// Each makes its class; the tracking types get the message type.
	const std::string poly_ = "POLYDATA";
	auto polyIn = factory.createDevice(Names::IgtlPolyDataStream, &connection, poly_, "p", Properties());
	auto polyOut = factory.createDevice(Names::IgtlPolyDataStreamOut, &connection, poly_, "p", Properties());
	auto meshIn = factory.createDevice(Names::IgtlMeshData, &connection, poly_, "p", Properties());
	auto meshOut = factory.createDevice(Names::IgtlMeshDataOut, &connection, poly_, "p", Properties());
	auto cloudIn = factory.createDevice(Names::IgtlPointCloudData, &connection, poly_, "p", Properties());
	auto cloudOut = factory.createDevice(Names::IgtlPointCloudDataOut, &connection, poly_, "p", Properties());
	auto trackIn = factory.createDevice(Names::IgtlTrackingStream, &connection, "TDATA", "t", Properties());
	EXPECT_NE(dynamic_cast<IGTL::IgtlPolyDataStream*>(polyIn.get()), nullptr);
	// A null `polyOut` also casts to null, so this assertion covers the call on the next line.
	ASSERT_NE(dynamic_cast<IGTL::IgtlPolyDataOutStream*>(polyOut.get()), nullptr);
	EXPECT_EQ(polyOut->storedConnection(), &connection);
	EXPECT_NE(dynamic_cast<IGTL::MeshData*>(meshIn.get()), nullptr);
	EXPECT_NE(dynamic_cast<IGTL::MeshData*>(meshOut.get()), nullptr);
	EXPECT_NE(dynamic_cast<IGTL::PointCloudData*>(cloudIn.get()), nullptr);
	EXPECT_NE(dynamic_cast<IGTL::PointCloudData*>(cloudOut.get()), nullptr);
	// `createDevice` gives null for a refused type, so the pointer is checked before its type is
	// read.
	ASSERT_NE(trackIn, nullptr);
	EXPECT_EQ(trackIn->igtlType(), "TDATA");
	EXPECT_EQ(factory.supportedIgtlTypes(Names::IgtlMeshData), (std::vector<std::string>{"POLYDATA"}));
	EXPECT_EQ(factory.createDevice(Names::IgtlMeshData, &connection, "TDATA", "p", Properties()), nullptr);
}
