/*
 * Splits path text into parent and last component, and asks the operating system what exists
 * there. Splitting looks at the text alone, so "." and ".." get no special treatment.
 */
#include "host/core/Filesystem.h"

#include <cstdlib>
#include <sys/stat.h>

namespace Quellmar::Filesystem
{
	namespace
	{
		std::string withoutTrailingSlashes(const std::string& text)
		{
			std::string result = text;
			// One character is kept, so "//" ends as the root "/" and not as an empty path.
			while (result.size() > 1 && result.back() == '/')
				result.pop_back();
			return result;
		}
	}

	Path Path::parentPath() const
	{
		if (m_text.empty())
			return Path();
		const std::string text = withoutTrailingSlashes(m_text);
		const std::size_t slash = text.find_last_of('/');
		if (slash == std::string::npos)
			return Path(".");
		if (slash == 0)
			return Path("/");
		// Trims again for doubled slashes: "/a//b" is cut to "/a/", which becomes "/a".
		return Path(withoutTrailingSlashes(text.substr(0, slash)));
	}

	std::string Path::fileName() const
	{
		const std::string text = withoutTrailingSlashes(m_text);
		const std::size_t slash = text.find_last_of('/');
		// For "/" nothing follows the slash, so the name is empty.
		return slash == std::string::npos ? text : text.substr(slash + 1);
	}

	bool Path::exists() const
	{
		struct stat info;
		return !m_text.empty() && ::stat(m_text.c_str(), &info) == 0;
	}

	bool Path::isDirectory() const
	{
		struct stat info;
		return !m_text.empty() && ::stat(m_text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
	}

	Path tempDirectory()
	{
		const char* dir = std::getenv("TMPDIR");
		std::string text = dir && *dir ? dir : "/tmp";
		return Path(withoutTrailingSlashes(text));
	}
}
