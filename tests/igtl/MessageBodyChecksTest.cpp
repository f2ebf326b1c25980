// Received bodies are checked before the library unpacks them: the must-reject table (kept as
// files under bodies/, the fuzzers' seeds), each case next to a valid neighbour, and mutations of
// valid bodies that must either be refused or unpack within their bounds.

#include "IgtlTestSupport.h"
#include "igtl/Conversions.h"
#include "igtl/MessageBodyChecks.h"
#include "igtl/StandardPolyDataMessage.h"
#include "igtl/TrackingMessage.h"
#include "igtl/TypeFactory.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlSensorMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_image.h>
#include <igtl_tdata.h>

#include <random>

using namespace Quellmar;
using namespace Quellmar::IGTL;
using namespace Quellmar::Test::Igtl;

namespace BodyCheckTests
{
	/// A library message class that counts how often the library is asked to unpack a body.
	template <typename LibraryMessage>
	class Counting : public LibraryMessage
	{
	public:
		typedef Counting Self;
		typedef igtl::SmartPointer<Self> Pointer;
		igtlNewMacro(Counting);
		int unpacks = 0;

	protected:
		int UnpackBody() override
		{
			++unpacks;
			return LibraryMessage::UnpackBody();
		}
	};

	/// The same for the plug-in's own message classes, whose unpack hook is `UnpackContent`.
	template <typename OwnMessage>
	class CountingOwn : public OwnMessage
	{
	public:
		typedef CountingOwn Self;
		typedef igtl::SmartPointer<Self> Pointer;
		igtlNewMacro(CountingOwn);
		int unpacks = 0;

	protected:
		int UnpackContent() override
		{
			++unpacks;
			return OwnMessage::UnpackContent();
		}
	};

	/// Runs the registered check and, as the connection does, unpacks only what it accepts.
	/// Returns the refusal; `unpacks` tells whether the library saw the body.
	template <typename CountingMessage>
	BodyRefusal receiveCounting(const std::string& type, const Bytes& body, int& unpacks)
	{
		typename CountingMessage::Pointer message = CountingMessage::New();
		fillReceived(*message, rawHeader(type, "Device", body.size()), body.data(), body.size());
		const TypeFactory::UnpackResult result = TypeFactory::getInstance().unpackChecked(type, *message, false);
		unpacks = message->unpacks;
		if (result.unpacked)
			return std::nullopt;
		return result.reason;
	}

	BodyRefusal receiveAs(const std::string& type, const Bytes& body, int& unpacks)
	{
		if (type == "SENSOR")
			return receiveCounting<Counting<igtl::SensorMessage>>(type, body, unpacks);
		if (type == "IMAGE")
			return receiveCounting<Counting<igtl::ImageMessage>>(type, body, unpacks);
		if (type == "TRANSFORM")
			return receiveCounting<Counting<igtl::TransformMessage>>(type, body, unpacks);
		if (type == "TRACKING_QLM")
			return receiveCounting<CountingOwn<TrackingMessage>>(type, body, unpacks);
		if (type == "TDATA")
			return receiveCounting<Counting<igtl::TrackingDataMessage>>(type, body, unpacks);
		return receiveCounting<CountingOwn<StandardPolyDataMessage>>(type, body, unpacks);
	}

	struct RejectCase
	{
		const char* type;
		const char* file;        ///< bodies/<type>/reject-<file>.bin
		const char* reason;      ///< a fragment of the refusal
		const char* neighbour;   ///< bodies/<type>/accept-<neighbour>.bin
	};

	const RejectCase rejectCases[] = {
		{"SENSOR", "larray-255-in-10-bytes", "SENSOR body of 10 bytes does not match its 255 declared values (2050 bytes)", "no-values"},
		{"SENSOR", "shorter-than-header", "shorter than its 10-byte header", "no-values"},
		{"IMAGE", "71-bytes", "IMAGE body of 71 bytes is shorter than its 72-byte header", "uint8-2x2"},
		{"IMAGE", "dimensions-beyond-body", "IMAGE declares 6 pixel bytes but the body holds 4", "uint8-2x2"},
		{"IMAGE", "scalar-type-0", "IMAGE scalar type 0 is unknown", "uint8-2x2"},
		{"IMAGE", "scalar-type-8", "IMAGE scalar type 8 is unknown", "uint8-2x2"},
		{"IMAGE", "scalar-type-12", "IMAGE scalar type 12 is unknown", "uint8-2x2"},
		{"IMAGE", "scalar-type-255", "IMAGE scalar type 255 is unknown", "uint8-2x2"},
		{"IMAGE", "sub-volume-offset", "is not the whole volume", "uint8-2x2"},
		{"IMAGE", "no-components", "IMAGE has no components", "uint8-2x2"},
		{"TRANSFORM", "47-bytes", "TRANSFORM body of 47 bytes; it must be 48 bytes", "48-bytes"},
		{"TRACKING_QLM", "20-bytes", "TRACKING_QLM body of 20 bytes; it must be 52 bytes", "52-bytes"},
		{"TDATA", "71-bytes", "TDATA body of 71 bytes is not made of whole 70-byte elements", "one-element"},
		{"POLYDATA", "npoints-4294967295", "POLYDATA declares 4294967295 points", "triangle-normals-colors"},
		{"POLYDATA", "cell-runs-past-array", "POLYDATA polygons cell 0 declares 5 indices, more than its array holds (3 left)", "triangle-normals-colors"},
		{"POLYDATA", "attribute-n-too-large", "POLYDATA attribute 0 declares 1000000 elements (12000000 bytes) but only 84 bytes are left", "triangle-normals-colors"},
		{"POLYDATA", "unterminated-name", "POLYDATA attribute 0 has a name without its terminating zero byte", "odd-names-padded"},
		{"POLYDATA", "one-byte-short", "POLYDATA attribute 1 declares 3 elements (48 bytes) but only 47 bytes are left", "triangle-normals-colors"},
		{"POLYDATA", "one-byte-long", "POLYDATA content ends after", "triangle-normals-colors"},
		{"POLYDATA", "unknown-attribute-type", "POLYDATA attribute 0 has the unknown type 5", "triangle-normals-colors"},
	};

	Bytes bodyFile(const std::string& type, const std::string& name) { return readFile(bodiesDirectory() / type / (name + ".bin")); }
}

using namespace BodyCheckTests;

TEST(IgtlBodyChecks, MustRejectTableIsRefusedBeforeTheLibraryAndNeighboursPass)
{
	for (const RejectCase& c : rejectCases)
	{
		SCOPED_TRACE(std::string(c.type) + " " + c.file);
		const Bytes bad = bodyFile(c.type, std::string("reject-") + c.file);
		const Bytes good = bodyFile(c.type, std::string("accept-") + c.neighbour);
		ASSERT_FALSE(bad.empty() && std::string(c.file) != "empty");
		ASSERT_FALSE(good.empty());

		int unpacks = -1;
		const BodyRefusal refusal = receiveAs(c.type, bad, unpacks);
		ASSERT_TRUE(refusal.has_value());
		EXPECT_NE(refusal->find(c.reason), std::string::npos) << *refusal;
		EXPECT_EQ(unpacks, 0) << "the library saw a refused body";

		const BodyRefusal accepted = receiveAs(c.type, good, unpacks);
		EXPECT_FALSE(accepted.has_value()) << *accepted;
		EXPECT_EQ(unpacks, 1);
	}
}

TEST(IgtlBodyChecks, EveryBodyFileIsJudgedAsItsNameSays)
{
	int files = 0;
	for (const auto& typeDirectory : std::filesystem::directory_iterator(bodiesDirectory()))
	{
		if (!typeDirectory.is_directory())
			continue;
		const std::string type = typeDirectory.path().filename().string();
		const BodyCheck check = TypeFactory::getInstance().bodyCheck(type);
		ASSERT_NE(check, nullptr) << type;
		for (const auto& file : std::filesystem::directory_iterator(typeDirectory.path()))
		{
			const std::string name = file.path().filename().string();
			const Bytes body = readFile(file.path());
			const bool accept = name.rfind("accept-", 0) == 0;
			ASSERT_TRUE(accept || name.rfind("reject-", 0) == 0) << name;
			EXPECT_EQ(!check(body.data(), body.size()).has_value(), accept) << type << "/" << name;
			++files;
		}
	}
	// Every case of the table above has its file.
	EXPECT_GE(files, static_cast<int>(std::size(rejectCases)));
}

TEST(IgtlBodyChecks, SizesBeyondTheLibrarysIntAreRefusedForEveryType)
{
	const unsigned char byte = 0;
	for (const std::string& type : TypeFactory::getInstance().supportedIgtlTypes())
	{
		const BodyCheck check = TypeFactory::getInstance().bodyCheck(type);
		// The check must not read the body to refuse it: only the size is looked at.
		const BodyRefusal refusal = check(&byte, std::size_t(Compat::maxBodySize) + 1);
		ASSERT_TRUE(refusal.has_value()) << type;
		EXPECT_NE(refusal->find("larger than the OpenIGTLink library can hold"), std::string::npos) << *refusal;
	}
	EXPECT_TRUE(Compat::fitsLibrary(Compat::maxBodySize));
	EXPECT_EQ(Compat::maxBodySize + IGTL_HEADER_SIZE, std::uint64_t(INT_MAX));
}

TEST(IgtlBodyChecks, AnnouncedBodySizeIsReadAsSentBeforeTheLibraryNarrowsIt)
{
	const Bytes header = rawHeader("IMAGE", "Big", 0x123456789ULL);
	EXPECT_EQ(Compat::announcedBodySize(header.data()), 0x123456789ULL);
	EXPECT_FALSE(Compat::fitsLibrary(Compat::announcedBodySize(header.data())));
}

TEST(IgtlBodyChecks, RefusalsOfTheConnectionPath)
{
	// An unregistered type and a CRC mismatch are refused too.
	igtl::MessageBase::Pointer status = igtl::MessageBase::New();
	EXPECT_EQ(TypeFactory::getInstance().unpackChecked("STATUS", *status, false).reason, "No message class is registered for the type \"STATUS\"");

	igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
	Bytes bytes = packed(*transform);
	ASSERT_GT(bytes.size(), std::size_t(IGTL_HEADER_SIZE));
	bytes.back() ^= 0x01;   // the CRC in the header no longer matches
	igtl::MessageBase::Pointer message = TypeFactory::getInstance().create("TRANSFORM");
	fillReceived(*message, Bytes(bytes.begin(), bytes.begin() + IGTL_HEADER_SIZE), bytes.data() + IGTL_HEADER_SIZE, bytes.size() - IGTL_HEADER_SIZE);
	const TypeFactory::UnpackResult result = TypeFactory::getInstance().unpackChecked("TRANSFORM", *message, true);
	EXPECT_FALSE(result.unpacked);
	EXPECT_EQ(result.reason, "TRANSFORM body failed its CRC check");
}

TEST(IgtlBodyChecks, MutatedValidBodiesAreRefusedOrReadWithinBounds)
{
	// Flips, truncations and extensions of the valid bodies: what the check accepts is unpacked
	// and converted; any read past the body would be reported by the sanitizer builds and would
	// give wrong values in the others.
	std::mt19937 random(20240611);
	int accepted = 0, refused = 0;
	for (const auto& typeDirectory : std::filesystem::directory_iterator(bodiesDirectory()))
	{
		if (!typeDirectory.is_directory())
			continue;
		const std::string type = typeDirectory.path().filename().string();
		for (const auto& file : std::filesystem::directory_iterator(typeDirectory.path()))
		{
			if (file.path().filename().string().rfind("accept-", 0) != 0)
				continue;
			const Bytes original = readFile(file.path());
			for (int round = 0; round < 300; ++round)
			{
				Bytes body = original;
				switch (random() % 4)
				{
				case 0:   // change one byte
					if (!body.empty())
						body[random() % body.size()] = static_cast<unsigned char>(random());
					break;
				case 1:   // set one 32-bit word to a large value
					if (body.size() >= 4)
					{
						const std::size_t at = (random() % (body.size() / 4)) * 4;
						const std::uint32_t value = random() % 2 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(random() % 64);
						for (int k = 0; k < 4; ++k)
							body[at + k] = static_cast<unsigned char>(value >> (24 - 8 * k));
					}
					break;
				case 2:   // cut
					body.resize(random() % (body.size() + 1));
					break;
				default:   // extend
					body.resize(body.size() + 1 + random() % 8, static_cast<unsigned char>(random()));
					break;
				}
				// An exact-size heap copy, so that a read past its end is caught.
				igtl::MessageBase::Pointer message = received(type, body);
				const TypeFactory::UnpackResult result = TypeFactory::getInstance().unpackChecked(type, *message, false);
				if (!result.unpacked)
				{
					EXPECT_FALSE(result.reason.empty());
					++refused;
					continue;
				}
				++accepted;
				if (auto* image = dynamic_cast<igtl::ImageMessage*>(message.GetPointer()))
				{
					std::shared_ptr<MemImage> converted = IGTL::msgToMemImageMap(*image);
					ASSERT_TRUE(converted) << "an accepted IMAGE must convert";
					EXPECT_EQ(converted->byteSize() + IGTL_IMAGE_HEADER_SIZE, body.size());
				}
				if (auto* polyData = dynamic_cast<igtl::PolyDataMessage*>(message.GetPointer()))
				{
					Mesh mesh;
					IGTL::igtlToMesh(*polyData, &mesh);
					PointCloud cloud;
					IGTL::igtlToPointCloud(*polyData, &cloud);
				}
				if (auto* trackingData = dynamic_cast<igtl::TrackingDataMessage*>(message.GetPointer()))
				{
					EXPECT_EQ(IGTL::igtlToInstruments(*trackingData).size() * IGTL_TDATA_ELEMENT_SIZE, body.size());
				}
			}
		}
	}
	EXPECT_GT(accepted, 0);
	EXPECT_GT(refused, 0);
}
