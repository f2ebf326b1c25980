#pragma once

#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quellmar
{
	/// The native data file of the host (".qlm"): a data list as bytes and back.
	///
	/// Stored are image sets (with their tracked form), tracking sequences, meshes and point
	/// clouds; docs/native-file-format.md describes the layout. Reading checks every length and
	/// count against the bytes present before it allocates, refuses the whole input on the first
	/// fault (a logged error, nothing handed out) and skips item types and data components it
	/// does not know, with a warning.
	class QuellmarFile
	{
	public:
		/// The eight bytes every file starts with.
		static constexpr char kMagic[8] = {'Q', 'L', 'M', 'D', 'A', 'T', 'A', '\n'};
		/// The version this code writes and the only one it reads.
		static constexpr std::uint32_t kVersion = 1;
		static constexpr const char* kExtension = "qlm";

		/// Type tags of the items.
		enum ItemType : std::uint32_t
		{
			ImageSetItem = 1,
			TrackedImageSetItem = 2,
			TrackingSequenceItem = 3,
			MeshItem = 4,
			PointCloudItem = 5,
			/// Image sets whose pixels (all or some) are frames of a frame file
			/// (property "liveRecordingPath", docs/frame-file-format.md).
			FrameFileImageSetItem = 6,
			FrameFileTrackedImageSetItem = 7
		};

		/// The property of an image set that names the frame file holding its frames.
		static constexpr const char* kLiveRecordingPath = "liveRecordingPath";
		/// How many frames at the front of the frame file the set no longer holds (set when
		/// frames are removed from the front of such a set).
		static constexpr const char* kLiveRecordingFirstFrame = "liveRecordingFirstFrame";

		/// Encodes the list into `bytes` (replaced). Fails with a logged error, leaving `bytes`
		/// empty, for null entries, data of another kind and images without pixels.
		static bool encode(const DataList& data, std::string& bytes);
		/// Decodes a whole file's bytes. On success the items are appended to `out` in file
		/// order; on failure (logged) `out` is left as it was.
		/// `sourcePath` (the file the bytes came from, optional) lets frame files that were moved
		/// together with it be found beside it. Frames of a frame file that is missing or short
		/// are left out of their set with a logged error naming both files and the frames; the
		/// rest loads.
		static bool decode(const void* bytes, std::size_t size, OwningDataList& out, const std::string& sourcePath = {});

		/// Writes the list to `path` through a temporary file in the same folder that replaces
		/// the target only when it is complete: a failed write leaves any old file as it was.
		/// On failure `error` (when given) receives the logged message, with the system's reason.
		static bool writeFile(const DataList& data, const std::string& path, std::string* error = nullptr);
		/// Reads the file at `path`; `out` as with `decode`.
		static bool readFile(const std::string& path, OwningDataList& out);
	};
}
