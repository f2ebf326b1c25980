/*
 * Saves image sets, tracked image sets, tracking sequences, meshes and point clouds as qlm files
 * and compares what is read back, then checks that damaged input and failed writes change nothing.
 * The fill helpers build data with distinctive values and the expectSame helpers compare it field
 * by field. For damage, smallImageFile provides a file whose fields lie at fixed offsets, and
 * putU32 and putU64 overwrite them. The fixture registers FileNote, which reading its components
 * back depends on, and owns the temporary folder. A last test covers Filesystem paths.
 */
#include "host/algorithm/Algorithm.h"
#include "host/core/DataComponent.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/io/QuellmarFileIoAlgorithm.h"
#include "host/tracking/TrackingSequence.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace Quellmar;

namespace QuellmarFileTestHelpers
{
	/// A component of the tests' own, registered while a test needs it.
	class FileNote : public DataComponent<FileNote>
	{
	public:
		FileNote() = default;
		explicit FileNote(std::string t) : text(std::move(t)) {}
		// Has to match the name the fixture registers; under another name the component would be
		// skipped when a file is read.
		std::string id() const override { return "FileTestNote"; }
		bool operator==(const FileNote& other) const { return text == other.text; }
		// Restores what configuration stored under the same key. With no properties given, the
		// text stays as it is.
		void configure(const Properties* p) override
		{
			if (p)
				p->param("text", text);
		}
		void configuration(Properties* p) const override
		{
			if (p)
				p->setParam("text", text);
		}
		std::string text;
	};

	/// A folder of its own under the temporary directory, removed with its files.
	class TempFolder
	{
	public:
		TempFolder()
		{
			// mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy of
			// the pattern.
			std::string pattern = Filesystem::tempDirectory().string() + "/qlmfile-XXXXXX";
			std::vector<char> name(pattern.begin(), pattern.end());
			name.push_back('\0');
			EXPECT_NE(::mkdtemp(name.data()), nullptr);
			m_path = name.data();
		}
		~TempFolder()
		{
			// files() has collected all names before the first one is deleted, so the folder does
			// not change while it is being listed. rmdir removes only an empty folder, and a
			// subfolder would therefore stay behind together with this one.
			for (const std::string& f : files())
				::unlink((m_path + "/" + f).c_str());
			::rmdir(m_path.c_str());
		}
		const std::string& path() const { return m_path; }
		// Names in this folder alone, without "." and "..", in the order readdir yields them,
		// which is not sorted. A folder that cannot be opened gives an empty list.
		std::vector<std::string> files() const
		{
			std::vector<std::string> result;
			if (DIR* dir = ::opendir(m_path.c_str()))
			{
				while (dirent* entry = ::readdir(dir))
					if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
						result.push_back(entry->d_name);
				::closedir(dir);
			}
			return result;
		}

	private:
		std::string m_path;
	};

	// A missing or empty file gives an empty string, because inserting nothing only sets the fail
	// bit of s.
	std::string readBytes(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	void writeBytes(const std::string& path, const std::string& bytes)
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	// Fills row by row: seed 1 puts 1.5 + 1e-13 at row 1, column 1. The tiny addition is lost when
	// a value passes through float or a short decimal text, and the exact comparisons then fail.
	Eigen::Matrix4d matrixFrom(double seed)
	{
		Eigen::Matrix4d m;
		for (int i = 0; i < 16; ++i)
			m(i / 4, i % 4) = seed + 0.1 * i + 1e-13;
		return m;
	}

	std::shared_ptr<SharedImage> makeImage(const ImageDescriptor& desc, unsigned seed)
	{
		std::unique_ptr<MemImage> mem = MemImage::create(desc, nullptr, MemImage::Copy);
		auto* bytes = static_cast<unsigned char*>(mem->data());
		// Byte 2 for seed 1 is (262 + 7) & 0xff = 13. As 131 is odd, 256 consecutive bytes all
		// differ, so shifted or swapped pixels show up.
		for (std::size_t i = 0; i < desc.byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>((i * 131 + seed * 7) & 0xff);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	// Uses values that are easily damaged on the way: a name with a two-byte UTF-8 character,
	// quotation marks inside a property, nested properties, and a timestamp with more digits than
	// a float holds.
	void fillImageSet(SharedImageSet& set)
	{
		set.setName("set \xc3\xa4");
		set.setModality(Data::Modality::Ultrasound);
		set.setMatrix(matrixFrom(1.0));
		// The two images differ in everything that determines their size: 5 * 3 one-byte pixels
		// make 15 bytes, and 4 * 3 * 2 * 2 floats make 192.
		ImageDescriptor a(PixelTypes::UByte, 5, 3);
		a.setSpacing(0.25, 0.5, 2.0, true);
		a.shift = -12.5;
		a.scale = 0.003;
		ImageDescriptor b(PixelTypes::Float, 4, 3, 2, 2);
		b.setSpacing(1.5, 1.25, 3.0, false);
		set.add(makeImage(a, 1));
		set.add(makeImage(b, 2));
		// Timestamps and matrices belong to an image index, so both images are added before them.
		set.setTimestamp(12.3456789012345, 0);
		set.setTimestamp(-0.5, 1);
		set.setMatrix(matrixFrom(2.0), 0);
		set.setMatrix(matrixFrom(3.0), 1);
		set.properties().setParam("probe", std::string("linear \"L12\""));
		set.properties().setParam("depth", 42.125);
		Properties* sub = set.properties().addSubProperties("acquisition");
		sub->setParam("frames", 7);
		sub->addSubProperties("inner")->setParam("flag", true);
		// One note belongs to the whole set and one to image 1, so a mix-up of the two component
		// lists is noticed.
		set.components().add(std::make_unique<FileNote>("set note"));
		set.components(1).add(std::make_unique<FileNote>("second image"));
	}

	// The seed enters the name, the id, the offset and each matrix, so two sequences in one set
	// cannot be confused. Seed 2 gives "tool 2", the id "id-2.000000" and an offset of -0.025.
	void fillTracking(TrackingSequence& ts, double seed)
	{
		ts.setName("tool " + std::to_string(static_cast<int>(seed)));
		ts.setTrackerID(TrackerID("id-" + std::to_string(seed), "model 9", "probe"));
		ts.setCalibration(matrixFrom(seed + 10));
		ts.setTemporalOffset(-0.0125 * seed);
		ts.setMatrix(matrixFrom(seed + 20));
		ts.add(matrixFrom(seed + 30), 100.5, 0.75, 3);
		ts.add(matrixFrom(seed + 40), 100.75, 1.0, 0);
	}

	void expectSameImageSet(const SharedImageSet& a, const SharedImageSet& b)
	{
		EXPECT_EQ(a.name(), b.name());
		EXPECT_EQ(a.modality(), b.modality());
		EXPECT_EQ(a.matrix(), b.matrix());
		EXPECT_EQ(a.properties(), b.properties());
		// A failed ASSERT only leaves this helper, not the calling test; here it keeps the loop
		// from asking for an image that one set lacks.
		ASSERT_EQ(a.size(), b.size());
		for (int i = 0; i < a.size(); ++i)
		{
			SCOPED_TRACE(i);
			const MemImage* ma = a.mem(i);
			const MemImage* mb = b.mem(i);
			ASSERT_TRUE(ma && mb);
			EXPECT_EQ(ma->descriptor(), mb->descriptor());
			// Checked one by one in addition to the descriptors, so the result does not hinge on
			// which fields their operator== covers.
			EXPECT_EQ(ma->descriptor().isMetric, mb->descriptor().isMetric);
			EXPECT_EQ(ma->descriptor().shift, mb->descriptor().shift);
			EXPECT_EQ(ma->descriptor().scale, mb->descriptor().scale);
			EXPECT_EQ(ma->descriptor().spacing, mb->descriptor().spacing);
			EXPECT_EQ(std::memcmp(ma->data(), mb->data(), ma->byteSize()), 0);
			EXPECT_EQ(a.timestamp(i), b.timestamp(i));
			EXPECT_EQ(a.matrix(i), b.matrix(i));
			EXPECT_TRUE(a.components(i).equals(b.components(i)));
		}
		EXPECT_TRUE(a.components().equals(b.components()));
	}

	// Numbers are compared exactly, without a tolerance: the file must keep each double as it was.
	void expectSameTracking(const TrackingSequence& a, const TrackingSequence& b)
	{
		EXPECT_EQ(a.name(), b.name());
		EXPECT_EQ(a.trackerID(), b.trackerID());
		EXPECT_EQ(a.calibration(), b.calibration());
		EXPECT_EQ(a.temporalOffset(), b.temporalOffset());
		EXPECT_EQ(a.matrix(), b.matrix());
		ASSERT_EQ(a.size(), b.size());
		for (int i = 0; i < a.size(); ++i)
		{
			EXPECT_EQ(a.rawMatrix(i), b.rawMatrix(i));
			EXPECT_EQ(a.timestamp(i), b.timestamp(i));
			EXPECT_EQ(a.quality(i), b.quality(i));
			EXPECT_EQ(a.flags(i), b.flags(i));
		}
	}

	/// A valid file of one 1x1 unsigned 8-bit image set with empty texts: fixed offsets.
	std::string smallImageFile()
	{
		SharedImageSet set;
		set.add(makeImage(ImageDescriptor(PixelTypes::UByte, 1, 1), 9));
		std::string bytes;
		EXPECT_TRUE(QuellmarFile::encode(DataList{&set}, bytes));
		return bytes;
	}
	// Offsets in smallImageFile().
	constexpr std::size_t kVersionAt = 8, kCountAt = 12, kTypeAt = 16, kLengthAt = 20, kPayloadAt = 28;
	// Each offset adds up the fields before it: 28 + 4 + 4 + 128 + 4 + 4 = 172 for the image
	// count, then 176 for the pixel type and 180 for the width. The sums hold only while the texts
	// are empty; a name of three characters would move all of these by three.
	constexpr std::size_t kImageCountAt = kPayloadAt + 4 + 4 + 128 + 4 + 4;
	constexpr std::size_t kPixelTypeAt = kImageCountAt + 4, kWidthAt = kPixelTypeAt + 4, kHeightAt = kWidthAt + 4;
	constexpr std::size_t kSlicesAt = kHeightAt + 4, kChannelsAt = kSlicesAt + 4;
	// Comes to 192 + 4 + 24 + 1 + 16 + 8 + 128 + 4 = 377.
	constexpr std::size_t kPixelLengthAt = kChannelsAt + 4 + 24 + 1 + 16 + 8 + 128 + 4;

	// Overwrites four bytes, lowest first, so 99 becomes 63 00 00 00 in hexadecimal. The string
	// must already reach to at + 4; it is not extended.
	void putU32(std::string& bytes, std::size_t at, std::uint32_t v)
	{
		for (int i = 0; i < 4; ++i)
			bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
	}
	void putU64(std::string& bytes, std::size_t at, std::uint64_t v)
	{
		for (int i = 0; i < 8; ++i)
			bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
	}

	// A damaged file, built by a function so that this happens inside the loop over the cases and
	// not while the table is set up.
	struct BadFile
	{
		const char* what;
		std::function<std::string()> bytes;
	};
}

using namespace QuellmarFileTestHelpers;

// Registers FileNote around each test, so that a component with its id can be created again while
// a file is read.
class QuellmarFileTest : public ::testing::Test
{
protected:
	void SetUp() override { DataComponentFactory::get().registerComponent("FileTestNote", [] { return std::make_unique<FileNote>(); }); }
	void TearDown() override { DataComponentFactory::get().unregisterComponent("FileTestNote"); }
	TempFolder folder;
};

TEST_F(QuellmarFileTest, EveryDataTypeRoundTripsThroughTheIoAlgorithm)
{
	OwningDataList list;
	auto set = std::make_unique<SharedImageSet>();
	fillImageSet(*set);
	auto tracked = std::make_unique<TrackedSharedImageSet>();
	fillImageSet(*tracked);
	tracked->setName("tracked");
	tracked->setUseTimestamps(true);
	for (double seed : {1.0, 2.0})
	{
		auto ts = std::make_unique<TrackingSequence>();
		fillTracking(*ts, seed);
		tracked->addTracking(std::move(ts));
	}
	auto ts = std::make_unique<TrackingSequence>();
	fillTracking(*ts, 5.0);
	auto mesh = std::make_unique<Mesh>("mesh");
	// Two triangles have three halfedges each, hence the six halfedge normals and colours below,
	// against four vertex colours.
	ASSERT_TRUE(mesh->setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}}));
	mesh->computeVertexNormals();
	ASSERT_TRUE(mesh->setHalfedgeNormals(std::vector<Eigen::Vector3d>(6, Eigen::Vector3d(0, 0, 1))));
	ASSERT_TRUE(mesh->setVertexColors(std::vector<Eigen::Vector4f>(4, Eigen::Vector4f(0.1f, 0.2f, 0.3f, 1.0f))));
	ASSERT_TRUE(mesh->setHalfedgeColors(std::vector<Eigen::Vector4f>(6, Eigen::Vector4f(1.0f, 0.5f, 0.25f, 0.5f))));
	mesh->setMatrix(matrixFrom(7.0));
	mesh->components().add(std::make_unique<FileNote>("mesh note"));
	auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}}, 2, 1, "cloud");
	cloud->setNormals({{0, 0, 1}, {0, 1, 0}});
	cloud->setColors({{1, 0, 0}, {0, 1, 0}});
	cloud->setModality(Data::Modality::CT);
	// Taken before the pointers are moved away. The objects then belong to list, which lives to
	// the end of the test. The order must be that of the add calls, since item i of the file is
	// compared with originals[i].
	Data* originals[] = {set.get(), tracked.get(), ts.get(), mesh.get(), cloud.get()};
	list.add(std::move(set));
	list.add(std::move(tracked));
	list.add(std::move(ts));
	list.add(std::move(mesh));
	list.add(std::move(cloud));

	const std::string path = folder.path() + "/all.qlm";
	QuellmarFileIoAlgorithm writer(list);
	writer.setLocation(path);
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::StatusSuccess);
	// The folder has to contain the target name alone once the write has succeeded.
	EXPECT_EQ(folder.files(), std::vector<std::string>{"all.qlm"});   // no temporary file left

	QuellmarFileIoAlgorithm reader;
	EXPECT_EQ(reader.supportedFileExtensions(), std::vector<std::string>{"qlm"});
	reader.setLocation(path);
	reader.compute();
	ASSERT_EQ(reader.status(), Algorithm::StatusSuccess);
	// Hands the data over to the caller, which is why the second call in the next line finds
	// nothing.
	OwningDataList read = reader.takeOutput();
	EXPECT_TRUE(reader.takeOutput().empty());
	ASSERT_EQ(read.size(), 5u);

	{
		SCOPED_TRACE("image set");
		auto* a = dynamic_cast<SharedImageSet*>(originals[0]);
		auto* b = dynamic_cast<SharedImageSet*>(read.get(0));
		ASSERT_TRUE(b);
		// A tracked set would pass the cast to SharedImageSet as well, so its absence is checked
		// separately.
		EXPECT_FALSE(dynamic_cast<TrackedSharedImageSet*>(b));
		expectSameImageSet(*a, *b);
		ASSERT_TRUE(b->components().get<FileNote>());
		EXPECT_EQ(b->components().get<FileNote>()->text, "set note");
		ASSERT_TRUE(b->components(1).get<FileNote>());
		EXPECT_EQ(b->components(1).get<FileNote>()->text, "second image");
	}
	{
		SCOPED_TRACE("tracked image set");
		auto* a = dynamic_cast<TrackedSharedImageSet*>(originals[1]);
		auto* b = dynamic_cast<TrackedSharedImageSet*>(read.get(1));
		ASSERT_TRUE(b);
		// Compares the part both kinds of set share; the timestamp switch and the two tracking
		// sequences follow.
		expectSameImageSet(*a, *b);
		EXPECT_TRUE(b->useTimestamps());
		ASSERT_EQ(b->numTracking(), 2);
		for (int i = 0; i < 2; ++i)
			expectSameTracking(*a->tracking(i), *b->tracking(i));
	}
	{
		SCOPED_TRACE("tracking sequence");
		auto* b = dynamic_cast<TrackingSequence*>(read.get(2));
		ASSERT_TRUE(b);
		expectSameTracking(*dynamic_cast<TrackingSequence*>(originals[2]), *b);
	}
	{
		SCOPED_TRACE("mesh");
		auto* a = dynamic_cast<Mesh*>(originals[3]);
		auto* b = dynamic_cast<Mesh*>(read.get(3));
		ASSERT_TRUE(b);
		// Normals, colours and the matrix get checks of their own, so that a loss is reported by
		// name and does not depend on what operator== compares.
		EXPECT_TRUE(*a == *b);
		EXPECT_EQ(a->vertexNormals(), b->vertexNormals());
		EXPECT_EQ(a->halfedgeNormals(), b->halfedgeNormals());
		EXPECT_EQ(a->vertexColors(), b->vertexColors());
		EXPECT_EQ(a->halfedgeColors(), b->halfedgeColors());
		EXPECT_EQ(a->matrix(), b->matrix());
		EXPECT_EQ(b->name(), "mesh");
		EXPECT_TRUE(a->components().equals(b->components()));
	}
	{
		SCOPED_TRACE("point cloud");
		auto* a = dynamic_cast<PointCloud*>(originals[4]);
		auto* b = dynamic_cast<PointCloud*>(read.get(4));
		ASSERT_TRUE(b);
		EXPECT_TRUE(*a == *b);
		EXPECT_EQ(a->normals(), b->normals());
		EXPECT_EQ(a->colors(), b->colors());
		EXPECT_EQ(b->width(), 2);
		EXPECT_EQ(b->height(), 1);
		EXPECT_EQ(b->modality(), Data::Modality::CT);
	}
}

TEST_F(QuellmarFileTest, AnEmptyListIsAFileWithNoItems)
{
	const std::string path = folder.path() + "/empty.qlm";
	OwningDataList none;
	QuellmarFileIoAlgorithm writer(none);
	writer.setLocation(path);
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::StatusSuccess);
	// The file header alone: eight bytes of magic, four of version and four of item count.
	EXPECT_EQ(readBytes(path).size(), 16u);
	QuellmarFileIoAlgorithm reader;
	reader.setLocation(path);
	reader.compute();
	EXPECT_EQ(reader.status(), Algorithm::StatusSuccess);
	EXPECT_TRUE(reader.takeOutput().empty());
}

TEST_F(QuellmarFileTest, MalformedInputIsRefusedWholeWithALoggedError)
{
	const std::string good = smallImageFile();
	{
		// The untouched file must decode; otherwise the refusals below would prove nothing about
		// the patches.
		OwningDataList out;
		ASSERT_TRUE(QuellmarFile::decode(good.data(), good.size(), out));
		ASSERT_EQ(out.size(), 1u);
	}
	// Returns a function holding its own copies of the good file and the change. Each call patches
	// a fresh copy, so no case sees the damage of another.
	auto patched = [&good](std::function<void(std::string&)> change) {
		return [good, change] {
			std::string b = good;
			change(b);
			return b;
		};
	};
	// Mostly one field is changed and the rest left valid, so the check for that field has to
	// catch it. With a width of 2, for example, the image needs two bytes while one is stored. An
	// item length equal to the file size reaches 28 bytes past the end, because the payload starts
	// at 28.
	const std::vector<BadFile> cases = {
		{"empty file", [] { return std::string(); }},
		{"wrong magic", patched([](std::string& b) { b[0] = 'X'; })},
		{"unknown version", patched([](std::string& b) { putU32(b, kVersionAt, 2); })},
		{"more items than present", patched([](std::string& b) { putU32(b, kCountAt, 2); })},
		{"item count beyond any file", patched([](std::string& b) { putU32(b, kCountAt, 0xffffffffu); })},
		{"item length past the end", patched([](std::string& b) { putU64(b, kLengthAt, b.size()); })},
		{"item length of 2^64-1", patched([](std::string& b) { putU64(b, kLengthAt, ~std::uint64_t(0)); })},
		{"item shorter than its content", patched([](std::string& b) { putU64(b, kLengthAt, 10); b.resize(kPayloadAt + 10); })},
		{"image count past the item", patched([](std::string& b) { putU32(b, kImageCountAt, 1000000); })},
		{"unknown pixel type", patched([](std::string& b) { putU32(b, kPixelTypeAt, 1234); })},
		{"zero width", patched([](std::string& b) { putU32(b, kWidthAt, 0); })},
		{"negative height", patched([](std::string& b) { putU32(b, kHeightAt, 0xffffffffu); })},
		{"extent whose byte size overflows", patched([](std::string& b) {
			 // Four extents of 2^31 - 1 multiply to nearly 2^124, which no 64-bit size can hold,
			 // so the byte size must be checked before it is used.
			 putU32(b, kWidthAt, 0x7fffffff);
			 putU32(b, kHeightAt, 0x7fffffff);
			 putU32(b, kSlicesAt, 0x7fffffff);
			 putU32(b, kChannelsAt, 0x7fffffff);
		 })},
		{"extent larger than the pixels stored", patched([](std::string& b) { putU32(b, kWidthAt, 2); })},
		{"pixel length beyond the item", patched([](std::string& b) { putU64(b, kPixelLengthAt, 1u << 30); })},
		{"name length beyond the item", patched([](std::string& b) { putU32(b, kPayloadAt, 0x7fffffff); })},
		{"unknown modality", patched([](std::string& b) { putU32(b, kPayloadAt + 4, 77); })},
		{"item longer than its content", patched([](std::string& b) {
			 // The length grows by the same two bytes that are appended, so the file as a whole
			 // adds up and only the item has something left over. It must be computed before the
			 // append changes b.size().
			 putU64(b, kLengthAt, b.size() - kPayloadAt + 2);
			 b += "xy";
		 })},
		{"bytes after the last item", patched([](std::string& b) { b += "junk"; })},
		{"unreadable properties text", [] {
			 SharedImageSet set;
			 set.properties().setParam("k", 1);
			 std::string b;
			 QuellmarFile::encode(DataList{&set}, b);
			 // With a property set, its text begins at offset 172, where the file with empty texts
			 // has its image count. The first character is replaced by a control character.
			 const std::size_t textAt = kPayloadAt + 4 + 4 + 128 + 4 + 4;
			 b[textAt] = '\x01';
			 return b;
		 }},
		{"mesh face naming a missing vertex", [] {
			 Mesh mesh;
			 mesh.setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
			 std::string b;
			 QuellmarFile::encode(DataList{&mesh}, b);
			 // Three vertices of 24 bytes precede the face, which puts it at 248. Its third index
			 // lies 8 bytes further on; valid are 0 to 2, so 3 is the first vertex that does not
			 // exist.
			 const std::size_t faceAt = kPayloadAt + 4 + 4 + 128 + 4 + 4 + 3 * 24 + 4;
			 putU32(b, faceAt + 8, 3);
			 return b;
		 }},
		{"vertex count beyond the item", [] {
			 Mesh mesh;
			 std::string b;
			 QuellmarFile::encode(DataList{&mesh}, b);
			 // 2^29 vertices of 24 bytes would need 12 GiB. The product is also a multiple of
			 // 2^32, so 32-bit arithmetic would see it as 0 and let the count pass.
			 putU32(b, kPayloadAt + 4 + 4 + 128 + 4, 0x20000000);
			 return b;
		 }},
		{"point normals not matching the points", [] {
			 PointCloud cloud({{1, 2, 3}, {4, 5, 6}});
			 // One normal for two points.
			 cloud.setNormals({{0, 0, 1}});
			 std::string b;
			 QuellmarFile::encode(DataList{&cloud}, b);
			 return b;
		 }},
	};
	for (const BadFile& bad : cases)
	{
		SCOPED_TRACE(bad.what);
		// Built before the log capture starts, so an error logged while encoding cannot stand in
		// for the one decode has to log.
		const std::string bytes = bad.bytes();
		Quellmar::Test::LogCapture cap;
		OwningDataList out;
		out.add(std::make_unique<PointCloud>());   // already held: must stay, nothing added
		EXPECT_FALSE(QuellmarFile::decode(bytes.data(), bytes.size(), out));
		EXPECT_EQ(out.size(), 1u);
		EXPECT_FALSE(cap.atLeast(Log::Error).empty()) << cap.dump();
	}
}

TEST_F(QuellmarFileTest, EveryTruncationIsRefused)
{
	SharedImageSet set;
	fillImageSet(set);
	TrackingSequence ts;
	fillTracking(ts, 1);
	std::string good;
	// Two items, so that the cuts include the one right after the first item: there the data ends
	// cleanly, but the header still promises a second.
	ASSERT_TRUE(QuellmarFile::encode(DataList{&set, &ts}, good));
	Quellmar::Test::LogCapture cap;
	// Runs from no bytes at all to all but the last one; the full length is left out because it is
	// valid.
	for (std::size_t n = 0; n < good.size(); ++n)
	{
		OwningDataList out;
		ASSERT_FALSE(QuellmarFile::decode(good.data(), n, out)) << "prefix of " << n << " bytes";
		ASSERT_TRUE(out.empty());
	}
}

TEST_F(QuellmarFileTest, UnknownItemTypesAndComponentsAreSkippedWithAWarning)
{
	std::string bytes = smallImageFile();
	// Append an item of type 99 with three payload bytes, and count it.
	std::string extra(4 + 8 + 3, '\0');
	// An item starts with a four-byte type and an eight-byte length. The length is what allows a
	// reader to step over a payload it does not know.
	putU32(extra, 0, 99);
	putU64(extra, 4, 3);
	bytes += extra;
	// Without the higher count the extra bytes would follow the last item and the whole file would
	// be refused.
	putU32(bytes, kCountAt, 2);
	{
		Quellmar::Test::LogCapture cap;
		OwningDataList out;
		ASSERT_TRUE(QuellmarFile::decode(bytes.data(), bytes.size(), out)) << cap.dump();
		EXPECT_EQ(out.size(), 1u);
		EXPECT_TRUE(cap.containsFragment("unknown type 99 skipped")) << cap.dump();
	}

	SharedImageSet set;
	set.add(makeImage(ImageDescriptor(PixelTypes::UByte, 2, 2), 3));
	set.components().add(std::make_unique<FileNote>("kept"));
	std::string withComponent;
	ASSERT_TRUE(QuellmarFile::encode(DataList{&set}, withComponent));
	// Done between encode and decode, so the file contains a component whose id can no longer be
	// created. The set itself must still be read, just without that component.
	DataComponentFactory::get().unregisterComponent("FileTestNote");
	Quellmar::Test::LogCapture cap;
	OwningDataList out;
	ASSERT_TRUE(QuellmarFile::decode(withComponent.data(), withComponent.size(), out));
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out.get(0)->components().empty());
	EXPECT_EQ(cap.count(Log::Warning, "DataComponentList", "Unknown data component \"FileTestNote\" skipped."), 1) << cap.dump();
}

TEST_F(QuellmarFileTest, AFailedReadGivesStatusOneAndNoOutput)
{
	const std::string path = folder.path() + "/bad.qlm";
	// The eight bytes of magic and one more, so the file ends inside the version number.
	writeBytes(path, "QLMDATA\n\x07");
	// Three ways to fail: a file cut short, a file that does not exist, and a folder in place of a
	// file.
	for (const std::string& location : {path, folder.path() + "/missing.qlm", folder.path()})
	{
		SCOPED_TRACE(location);
		Quellmar::Test::LogCapture cap;
		QuellmarFileIoAlgorithm reader;
		reader.setLocation(location);
		reader.compute();
		EXPECT_EQ(reader.status(), Algorithm::StatusError);
		EXPECT_TRUE(reader.takeOutput().empty());
		EXPECT_FALSE(cap.atLeast(Log::Error).empty());
	}
}

TEST_F(QuellmarFileTest, AFailedWriteLeavesTheOldFileIntact)
{
	const std::string path = folder.path() + "/kept.qlm";
	SharedImageSet small;
	small.add(makeImage(ImageDescriptor(PixelTypes::UByte, 2, 2), 1));
	ASSERT_TRUE(QuellmarFile::writeFile(DataList{&small}, path));
	// The old content, compared at the end after all failed writes. Two of the blocks below aim at
	// this same path.
	const std::string before = readBytes(path);

	{
		SCOPED_TRACE("missing folder");
		Quellmar::Test::LogCapture cap;
		OwningDataList list(std::make_unique<PointCloud>());
		QuellmarFileIoAlgorithm writer(list);
		writer.setLocation(folder.path() + "/no/such/folder/x.qlm");
		writer.compute();
		EXPECT_EQ(writer.status(), Algorithm::StatusError);
		EXPECT_FALSE(cap.atLeast(Log::Error).empty());
	}
	{
		SCOPED_TRACE("data without a file form");
		Quellmar::Test::LogCapture cap;
		SharedImageSet noPixels;
		// An image without pixels cannot be stored, and neither can the null item further down.
		// Both must be refused without touching the existing file.
		noPixels.add(std::make_shared<SharedImage>());
		EXPECT_FALSE(QuellmarFile::writeFile(DataList{&noPixels}, path));
		EXPECT_FALSE(cap.atLeast(Log::Error).empty());
		EXPECT_FALSE(QuellmarFile::writeFile(DataList{nullptr}, path));
	}
	{
		SCOPED_TRACE("disk full");
		// A file-size limit makes the write fail part-way, as a full disk does.
		SharedImageSet big;
		// 512 * 512 bytes are 262144, well over the limit of 4096 set below.
		big.add(makeImage(ImageDescriptor(PixelTypes::UByte, 512, 512), 2));
		struct rlimit old;
		ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
		// Exceeding the limit raises SIGXFSZ, which would end the test process; ignored, it
		// becomes an ordinary write error.
		auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
		struct rlimit limited = old;
		limited.rlim_cur = 4096;
		ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
		Quellmar::Test::LogCapture cap;
		// Only stored here and checked after the limit is lifted, because the limit applies to the
		// whole process and could also cut off test output that goes to a file.
		const bool written = QuellmarFile::writeFile(DataList{&big}, path);
		::setrlimit(RLIMIT_FSIZE, &old);
		std::signal(SIGXFSZ, oldHandler);
		EXPECT_FALSE(written);
		EXPECT_TRUE(cap.containsFragment("Cannot write")) << cap.dump();
	}
	EXPECT_EQ(readBytes(path), before);
	// No partly written temporary file may remain beside the old one.
	EXPECT_EQ(folder.files(), std::vector<std::string>{"kept.qlm"});
}

TEST(FilesystemPath, ParentExistsAndJoin)
{
	struct Case
	{
		const char* path;
		const char* parent;
		const char* fileName;
	};
	// A trailing slash is not a part of its own, so "/a/b/" has the name "b" and the parent "/a".
	// A doubled slash counts as one, a bare name has the parent ".", and an empty path gives empty
	// parts.
	const Case cases[] = {{"/a/b/c.qlm", "/a/b", "c.qlm"}, {"/a/b/", "/a", "b"}, {"/c.qlm", "/", "c.qlm"},
						  {"c.qlm", ".", "c.qlm"}, {"a//b", "a", "b"}, {"", "", ""}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.path);
		EXPECT_EQ(Filesystem::Path(c.path).parentPath().string(), c.parent);
		EXPECT_EQ(Filesystem::Path(c.path).fileName(), c.fileName);
	}
	const Filesystem::Path temp = Filesystem::tempDirectory();
	EXPECT_TRUE(temp.exists());
	EXPECT_TRUE(temp.isDirectory());
	// The operator + used below joins the texts without adding a separator, so the folder must not
	// end in a slash and the appended names begin with one.
	EXPECT_NE(temp.string().back(), '/');
	EXPECT_EQ((temp + "/image_template.qlm").string(), temp.string() + "/image_template.qlm");
	EXPECT_FALSE((temp + "/no-such-file-here.qlm").exists());
	EXPECT_FALSE(Filesystem::Path().exists());
}
