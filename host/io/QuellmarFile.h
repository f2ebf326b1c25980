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
			PointCloudItem = 5
		};

		/// Encodes the list into `bytes` (replaced). Fails with a logged error, leaving `bytes`
		/// empty, for null entries, data of another kind and images without pixels.
		static bool encode(const DataList& data, std::string& bytes);
		/// Decodes a whole file's bytes. On success the items are appended to `out` in file
		/// order; on failure (logged) `out` is left as it was.
		static bool decode(const void* bytes, std::size_t size, OwningDataList& out);

		/// Writes the list to `path` through a temporary file in the same folder that replaces
		/// the target only when it is complete: a failed write leaves any old file as it was.
		static bool writeFile(const DataList& data, const std::string& path);
		/// Reads the file at `path`; `out` as with `decode`.
		static bool readFile(const std::string& path, OwningDataList& out);
	};
}
