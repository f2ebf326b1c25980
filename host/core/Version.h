#pragma once

#include <string>

namespace Quellmar::Utils
{
	/// A version: major, minor and patch numbers, a pre-release tag and a build text.
	struct Version
	{
		int major = 0;
		int minor = 0;
		int patch = 0;
		std::string tag;      ///< e.g. "beta"; empty for a release
		std::string build;    ///< free build information; empty when unknown

		/// "major.minor.patch", then "-" and the tag when there is one, then " (" build ")" when there is one.
		std::string toString() const;

		bool operator==(const Version& other) const
		{
			return major == other.major && minor == other.minor && patch == other.patch && tag == other.tag && build == other.build;
		}
		bool operator!=(const Version& other) const { return !(*this == other); }
	};
}
