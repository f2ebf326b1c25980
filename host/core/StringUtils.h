#pragma once

#include "host/core/Flags.h"

#include <string>
#include <string_view>
#include <vector>

namespace Quellmar
{
	/// Small text helpers. Case conversion and white space are ASCII only (locale independent).
	namespace String
	{
		enum SplitOption
		{
			NoSplitOptions = 0,
			SkipEmptyParts = 1,    ///< drop parts that are empty (after trimming, with TrimParts)
			TrimParts = 2          ///< trim white space from every part
		};

		/// The shortest text that reads back as exactly `value`: plain decimal notation for
		/// magnitudes from 1e-5 up to 1e15 ("30", "0.1", "-2.5"), scientific notation beyond
		/// ("1e+21"); "nan", "inf" and "-inf" for the special values.
		std::string fromDouble(double value);

		/// A duration in milliseconds as "m:ss.zzz", or "h:mm:ss.zzz" from one hour on,
		/// rounded to the millisecond ("0:10.000" for 10000). Negative durations get a leading "-";
		/// not-a-number and infinite durations give "--:--".
		std::string fromDurationMs(double milliseconds);

		/// Splits `text` at every occurrence of `separator`. Without options empty parts are kept,
		/// so n separators give n + 1 parts ("" gives one empty part). An empty separator gives
		/// the whole text as the only part.
		std::vector<std::string> split(const std::string& text, const std::string& separator, Flags<SplitOption> options = {});

		/// The parts with `separator` between consecutive ones.
		std::string join(const std::vector<std::string>& parts, const std::string& separator);

		/// White space: blank, tab, line feed, carriage return, vertical tab and form feed.
		bool isSpace(char c);
		/// Removes leading and trailing white space in place.
		void trim(std::string& text);
		std::string trimCopy(std::string_view text);

		void toLower(std::string& text);
		std::string toLowerCopy(std::string_view text);
		void toUpper(std::string& text);
		std::string toUpperCopy(std::string_view text);

		bool startsWith(std::string_view text, std::string_view prefix);
		bool endsWith(std::string_view text, std::string_view suffix);
		bool contains(std::string_view text, std::string_view part);

		/// Replaces every occurrence of `from` (scanning left to right, not overlapping) by `to`.
		/// An empty `from` replaces nothing.
		void replaceAll(std::string& text, std::string_view from, std::string_view to);
		std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to);
	}
}
