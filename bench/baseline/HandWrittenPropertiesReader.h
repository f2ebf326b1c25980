/*
 * Reads a properties text in two passes that share nothing but a tree of Json values. JsonParser
 * moves a cursor over the text and builds the whole tree; BlockReader then walks the tree, checks
 * the members and value types the format allows, and fills a Properties block. The function read
 * at the end joins the two and is the entry point. Errors travel the same way in both: a fail
 * method stores message and byte offset and returns false, and the callers pass that false up
 * unchanged. A syntax error anywhere is therefore reported before any error of layout.
 */
#pragma once

// The properties text reader as it was before the reader moved onto RapidJSON: a hand-written
// recursive-descent JSON parser building a tree, then the same block reader. Kept only as the
// baseline of properties_io_bench; the library does not use it.

#include "host/core/Properties.h"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuellmarBench::HandWrittenPropertiesReader
{
	using namespace Quellmar;
	using PropertiesDetail::Attribute;
	using PropertiesDetail::Value;
	using PropertiesDetail::ValueType;

	/// A parsed JSON value. Numbers keep their text so integers are read exactly.
	struct Json
	{
		// The kind tells which of the fields below hold content; the others keep their defaults.
		enum Kind
		{
			Null,
			Boolean,
			Number,
			String,
			Array,
			Object
		};

		Kind kind = Null;
		bool boolean = false;
		// The tokens NaN, Infinity and -Infinity are stored here as "nan", "inf" and "-inf" with
		// the kind Number, the spellings that specialDouble knows.
		std::string text;   ///< number text or string content
		std::vector<Json> items;   ///< array elements
		// Names are unique, because parseObject refuses a repeated one.
		std::vector<std::pair<std::string, Json>> members;   ///< object members in order
		// Kept so that BlockReader can still point into the text after the parser is done.
		size_t offset = 0;   ///< where the value starts in the text
	};

	// The offset counts bytes from the start of the text. JsonParser gives the position of its
	// cursor, BlockReader the start of the value it objects to.
	struct ParseError
	{
		std::string message;
		size_t offset;
	};

	// Recursive descent over one shared cursor, m_pos. A parse method starts with the cursor on
	// the first character of its value and on success leaves it just behind the last. The cursor
	// is not reset, so an object serves one document, and the text must outlive it because only a
	// view is held.
	class JsonParser
	{
	public:
		explicit JsonParser(std::string_view text)
			: m_text(text)
		{
		}

		/// The document's one value; false with `error` set otherwise.
		bool parseDocument(Json& out, ParseError& error)
		{
			skipSpace();
			if (!parseValue(out, 0))
			{
				error = m_error;
				return false;
			}
			skipSpace();
			// Text after the value is an error: for "{} x" the cursor stands at 3 of 4 characters,
			// and 3 is the reported offset.
			if (m_pos != m_text.size())
			{
				error = {"unexpected text after the block", m_pos};
				return false;
			}
			return true;
		}

	private:
		// Bounds the recursion, so that deeply nested text ends in an error and not in an
		// exhausted stack. The outermost value has depth 0, and a value at depth 513 is refused.
		static constexpr int kMaxDepth = 512;

		// Takes the error position from the cursor, so a caller that has read past the fault moves
		// the cursor back first.
		bool fail(const std::string& message)
		{
			m_error = {message, m_pos};
			return false;
		}

		void skipSpace()
		{
			while (m_pos < m_text.size())
			{
				const char c = m_text[m_pos];
				if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
					break;
				++m_pos;
			}
		}

		// Moves the cursor only on a full match, so after a failure the error points at the start
		// of the word. What follows is not checked: in "truex" the word is accepted and the "x" is
		// refused by the caller's next test.
		bool literal(std::string_view word)
		{
			if (m_text.substr(m_pos, word.size()) != word)
				return false;
			m_pos += word.size();
			return true;
		}

		// Chooses the method from the first character alone, so callers skip white space
		// beforehand. They pass a new Json, since array elements and members are appended to what
		// is there.
		bool parseValue(Json& out, int depth)
		{
			if (depth > kMaxDepth)
				return fail("nesting too deep");
			if (m_pos >= m_text.size())
				return fail("unexpected end of text");
			out.offset = m_pos;
			const char c = m_text[m_pos];
			switch (c)
			{
				case '{': return parseObject(out, depth);
				case '[': return parseArray(out, depth);
				case '"':
					out.kind = Json::String;
					return parseString(out.text);
				case 't':
					if (!literal("true"))
						return fail("invalid literal");
					out.kind = Json::Boolean;
					out.boolean = true;
					return true;
				case 'f':
					if (!literal("false"))
						return fail("invalid literal");
					out.kind = Json::Boolean;
					out.boolean = false;
					return true;
				case 'n':
					if (!literal("null"))
						return fail("invalid literal");
					out.kind = Json::Null;
					return true;
				case 'N':
					if (!literal("NaN"))
						return fail("invalid literal");
					out.kind = Json::Number;
					out.text = "nan";
					return true;
				case 'I':
					if (!literal("Infinity"))
						return fail("invalid literal");
					out.kind = Json::Number;
					out.text = "inf";
					return true;
				default:
					if (c == '-' || (c >= '0' && c <= '9'))
						return parseNumber(out);
					return fail("unexpected character");
			}
		}

		// Checks the grammar and keeps the text without converting it. An integer such as
		// 9007199254740993, which a double cannot hold exactly, thus reaches readSigned unchanged;
		// range checks are left to BlockReader.
		bool parseNumber(Json& out)
		{
			const size_t start = m_pos;
			auto digit = [&] { return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9'; };
			if (m_text[m_pos] == '-')
			{
				++m_pos;
				// The plain word is handled in parseValue; with a sign it arrives here, as the
				// minus leads to parseNumber.
				if (literal("Infinity"))
				{
					out.kind = Json::Number;
					out.text = "-inf";
					return true;
				}
			}
			if (!digit())
				return fail("invalid number");
			// A leading zero stands alone. For "012" the number ends after the 0, and the caller
			// then refuses the "1" as unexpected.
			if (m_text[m_pos] == '0')
				++m_pos;
			else
				while (digit())
					++m_pos;
			if (m_pos < m_text.size() && m_text[m_pos] == '.')
			{
				++m_pos;
				// At least one digit must follow the point, so "1." is refused; the exponent below
				// has the same rule for "1e".
				if (!digit())
					return fail("invalid number");
				while (digit())
					++m_pos;
			}
			if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E'))
			{
				++m_pos;
				if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
					++m_pos;
				if (!digit())
					return fail("invalid number");
				while (digit())
					++m_pos;
			}
			out.kind = Json::Number;
			out.text = std::string(m_text.substr(start, m_pos - start));
			return true;
		}

		// Reads exactly four hex digits in either case, shifting the value by four bits for each:
		// "00e9" gives 0xE9.
		bool hex4(unsigned& out)
		{
			if (m_pos + 4 > m_text.size())
				return fail("truncated \\u escape");
			unsigned v = 0;
			for (int i = 0; i < 4; ++i)
			{
				const char c = m_text[m_pos++];
				v <<= 4;
				if (c >= '0' && c <= '9')
					v |= static_cast<unsigned>(c - '0');
				else if (c >= 'a' && c <= 'f')
					v |= static_cast<unsigned>(c - 'a' + 10);
				else if (c >= 'A' && c <= 'F')
					v |= static_cast<unsigned>(c - 'A' + 10);
				else
					return fail("invalid \\u escape");
			}
			out = v;
			return true;
		}

		// Code points below 0x80 take one byte, larger ones two to four. For 0xE9 the top bits
		// give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9. Surrogates do not get
		// here, since parseString combines or refuses them.
		static void appendUtf8(std::string& s, unsigned cp)
		{
			if (cp < 0x80)
				s += static_cast<char>(cp);
			else if (cp < 0x800)
			{
				s += static_cast<char>(0xC0 | (cp >> 6));
				s += static_cast<char>(0x80 | (cp & 0x3F));
			}
			else if (cp < 0x10000)
			{
				s += static_cast<char>(0xE0 | (cp >> 12));
				s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
				s += static_cast<char>(0x80 | (cp & 0x3F));
			}
			else
			{
				s += static_cast<char>(0xF0 | (cp >> 18));
				s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
				s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
				s += static_cast<char>(0x80 | (cp & 0x3F));
			}
		}

		// Used for values and member names alike, and decodes the escapes on the way. Bytes from
		// 0x80 up are copied as they are, with no check that they form valid UTF-8.
		bool parseString(std::string& out)
		{
			++m_pos;   // opening quote
			out.clear();
			while (true)
			{
				if (m_pos >= m_text.size())
					return fail("unterminated string");
				const char c = m_text[m_pos];
				if (c == '"')
				{
					++m_pos;
					return true;
				}
				// The cast matters where char is signed: bytes of a multi-byte character would be
				// negative there and be mistaken for control characters.
				if (static_cast<unsigned char>(c) < 0x20)
					return fail("control character in string");
				if (c != '\\')
				{
					out += c;
					++m_pos;
					continue;
				}
				++m_pos;
				if (m_pos >= m_text.size())
					return fail("unterminated string");
				const char e = m_text[m_pos++];
				switch (e)
				{
					case '"': out += '"'; break;
					case '\\': out += '\\'; break;
					case '/': out += '/'; break;
					case 'b': out += '\b'; break;
					case 'f': out += '\f'; break;
					case 'n': out += '\n'; break;
					case 'r': out += '\r'; break;
					case 't': out += '\t'; break;
					case 'u':
					{
						unsigned cp = 0;
						if (!hex4(cp))
							return false;
						if (cp >= 0xD800 && cp <= 0xDBFF)
						{
							unsigned low = 0;
							if (!literal("\\u"))
								return fail("unpaired surrogate in \\u escape");
							if (!hex4(low))
								return false;
							if (low < 0xDC00 || low > 0xDFFF)
								return fail("unpaired surrogate in \\u escape");
							// Each half carries ten bits. For D83D and DE00 this is 0x10000 +
							// (0x3D << 10) + 0x200 = 0x1F600.
							cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
						}
						else if (cp >= 0xDC00 && cp <= 0xDFFF)
							return fail("unpaired surrogate in \\u escape");
						appendUtf8(out, cp);
						break;
					}
					default:
						// The cursor is already behind the letter, so it goes back to make the
						// error point at it.
						--m_pos;
						return fail("invalid escape in string");
				}
			}
		}

		bool parseArray(Json& out, int depth)
		{
			out.kind = Json::Array;
			++m_pos;
			skipSpace();
			// The empty array needs its own test because the loop expects a value first. For the
			// same reason "[1,]" fails: after the comma parseValue meets the "]".
			if (m_pos < m_text.size() && m_text[m_pos] == ']')
			{
				++m_pos;
				return true;
			}
			while (true)
			{
				skipSpace();
				// The element is parsed in place at the end of the list. The reference stays
				// valid, as nested calls append to the element's own lists and not to this one.
				out.items.emplace_back();
				if (!parseValue(out.items.back(), depth + 1))
					return false;
				skipSpace();
				if (m_pos >= m_text.size())
					return fail("unterminated array");
				const char c = m_text[m_pos++];
				if (c == ']')
					return true;
				if (c != ',')
				{
					--m_pos;
					return fail("expected ',' or ']'");
				}
			}
		}

		bool parseObject(Json& out, int depth)
		{
			out.kind = Json::Object;
			++m_pos;
			skipSpace();
			if (m_pos < m_text.size() && m_text[m_pos] == '}')
			{
				++m_pos;
				return true;
			}
			while (true)
			{
				skipSpace();
				if (m_pos >= m_text.size() || m_text[m_pos] != '"')
					return fail("expected a member name");
				// Remembered because parseString moves the cursor past the name; a duplicate is
				// reported at its opening quote.
				const size_t nameOffset = m_pos;
				std::string name;
				if (!parseString(name))
					return false;
				for (const auto& m : out.members)
					if (m.first == name)
					{
						m_pos = nameOffset;
						return fail("duplicate member \"" + name + "\"");
					}
				skipSpace();
				if (m_pos >= m_text.size() || m_text[m_pos] != ':')
					return fail("expected ':'");
				++m_pos;
				skipSpace();
				out.members.emplace_back(std::move(name), Json());
				if (!parseValue(out.members.back().second, depth + 1))
					return false;
				skipSpace();
				if (m_pos >= m_text.size())
					return fail("unterminated object");
				const char c = m_text[m_pos++];
				if (c == '}')
					return true;
				if (c != ',')
				{
					--m_pos;
					return fail("expected ',' or '}'");
				}
			}
		}

		std::string_view m_text;
		size_t m_pos = 0;
		ParseError m_error{"", 0};
	};

	/// Turns the JSON tree into a block, checking the layout of the format.
	class BlockReader
	{
	public:
		// On failure the block may already be partly filled; the free function read discards it in
		// that case.
		bool read(const Json& json, Properties& out, ParseError& error)
		{
			if (!readBlock(json, out))
			{
				error = m_error;
				return false;
			}
			return true;
		}

	private:
		bool fail(const Json& at, const std::string& message)
		{
			m_error = {message, at.offset};
			return false;
		}

		bool readAttributes(const Json& json, std::vector<Attribute>& out)
		{
			if (json.kind != Json::Array)
				return fail(json, "\"attributes\" must be an array");
			for (const Json& item : json.items)
			{
				// The size is tested before the two items are looked at, so the index stays within
				// the list.
				if (item.kind != Json::Array || item.items.size() != 2 || item.items[0].kind != Json::String || item.items[1].kind != Json::String)
					return fail(item, "an attribute must be an array of two strings");
				for (const Attribute& a : out)
					if (a.name == item.items[0].text)
						return fail(item, "duplicate attribute \"" + a.name + "\"");
				out.push_back({item.items[0].text, item.items[1].text});
			}
			return true;
		}

		static bool specialDouble(const std::string& text, double& out)
		{
			if (text == "nan")
				out = std::numeric_limits<double>::quiet_NaN();
			else if (text == "inf")
				out = std::numeric_limits<double>::infinity();
			else if (text == "-inf")
				out = -std::numeric_limits<double>::infinity();
			else
				return false;
			return true;
		}

		bool readDouble(const Json& json, double& out)
		{
			// non-finite values: the strings "nan", "inf", "-inf" (or the tokens NaN, Infinity, -Infinity)
			if (json.kind == Json::String || (json.kind == Json::Number && specialDouble(json.text, out)))
			{
				// For a string this is the real test, so "nan" is accepted and "1.5" in quotes is
				// not. For a number the condition above has already matched, and the call gives
				// the same result again.
				if (!specialDouble(json.text, out))
					return fail(json, "expected a number");
				return true;
			}
			if (json.kind != Json::Number)
				return fail(json, "expected a number");
			const char* begin = json.text.data();
			const char* end = begin + json.text.size();
			double v = 0;
			// from_chars does not depend on the locale. A number such as 1e999 yields an error
			// code and is refused, and comparing ptr with the end makes sure the whole text was
			// used.
			const auto r = std::from_chars(begin, end, v);
			if (r.ec != std::errc() || r.ptr != end)
				return fail(json, "number out of range");
			out = v;
			return true;
		}

		// Judges the spelling and not the value: "1.0" and "1e3" are no integers here. The three
		// words are compared separately because they contain none of the searched characters.
		static bool isIntegerText(const std::string& text)
		{
			return text.find_first_of(".eE") == std::string::npos && text != "nan" && text != "inf" && text != "-inf";
		}

		// Checks against the range of long long only; narrower types are checked by the callers.
		bool readSigned(const Json& json, long long& out)
		{
			if (json.kind != Json::Number || !isIntegerText(json.text))
				return fail(json, "expected an integer");
			const char* begin = json.text.data();
			const char* end = begin + json.text.size();
			const auto r = std::from_chars(begin, end, out);
			if (r.ec != std::errc() || r.ptr != end)
				return fail(json, "integer out of range");
			return true;
		}

		bool readUnsigned(const Json& json, unsigned long long& out)
		{
			// The minus is tested here so that "-1" gets this message and not the one about the
			// range; "-0" is refused too.
			if (json.kind != Json::Number || !isIntegerText(json.text) || json.text[0] == '-')
				return fail(json, "expected a non-negative integer");
			const char* begin = json.text.data();
			const char* end = begin + json.text.size();
			const auto r = std::from_chars(begin, end, out);
			if (r.ec != std::errc() || r.ptr != end)
				return fail(json, "integer out of range");
			return true;
		}

		// Appends to the list without clearing it. The matrix case relies on this and collects its
		// four rows with four calls.
		bool readNumberArray(const Json& json, size_t count, std::vector<double>& out)
		{
			if (json.kind != Json::Array || json.items.size() != count)
				return fail(json, "expected an array of " + std::to_string(count) + " numbers");
			for (const Json& item : json.items)
			{
				double d = 0;
				if (!readDouble(item, d))
					return false;
				out.push_back(d);
			}
			return true;
		}

		// The expected type decides which JSON kind is accepted. Bool, Double and String are
		// assigned and return at once; the other types go through value and the common check
		// behind the switch.
		bool readValue(const Json& json, ValueType type, Value& out)
		{
			std::optional<Value> value;
			switch (type)
			{
				case ValueType::Bool:
					if (json.kind != Json::Boolean)
						return fail(json, "expected true or false");
					out = Value(json.boolean);
					return true;
				case ValueType::Int:
				case ValueType::Int64:
				{
					long long v = 0;
					if (!readSigned(json, v))
						return false;
					value = Value::signedOf(type, v);
					break;
				}
				case ValueType::UInt16:
				case ValueType::UInt32:
				case ValueType::UInt64:
				{
					unsigned long long v = 0;
					if (!readUnsigned(json, v))
						return false;
					value = Value::unsignedOf(type, v);
					break;
				}
				case ValueType::Double:
				{
					double d = 0;
					if (!readDouble(json, d))
						return false;
					out = Value(d);
					return true;
				}
				case ValueType::String:
					if (json.kind != Json::String)
						return fail(json, "expected a string");
					out = Value(json.text);
					return true;
				case ValueType::Vector2d:
				case ValueType::Vector3d:
				case ValueType::Vector4d:
				{
					const size_t n = type == ValueType::Vector2d ? 2 : type == ValueType::Vector3d ? 3 : 4;
					std::vector<double> d;
					if (!readNumberArray(json, n, d))
						return false;
					value = Value::doublesOf(type, d);
					break;
				}
				case ValueType::Vector2i:
				case ValueType::Vector3i:
				case ValueType::Vector4i:
				{
					const size_t n = type == ValueType::Vector2i ? 2 : type == ValueType::Vector3i ? 3 : 4;
					if (json.kind != Json::Array || json.items.size() != n)
						return fail(json, "expected an array of " + std::to_string(n) + " integers");
					std::vector<long long> ints;
					for (const Json& item : json.items)
					{
						long long v = 0;
						if (!readSigned(item, v))
							return false;
						ints.push_back(v);
					}
					value = Value::integersOf(type, ints);
					break;
				}
				case ValueType::Matrix4d:
				{
					// Written as four rows of four numbers, which end up as 16 numbers in d, row
					// after row.
					if (json.kind != Json::Array || json.items.size() != 4)
						return fail(json, "expected an array of 4 rows");
					std::vector<double> d;
					for (const Json& row : json.items)
						if (!readNumberArray(row, 4, d))
							return false;
					value = Value::doublesOf(type, d);
					break;
				}
				case ValueType::OptionalInt:
				{
					// Null means "no value" for this type alone; the other cases refuse it through
					// their own check of the kind.
					if (json.kind == Json::Null)
					{
						out = Value::emptyOptional();
						return true;
					}
					long long v = 0;
					if (!readSigned(json, v))
						return false;
					value = Value::signedOf(type, v);
					break;
				}
			}
			// An empty result means that the numbers were read correctly but did not fit the type.
			if (!value)
				return fail(json, std::string("value out of range for type ") + PropertiesDetail::valueTypeName(type));
			out = std::move(*value);
			return true;
		}

		bool readType(const Json& json, ValueType& out)
		{
			if (json.kind != Json::String)
				return fail(json, "\"type\" must be a string");
			const auto type = PropertiesDetail::valueTypeFromName(json.text);
			if (!type)
				return fail(json, "unknown value type \"" + json.text + "\"");
			out = *type;
			return true;
		}

		// First collects pointers to the members, then reads them in a fixed order, so "value" may
		// stand before "type" in the text. The pointers lead into the tree, which does not change
		// meanwhile.
		bool readParam(const Json& json, Properties& block)
		{
			if (json.kind != Json::Object)
				return fail(json, "a parameter must be an object");
			const Json* key = nullptr;
			const Json* type = nullptr;
			const Json* value = nullptr;
			const Json* def = nullptr;
			const Json* paramType = nullptr;
			const Json* attributes = nullptr;
			for (const auto& [name, member] : json.members)
			{
				if (name == "key")
					key = &member;
				else if (name == "type")
					type = &member;
				else if (name == "value")
					value = &member;
				else if (name == "default")
					def = &member;
				else if (name == "paramType")
					paramType = &member;
				else if (name == "attributes")
					attributes = &member;
				else
					return fail(member, "unknown parameter member \"" + name + "\"");
			}
			if (!key || !type || !value)
				return fail(json, "a parameter needs \"key\", \"type\" and \"value\"");
			if (key->kind != Json::String)
				return fail(*key, "\"key\" must be a string");
			if (block.hasParam(key->text))
				return fail(*key, "duplicate parameter \"" + key->text + "\"");
			ValueType valueType = ValueType::Int;
			if (!readType(*type, valueType))
				return false;
			Value v;
			if (!readValue(*value, valueType, v))
				return false;
			if (def)
			{
				// A default normally has the parameter's own type. No value type is written as a
				// JSON object, so an object here can only be the form that names a type of its
				// own.
				Value d;
				if (def->kind == Json::Object)
				{
					// a default of another type: {"type": ..., "value": ...}
					const Json* dType = nullptr;
					const Json* dValue = nullptr;
					for (const auto& [name, member] : def->members)
					{
						if (name == "type")
							dType = &member;
						else if (name == "value")
							dValue = &member;
						else
							return fail(member, "unknown default member \"" + name + "\"");
					}
					if (!dType || !dValue)
						return fail(*def, "a typed default needs \"type\" and \"value\"");
					ValueType defaultType = ValueType::Int;
					if (!readType(*dType, defaultType) || !readValue(*dValue, defaultType, d))
						return false;
				}
				else if (!readValue(*def, valueType, d))
					return false;
				block.setParamValue(key->text, std::move(v), std::move(d));
			}
			else
				block.setParamValue(key->text, std::move(v));
			if (paramType)
			{
				long long t = 0;
				if (!readSigned(*paramType, t))
					return false;
				// Tested before the cast, which could otherwise change the number: 2147483648 is
				// refused.
				if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max())
					return fail(*paramType, "\"paramType\" out of range");
				block.setParamType(key->text, static_cast<PropertiesDetail::ParamType>(t));
			}
			if (attributes)
			{
				std::vector<Attribute> list;
				if (!readAttributes(*attributes, list))
					return false;
				block.setParamAttributes(key->text, list);
			}
			return true;
		}

		// Calls itself for nested blocks. The parser's depth limit bounds this recursion as well,
		// since each level of blocks takes two levels of JSON, the array and the object in it.
		bool readBlock(const Json& json, Properties& out)
		{
			if (json.kind != Json::Object)
				return fail(json, "a block must be an object");
			const Json* name = nullptr;
			const Json* attributes = nullptr;
			const Json* params = nullptr;
			const Json* blocks = nullptr;
			for (const auto& [memberName, member] : json.members)
			{
				if (memberName == "name")
					name = &member;
				else if (memberName == "attributes")
					attributes = &member;
				else if (memberName == "params")
					params = &member;
				else if (memberName == "blocks")
					blocks = &member;
				else
					return fail(member, "unknown block member \"" + memberName + "\"");
			}
			if (!name)
				return fail(json, "a block needs a \"name\"");
			if (name->kind != Json::String)
				return fail(*name, "\"name\" must be a string");
			// The name is the one required member: {"name":"a"} is a complete block.
			out.setName(name->text);
			if (attributes)
			{
				std::vector<Attribute> list;
				if (!readAttributes(*attributes, list))
					return false;
				out.setAttributes(list);
			}
			if (params)
			{
				if (params->kind != Json::Array)
					return fail(*params, "\"params\" must be an array");
				for (const Json& p : params->items)
					if (!readParam(p, out))
						return false;
			}
			if (blocks)
			{
				if (blocks->kind != Json::Array)
					return fail(*blocks, "\"blocks\" must be an array");
				for (const Json& b : blocks->items)
				{
					// Each nested block is read completely before the parent takes it over; after
					// a failure the unique_ptr frees it.
					auto sub = std::make_unique<Properties>();
					if (!readBlock(b, *sub))
						return false;
					out.addSubProperties(std::move(sub));
				}
			}
			return true;
		}

		ParseError m_error{"", 0};
	};

	/// The block of the text, or null with `error` set.
	inline std::unique_ptr<Properties> read(std::string_view text, ParseError& error)
	{
		Json json;
		auto block = std::make_unique<Properties>();
		// The short circuit keeps BlockReader away from an incomplete tree. Whichever step fails
		// has set the error, and on success the error is left as the caller passed it.
		if (!JsonParser(text).parseDocument(json, error) || !BlockReader().read(json, *block, error))
			return nullptr;
		return block;
	}
}
