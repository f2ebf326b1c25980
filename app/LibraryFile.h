#pragma once

#include <string>

// What the demo host needs to know about shared-library files before it loads one.
namespace Quellmar::LibraryFile
{
	/// The file of the library with that shared-object name already loaded in this process
	/// (followed to its real path), or empty when none is.
	std::string loadedPath(const std::string& sharedObjectName);

	/// The shared-object name (DT_SONAME) recorded in a 64-bit little-endian ELF file; empty
	/// when the file cannot be read, is no such file or records none. Every offset read from
	/// the file is checked against the file's size.
	std::string sharedObjectName(const std::string& path);

	/// True when both paths lead to the same file (device and inode, links followed).
	bool isSameFile(const std::string& a, const std::string& b);

	/// True when both files can be read and hold the same bytes.
	bool haveSameContents(const std::string& a, const std::string& b);
}
