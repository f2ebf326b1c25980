/*
 * Turns a list of data objects into the bytes of the native file and replaces the target with them
 * as a whole. Encoding appends to a string through a small little-endian writer: magic, version
 * and item count, then for each item a type tag, a 64-bit length and the content. Tags and lengths
 * known only after the content are first written as zeros and filled in later. Sets recorded live
 * can refer to frames of a separate frame file instead of carrying pixels. The field order must
 * match what the decoding side takes, since nothing in the bytes names a field.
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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Writing the native data file (the reader is in QuellmarFileRead.cpp).
namespace Quellmar
{
	namespace
	{
		const char* const kQuellmarFileCategory = "QuellmarFile";

		// ---------------------------------------------------------------- writing

		class Encoder
		{
		public:
			explicit Encoder(std::string& out) : m_out(out) {}

			void u8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
			// Lowest byte first on any host: 0x01020304 goes out as 04 03 02 01.
			void u32(std::uint32_t v)
			{
				for (int i = 0; i < 4; ++i)
					u8(static_cast<std::uint8_t>(v >> (8 * i)));
			}
			void u64(std::uint64_t v)
			{
				for (int i = 0; i < 8; ++i)
					u8(static_cast<std::uint8_t>(v >> (8 * i)));
			}
			void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
			void f64(double v)
			{
				std::uint64_t bits;
				std::memcpy(&bits, &v, sizeof bits);
				u64(bits);
			}
			void f32(float v)
			{
				std::uint32_t bits;
				std::memcpy(&bits, &v, sizeof bits);
				u32(bits);
			}
			void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
			void str(const std::string& s)
			{
				count(s.size());
				m_out.append(s);
			}
			void matrix(const Eigen::Matrix4d& m)
			{
				for (int r = 0; r < 4; ++r)
					for (int c = 0; c < 4; ++c)
						f64(m(r, c));
			}
			void vec3(const Eigen::Vector3d& v)
			{
				for (int i = 0; i < 3; ++i)
					f64(v[i]);
			}
			void raw(const void* data, std::size_t size) { m_out.append(static_cast<const char*>(data), size); }

			/// Starts a block preceded by its 64-bit length; `endBlock` fills the length in.
			std::size_t beginBlock()
			{
				// A position and not a pointer, because the string may move its storage as the
				// content grows.
				const std::size_t at = m_out.size();
				u64(0);
				return at;
			}
			void endBlock(std::size_t at)
			{
				// The 8 bytes of the length field are not counted: a block begun at 20 in a string
				// now 33 long holds 33 - 20 - 8 = 5 bytes.
				const std::uint64_t length = m_out.size() - at - 8;
				for (int i = 0; i < 8; ++i)
					m_out[at + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
			}

		private:
			// Belongs to the caller, who must keep it alive and may patch bytes in it directly, as
			// `encode` does with the type tag.
			std::string& m_out;
		};

		// Counts take 32 bits in the file, so 4294967295 is the largest that fits.
		bool fitsCount(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

		std::string propertiesText(const Properties& block)
		{
			// Empty text stands for no properties; the reader gives a null pointer for it instead
			// of parsing.
			return block.isEmpty() ? std::string() : PropertiesIO::saveToString(block);
		}

		std::string componentsText(const DataComponentList& components)
		{
			if (components.empty())
				return {};
			Properties block;
			components.configuration(&block);
			return propertiesText(block);
		}

		void encodeDataHeader(Encoder& e, const Data& data)
		{
			e.str(data.name());
			e.i32(static_cast<std::int32_t>(data.modality()));
			e.matrix(data.matrix());
			e.str(componentsText(data.components()));
		}

		// Compares what decides the pixel layout. Spacing, shift, scale and the metric flag may
		// differ, as they are stored with each image in the data file.
		bool sameShape(const ImageDescriptor& a, const ImageDescriptor& b)
		{
			return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.slices == b.slices &&
				a.channels == b.channels;
		}

		/// The frame file of a live-recorded set, when it has one.
		struct FrameSource
		{
			std::string path;
			int firstFrame = 0;
			FrameFileReader reader;
			bool open = false;
		};

		// Null means the set names no frame file and is stored with its pixels. A named file that
		// cannot be opened still gives a source, with `open` false: the item keeps its frame-file
		// type, and images that have memory of their own are embedded.
		std::unique_ptr<FrameSource> frameSourceOf(const SharedImageSet& set)
		{
			std::string path;
			if (!set.properties().param(QuellmarFile::kLiveRecordingPath, path) || path.empty())
				return nullptr;
			auto source = std::make_unique<FrameSource>();
			source->path = path;
			set.properties().param(QuellmarFile::kLiveRecordingFirstFrame, source->firstFrame);
			if (source->firstFrame < 0)
				source->firstFrame = 0;
			source->open = source->reader.open(path);
			return source;
		}

		/// Writes an image set; with `frames`, images whose pixels are in the frame file (or whose
		/// memory was given back during the recording) refer to their frame instead.
		bool encodeImageSet(Encoder& e, const SharedImageSet& set, const FrameSource* frames)
		{
			encodeDataHeader(e, set);
			e.str(propertiesText(set.properties()));
			// The path is present only in the frame-file item types, whose tag tells the reader to
			// expect it at this point.
			if (frames)
				e.str(frames->path);
			const std::vector<std::shared_ptr<SharedImage>> images = set.images();
			if (!fitsCount(images.size()))
				return false;
			e.count(images.size());
			const MemImage* firstMem = images.empty() || !images[0] ? nullptr : static_cast<const SharedImage&>(*images[0]).mem();
			for (std::size_t i = 0; i < images.size(); ++i)
			{
				const int index = static_cast<int>(i);
				const MemImage* mem = images[i] ? static_cast<const SharedImage&>(*images[i]).mem() : nullptr;
				// Frames removed from the front shift the numbering: with `firstFrame` 10, image 3
				// of the set is frame 13 of the file.
				const int fileIndex = frames ? frames->firstFrame + index : -1;
				// a frame released during the recording shares the memory of the set's first frame
				const bool released = frames && i > 0 && mem && mem == firstMem;
				// An image without memory is matched by its number alone. One with memory must
				// also agree in shape, or its own pixels are stored.
				const bool inFile = frames && frames->open && fileIndex < frames->reader.frameCount() &&
					(!mem || sameShape(frames->reader.descriptor(fileIndex), mem->descriptor()));
				// A released image becomes a reference even when the frame file is not open,
				// because the memory it points to belongs to the first frame and would store the
				// wrong pixels.
				const bool reference = released || inFile;
				if (!reference && (!mem || !mem->data() || !mem->descriptor().isValid()))
				{
					QLM_LOG_ERROR(kQuellmarFileCategory, "Image " + std::to_string(i) + " of \"" + set.name() + "\" has no pixels in memory; nothing written");
					return false;
				}
				// `images[i]` is not null in the second branch: an image without memory either
				// lies in the frame file or was refused above.
				const ImageDescriptor d = inFile && !mem ? frames->reader.descriptor(fileIndex) : images[i]->descriptor();
				e.i32(d.pixelType);
				e.i32(d.width);
				e.i32(d.height);
				e.i32(d.slices);
				e.i32(d.channels);
				e.vec3(d.spacing);
				e.u8(d.isMetric ? 1 : 0);
				e.f64(d.shift);
				e.f64(d.scale);
				e.f64(set.timestamp(index));
				e.matrix(set.matrix(index));
				const DataComponentList* perImage = set.elementwiseComponents().get(index);
				e.str(perImage ? componentsText(*perImage) : std::string());
				if (frames)
				{
					// Only the frame-file form has this byte: 1 is followed by a frame number, 0
					// by a length and pixels as in the plain form.
					e.u8(reference ? 1 : 0);
					if (reference)
					{
						e.u64(static_cast<std::uint64_t>(fileIndex));
						continue;
					}
				}
				e.u64(d.byteSize());
				e.raw(mem->data(), d.byteSize());
			}
			return true;
		}

		void encodeTrackingSequence(Encoder& e, const TrackingSequence& ts)
		{
			encodeDataHeader(e, ts);
			const TrackerID id = ts.trackerID();
			e.str(id.ID());
			e.str(id.modelNumber());
			e.str(id.name());
			e.matrix(ts.calibration());
			e.f64(ts.temporalOffset());
			const int n = ts.size();
			e.count(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
			{
				e.matrix(ts.rawMatrix(i));
				e.f64(ts.timestamp(i));
				e.f64(ts.quality(i));
				e.i32(ts.flags(i));
			}
		}

		bool encodeTrackedImageSet(Encoder& e, const TrackedSharedImageSet& set, const FrameSource* frames)
		{
			if (!encodeImageSet(e, set, frames))
				return false;
			e.u8(set.useTimestamps() ? 1 : 0);
			const int n = set.numTracking();
			e.count(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
			{
				const std::size_t block = e.beginBlock();
				// A null sequence is stored as a default one, so the number of blocks equals the
				// count and later sequences keep their index.
				if (const TrackingSequence* ts = set.tracking(i))
					encodeTrackingSequence(e, *ts);
				else
					encodeTrackingSequence(e, TrackingSequence());
				e.endBlock(block);
			}
			return true;
		}

		void encodeVec3List(Encoder& e, const std::vector<Eigen::Vector3d>& list)
		{
			e.count(list.size());
			for (const auto& v : list)
				e.vec3(v);
		}

		void encodeColorList(Encoder& e, const std::vector<Eigen::Vector4f>& list)
		{
			e.count(list.size());
			for (const auto& c : list)
				for (int i = 0; i < 4; ++i)
					e.f32(c[i]);
		}

		// Empty normal and colour lists are still written, as a zero count, because the reader
		// takes the six lists in a fixed order.
		void encodeMesh(Encoder& e, const Mesh& mesh)
		{
			encodeDataHeader(e, mesh);
			encodeVec3List(e, mesh.vertices());
			e.count(mesh.faces().size());
			for (const auto& f : mesh.faces())
				for (int i = 0; i < 3; ++i)
					e.i32(f[i]);
			encodeVec3List(e, mesh.vertexNormals());
			encodeVec3List(e, mesh.halfedgeNormals());
			encodeColorList(e, mesh.vertexColors());
			encodeColorList(e, mesh.halfedgeColors());
		}

		void encodePointCloud(Encoder& e, const PointCloud& cloud)
		{
			encodeDataHeader(e, cloud);
			e.i32(cloud.width());
			e.i32(cloud.height());
			encodeVec3List(e, cloud.points());
			encodeVec3List(e, cloud.normals());
			encodeVec3List(e, cloud.colors());
		}

		// Loops because `write` may accept fewer bytes than asked. On failure the caller reads the
		// reason from `errno`.
		bool writeAll(int fd, const char* data, std::size_t size)
		{
			while (size > 0)
			{
				const ssize_t n = ::write(fd, data, size);
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return false;
				data += n;
				size -= static_cast<std::size_t>(n);
			}
			return true;
		}

		/// The process's file mode mask, read without changing it: setting the mask to read it
		/// back would, for a moment, change the mode of files other threads create.
		mode_t currentUmask()
		{
			std::FILE* status = std::fopen("/proc/self/status", "r");
			// Stays in use when the status file cannot be opened or has no such line; a new file
			// then gets 0666 & ~022 = 0644.
			unsigned mask = 022;
			if (status)
			{
				char line[256];
				while (std::fgets(line, sizeof line, status))
					if (std::sscanf(line, "Umask: %o", &mask) == 1)
						break;
				std::fclose(status);
			}
			return static_cast<mode_t>(mask);
		}

		// "a/b" gives "a", "/b" gives "/" and a bare name gives ".". The result serves an error
		// message alone.
		std::string folderOf(const std::string& path)
		{
			const std::size_t slash = path.find_last_of('/');
			if (slash == std::string::npos)
				return ".";
			return slash == 0 ? "/" : path.substr(0, slash);
		}
	}

	constexpr char QuellmarFile::kMagic[8];

	bool QuellmarFile::encode(const DataList& data, std::string& bytes)
	{
		// Cleared first and filled from `out` only at the end, so each failing return leaves it
		// empty.
		bytes.clear();
		std::string out;
		Encoder e(out);
		e.raw(kMagic, sizeof kMagic);
		e.u32(kVersion);
		if (!fitsCount(data.size()))
			return false;
		e.u32(static_cast<std::uint32_t>(data.size()));
		for (std::size_t i = 0; i < data.size(); ++i)
		{
			const Data* item = data[i];
			if (!item)
			{
				QLM_LOG_ERROR(kQuellmarFileCategory, "Cannot write an empty entry (item " + std::to_string(i) + ")");
				return false;
			}
			// The type is decided further down, so its place is remembered and held with zeros.
			// For the first item it is 16, after 8 bytes of magic, 4 of version and 4 of count.
			const std::size_t typeAt = out.size();
			e.u32(0);
			const std::size_t block = e.beginBlock();
			std::uint32_t type = 0;
			bool ok = true;
			// Tested before `SharedImageSet`, from which the tracked set derives; in the other
			// order its tracking data would be left out.
			if (auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(item))
			{
				const std::unique_ptr<FrameSource> frames = frameSourceOf(*tracked);
				type = frames ? FrameFileTrackedImageSetItem : TrackedImageSetItem;
				ok = encodeTrackedImageSet(e, *tracked, frames.get());
			}
			else if (auto* set = dynamic_cast<const SharedImageSet*>(item))
			{
				const std::unique_ptr<FrameSource> frames = frameSourceOf(*set);
				type = frames ? FrameFileImageSetItem : ImageSetItem;
				ok = encodeImageSet(e, *set, frames.get());
			}
			else if (auto* ts = dynamic_cast<const TrackingSequence*>(item))
			{
				type = TrackingSequenceItem;
				encodeTrackingSequence(e, *ts);
			}
			else if (auto* mesh = dynamic_cast<const Mesh*>(item))
			{
				type = MeshItem;
				encodeMesh(e, *mesh);
			}
			else if (auto* cloud = dynamic_cast<const PointCloud*>(item))
			{
				type = PointCloudItem;
				encodePointCloud(e, *cloud);
			}
			else
			{
				QLM_LOG_ERROR(kQuellmarFileCategory, "Cannot write \"" + item->name() + "\": data of kind " + std::to_string(static_cast<int>(item->kind())) + " has no native file form");
				return false;
			}
			if (!ok)
				return false;
			e.endBlock(block);
			for (int k = 0; k < 4; ++k)
				out[typeAt + static_cast<std::size_t>(k)] = static_cast<char>(type >> (8 * k));
		}
		bytes = std::move(out);
		return true;
	}

	bool QuellmarFile::writeFile(const DataList& data, const std::string& path, std::string* error)
	{
		const auto fail = [&](const std::string& message) {
			QLM_LOG_ERROR(kQuellmarFileCategory, message);
			if (error)
				*error = message;
			return false;
		};
		std::string bytes;
		if (!encode(data, bytes))
			return fail("Nothing written to '" + path + "'");
		// Write beside the target, then rename over it: readers see the old or the new file whole.
		std::string temp = path + ".XXXXXX";
		// `mkstemp` replaces the X characters in place, so it needs a writable, null-terminated
		// copy.
		std::vector<char> name(temp.begin(), temp.end());
		name.push_back('\0');
		const int fd = ::mkstemp(name.data());
		if (fd < 0)
		{
			const int reason = errno;
			return fail("Cannot write '" + path + "': " + std::strerror(reason) + " (folder '" + folderOf(path) + "')");
		}
		temp.assign(name.data());
		bool ok = writeAll(fd, bytes.data(), bytes.size());
		int reason = ok ? 0 : errno;
		// The data is forced to disk before the rename, so that after a crash the target's name
		// does not lead to content that was never stored.
		if (ok && ::fsync(fd) != 0)
		{
			ok = false;
			reason = errno;
		}
		// Created 0600 by mkstemp: give the file the usual permissions of new files.
		::fchmod(fd, 0666 & ~currentUmask());
		// Closed whether or not the writing worked, but its error counts only if nothing failed
		// earlier, so the first reason is the one reported.
		if (::close(fd) != 0 && ok)
		{
			ok = false;
			reason = errno;
		}
		if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
		{
			ok = false;
			reason = errno;
		}
		if (!ok)
		{
			::unlink(temp.c_str());
			return fail("Cannot write '" + path + "': " + std::strerror(reason ? reason : EIO));
		}
		return true;
	}

}
