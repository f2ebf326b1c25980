// The message-type registry and the names of message and device types.

#include "IgtlTestSupport.h"
#include "igtl/Common.h"
#include "igtl/StandardPolyDataMessage.h"
#include "igtl/TrackingMessage.h"
#include "igtl/TypeFactory.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlSensorMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <atomic>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::IGTL;
using namespace Quellmar::Test;
using namespace Quellmar::Test::Igtl;

namespace TypeFactoryTests
{
	// The order counts, since whole vectors are compared. The tests below also use this list to
	// show that a repeated registration moves nothing and that each thread sees a full registry.
	const std::vector<std::string> registered{"SENSOR", "IMAGE", "TRACKING_QLM", "TRANSFORM", "TDATA", "POLYDATA"};
}

TEST(IgtlTypeFactory, ListsTheSixTypesInRegistrationOrder)
{
	EXPECT_EQ(TypeFactory::getInstance().supportedIgtlTypes(), TypeFactoryTests::registered);
	EXPECT_EQ(SupportedTypes::listSupported(), TypeFactoryTests::registered);
	// Both have a name constant but no registry entry. Each lookup must answer with false or null.
	for (const std::string& unparsed : {SupportedTypes::UNKNOWN, SupportedTypes::STATUS})
	{
		EXPECT_FALSE(TypeFactory::getInstance().hasType(unparsed)) << unparsed;
		EXPECT_EQ(TypeFactory::getInstance().creator(unparsed), nullptr);
		EXPECT_TRUE(TypeFactory::getInstance().create(unparsed).IsNull());
		EXPECT_EQ(TypeFactory::getInstance().bodyCheck(unparsed), nullptr);
	}
}

TEST(IgtlTypeFactory, NameConstantsKeepTheirTexts)
{
	// Exactly the width of the header's type field, so this name has no room to grow.
	EXPECT_EQ(SupportedTypes::TRACKING_QLM.size(), 12u);
	const std::vector<std::string> messageTypes{SupportedTypes::UNKNOWN, SupportedTypes::IMAGE,  SupportedTypes::TRANSFORM, SupportedTypes::TDATA,
												SupportedTypes::TRACKING_QLM, SupportedTypes::STATUS, SupportedTypes::SENSOR, SupportedTypes::POLYDATA};
	EXPECT_EQ(messageTypes, (std::vector<std::string>{"UNKNOWN", "IMAGE", "TRANSFORM", "TDATA", "TRACKING_QLM", "STATUS", "SENSOR", "POLYDATA"}));
	for (const std::string& type : messageTypes)
		EXPECT_LE(type.size(), 12u) << type;
	const std::vector<std::string> deviceTypes{
		SupportedDeviceTypes::IgtlImageStream,	  SupportedDeviceTypes::IgtlImageStreamOut, SupportedDeviceTypes::IgtlImageData,
		SupportedDeviceTypes::IgtlImageDataOut,	  SupportedDeviceTypes::IgtlTrackingStream, SupportedDeviceTypes::IgtlTrackingStreamOut,
		SupportedDeviceTypes::IgtlPolyDataStream, SupportedDeviceTypes::IgtlPolyDataStreamOut, SupportedDeviceTypes::IgtlMeshData,
		SupportedDeviceTypes::IgtlMeshDataOut,	  SupportedDeviceTypes::IgtlPointCloudData,   SupportedDeviceTypes::IgtlPointCloudDataOut};
	EXPECT_EQ(deviceTypes.front(), "Igtlink Input Image Stream");
	// Position 7 is IgtlPolyDataStreamOut. Inserting or moving names in the list above shifts this
	// index.
	EXPECT_EQ(deviceTypes[7], "Igtlink Output PolyData Stream");
	EXPECT_EQ(deviceTypes.back(), "Igtlink Output Point Cloud Data");
}

TEST(IgtlTypeFactory, CreatorsMakeNewMessagesOfTheirClass)
{
	const TypeFactory& factory = TypeFactory::getInstance();
	// Returns an owning pointer. A temporary lives until the end of its full expression, long
	// enough for the casts below; messages used in later statements are kept in a variable.
	auto make = [&](const std::string& type) { return factory.create(type); };

	EXPECT_NE(dynamic_cast<igtl::SensorMessage*>(make("SENSOR").GetPointer()), nullptr);
	EXPECT_NE(dynamic_cast<igtl::ImageMessage*>(make("IMAGE").GetPointer()), nullptr);
	EXPECT_NE(dynamic_cast<igtl::TrackingDataMessage*>(make("TDATA").GetPointer()), nullptr);
	// POLYDATA messages are the library's class with the standard body codec.
	igtl::MessageBase::Pointer polyData = make("POLYDATA");
	EXPECT_NE(dynamic_cast<igtl::PolyDataMessage*>(polyData.GetPointer()), nullptr);
	EXPECT_NE(dynamic_cast<StandardPolyDataMessage*>(polyData.GetPointer()), nullptr);

	igtl::MessageBase::Pointer own = make("TRACKING_QLM");
	ASSERT_NE(dynamic_cast<TrackingMessage*>(own.GetPointer()), nullptr);
	EXPECT_NE(dynamic_cast<igtl::TransformMessage*>(own.GetPointer()), nullptr);
	EXPECT_STREQ(own->GetNameOfClass(), "TrackingMessage");
	igtl::MessageBase::Pointer transform = make("TRANSFORM");
	// TrackingMessage derives from TransformMessage, so the cast must be tried in this direction
	// too: a plain TRANSFORM must not come out as the derived class.
	EXPECT_EQ(dynamic_cast<TrackingMessage*>(transform.GetPointer()), nullptr);
	EXPECT_STREQ(transform->GetNameOfClass(), "igtl::TransformMessage");

	for (const std::string& type : TypeFactoryTests::registered)
	{
		igtl::MessageBase::Pointer first = make(type);
		// Both messages are alive at the same time. If the first were released before, the second
		// could get its address and the comparison would prove nothing.
		igtl::MessageBase::Pointer second = make(type);
		ASSERT_TRUE(first.IsNotNull()) << type;
		EXPECT_NE(first.GetPointer(), second.GetPointer()) << type;
		// A new message carries its type name before anything is packed.
		EXPECT_EQ(Compat::GetMessageType(*first), type);
		EXPECT_NE(factory.bodyCheck(type), nullptr) << type;
	}
}

TEST(IgtlTypeFactory, SecondRegistrationIsRefusedOnceAndChangesNothing)
{
	TypeFactory& factory = TypeFactory::getInstance();
	// Kept to show that the refused registration leaves the very same creator object in place, not
	// just an equal one.
	const TypeFactory::Creator* before = factory.creator("IMAGE");
	LogCapture log;
	// With the flag set to true, a name that is already taken is refused with an error. The
	// registry is shared by the whole process, so the test registers the same class again and
	// leaves IMAGE usable for other tests.
	factory.registerIgtlType<igtl::ImageMessage, true>("IMAGE");
	EXPECT_EQ(log.count(Log::Error, "", "The selected IGTLINK type was already registered"), 1) << log.dump();
	// Together with the count above: the error is logged once and nothing else with it.
	EXPECT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(factory.creator("IMAGE"), before);
	EXPECT_EQ(factory.supportedIgtlTypes(), TypeFactoryTests::registered);

	// Without the flag a registration replaces silently and keeps the order.
	log.clear();
	// The log was cleared first, or the error of the refused attempt would still be in it.
	factory.registerIgtlType<igtl::ImageMessage, false>("IMAGE");
	EXPECT_TRUE(log.entries().empty());
	EXPECT_EQ(factory.supportedIgtlTypes(), TypeFactoryTests::registered);
	EXPECT_NE(dynamic_cast<igtl::ImageMessage*>(factory.create("IMAGE").GetPointer()), nullptr);
}

TEST(IgtlTypeFactory, ConcurrentFirstUseBuildsOneCompleteRegistry)
{
	// A fresh process, so that the threads below are the first to use the registry.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child process can report only through its exit code: 0 when all eight threads got the
	// same instance and each found it complete, otherwise 1.
	EXPECT_EXIT(
		{
			constexpr int threads = 8;
			std::atomic<int> ready{0};
			std::atomic<bool> go{false};
			std::vector<TypeFactory*> seen(threads, nullptr);
			std::vector<char> complete(threads, 0);
			std::vector<std::thread> pool;
			for (int i = 0; i < threads; ++i)
				pool.emplace_back([&, i] {
					// Start gate: each thread reports itself and then spins until the main thread
					// has counted all eight, so that the first calls of getInstance overlap as far
					// as possible.
					++ready;
					while (!go)
						std::this_thread::yield();
					// Each thread writes only its own slot, and the slots are read after the
					// joins, so no lock is needed. The flags are char because the packed bits of a
					// std::vector<bool> would make neighbouring writes a data race.
					seen[i] = &TypeFactory::getInstance();
					// Checked at once in the same thread, so an instance handed out before all six
					// types are in it would be noticed.
					complete[i] = seen[i]->supportedIgtlTypes() == TypeFactoryTests::registered && seen[i]->create("TRACKING_QLM").IsNotNull();
				});
			while (ready < threads)
				std::this_thread::yield();
			go = true;
			for (auto& thread : pool)
				thread.join();
			bool ok = true;
			for (int i = 0; i < threads; ++i)
				ok = ok && seen[i] == seen[0] && complete[i];
			std::exit(ok ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(IgtlTypeFactory, TrackingQualityTypeFillsTheHeaderFieldAndReadsBackWhole)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	message->SetDeviceName("Tool");
	const Bytes bytes = packed(*message);
	ASSERT_GE(bytes.size(), std::size_t(IGTL_HEADER_SIZE));
	// Type field: offsets 2 to 13, all twelve bytes used, no terminator.
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 2, 12), "TRACKING_QLM");
	// 2 + 12 = 14. With no zero byte in between, a reader looking for a terminator would run on
	// into "TRACKING_QLMTool".
	EXPECT_EQ(bytes[14], 'T');   // the device name follows at once
	igtl::MessageHeader::Pointer header = unpackHeader(bytes.data());
	// Reading back must therefore stop after twelve characters by itself.
	EXPECT_EQ(Compat::GetMessageType(*header), "TRACKING_QLM");
	EXPECT_STREQ(header->GetDeviceName(), "Tool");
}
