// A data list as one byte buffer: the header, its checks and the version warning.

#include "network/Serialization.h"

#include "host/core/Filesystem.h"
#include "host/core/Framework.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace SerializationTestHelpers
{
	const char* const kReadCategory = "Serialization::dataFromByteBuffer";

	std::unique_ptr<SharedImageSet> makeImageSet(int width, int height, int images, unsigned seed)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setName("images");
		for (int i = 0; i < images; ++i)
		{
			const ImageDescriptor desc(PixelTypes::UShort, width, height);
			std::unique_ptr<MemImage> mem = MemImage::create(desc, nullptr, MemImage::Copy);
			auto* pixels = static_cast<std::uint16_t*>(mem->data());
			for (std::size_t p = 0; p < desc.byteSize() / 2; ++p)
				pixels[p] = static_cast<std::uint16_t>(p * 31 + seed * 7 + i);
			set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
		}
		return set;
	}

	/// An image set, a mesh and a point cloud.
	OwningDataList threeKinds()
	{
		OwningDataList list;
		list.add(makeImageSet(5, 3, 2, 1));
		auto mesh = std::make_unique<Mesh>("mesh");
		EXPECT_TRUE(mesh->setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}}));
		list.add(std::move(mesh));
		list.add(std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 3, 1, "cloud"));
		return list;
	}

	ByteBuffer serialized(const OwningDataList& list)
	{
		auto buffer = Serialization::dataToByteBuffer(list.dataListView());
		EXPECT_TRUE(buffer.has_value());
		return buffer ? std::move(*buffer) : ByteBuffer();
	}

	void setField(ByteBuffer& buffer, std::size_t offset, std::uint64_t value)
	{
		for (int i = 0; i < 8; ++i)
			buffer.data()[offset + i] = static_cast<char>((value >> (8 * i)) & 0xffu);
	}

	std::int64_t field(const ByteBuffer& buffer, std::size_t offset)
	{
		std::uint64_t value = 0;
		for (int i = 0; i < 8; ++i)
			value |= std::uint64_t(static_cast<unsigned char>(buffer.data()[offset + i])) << (8 * i);
		return static_cast<std::int64_t>(value);
	}

	ByteBuffer withPayloadBytes(const ByteBuffer& buffer, std::size_t size)
	{
		ByteBuffer result = ByteBuffer::copyFrom(buffer.data(), std::min(size, buffer.size()));
		result.resize(size);
		return result;
	}

	std::string readFile(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	std::vector<std::string> filesIn(const std::string& folder)
	{
		std::vector<std::string> result;
		if (DIR* dir = ::opendir(folder.c_str()))
		{
			while (dirent* entry = ::readdir(dir))
				if (entry->d_name[0] != '.')
					result.push_back(entry->d_name);
			::closedir(dir);
		}
		std::sort(result.begin(), result.end());
		return result;
	}

	int versionWarnings(const LogCapture& cap)
	{
		int n = 0;
		for (const auto& e : cap.entries())
			if (e.level == Log::Warning && e.category == kReadCategory && e.message.rfind("SDK versions do not match", 0) == 0)
				++n;
		return n;
	}
}

using namespace SerializationTestHelpers;

TEST(Serialization, ImageSetMeshAndPointCloudRoundTripWithoutMessages)
{
	const OwningDataList list = threeKinds();
	LogCapture cap(Log::Debug);
	const ByteBuffer buffer = serialized(list);
	const auto read = Serialization::dataFromByteBuffer(buffer.view());
	ASSERT_TRUE(read.has_value()) << cap.dump();
	EXPECT_TRUE(cap.atLeast(Log::Warning).empty()) << cap.dump();
	ASSERT_EQ(read->size(), 3u);

	const auto* images = dynamic_cast<SharedImageSet*>(read->get(0));
	ASSERT_NE(images, nullptr);
	ASSERT_EQ(images->size(), 2);
	const auto* original = dynamic_cast<SharedImageSet*>(list.get(0));
	for (int i = 0; i < 2; ++i)
	{
		ASSERT_EQ(images->mem(i)->descriptor().byteSize(), original->mem(i)->descriptor().byteSize());
		EXPECT_EQ(images->mem(i)->descriptor().pixelType, PixelTypes::UShort);
		EXPECT_EQ(std::memcmp(images->mem(i)->data(), original->mem(i)->data(), original->mem(i)->descriptor().byteSize()), 0);
	}
	const auto* mesh = dynamic_cast<Mesh*>(read->get(1));
	ASSERT_NE(mesh, nullptr);
	EXPECT_EQ(mesh->vertices().size(), 4u);
	EXPECT_EQ(mesh->faces().size(), 2u);
	const auto* cloud = dynamic_cast<PointCloud*>(read->get(2));
	ASSERT_NE(cloud, nullptr);
	ASSERT_EQ(cloud->size(), 3);
	EXPECT_EQ(cloud->points()[2], Eigen::Vector3d(7, 8, 9));
}

TEST(Serialization, HeaderFieldsSitAtTheirOffsets)
{
	const OwningDataList list = threeKinds();
	const ByteBuffer buffer = serialized(list);
	const Utils::Version version = Framework::version();
	EXPECT_EQ(field(buffer, Serialization::ReservedOffset), 0);
	EXPECT_EQ(field(buffer, Serialization::MajorOffset), version.major);
	EXPECT_EQ(field(buffer, Serialization::MinorOffset), version.minor);
	EXPECT_EQ(field(buffer, Serialization::PatchOffset), version.patch);
	EXPECT_EQ(field(buffer, Serialization::ItemCountOffset), 3);
	EXPECT_EQ(static_cast<std::uint64_t>(field(buffer, Serialization::PayloadLengthOffset)), buffer.size() - 48);
	// The payload is the native data file as it stands.
	EXPECT_EQ(std::string(buffer.data() + 48, 8), std::string("QLMDATA\n"));
}

TEST(SerializationPeer, PythonStructReadsTheHeader)
{
	const OwningDataList list = threeKinds();
	const ByteBuffer buffer = serialized(list);
	const std::string path = Filesystem::tempDirectory().string() + "/serialization-" + std::to_string(::getpid()) + ".bin";
	{
		std::ofstream out(path, std::ios::binary);
		out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
	}
	const char* script = R"(
import os, struct, sys
data = open(sys.argv[1], 'rb').read()
fields = struct.unpack_from('<qqqqqQ', data, 0)
print(' '.join(str(f) for f in fields))
print(len(data) - 48 == fields[5])
print(data[48:56] == b'QLMDATA\n')
)";
	PeerProcess python("/usr/bin/python3", PeerProcess::python(script, {path}));
	ASSERT_TRUE(python.isRunning());
	const Utils::Version v = Framework::version();
	const auto fields = python.readLine();
	ASSERT_TRUE(fields.has_value()) << python.errorOutput();
	EXPECT_EQ(*fields, "0 " + std::to_string(v.major) + " " + std::to_string(v.minor) + " " + std::to_string(v.patch) + " 3 " +
		std::to_string(buffer.size() - 48));
	EXPECT_EQ(python.readLine().value_or(""), "True");
	EXPECT_EQ(python.readLine().value_or(""), "True");
	EXPECT_EQ(python.wait(), 0) << python.errorOutput();
	::unlink(path.c_str());
}

TEST(Serialization, MustRejectTable)
{
	OwningDataList one;
	one.add(makeImageSet(4, 4, 1, 3));
	const ByteBuffer good = serialized(one);
	const std::size_t n = good.size();
	const std::string total = std::to_string(n);

	struct Case
	{
		const char* name;
		ByteBuffer buffer;
		std::string error;
	};
	std::vector<Case> cases;
	const std::string noData = "Failed to deserialize any data. Buffer does not contain any valid data.";
	cases.push_back({"0 bytes", ByteBuffer(), noData});
	cases.push_back({"47 bytes", withPayloadBytes(good, 47), noData});
	cases.push_back({"48 bytes", withPayloadBytes(good, 48), noData});
	cases.push_back({"one byte more", withPayloadBytes(good, n + 1),
		"Input buffer is incomplete. Received " + std::to_string(n + 1) + " bytes, should be " + total + " bytes."});
	cases.push_back({"one byte less", withPayloadBytes(good, n - 1),
		"Input buffer is incomplete. Received " + std::to_string(n - 1) + " bytes, should be " + total + " bytes."});
	for (std::uint64_t length : {~std::uint64_t(0), ~std::uint64_t(0) - 47, ~std::uint64_t(0) - 15})
	{
		ByteBuffer huge = good;
		setField(huge, Serialization::PayloadLengthOffset, length);
		const std::uint64_t expected = length > ~std::uint64_t(0) - 48 ? ~std::uint64_t(0) : length + 48;
		cases.push_back({"length near 2^64", std::move(huge),
			"Input buffer is incomplete. Received " + total + " bytes, should be " + std::to_string(expected) + " bytes."});
	}
	ByteBuffer damaged = good;
	std::memset(damaged.data() + 48, 'x', 8);   // no native file magic
	cases.push_back({"payload refused by the reader", std::move(damaged),
		"Failed to deserialize all data. Deserialized 0 out of 1 data instances."});
	ByteBuffer more = good;
	setField(more, Serialization::ItemCountOffset, 2);
	cases.push_back({"item count above", std::move(more), "Failed to deserialize all data. Deserialized 1 out of 2 data instances."});
	ByteBuffer less = good;
	setField(less, Serialization::ItemCountOffset, 0);
	cases.push_back({"item count below", std::move(less), "Failed to deserialize all data. Deserialized 1 out of 0 data instances."});

	for (const Case& c : cases)
	{
		LogCapture cap(Log::Debug);
		const auto read = Serialization::dataFromByteBuffer(c.buffer.view());
		EXPECT_FALSE(read.has_value()) << c.name;
		EXPECT_EQ(cap.count(Log::Error, kReadCategory, c.error), 1) << c.name << "\n" << cap.dump();
	}
}

TEST(Serialization, KeptCaseFilesGiveTheOutcomeTheirNamesSay)
{
	const std::string folder = sourceDir() + "/fuzz/corpus/serialization";
	const auto files = filesIn(folder);
	ASSERT_GE(files.size(), 20u) << folder;
	for (const std::string& name : files)
	{
		const std::string bytes = readFile(folder + "/" + name);
		LogCapture cap(Log::Debug);
		const auto read = Serialization::dataFromByteBuffer(ByteBufferView(bytes.data(), bytes.size()));
		if (name.rfind("accept_", 0) == 0)
		{
			ASSERT_TRUE(read.has_value()) << name << "\n" << cap.dump();
			std::int64_t announced = 0;
			std::memcpy(&announced, bytes.data() + Serialization::ItemCountOffset, 8);
			EXPECT_EQ(static_cast<std::int64_t>(read->size()), announced) << name;
			EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << name << "\n" << cap.dump();
		}
		else
		{
			ASSERT_EQ(name.rfind("reject_", 0), 0u) << name;
			EXPECT_FALSE(read.has_value()) << name;
			int ours = 0;
			for (const auto& e : cap.atLeast(Log::Error))
				ours += e.category == kReadCategory ? 1 : 0;
			EXPECT_EQ(ours, 1) << name << "\n" << cap.dump();
		}
	}
}

TEST(Serialization, EmptyListRoundTripsAndNullEntryIsRefused)
{
	LogCapture cap(Log::Debug);
	const auto empty = Serialization::dataToByteBuffer(DataList());
	ASSERT_TRUE(empty.has_value());
	EXPECT_GT(empty->size(), 48u);
	EXPECT_EQ(field(*empty, Serialization::ItemCountOffset), 0);
	const auto read = Serialization::dataFromByteBuffer(empty->view());
	ASSERT_TRUE(read.has_value()) << cap.dump();
	EXPECT_TRUE(read->empty());

	DataList withNull;
	withNull.add(nullptr);
	EXPECT_FALSE(Serialization::dataToByteBuffer(withNull).has_value());
	EXPECT_EQ(cap.count(Log::Error, "Serialization::dataToByteBuffer", "Failed to serialize all data"), 1) << cap.dump();
}

TEST(Serialization, VersionWarningOncePerMajorMinorAcrossThreads)
{
	OwningDataList one;
	one.add(makeImageSet(2, 2, 1, 5));
	const ByteBuffer good = serialized(one);
	const Utils::Version running = Framework::version();
	// A major number no other test uses: the warned pairs are kept for the whole process.
	const std::int64_t major = 9000 + running.major;
	auto from = [&](std::int64_t maj, std::int64_t min, std::int64_t patch, std::int64_t reserved) {
		ByteBuffer b = good;
		setField(b, Serialization::MajorOffset, static_cast<std::uint64_t>(maj));
		setField(b, Serialization::MinorOffset, static_cast<std::uint64_t>(min));
		setField(b, Serialization::PatchOffset, static_cast<std::uint64_t>(patch));
		setField(b, Serialization::ReservedOffset, static_cast<std::uint64_t>(reserved));
		return b;
	};

	LogCapture cap(Log::Debug);
	// Patch only, and any reserved value: read without a word.
	for (std::int64_t reserved : {std::int64_t(0), std::int64_t(-1), std::int64_t(0x1234567890)})
	{
		const auto read = Serialization::dataFromByteBuffer(from(running.major, running.minor, running.patch + 3, reserved).view());
		ASSERT_TRUE(read.has_value());
		EXPECT_EQ(read->size(), 1u);
	}
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();

	// Two threads meeting the same new pair at once: one warning, and both read the list.
	const ByteBuffer other = from(major, 7, 1, 0);
	std::atomic<int> ready{0};
	std::atomic<int> ok{0};
	auto reader = [&] {
		++ready;
		while (ready.load() < 2)
			std::this_thread::yield();
		for (int i = 0; i < 20; ++i)
			if (Serialization::dataFromByteBuffer(other.view()))
				++ok;
	};
	std::thread a(reader);
	std::thread b(reader);
	a.join();
	b.join();
	EXPECT_EQ(ok.load(), 40);
	ASSERT_EQ(versionWarnings(cap), 1) << cap.dump();
	const std::string runningText = std::to_string(running.major) + "." + std::to_string(running.minor) + "." + std::to_string(running.patch);
	EXPECT_EQ(cap.count(Log::Warning, kReadCategory,
				  "SDK versions do not match: Serialization with SDK version " + std::to_string(major) +
					  ".7.1 might not be compatible with the deserialization with this SDK version " + runningText +
					  ".\n\tDeserialization might fail due to mismatching protocols."),
		1)
		<< cap.dump();

	// The same pair with another patch number: no new warning; another minor number: one more.
	ASSERT_TRUE(Serialization::dataFromByteBuffer(from(major, 7, 9, 0).view()).has_value());
	EXPECT_EQ(versionWarnings(cap), 1);
	ASSERT_TRUE(Serialization::dataFromByteBuffer(from(major, 8, 1, 0).view()).has_value());
	ASSERT_TRUE(Serialization::dataFromByteBuffer(from(major, 8, 2, 0).view()).has_value());
	EXPECT_EQ(versionWarnings(cap), 2);

	// The pair is taken even when the threshold hides the warning.
	{
		LogCapture quiet(Log::Error);
		ASSERT_TRUE(Serialization::dataFromByteBuffer(from(major, 9, 0, 0).view()).has_value());
		EXPECT_EQ(versionWarnings(quiet), 0);
	}
	ASSERT_TRUE(Serialization::dataFromByteBuffer(from(major, 9, 0, 0).view()).has_value());
	EXPECT_EQ(versionWarnings(cap), 2) << cap.dump();
}
