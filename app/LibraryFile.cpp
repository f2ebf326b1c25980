/*
 * Answers questions about shared libraries on disk and in the running process: which file is
 * loaded under a name, which name a file records, and whether two paths lead to one file or to
 * equal bytes. The recorded name is found by walking from the ELF header to the section table, the
 * dynamic section and its string table, with `readAt` checking each range against the file's size.
 * The functions share no state, and those that return a path or name answer failure with an empty
 * string.
 */
#include "LibraryFile.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace Quellmar::LibraryFile
{
	namespace
	{
		/// Reads `size` bytes at `offset`; false when the file ends before.
		bool readAt(std::ifstream& file, std::uint64_t fileSize, std::uint64_t offset, void* out, std::uint64_t size)
		{
			// Subtracting instead of adding keeps huge values from wrapping: with a 100-byte file,
			// offset 90 and size 20, 20 > 10 is refused.
			if (offset > fileSize || size > fileSize - offset)
				return false;
			file.seekg(static_cast<std::streamoff>(offset));
			file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
			return static_cast<bool>(file);
		}

		// Generous bounds for a library's section table and dynamic section.
		constexpr std::uint64_t maxSections = 65535;
		constexpr std::uint64_t maxDynamicEntries = 65536;
		constexpr std::uint64_t maxNameLength = 4096;
	}

	std::string loadedPath(const std::string& sharedObjectName)
	{
		// RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference, so
		// `dlclose` must balance it.
		void* handle = dlopen(sharedObjectName.c_str(), RTLD_LAZY | RTLD_NOLOAD);
		if (!handle)
			return std::string();
		std::string path;
		link_map* map = nullptr;
		if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
		{
			char resolved[PATH_MAX];
			path = realpath(map->l_name, resolved) ? resolved : map->l_name;
		}
		dlclose(handle);
		return path;
	}

	std::string sharedObjectName(const std::string& path)
	{
		std::ifstream file(path, std::ios::binary | std::ios::ate);
		if (!file)
			return std::string();
		const std::streamoff end = file.tellg();
		if (end <= 0)
			return std::string();
		const auto fileSize = static_cast<std::uint64_t>(end);

		Elf64_Ehdr header;
		// The entry size must match because the table is read straight into an array of
		// `Elf64_Shdr`.
		if (!readAt(file, fileSize, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
			header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
			header.e_shnum == 0 || header.e_shnum > maxSections)
			return std::string();

		std::vector<Elf64_Shdr> sections(header.e_shnum);
		if (!readAt(file, fileSize, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
			return std::string();

		for (const Elf64_Shdr& dynamic : sections)
		{
			// For a dynamic section, `sh_link` is the index of the string table that holds its
			// names.
			if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= sections.size())
				continue;
			const Elf64_Shdr& strings = sections[dynamic.sh_link];
			const std::uint64_t count = dynamic.sh_size / sizeof(Elf64_Dyn);
			if (count > maxDynamicEntries)
				return std::string();
			std::vector<Elf64_Dyn> entries(count);
			if (!readAt(file, fileSize, dynamic.sh_offset, entries.data(), count * sizeof(Elf64_Dyn)))
				return std::string();
			for (const Elf64_Dyn& entry : entries)
			{
				// DT_NULL ends this section's entries; the outer loop then goes on to any further
				// dynamic section.
				if (entry.d_tag == DT_NULL)
					break;
				if (entry.d_tag != DT_SONAME)
					continue;
				const std::uint64_t offset = entry.d_un.d_val;
				// The order matters: the middle test keeps the subtraction from wrapping, so the
				// sum passed to `readAt` cannot overflow.
				if (offset >= strings.sh_size || strings.sh_offset > fileSize || offset > fileSize - strings.sh_offset)
					return std::string();
				// Reads up to the table's end or the cap: a 100-byte table and offset 90 give 10
				// bytes. A name without its terminator in that range yields empty.
				std::vector<char> name(static_cast<std::size_t>(std::min(strings.sh_size - offset, maxNameLength)));
				if (!readAt(file, fileSize, strings.sh_offset + offset, name.data(), name.size()))
					return std::string();
				const auto terminator = std::find(name.begin(), name.end(), '\0');
				if (terminator == name.end())
					return std::string();
				return std::string(name.begin(), terminator);
			}
		}
		return std::string();
	}

	bool isSameFile(const std::string& a, const std::string& b)
	{
		struct stat first;
		struct stat second;
		// Inode numbers are unique only within one device, so both must match.
		return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
	}

	bool haveSameContents(const std::string& a, const std::string& b)
	{
		std::ifstream first(a, std::ios::binary | std::ios::ate);
		std::ifstream second(b, std::ios::binary | std::ios::ate);
		if (!first || !second || first.tellg() != second.tellg() || first.tellg() < 0)
			return false;
		first.seekg(0);
		second.seekg(0);
		std::vector<char> left(1 << 16);
		std::vector<char> right(left.size());
		while (first && second)
		{
			first.read(left.data(), static_cast<std::streamsize>(left.size()));
			second.read(right.data(), static_cast<std::streamsize>(right.size()));
			if (first.gcount() != second.gcount() || !std::equal(left.begin(), left.begin() + first.gcount(), right.begin()))
				return false;
		}
		// The last read falls short and sets eof; a loop ended by a read error leaves it unset and
		// gives false.
		return first.eof() && second.eof();
	}
}
