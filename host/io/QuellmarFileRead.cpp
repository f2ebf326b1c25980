/*
 * Parses the bytes of a native data file back into data objects. Reading a path loads the whole
 * file into memory and passes it to the decoding step, which checks magic, version and count, then
 * cuts out one bounded block per item and hands it to the parser for its type. The bounded reader
 * remembers its first error, so a parser can read several fields in a row and test once. Objects
 * gather in a local list and reach the caller's list after the last byte is accounted for. Frames
 * absent from a separate frame file do not refuse the data; they are logged and left out.
 */
#include "host/io/QuellmarFile.h"

#include "host/io/FrameFileReader.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Reading the native data file: every count and length is checked against the bytes left before
// anything is allocated, and the first fault refuses the whole file.
namespace Quellmar
{
	namespace
	{
		const char* const kQuellmarFileReadCategory = "QuellmarFile";


		/// Bounded reader over a byte range. The first fault sets the error; every later read
		/// then fails too, so a parser checks `ok()` where it matters and at the end.
		class Decoder
		{
		public:
			Decoder(const std::uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}

			bool ok() const { return m_error.empty(); }
			const std::string& error() const { return m_error; }
			std::size_t left() const { return m_left; }
			void fail(const std::string& why)
			{
				// Keeps the first message, as it names the cause of what follows. An empty `why`
				// would not register, because `ok` tests the text itself.
				if (m_error.empty())
					m_error = why;
				m_left = 0;
			}

			// The one place that moves the read position; every other read goes through it. `at`
			// is set only on success and points into the input, so it is valid no longer than that
			// buffer.
			bool take(std::size_t n, const char* what, const std::uint8_t*& at)
			{
				if (!ok())
					return false;
				if (n > m_left)
				{
					fail(std::string("truncated ") + what + " (" + std::to_string(n) + " bytes wanted, " + std::to_string(m_left) + " left)");
					return false;
				}
				at = m_data;
				m_data += n;
				m_left -= n;
				return true;
			}

			std::uint64_t uint(int bytes, const char* what)
			{
				const std::uint8_t* at = nullptr;
				if (!take(static_cast<std::size_t>(bytes), what, at))
					return 0;
				std::uint64_t v = 0;
				// Goes from the highest byte down, undoing the lowest-first order: 04 03 02 01
				// becomes 0x01020304. A failed read gives 0, which looks like a real value, so
				// callers must check `ok` before relying on it.
				for (int i = bytes - 1; i >= 0; --i)
					v = (v << 8) | at[i];
				return v;
			}
			std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(uint(1, what)); }
			std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(uint(4, what)); }
			std::uint64_t u64(const char* what) { return uint(8, what); }
			std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
			double f64(const char* what)
			{
				const std::uint64_t bits = u64(what);
				double v;
				std::memcpy(&v, &bits, sizeof v);
				return v;
			}
			float f32(const char* what)
			{
				const std::uint32_t bits = u32(what);
				float v;
				std::memcpy(&v, &bits, sizeof v);
				return v;
			}
			bool flag(const char* what)
			{
				const std::uint8_t v = u8(what);
				if (v > 1)
					fail(std::string("bad flag value in ") + what);
				return v == 1;
			}
			std::string str(const char* what)
			{
				const std::uint32_t n = u32(what);
				const std::uint8_t* at = nullptr;
				// The length is held against the bytes left before the string is built, so a
				// damaged one cannot cause a huge allocation.
				if (!take(n, what, at))
					return {};
				return std::string(reinterpret_cast<const char*>(at), n);
			}
			Eigen::Matrix4d matrix(const char* what)
			{
				Eigen::Matrix4d m;
				for (int r = 0; r < 4; ++r)
					for (int c = 0; c < 4; ++c)
						m(r, c) = f64(what);
				return m;
			}
			Eigen::Vector3d vec3(const char* what)
			{
				Eigen::Vector3d v;
				for (int i = 0; i < 3; ++i)
					v[i] = f64(what);
				return v;
			}
			/// A count of elements of `elementSize` bytes each that must all still be present.
			std::uint32_t count(std::size_t elementSize, const char* what)
			{
				const std::uint32_t n = u32(what);
				// Multiplied in 64 bits, as the product could wrap in 32. A count of 1000 points
				// of 24 bytes needs 24000 bytes and fails with 500 left, which is why callers may
				// reserve memory by the returned value.
				if (ok() && static_cast<std::uint64_t>(n) * elementSize > m_left)
				{
					fail(std::string(what) + ": count " + std::to_string(n) + " exceeds the item");
					return 0;
				}
				return ok() ? n : 0;
			}
			/// A block of a 64-bit length, as its own decoder.
			Decoder block(const char* what)
			{
				const std::uint64_t n = u64(what);
				if (ok() && n > m_left)
				{
					fail(std::string(what) + ": length " + std::to_string(n) + " runs past the end");
					return Decoder(nullptr, 0);
				}
				const std::uint8_t* at = nullptr;
				if (!take(static_cast<std::size_t>(n), what, at))
					return Decoder(nullptr, 0);
				// The parent has already moved past the whole block, so the part cannot read
				// beyond its end and the parent continues behind it whatever happens inside.
				// Errors stay in the part; the caller has to pass them up.
				return Decoder(at, static_cast<std::size_t>(n));
			}

		private:
			const std::uint8_t* m_data;
			std::size_t m_left;
			std::string m_error;
		};

		// True with a null `out` means the text was empty, so callers test the pointer before
		// using it. False comes with the error set in `d`.
		bool readPropertiesText(Decoder& d, const char* what, std::unique_ptr<Properties>& out)
		{
			const std::string text = d.str(what);
			if (!d.ok())
				return false;
			if (text.empty())
			{
				out.reset();
				return true;
			}
			out = PropertiesIO::loadFromString(text);
			if (!out)
			{
				d.fail(std::string("unreadable ") + what);
				return false;
			}
			return true;
		}

		/// Name, modality, matrix and components of every item.
		bool decodeDataHeader(Decoder& d, Data& data)
		{
			const std::string name = d.str("name");
			const std::int32_t modality = d.i32("modality");
			const Eigen::Matrix4d matrix = d.matrix("matrix");
			std::unique_ptr<Properties> components;
			if (!readPropertiesText(d, "data components", components))
				return false;
			// Checked before the cast to the enum, with `Distance` as the highest value accepted.
			// Nothing has been set on `data` yet when this fails.
			if (modality < 0 || modality > static_cast<std::int32_t>(Data::Modality::Distance))
			{
				d.fail("unknown modality " + std::to_string(modality));
				return false;
			}
			data.setName(name);
			data.setModality(static_cast<Data::Modality>(modality));
			data.setMatrix(matrix);
			if (components)
				data.components().configure(components.get());
			return true;
		}

		// Multiplies the type size by the four extents and checks each step. With 2-byte pixels,
		// 640 x 480 x 1 x 1 gives 614400, while 2^30 x 2^30 x 16 would be 2^65 and fails instead
		// of wrapping to a small number.
		bool checkedByteSize(const ImageDescriptor& desc, std::uint64_t& bytes)
		{
			std::uint64_t n = static_cast<std::uint64_t>(desc.typeSize());
			for (int factor : {desc.width, desc.height, desc.slices, desc.channels})
				if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(factor), &n))
					return false;
			bytes = n;
			return true;
		}

		/// Where the frame file of a set is: at its recorded path, or else beside the data file
		/// (the two were moved together).
		std::string locateFrameFile(const std::string& recorded, const std::string& sourcePath)
		{
			// The overload with an error code does not throw, so a path that cannot be examined
			// counts as not found.
			std::error_code error;
			if (std::filesystem::is_regular_file(recorded, error))
				return recorded;
			if (!sourcePath.empty())
			{
				const std::filesystem::path beside =
					std::filesystem::path(sourcePath).parent_path() / std::filesystem::path(recorded).filename();
				if (std::filesystem::is_regular_file(beside, error))
					return beside.string();
			}
			// Neither place has it. The recorded path is returned so that opening fails on it and
			// the messages name it.
			return recorded;
		}

		/// "3, 5-9, 12" for sorted indices.
		std::string indexRanges(const std::vector<std::uint64_t>& indices)
		{
			std::string text;
			for (std::size_t i = 0; i < indices.size();)
			{
				std::size_t j = i;
				// Extends `j` while the next index follows directly. For 3, 5, 6, 7 the first run
				// stays at 3 and the second grows to 5-7; the outer loop then goes on behind `j`.
				while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1)
					++j;
				if (!text.empty())
					text += ", ";
				text += std::to_string(indices[i]);
				if (j > i)
					text += "-" + std::to_string(indices[j]);
				i = j + 1;
			}
			return text;
		}

		bool decodeImageSet(Decoder& d, SharedImageSet& set, bool frameFile, const std::string& sourcePath)
		{
			if (!decodeDataHeader(d, set))
				return false;
			std::unique_ptr<Properties> properties;
			if (!readPropertiesText(d, "properties", properties))
				return false;
			if (properties)
				set.properties() = std::move(*properties);
			std::string framePath;
			FrameFileReader frames;
			bool framesOpen = false;
			bool framesTried = false;
			std::vector<std::uint64_t> missing;
			if (frameFile)
			{
				framePath = d.str("frame file");
				if (!d.ok())
					return false;
			}
			// The smallest image entry: descriptor, stamp, matrix, component text, pixel length.
			constexpr std::size_t kMinImageEntry = 5 * 4 + 3 * 8 + 1 + 2 * 8 + 8 + 16 * 8 + 4 + 8;
			// The minimum is 20 + 24 + 1 + 16 + 8 + 128 + 4 + 8 = 209 bytes, so a count of 10
			// needs at least 2090 bytes left. Component texts and pixels make an entry longer;
			// their lengths are checked as they are read.
			const std::uint32_t count = d.count(kMinImageEntry, "image count");
			for (std::uint32_t i = 0; i < count && d.ok(); ++i)
			{
				ImageDescriptor desc;
				desc.pixelType = d.i32("pixel type");
				desc.width = d.i32("width");
				desc.height = d.i32("height");
				desc.slices = d.i32("slices");
				desc.channels = d.i32("channels");
				desc.spacing = d.vec3("spacing");
				desc.isMetric = d.flag("metric flag");
				desc.shift = d.f64("shift");
				desc.scale = d.f64("scale");
				const double timestamp = d.f64("time stamp");
				const Eigen::Matrix4d matrix = d.matrix("image matrix");
				std::unique_ptr<Properties> components;
				if (!readPropertiesText(d, "image components", components))
					return false;
				// Plain image sets have no such byte and take the path for embedded pixels.
				const std::uint8_t source = frameFile ? d.u8("pixel source") : 0;
				if (source > 1)
				{
					d.fail("unknown pixel source " + std::to_string(source));
					return false;
				}
				if (!desc.isValid())
				{
					d.fail("invalid image descriptor " + desc.toString());
					return false;
				}
				if (source == 1)
				{
					const std::uint64_t frame = d.u64("frame index");
					if (!d.ok())
						return false;
					// Opened at the first reference and only once: a set whose pixels are all
					// embedded does not need the frame file, and a failed open is not repeated for
					// each frame.
					if (!framesTried)
					{
						framesTried = true;
						framePath = locateFrameFile(framePath, sourcePath);
						framesOpen = frames.open(framePath);
					}
					// Numbers from the largest `int` upwards become -1, for which the lookup gives
					// a default descriptor and the range test below fails.
					const int frameIndex = frame < static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(frame) : -1;
					const ImageDescriptor stored = frames.descriptor(frameIndex);
					std::unique_ptr<MemImage> mem;
					// The shape must match before pixels are read, since `readFrame` wants exactly
					// the byte size of the stored frame. Spacing, shift and scale come from the
					// data file's own entry.
					if (framesOpen && frameIndex >= 0 && frameIndex < frames.frameCount() && stored.pixelType == desc.pixelType &&
						stored.width == desc.width && stored.height == desc.height && stored.slices == desc.slices &&
						stored.channels == desc.channels)
					{
						mem = MemImage::create(desc);
						if (mem && !frames.readFrame(frameIndex, mem->data(), desc.byteSize()))
							mem.reset();
					}
					// Not a fault of the data file: a frame that is absent, of another shape or
					// unreadable is noted, and the set goes on without it.
					if (!mem)
					{
						missing.push_back(frame);
						continue;   // the frame is left out with its time stamp and components
					}
					set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
					// The set's own index and not `i`: if only image 2 was left out, image 3 is
					// stored at index 2.
					const int index = set.size() - 1;
					set.setTimestamp(timestamp, index);
					set.setMatrix(matrix, index);
					if (components)
						set.components(index).configure(components.get());
					continue;
				}
				const std::uint64_t pixelBytes = d.u64("pixel length");
				if (!d.ok())
					return false;
				std::uint64_t expected = 0;
				if (!checkedByteSize(desc, expected))
				{
					d.fail("image extent overflows: " + desc.toString());
					return false;
				}
				// Stored length and extent must agree exactly. The bytes are then taken before the
				// image is allocated, so its size is bounded by the input.
				if (pixelBytes != expected)
				{
					d.fail("pixel length " + std::to_string(pixelBytes) + " does not match the extent (" + std::to_string(expected) + " bytes)");
					return false;
				}
				const std::uint8_t* pixels = nullptr;
				if (!d.take(static_cast<std::size_t>(pixelBytes), "pixels", pixels))
					return false;
				// `pixels` points into the input, which `readFile` frees when it returns, so a
				// copy is asked for; the const cast only satisfies the parameter type.
				std::unique_ptr<MemImage> mem = MemImage::create(desc, const_cast<std::uint8_t*>(pixels), MemImage::Copy);
				if (!mem)
				{
					d.fail("cannot allocate image of " + desc.toString());
					return false;
				}
				set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
				const int index = set.size() - 1;
				set.setTimestamp(timestamp, index);
				set.setMatrix(matrix, index);
				if (components)
					set.components(index).configure(components.get());
			}
			if (!missing.empty() && d.ok())
				QLM_LOG_ERROR(kQuellmarFileReadCategory, (sourcePath.empty() ? std::string("Data") : "'" + sourcePath + "'") + ": frames " +
					indexRanges(missing) + " of \"" + set.name() + "\" are missing from frame file '" + framePath +
					"'; the other frames are loaded");
			return d.ok();
		}

		bool decodeTrackingSequence(Decoder& d, TrackingSequence& ts)
		{
			if (!decodeDataHeader(d, ts))
				return false;
			TrackerID id;
			id.setID(d.str("tracker id"));
			id.setModelNumber(d.str("tracker model"));
			id.setName(d.str("tracker name"));
			const Eigen::Matrix4d calibration = d.matrix("calibration");
			const double offset = d.f64("temporal offset");
			// Each sample takes 128 + 8 + 8 + 4 = 148 bytes, so 10 samples need 1480 bytes left.
			const std::uint32_t count = d.count(16 * 8 + 8 + 8 + 4, "sample count");
			if (!d.ok())
				return false;
			ts.setTrackerID(id);
			ts.setCalibration(calibration);
			ts.setTemporalOffset(offset);
			for (std::uint32_t i = 0; i < count && d.ok(); ++i)
			{
				const Eigen::Matrix4d pose = d.matrix("pose");
				const double stamp = d.f64("sample time stamp");
				const double quality = d.f64("quality");
				const std::int32_t flags = d.i32("flags");
				if (d.ok())
					ts.add(pose, stamp, quality, flags);
			}
			return d.ok();
		}

		bool decodeTrackedImageSet(Decoder& d, TrackedSharedImageSet& set, bool frameFile, const std::string& sourcePath)
		{
			if (!decodeImageSet(d, set, frameFile, sourcePath))
				return false;
			set.setUseTimestamps(d.flag("time stamp flag"));
			// Each sequence has at least its 8-byte length, which bounds the count.
			const std::uint32_t count = d.count(8, "tracking count");
			for (std::uint32_t i = 0; i < count && d.ok(); ++i)
			{
				Decoder inner = d.block("tracking sequence");
				auto ts = std::make_unique<TrackingSequence>();
				// Either the block's length was bad, which is already an error in `d`, or its
				// content was. The second kind lies in `inner` and is copied up with the sequence
				// number, as the reason would otherwise be lost.
				if (!d.ok() || !decodeTrackingSequence(inner, *ts))
				{
					if (!inner.ok())
						d.fail("tracking sequence " + std::to_string(i) + ": " + inner.error());
					return false;
				}
				set.addTracking(std::move(ts));
			}
			return d.ok();
		}

		std::vector<Eigen::Vector3d> decodeVec3List(Decoder& d, const char* what)
		{
			const std::uint32_t n = d.count(3 * 8, what);
			std::vector<Eigen::Vector3d> list;
			list.reserve(n);
			for (std::uint32_t i = 0; i < n && d.ok(); ++i)
				list.push_back(d.vec3(what));
			return list;
		}

		std::vector<Eigen::Vector4f> decodeColorList(Decoder& d, const char* what)
		{
			const std::uint32_t n = d.count(4 * 4, what);
			std::vector<Eigen::Vector4f> list;
			list.reserve(n);
			for (std::uint32_t i = 0; i < n && d.ok(); ++i)
			{
				Eigen::Vector4f c;
				for (int k = 0; k < 4; ++k)
					c[k] = d.f32(what);
				list.push_back(c);
			}
			return list;
		}

		bool decodeMesh(Decoder& d, Mesh& mesh)
		{
			if (!decodeDataHeader(d, mesh))
				return false;
			std::vector<Eigen::Vector3d> vertices = decodeVec3List(d, "vertices");
			const std::uint32_t faceCount = d.count(3 * 4, "face count");
			std::vector<Eigen::Vector3i> faces;
			faces.reserve(faceCount);
			for (std::uint32_t i = 0; i < faceCount && d.ok(); ++i)
			{
				Eigen::Vector3i f;
				for (int k = 0; k < 3; ++k)
					f[k] = d.i32("face");
				faces.push_back(f);
			}
			// Normals and colours are taken even when empty, in the order in which `encodeMesh`
			// writes them.
			std::vector<Eigen::Vector3d> vertexNormals = decodeVec3List(d, "vertex normals");
			std::vector<Eigen::Vector3d> halfedgeNormals = decodeVec3List(d, "corner normals");
			std::vector<Eigen::Vector4f> vertexColors = decodeColorList(d, "vertex colours");
			std::vector<Eigen::Vector4f> halfedgeColors = decodeColorList(d, "corner colours");
			if (!d.ok())
				return false;
			// The geometry goes in first, as the normals and colours that follow are matched
			// against its vertices and faces.
			if (!mesh.setGeometry(std::move(vertices), std::move(faces)))
			{
				d.fail("mesh faces name vertices that do not exist");
				return false;
			}
			if (!mesh.setVertexNormals(std::move(vertexNormals)) || !mesh.setHalfedgeNormals(std::move(halfedgeNormals))
				|| !mesh.setVertexColors(std::move(vertexColors)) || !mesh.setHalfedgeColors(std::move(halfedgeColors)))
			{
				d.fail("mesh normals or colours do not match its vertices or faces");
				return false;
			}
			return true;
		}

		bool decodePointCloud(Decoder& d, PointCloud& cloud)
		{
			if (!decodeDataHeader(d, cloud))
				return false;
			const std::int32_t width = d.i32("width");
			const std::int32_t height = d.i32("height");
			std::vector<Eigen::Vector3d> points = decodeVec3List(d, "points");
			std::vector<Eigen::Vector3d> normals = decodeVec3List(d, "point normals");
			std::vector<Eigen::Vector3d> colors = decodeVec3List(d, "point colours");
			if (!d.ok())
				return false;
			// Normals and colours are optional, so an empty list passes; otherwise there must be
			// one per point. For 100 points, 0 or 100 normals are accepted and 99 are refused.
			if ((!normals.empty() && normals.size() != points.size()) || (!colors.empty() && colors.size() != points.size()))
			{
				d.fail("point normals or colours do not match the points");
				return false;
			}
			if (width < 0 || height < 0)
			{
				d.fail("negative point cloud dimensions");
				return false;
			}
			cloud.setPoints(std::move(points));
			cloud.setNormals(std::move(normals));
			cloud.setColors(std::move(colors));
			cloud.setDimensions(width, height);
			return true;
		}

		// A parser that refuses its content leaves the reason in `d` and null is returned. Both
		// forms of an image set share one parser; the flag tells it whether a frame file path and
		// source bytes are present.
		std::unique_ptr<Data> decodeItem(std::uint32_t type, Decoder& d, const std::string& sourcePath)
		{
			switch (type)
			{
			case QuellmarFile::ImageSetItem:
			case QuellmarFile::FrameFileImageSetItem:
			{
				auto set = std::make_unique<SharedImageSet>();
				return decodeImageSet(d, *set, type == QuellmarFile::FrameFileImageSetItem, sourcePath) ? std::move(set) : nullptr;
			}
			case QuellmarFile::TrackedImageSetItem:
			case QuellmarFile::FrameFileTrackedImageSetItem:
			{
				auto set = std::make_unique<TrackedSharedImageSet>();
				return decodeTrackedImageSet(d, *set, type == QuellmarFile::FrameFileTrackedImageSetItem, sourcePath) ? std::move(set)
																								 : nullptr;
			}
			case QuellmarFile::TrackingSequenceItem:
			{
				auto ts = std::make_unique<TrackingSequence>();
				return decodeTrackingSequence(d, *ts) ? std::move(ts) : nullptr;
			}
			case QuellmarFile::MeshItem:
			{
				auto mesh = std::make_unique<Mesh>();
				return decodeMesh(d, *mesh) ? std::move(mesh) : nullptr;
			}
			case QuellmarFile::PointCloudItem:
			{
				auto cloud = std::make_unique<PointCloud>();
				return decodePointCloud(d, *cloud) ? std::move(cloud) : nullptr;
			}
			default:
				return nullptr;
			}
		}

		bool knownItemType(std::uint32_t type)
		{
			// Relies on the tags being consecutive. A new one at the end must raise the upper
			// bound here and get a case in `decodeItem`: without the first its items are skipped,
			// without the second the file is refused as unreadable.
			return type >= QuellmarFile::ImageSetItem && type <= QuellmarFile::FrameFileTrackedImageSetItem;
		}

	}

	bool QuellmarFile::decode(const void* bytes, std::size_t size, OwningDataList& out, const std::string& sourcePath)
	{
		// Null bytes count as empty input, whatever `size` says.
		Decoder d(static_cast<const std::uint8_t*>(bytes), bytes ? size : 0);
		auto refuse = [](const std::string& why) {
			QLM_LOG_ERROR(kQuellmarFileReadCategory, "Not a readable native data file: " + why);
			return false;
		};
		const std::uint8_t* magic = nullptr;
		if (!d.take(sizeof kMagic, "header", magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
			return refuse(size == 0 ? "the file is empty" : "wrong magic bytes");
		const std::uint32_t version = d.u32("version");
		if (!d.ok())
			return refuse(d.error());
		if (version != kVersion)
			return refuse("unknown format version " + std::to_string(version));
		// An item takes at least a 4-byte type and an 8-byte length, so 3 items need 36 bytes
		// left.
		const std::uint32_t count = d.count(4 + 8, "item count");
		if (!d.ok())
			return refuse(d.error());

		// Holds the items until all are read; refusing a later one frees the earlier ones and
		// leaves `out` untouched.
		std::vector<std::unique_ptr<Data>> items;
		for (std::uint32_t i = 0; i < count; ++i)
		{
			const std::uint32_t type = d.u32("item type");
			// The block is cut out before the type is looked at, which is why an unknown item can
			// be skipped by its length alone.
			Decoder payload = d.block("item");
			if (!d.ok())
				return refuse("item " + std::to_string(i) + ": " + d.error());
			if (!knownItemType(type))
			{
				QLM_LOG_WARN(kQuellmarFileReadCategory, "Item " + std::to_string(i) + " of unknown type " + std::to_string(type) + " skipped");
				continue;
			}
			std::unique_ptr<Data> item = decodeItem(type, payload, sourcePath);
			if (!item || !payload.ok())
				return refuse("item " + std::to_string(i) + ": " + (payload.ok() ? std::string("unreadable") : payload.error()));
			// A parser must use up its block: leftover bytes mean that the content does not have
			// the layout its type calls for.
			if (payload.left() != 0)
				return refuse("item " + std::to_string(i) + ": " + std::to_string(payload.left()) + " bytes beyond its content");
			items.push_back(std::move(item));
		}
		if (d.left() != 0)
			return refuse(std::to_string(d.left()) + " bytes after the last item");
		for (auto& item : items)
			out.add(std::move(item));
		return true;
	}

	bool QuellmarFile::readFile(const std::string& path, OwningDataList& out)
	{
		const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
		{
			QLM_LOG_ERROR(kQuellmarFileReadCategory, "Cannot open '" + path + "': " + std::strerror(errno));
			return false;
		}
		struct stat info;
		if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
		{
			::close(fd);
			QLM_LOG_ERROR(kQuellmarFileReadCategory, "Cannot read '" + path + "': not a regular file");
			return false;
		}
		std::string bytes;
		// Sized once from `fstat`. If the file shrinks meanwhile, the loop ends early and the
		// comparison with `got` refuses it.
		bytes.resize(static_cast<std::size_t>(info.st_size));
		std::size_t got = 0;
		while (got < bytes.size())
		{
			const ssize_t n = ::read(fd, &bytes[got], bytes.size() - got);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			got += static_cast<std::size_t>(n);
		}
		// Saved before `close` can change it.
		const int error = errno;
		::close(fd);
		if (got != bytes.size())
		{
			QLM_LOG_ERROR(kQuellmarFileReadCategory, "Cannot read '" + path + "': " + std::strerror(error ? error : EIO));
			return false;
		}
		if (!decode(bytes.data(), bytes.size(), out, path))
		{
			QLM_LOG_ERROR(kQuellmarFileReadCategory, "Could not read '" + path + "'");
			return false;
		}
		return true;
	}
}
