#pragma once

#include <string>

namespace Quellmar
{
	/// Helpers for the names under which algorithms and controllers are registered.
	namespace AlgorithmUtils
	{
		/// The short name of a registered name: its last ';'-separated segment, without surrounding
		/// white space ("Stream;Stream Controls" -> "Stream Controls"). A name without ';' is its own
		/// short name. When `menu` is given it receives the leading segments joined with ';' ("Stream").
		std::string parseAlgorithmName(const std::string& name, std::string* menu);

		/// The display name of a menu path: the last segment after splitting at ';', or the whole
		/// path when splitting yields nothing ("IGTLink Data IO" stays as it is).
		std::string displayName(const std::string& menuPath);
	}
}
