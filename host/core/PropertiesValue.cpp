/*
 * Implements a tagged property value: a type tag beside a variant that holds the data in a few
 * wide forms. Constructors and checked factories set the tag and the matching storage together;
 * the getters then convert to the type the caller asks for and report failure by returning false.
 * Text is one of the sources, so strings go through the parsing helpers at the top, and the text
 * output is laid out so that these helpers can read numbers and lists back. Parameter comparison
 * and the parser for attribute lists complete the code.
 */
#include "host/core/PropertiesValue.h"

#include "host/core/StringUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace Quellmar
{
	namespace PropertiesDetail
	{
		namespace
		{
			struct TypeName
			{
				ValueType type;
				const char* name;
			};

			// Read in both directions, by type and by name, so names must stay unique. They also
			// end up in written property text, where renaming one would break the reading of
			// existing data.
			constexpr TypeName kTypeNames[] = {
				{ValueType::Bool, "bool"},
				{ValueType::Int, "int"},
				{ValueType::Int64, "int64"},
				{ValueType::UInt16, "uint16"},
				{ValueType::UInt32, "uint32"},
				{ValueType::UInt64, "uint64"},
				{ValueType::Double, "double"},
				{ValueType::String, "string"},
				{ValueType::Vector2d, "vec2d"},
				{ValueType::Vector3d, "vec3d"},
				{ValueType::Vector4d, "vec4d"},
				{ValueType::Vector2i, "vec2i"},
				{ValueType::Vector3i, "vec3i"},
				{ValueType::Vector4i, "vec4i"},
				{ValueType::Matrix4d, "mat4d"},
				{ValueType::OptionalInt, "optint"},
			};

			// Length of the flat list behind a type; 0 means the type has no such list. A plain
			// Double also gives 0 and is handled separately by doublesOf.
			size_t doubleCount(ValueType type)
			{
				switch (type)
				{
					case ValueType::Vector2d: return 2;
					case ValueType::Vector3d: return 3;
					case ValueType::Vector4d: return 4;
					case ValueType::Matrix4d: return 16;
					default: return 0;
				}
			}

			size_t integerCount(ValueType type)
			{
				switch (type)
				{
					case ValueType::Vector2i: return 2;
					case ValueType::Vector3i: return 3;
					case ValueType::Vector4i: return 4;
					default: return 0;
				}
			}

			using String::isSpace;

			/// `String::trimCopy` without the copy: the numbers read below are parsed in place.
			std::string_view trimmed(std::string_view text)
			{
				// Testing for emptiness first matters for text made of blanks alone: the view
				// shrinks to nothing and front() must not be called on it. The result still points
				// into the caller's characters.
				while (!text.empty() && isSpace(text.front()))
					text.remove_prefix(1);
				while (!text.empty() && isSpace(text.back()))
					text.remove_suffix(1);
				return text;
			}

			// Leaves out untouched on failure, which lets getInteger try a second reading of the
			// same text.
			bool parseSigned(std::string_view text, long long& out)
			{
				text = trimmed(text);
				// std::from_chars does not accept a leading plus sign or blanks, so both are
				// removed beforehand.
				if (!text.empty() && text.front() == '+')
					text.remove_prefix(1);
				if (text.empty())
					return false;
				long long v = 0;
				const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
				// The end pointer check refuses partly numeric text: "12abc" and "1.5" both stop
				// early and fail.
				if (r.ec != std::errc() || r.ptr != text.data() + text.size())
					return false;
				out = v;
				return true;
			}

			// Unsigned counterpart of parseSigned, needed for values above the signed maximum.
			// Text starting with a minus fails here; getUnsigned may still accept "-0" through its
			// floating-point fallback.
			bool parseUnsigned(std::string_view text, unsigned long long& out)
			{
				text = trimmed(text);
				if (!text.empty() && text.front() == '+')
					text.remove_prefix(1);
				if (text.empty() || text.front() == '-')
					return false;
				unsigned long long v = 0;
				const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
				if (r.ec != std::errc() || r.ptr != text.data() + text.size())
					return false;
				out = v;
				return true;
			}

			// std::from_chars ignores the locale, so the decimal separator is a point on any
			// system. Exponents and the words "inf" and "nan" are accepted too.
			bool parseDouble(std::string_view text, double& out)
			{
				text = trimmed(text);
				if (!text.empty() && text.front() == '+')
					text.remove_prefix(1);
				if (text.empty())
					return false;
				double v = 0;
				const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
				// out-of-range results are refused rather than clamped
				if (r.ec != std::errc() || r.ptr != text.data() + text.size())
					return false;
				out = v;
				return true;
			}

			/// Numbers separated by blanks and/or commas.
			bool parseDoubleList(std::string_view text, std::vector<double>& out)
			{
				// Numbers are appended while reading, so after a failure out holds the ones read
				// so far; getDoubles therefore parses into a local list.
				out.clear();
				size_t pos = 0;
				while (pos < text.size())
				{
					// A run of separators counts as one: "1, 2 3" gives three numbers, and blank
					// text gives an empty list with success.
					while (pos < text.size() && (isSpace(text[pos]) || text[pos] == ','))
						++pos;
					if (pos >= text.size())
						break;
					size_t end = pos;
					while (end < text.size() && !isSpace(text[end]) && text[end] != ',')
						++end;
					double v = 0;
					if (!parseDouble(text.substr(pos, end - pos), v))
						return false;
					out.push_back(v);
					pos = end;
				}
				return true;
			}

			/// Rounds to the nearest integer; false for non-finite values and values beyond long long.
			bool roundToSigned(double d, long long& out)
			{
				if (!std::isfinite(d))
					return false;
				// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
				const double r = std::round(d);
				// The limits are -2^63 and 2^63, both exact as doubles. The upper one is excluded
				// because the largest long long is 2^63 - 1. The test must come before the cast,
				// which is undefined for values out of range.
				if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
					return false;
				out = static_cast<long long>(r);
				return true;
			}

			bool roundToUnsigned(double d, unsigned long long& out)
			{
				if (!std::isfinite(d))
					return false;
				const double r = std::round(d);
				// Tested after rounding, so -0.4 becomes negative zero and is accepted as 0, while
				// -0.5 becomes -1 and is refused. The upper limit is 2^64, excluded for the same
				// reason as in roundToSigned.
				if (r < 0.0 || r >= 18446744073709551616.0)
					return false;
				out = static_cast<unsigned long long>(r);
				return true;
			}

			template <typename T>
			bool fitsSigned(long long v)
			{
				return v >= static_cast<long long>(std::numeric_limits<T>::min()) && v <= static_cast<long long>(std::numeric_limits<T>::max());
			}

			template <typename T>
			bool fitsUnsigned(unsigned long long v)
			{
				return v <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
			}

			// The default format gives the shortest digits that read back as the same double, so
			// text made here loses no precision.
			std::string doubleText(double d) { return fmt::format("{}", d); }

			// NaN counts as equal to itself; otherwise a value holding NaN would differ from its
			// own copy.
			bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
		}

		// An unlisted type yields an empty string, not a null pointer.
		const char* valueTypeName(ValueType type)
		{
			for (const auto& t : kTypeNames)
				if (t.type == type)
					return t.name;
			return "";
		}

		// The match is exact and case-sensitive: "Int" finds nothing.
		std::optional<ValueType> valueTypeFromName(const std::string& name)
		{
			for (const auto& t : kTypeNames)
				if (name == t.name)
					return t.type;
			return std::nullopt;
		}

		// --- Value ---

		Value::Value()
			: m_type(ValueType::Int)
			, m_data(0LL)
		{
		}

		// Does not check that the data suits the type. The callers must keep the pairing, since
		// the getters use std::get on the strength of the tag and would throw
		// std::bad_variant_access on a mismatch.
		Value::Value(ValueType type, Storage data)
			: m_type(type)
			, m_data(std::move(data))
		{
		}

		// Integers are widened to long long or unsigned long long, and the tag remembers the
		// original width. The casts also pick the variant alternative explicitly.
		Value::Value(bool value) : Value(ValueType::Bool, value) {}
		Value::Value(int value) : Value(ValueType::Int, static_cast<long long>(value)) {}
		// Tagged as 64 bits even on platforms where long has 32, so the type does not depend on
		// the platform.
		Value::Value(long value) : Value(ValueType::Int64, static_cast<long long>(value)) {}
		Value::Value(long long value) : Value(ValueType::Int64, value) {}
		Value::Value(unsigned short value) : Value(ValueType::UInt16, static_cast<unsigned long long>(value)) {}
		Value::Value(unsigned int value) : Value(ValueType::UInt32, static_cast<unsigned long long>(value)) {}
		Value::Value(unsigned long value) : Value(ValueType::UInt64, static_cast<unsigned long long>(value)) {}
		Value::Value(unsigned long long value) : Value(ValueType::UInt64, value) {}
		// Widening keeps the float's exact value, so 0.1f appears in text as 0.10000000149011612.
		Value::Value(float value) : Value(ValueType::Double, static_cast<double>(value)) {}
		Value::Value(double value) : Value(ValueType::Double, value) {}
		Value::Value(std::string value) : Value(ValueType::String, std::move(value)) {}
		// Without this overload a string literal would convert to bool rather than to std::string.
		// A null pointer becomes an empty string.
		Value::Value(const char* value) : Value(ValueType::String, std::string(value ? value : "")) {}
		Value::Value(const Eigen::Vector2d& v) : Value(ValueType::Vector2d, std::vector<double>{v[0], v[1]}) {}
		Value::Value(const Eigen::Vector3d& v) : Value(ValueType::Vector3d, std::vector<double>{v[0], v[1], v[2]}) {}
		Value::Value(const Eigen::Vector4d& v) : Value(ValueType::Vector4d, std::vector<double>{v[0], v[1], v[2], v[3]}) {}
		Value::Value(const Eigen::Vector2i& v) : Value(ValueType::Vector2i, std::vector<long long>{v[0], v[1]}) {}
		Value::Value(const Eigen::Vector3i& v) : Value(ValueType::Vector3i, std::vector<long long>{v[0], v[1], v[2]}) {}
		Value::Value(const Eigen::Vector4i& v) : Value(ValueType::Vector4i, std::vector<long long>{v[0], v[1], v[2], v[3]}) {}
		// The float vectors go through the double constructors, so they compare equal to double
		// vectors of the same values.
		Value::Value(const Eigen::Vector2f& v) : Value(Eigen::Vector2d(v.cast<double>())) {}
		Value::Value(const Eigen::Vector3f& v) : Value(Eigen::Vector3d(v.cast<double>())) {}
		Value::Value(const Eigen::Vector4f& v) : Value(Eigen::Vector4d(v.cast<double>())) {}

		Value::Value(const Eigen::Matrix4d& m)
			: m_type(ValueType::Matrix4d)
		{
			std::vector<double> values(16);
			// Stored row by row, whatever the matrix's own memory layout: m(1, 2) goes to index 6.
			// Eigen stores columns first by default, so copying its raw data would transpose the
			// matrix.
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					values[static_cast<size_t>(r * 4 + c)] = m(r, c);
			m_data = std::move(values);
		}

		Value::Value(const std::optional<int>& value) : Value(ValueType::OptionalInt, value) {}

		// Builds an integer value of the requested type, or nothing if the number does not fit.
		// Unsigned targets are passed to unsignedOf and signed ones come back from there; each
		// handles its own types directly, so the two cannot call each other endlessly.
		std::optional<Value> Value::signedOf(ValueType type, long long value)
		{
			switch (type)
			{
				case ValueType::Int:
					if (!fitsSigned<int>(value))
						return std::nullopt;
					return Value(type, value);
				case ValueType::Int64:
					return Value(type, value);
				case ValueType::OptionalInt:
					if (!fitsSigned<int>(value))
						return std::nullopt;
					return Value(type, std::optional<int>(static_cast<int>(value)));
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
					// Must precede the cast: -1 would turn into 18446744073709551615, which UInt64
					// would accept. The upper limit is checked by unsignedOf, so 70000 as UInt16
					// fails there.
					if (value < 0)
						return std::nullopt;
					return unsignedOf(type, static_cast<unsigned long long>(value));
				default:
					return std::nullopt;
			}
		}

		std::optional<Value> Value::unsignedOf(ValueType type, unsigned long long value)
		{
			switch (type)
			{
				case ValueType::UInt16:
					if (!fitsUnsigned<unsigned short>(value))
						return std::nullopt;
					return Value(type, value);
				case ValueType::UInt32:
					if (!fitsUnsigned<unsigned int>(value))
						return std::nullopt;
					return Value(type, value);
				case ValueType::UInt64:
					return Value(type, value);
				case ValueType::Int:
				case ValueType::Int64:
				case ValueType::OptionalInt:
					// Guards the cast to long long; the narrower range of Int and OptionalInt is
					// then checked by signedOf.
					if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
						return std::nullopt;
					return signedOf(type, static_cast<long long>(value));
				default:
					return std::nullopt;
			}
		}

		// The list length must match the type exactly: one number for Double, sixteen for
		// Matrix4d. Nothing is padded or cut.
		std::optional<Value> Value::doublesOf(ValueType type, const std::vector<double>& values)
		{
			if (type == ValueType::Double)
			{
				if (values.size() != 1)
					return std::nullopt;
				return Value(type, values[0]);
			}
			const size_t n = doubleCount(type);
			if (n == 0 || values.size() != n)
				return std::nullopt;
			return Value(type, values);
		}

		std::optional<Value> Value::integersOf(ValueType type, const std::vector<long long>& values)
		{
			const size_t n = integerCount(type);
			if (n == 0 || values.size() != n)
				return std::nullopt;
			// Elements are stored as long long but limited to the int range, as if they came from
			// an Eigen integer vector.
			for (long long v : values)
				if (!fitsSigned<int>(v))
					return std::nullopt;
			return Value(type, values);
		}

		Value Value::emptyOptional() { return Value(ValueType::OptionalInt, std::optional<int>()); }

		// The plain accessors from here to optionalValue do not convert. Asked for a form that is
		// not stored, they return false, zero or something empty, so callers should look at the
		// type first.
		bool Value::boolValue() const { return m_type == ValueType::Bool && std::get<bool>(m_data); }

		// Covers Int and Int64. An unsigned value or a filled OptionalInt gives 0 here; getInteger
		// is the converting way.
		long long Value::signedValue() const
		{
			if (const auto* v = std::get_if<long long>(&m_data))
				return *v;
			return 0;
		}

		unsigned long long Value::unsignedValue() const
		{
			if (const auto* v = std::get_if<unsigned long long>(&m_data))
				return *v;
			return 0;
		}

		double Value::doubleValue() const
		{
			if (const auto* v = std::get_if<double>(&m_data))
				return *v;
			return 0.0;
		}

		const std::string& Value::stringValue() const
		{
			// Static because a reference is returned; a local object would be gone by the time the
			// caller reads it.
			static const std::string empty;
			if (const auto* v = std::get_if<std::string>(&m_data))
				return *v;
			return empty;
		}

		std::vector<double> Value::doubles() const
		{
			if (const auto* v = std::get_if<std::vector<double>>(&m_data))
				return *v;
			return {};
		}

		std::vector<long long> Value::integers() const
		{
			if (const auto* v = std::get_if<std::vector<long long>>(&m_data))
				return *v;
			return {};
		}

		const std::optional<int>& Value::optionalValue() const
		{
			static const std::optional<int> empty;
			if (const auto* v = std::get_if<std::optional<int>>(&m_data))
				return *v;
			return empty;
		}

		// Converts to long long where the number fits, and leaves out unchanged on failure.
		// Vectors, matrices and an empty optional have no single integer and fail.
		bool Value::getInteger(long long& out) const
		{
			switch (m_type)
			{
				case ValueType::Bool:
					out = std::get<bool>(m_data) ? 1 : 0;
					return true;
				case ValueType::Int:
				case ValueType::Int64:
					out = std::get<long long>(m_data);
					return true;
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
				{
					const unsigned long long u = std::get<unsigned long long>(m_data);
					if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
						return false;
					out = static_cast<long long>(u);
					return true;
				}
				case ValueType::Double:
					return roundToSigned(std::get<double>(m_data), out);
				case ValueType::String:
				{
					const std::string& s = std::get<std::string>(m_data);
					// Integer parsing comes first because a double is exact only up to 2^53:
					// "9007199254740993" would otherwise end in 2. The fallback takes text such as
					// "2.6", which gives 3, or "1e3".
					if (parseSigned(s, out))
						return true;
					double d = 0;
					return parseDouble(s, d) && roundToSigned(d, out);
				}
				case ValueType::OptionalInt:
				{
					const auto& o = std::get<std::optional<int>>(m_data);
					if (!o)
						return false;
					out = *o;
					return true;
				}
				default:
					return false;
			}
		}

		// Has its own paths for unsigned, double and text sources, because getInteger cannot carry
		// values above the signed maximum.
		bool Value::getUnsigned(unsigned long long& out) const
		{
			switch (m_type)
			{
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
					out = std::get<unsigned long long>(m_data);
					return true;
				case ValueType::Double:
					return roundToUnsigned(std::get<double>(m_data), out);
				case ValueType::String:
				{
					const std::string& s = std::get<std::string>(m_data);
					if (parseUnsigned(s, out))
						return true;
					double d = 0;
					return parseDouble(s, d) && roundToUnsigned(d, out);
				}
				// Bool, Int, Int64 and OptionalInt fit into long long, so they go through
				// getInteger and need just the sign test.
				default:
				{
					long long v = 0;
					if (!getInteger(v) || v < 0)
						return false;
					out = static_cast<unsigned long long>(v);
					return true;
				}
			}
		}

		// 64-bit integers beyond 2^53 are rounded to the nearest double and still count as
		// success.
		bool Value::getDouble(double& out) const
		{
			switch (m_type)
			{
				case ValueType::Bool:
					out = std::get<bool>(m_data) ? 1.0 : 0.0;
					return true;
				case ValueType::Int:
				case ValueType::Int64:
					out = static_cast<double>(std::get<long long>(m_data));
					return true;
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
					out = static_cast<double>(std::get<unsigned long long>(m_data));
					return true;
				case ValueType::Double:
					out = std::get<double>(m_data);
					return true;
				case ValueType::String:
					return parseDouble(std::get<std::string>(m_data), out);
				case ValueType::OptionalInt:
				{
					const auto& o = std::get<std::optional<int>>(m_data);
					if (!o)
						return false;
					out = *o;
					return true;
				}
				default:
					return false;
			}
		}

		// Decides by the stored form, not the tag, so a matrix also answers a request for 16
		// numbers. A single number is not spread over a vector. The list is written to out after
		// the count has matched.
		bool Value::getDoubles(std::vector<double>& out, size_t count) const
		{
			if (const auto* v = std::get_if<std::vector<double>>(&m_data))
			{
				if (v->size() != count)
					return false;
				out = *v;
				return true;
			}
			if (const auto* v = std::get_if<std::vector<long long>>(&m_data))
			{
				if (v->size() != count)
					return false;
				out.assign(v->begin(), v->end());
				return true;
			}
			if (const auto* s = std::get_if<std::string>(&m_data))
			{
				std::vector<double> parsed;
				if (!parseDoubleList(*s, parsed) || parsed.size() != count)
					return false;
				out = std::move(parsed);
				return true;
			}
			return false;
		}

		// Integer lists are narrowed directly; lists of doubles and text come through getDoubles
		// and are rounded one by one, so "1.6 2 3" gives 2, 2, 3. One element outside the int
		// range fails the whole call, and out keeps its old content.
		bool Value::getIntegers(std::vector<int>& out, size_t count) const
		{
			std::vector<int> result;
			if (const auto* v = std::get_if<std::vector<long long>>(&m_data))
			{
				if (v->size() != count)
					return false;
				for (long long x : *v)
				{
					if (!fitsSigned<int>(x))
						return false;
					result.push_back(static_cast<int>(x));
				}
			}
			else
			{
				std::vector<double> d;
				if (!getDoubles(d, count))
					return false;
				for (double x : d)
				{
					long long r = 0;
					if (!roundToSigned(x, r) || !fitsSigned<int>(r))
						return false;
					result.push_back(static_cast<int>(r));
				}
			}
			out = std::move(result);
			return true;
		}

		// Vec must have a fixed size: for dynamic Eigen vectors SizeAtCompileTime is -1, which
		// would turn into a huge count.
		template <typename Vec>
		bool Value::getDoubleVector(Vec& out) const
		{
			std::vector<double> d;
			if (!getDoubles(d, static_cast<size_t>(Vec::SizeAtCompileTime)))
				return false;
			for (int i = 0; i < Vec::SizeAtCompileTime; ++i)
				out[i] = static_cast<typename Vec::Scalar>(d[static_cast<size_t>(i)]);
			return true;
		}

		template <typename Vec>
		bool Value::getIntVector(Vec& out) const
		{
			std::vector<int> v;
			if (!getIntegers(v, static_cast<size_t>(Vec::SizeAtCompileTime)))
				return false;
			for (int i = 0; i < Vec::SizeAtCompileTime; ++i)
				out[i] = v[static_cast<size_t>(i)];
			return true;
		}

		bool Value::get(bool& out) const
		{
			switch (m_type)
			{
				case ValueType::Bool:
					out = std::get<bool>(m_data);
					return true;
				case ValueType::String:
				{
					// Blanks around the word and its case do not matter, but other spellings do:
					// "yes" and even "1.0" are refused.
					const std::string s = String::toLowerCopy(trimmed(std::get<std::string>(m_data)));
					if (s == "true" || s == "1")
						out = true;
					else if (s == "false" || s == "0")
						out = false;
					else
						return false;
					return true;
				}
				case ValueType::Double:
				{
					const double d = std::get<double>(m_data);
					// Compared exactly instead of going through getInteger, whose rounding would
					// turn 0.7 into true.
					if (d != 0.0 && d != 1.0)
						return false;
					out = d == 1.0;
					return true;
				}
				default:
				{
					long long v = 0;
					if (!getInteger(v) || (v != 0 && v != 1))
						return false;
					out = v == 1;
					return true;
				}
			}
		}

		bool Value::get(float& out) const
		{
			double d = 0;
			if (!getDouble(d))
				return false;
			out = static_cast<float>(d);
			return true;
		}

		bool Value::get(double& out) const { return getDouble(out); }

		// Succeeds for any type; an empty optional gives empty text.
		bool Value::get(std::string& out) const
		{
			out = toText();
			return true;
		}

		bool Value::get(Eigen::Vector2d& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector3d& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector4d& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector2f& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector3f& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector4f& out) const { return getDoubleVector(out); }
		bool Value::get(Eigen::Vector2i& out) const { return getIntVector(out); }
		bool Value::get(Eigen::Vector3i& out) const { return getIntVector(out); }
		bool Value::get(Eigen::Vector4i& out) const { return getIntVector(out); }

		bool Value::get(Eigen::Matrix4d& out) const
		{
			std::vector<double> d;
			// Accepts a matrix or text with 16 numbers in row order, the order toText writes.
			if (m_type == ValueType::Matrix4d)
				d = std::get<std::vector<double>>(m_data);
			else if (m_type != ValueType::String || !getDoubles(d, 16))
				return false;
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					out(r, c) = d[static_cast<size_t>(r * 4 + c)];
			return true;
		}

		bool Value::get(std::optional<int>& out) const
		{
			if (m_type == ValueType::OptionalInt)
			{
				out = std::get<std::optional<int>>(m_data);
				return true;
			}
			// Blank text means "no value", which mirrors toText writing an empty optional as an
			// empty string. Other text has to convert to an int, or the call fails.
			if (m_type == ValueType::String && trimmed(std::get<std::string>(m_data)).empty())
			{
				out.reset();
				return true;
			}
			int v = 0;
			if (!get(v))
				return false;
			out = v;
			return true;
		}

		// Lists are joined with single spaces, a form parseDoubleList reads back: the integer
		// vector (1, 2, 3) becomes "1 2 3". The type itself is not part of the text.
		std::string Value::toText() const
		{
			switch (m_type)
			{
				case ValueType::Bool:
					return std::get<bool>(m_data) ? "true" : "false";
				case ValueType::Int:
				case ValueType::Int64:
					return std::to_string(std::get<long long>(m_data));
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
					return std::to_string(std::get<unsigned long long>(m_data));
				case ValueType::Double:
					return doubleText(std::get<double>(m_data));
				case ValueType::String:
					return std::get<std::string>(m_data);
				case ValueType::OptionalInt:
				{
					const auto& o = std::get<std::optional<int>>(m_data);
					return o ? std::to_string(*o) : std::string();
				}
				default:
					break;
			}
			std::string text;
			if (const auto* v = std::get_if<std::vector<double>>(&m_data))
			{
				for (size_t i = 0; i < v->size(); ++i)
				{
					if (i > 0)
						text += ' ';
					text += doubleText((*v)[i]);
				}
			}
			else if (const auto* v = std::get_if<std::vector<long long>>(&m_data))
			{
				for (size_t i = 0; i < v->size(); ++i)
				{
					if (i > 0)
						text += ' ';
					text += std::to_string((*v)[i]);
				}
			}
			return text;
		}

		// The types must match first, so an Int 1 and an Int64 1 are different. That also
		// guarantees that both sides hold the same variant alternative, which the std::get calls
		// below depend on.
		bool Value::operator==(const Value& other) const
		{
			if (m_type != other.m_type)
				return false;
			if (const auto* a = std::get_if<double>(&m_data))
				return sameDouble(*a, std::get<double>(other.m_data));
			if (const auto* a = std::get_if<std::vector<double>>(&m_data))
			{
				const auto& b = std::get<std::vector<double>>(other.m_data);
				if (a->size() != b.size())
					return false;
				for (size_t i = 0; i < a->size(); ++i)
					if (!sameDouble((*a)[i], b[i]))
						return false;
				return true;
			}
			// Doubles were handled above because the variant's own comparison would treat NaN as
			// unequal.
			return m_data == other.m_data;
		}

		// The default and the attributes count as well as the value; attributes in another order
		// make two parameters differ.
		bool Param::operator==(const Param& other) const
		{
			return key == other.key && value == other.value && defaultValue == other.defaultValue && type == other.type &&
				attributes == other.attributes;
		}

		// Reads a comma-separated list of name:value entries, where a value may stand in single
		// quotes. The text a: 1, b:'x, y' gives a with "1" and b with "x, y". Blank text succeeds
		// with an empty list, and on failure out is left as it was.
		bool parseAttributeText(const std::string& text, std::vector<Attribute>& out)
		{
			std::vector<Attribute> result;
			size_t pos = 0;
			const size_t n = text.size();
			auto skipSpaces = [&] {
				while (pos < n && isSpace(text[pos]))
					++pos;
			};
			skipSpaces();
			while (pos < n)
			{
				const size_t colon = text.find(':', pos);
				if (colon == std::string::npos)
					return false;
				const std::string_view rawName(text.data() + pos, colon - pos);
				// A comma or quote before the colon means that an earlier entry had no colon: "a,
				// b:1" is refused instead of producing a name "a, b".
				if (rawName.find(',') != std::string_view::npos || rawName.find('\'') != std::string_view::npos)
					return false;
				const std::string name(trimmed(rawName));
				if (name.empty())
					return false;
				pos = colon + 1;
				skipSpaces();
				std::string value;
				if (pos < n && text[pos] == '\'')
				{
					// A quoted value is taken verbatim, including commas and outer blanks. There
					// is no escape for the quote itself; the next one ends the value.
					const size_t close = text.find('\'', pos + 1);
					if (close == std::string::npos)
						return false;
					value = text.substr(pos + 1, close - pos - 1);
					pos = close + 1;
					skipSpaces();
					// After the closing quote just blanks may precede the comma or the end of the
					// text.
					if (pos < n && text[pos] != ',')
						return false;
				}
				else
				{
					// Without a further comma, find returns npos, the largest size_t, and std::min
					// turns it into the end of the text. Later colons belong to the value: "a:b:c"
					// gives a the value "b:c".
					const size_t comma = std::min(text.find(',', pos), n);
					value = std::string(trimmed(std::string_view(text.data() + pos, comma - pos)));
					pos = comma;
				}
				// A repeated name overwrites the value but keeps its first position: "a:1, b:2,
				// a:3" gives a=3, then b=2.
				auto existing = std::find_if(result.begin(), result.end(), [&](const Attribute& a) { return a.name == name; });
				if (existing != result.end())
					existing->value = value;
				else
					result.push_back({name, value});
				// Both branches stop at a comma or at the end of the text. A trailing comma is
				// accepted, because skipping it ends the loop.
				if (pos < n)
				{
					++pos;   // the comma
					skipSpaces();
				}
			}
			out = std::move(result);
			return true;
		}
	}
}
