#include "host/core/PropertiesText.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar::PropertiesText
{
	namespace
	{
		using PropertiesDetail::Attribute;
		using PropertiesDetail::Value;
		using PropertiesDetail::ValueType;

		/// Nesting deeper than this many JSON levels below the top value makes the text invalid.
		constexpr size_t kMaxDepth = 512;
		/// No object of the format has more members than this (a parameter: key, type, value,
		/// default, paramType, attributes); a longer object is refused as soon as it grows past
		/// it, which also keeps the duplicate-member check short.
		constexpr size_t kMaxMembers = 6;

		/// A parsed JSON value. Numbers keep their text so that they are converted exactly once
		/// their parameter's type is known (and "-0" keeps its sign).
		struct Json
		{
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
			std::string text;   ///< number text ("nan", "inf", "-inf" for the tokens) or string content
			std::vector<Json> items;   ///< array elements
			std::vector<std::pair<std::string, Json>> members;   ///< object members in order
			size_t offset = 0;   ///< where the value starts in the text
		};

		// ------------------------------------------------------------------ JSON syntax

		/// RapidJSON's reader, iterative (deep nesting costs heap, not stack), stopping after the
		/// top value (we check what follows ourselves, so a NUL byte cannot end the text early),
		/// numbers handed over as their text, and the tokens NaN and Infinity accepted. Strings are
		/// not checked for UTF-8: their bytes pass through as they are.
		constexpr unsigned kReaderFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
			rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag;

		bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

		unsigned hexValue(std::string_view digits)
		{
			unsigned v = 0;
			for (const char c : digits)
			{
				v <<= 4;
				if (c >= '0' && c <= '9')
					v |= static_cast<unsigned>(c - '0');
				else if (c >= 'a' && c <= 'f')
					v |= static_cast<unsigned>(c - 'a' + 10);
				else if (c >= 'A' && c <= 'F')
					v |= static_cast<unsigned>(c - 'A' + 10);
			}
			return v;
		}

		/// Builds the JSON tree from the reader's events, with the checks the reader does not make:
		/// duplicate object members, unpaired low surrogates, the number tokens of the format, depth.
		class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder>
		{
		public:
			TreeBuilder(std::string_view text, const rapidjson::MemoryStream& stream, Json& root)
				: m_text(text)
				, m_stream(stream)
				, m_root(root)
			{
			}

			/// Set when a check of ours stopped the reader.
			const std::optional<ReadError>& error() const { return m_error; }

			// the reader's events
			bool Default() { return fail("unexpected value", m_stream.Tell()); }   // typed numbers: not asked for
			bool Null() { return scalar(Json::Null) != nullptr; }

			bool Bool(bool value)
			{
				Json* json = scalar(Json::Boolean);
				if (json)
					json->boolean = value;
				return json != nullptr;
			}

			bool RawNumber(const char* text, rapidjson::SizeType length, bool)
			{
				const size_t start = valueStart();
				Json* json = place(Json::Number, start);
				if (!json)
					return false;
				m_end = start + length;
				const std::string_view number(text, length);
				if (number.find_first_of("IN") == std::string_view::npos)
					json->text.assign(number);
				else if (number == "NaN")
					json->text = "nan";
				else if (number == "Infinity")
					json->text = "inf";
				else if (number == "-Infinity")
					json->text = "-inf";
				else   // the reader also takes "Inf", "-NaN" and digits after the tokens; the format does not
					return fail("invalid number", start);
				return true;
			}

			bool String(const char* text, rapidjson::SizeType length, bool)
			{
				const size_t start = valueStart();
				Json* json = place(Json::String, start);
				if (!json)
					return false;
				m_end = m_stream.Tell();
				json->text.assign(text, length);
				return checkSurrogates(json->text, start);
			}

			bool Key(const char* text, rapidjson::SizeType length, bool)
			{
				const size_t start = valueStart();
				m_end = m_stream.Tell();
				Json& object = *m_stack.back();
				const std::string_view name(text, length);
				for (const auto& member : object.members)
					if (member.first == name)
						return fail("duplicate member \"" + std::string(name) + "\"", start);
				if (object.members.size() == kMaxMembers)
					return fail("an object of this format has at most " + std::to_string(kMaxMembers) + " members", start);
				object.members.emplace_back(std::string(name), Json());
				return checkSurrogates(object.members.back().first, start);
			}

			bool StartObject() { return open(Json::Object); }
			bool StartArray() { return open(Json::Array); }
			bool EndObject(rapidjson::SizeType) { return close(); }
			bool EndArray(rapidjson::SizeType) { return close(); }

		private:
			bool fail(std::string message, size_t offset)
			{
				m_error = ReadError{std::move(message), offset};
				return false;
			}

			/// Where the value just reported begins: after the previous token, white space and at
			/// most one ',' or ':' (the reader reports a value once it has read it).
			size_t valueStart() const
			{
				size_t pos = m_end;
				while (pos < m_text.size() && isJsonSpace(m_text[pos]))
					++pos;
				if (pos < m_text.size() && (m_text[pos] == ',' || m_text[pos] == ':'))
				{
					++pos;
					while (pos < m_text.size() && isJsonSpace(m_text[pos]))
						++pos;
				}
				return pos;
			}

			/// A new value in the current container (or the top value); null when too deep.
			Json* place(Json::Kind kind, size_t offset)
			{
				if (m_stack.size() > kMaxDepth)
				{
					fail("nesting too deep", offset);
					return nullptr;
				}
				Json* json = &m_root;
				if (!m_stack.empty())
				{
					Json& parent = *m_stack.back();
					if (parent.kind == Json::Array)
						json = &parent.items.emplace_back();
					else
						json = &parent.members.back().second;
				}
				json->kind = kind;
				json->offset = offset;
				return json;
			}

			Json* scalar(Json::Kind kind)
			{
				Json* json = place(kind, valueStart());
				m_end = m_stream.Tell();
				return json;
			}

			bool open(Json::Kind kind)
			{
				m_end = m_stream.Tell();
				Json* json = place(kind, m_end - 1);
				if (!json)
					return false;
				// the parent does not grow while its child is open, so the pointer stays valid
				m_stack.push_back(json);
				return true;
			}

			bool close()
			{
				m_end = m_stream.Tell();
				m_stack.pop_back();
				return true;
			}

			/// The reader decodes a lone "\uDC00"-style escape as if it were a character; the format
			/// refuses it. Its UTF-8 form (ED B0..BF) may also come from raw bytes, which pass, so
			/// the escapes of the string's source text decide.
			bool checkSurrogates(const std::string& decoded, size_t start)
			{
				bool suspicious = false;
				for (size_t i = decoded.find('\xED'); i != std::string::npos && !suspicious; i = decoded.find('\xED', i + 1))
					suspicious = i + 1 < decoded.size() && (static_cast<unsigned char>(decoded[i + 1]) & 0xF0) == 0xB0;
				if (!suspicious)
					return true;
				// the reader has checked the escapes: each "\u" has four hex digits, and a high
				// surrogate is followed by an escaped low one
				const size_t end = m_end - 1;   // the closing quote
				for (size_t i = start + 1; i < end; ++i)
				{
					if (m_text[i] != '\\')
						continue;
					if (m_text[i + 1] != 'u')
					{
						++i;
						continue;
					}
					const unsigned unit = hexValue(m_text.substr(i + 2, 4));
					if (unit >= 0xDC00 && unit <= 0xDFFF)
						return fail("unpaired surrogate in \\u escape", i);
					i += unit >= 0xD800 && unit <= 0xDBFF ? 11 : 5;
				}
				return true;
			}

			std::string_view m_text;
			const rapidjson::MemoryStream& m_stream;
			Json& m_root;
			std::vector<Json*> m_stack;   ///< open arrays and objects, outermost first
			size_t m_end = 0;   ///< offset just after the last reported token
			std::optional<ReadError> m_error;
		};

		std::string syntaxError(rapidjson::ParseErrorCode code)
		{
			switch (code)
			{
				case rapidjson::kParseErrorDocumentEmpty: return "no block in the text";
				case rapidjson::kParseErrorDocumentRootNotSingular: return "unexpected text after the block";
				case rapidjson::kParseErrorValueInvalid: return "invalid value";
				case rapidjson::kParseErrorObjectMissName: return "expected a member name";
				case rapidjson::kParseErrorObjectMissColon: return "expected ':'";
				case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "expected ',' or '}'";
				case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "expected ',' or ']'";
				case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid \\u escape";
				case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "unpaired surrogate in \\u escape";
				case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape in string";
				case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
				case rapidjson::kParseErrorStringInvalidEncoding: return "control character in string";
				case rapidjson::kParseErrorNumberTooBig: return "number out of range";
				case rapidjson::kParseErrorNumberMissFraction: return "invalid number: digits must follow '.'";
				case rapidjson::kParseErrorNumberMissExponent: return "invalid number: digits must follow the exponent";
				default: return "invalid JSON";
			}
		}

		/// The text's one JSON value; false with `error` set otherwise.
		bool parseDocument(std::string_view text, Json& out, ReadError& error)
		{
			rapidjson::MemoryStream stream(text.data(), text.size());
			TreeBuilder builder(text, stream, out);
			rapidjson::Reader reader;
			if (!reader.Parse<kReaderFlags>(stream, builder))
			{
				if (builder.error())
					error = *builder.error();
				else
				{
					const size_t offset = reader.GetErrorOffset();
					// the reader takes the end of the text for a NUL byte
					const bool atEnd = offset >= text.size() && reader.GetParseErrorCode() != rapidjson::kParseErrorDocumentEmpty;
					error = {atEnd ? std::string("unexpected end of text") : syntaxError(reader.GetParseErrorCode()), offset};
				}
				return false;
			}
			size_t pos = stream.Tell();
			while (pos < text.size() && isJsonSpace(text[pos]))
				++pos;
			if (pos != text.size())
			{
				error = {"unexpected text after the block", pos};
				return false;
			}
			return true;
		}

		// ------------------------------------------------------------------ the block layout

		/// Turns the JSON tree into a block, checking the layout of the format.
		class BlockReader
		{
		public:
			bool read(const Json& json, Properties& out, ReadError& error)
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
					if (!specialDouble(json.text, out))
						return fail(json, "expected a number");
					return true;
				}
				if (json.kind != Json::Number)
					return fail(json, "expected a number");
				const char* begin = json.text.data();
				const char* end = begin + json.text.size();
				double v = 0;
				const auto r = std::from_chars(begin, end, v);
				if (r.ec != std::errc() || r.ptr != end)
					return fail(json, "number out of range");
				out = v;
				return true;
			}

			static bool isIntegerText(const std::string& text)
			{
				return text.find_first_of(".eE") == std::string::npos && text != "nan" && text != "inf" && text != "-inf";
			}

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
				if (json.kind == Json::Number && json.text == "-0")
				{
					out = 0;   // zero, whatever its sign
					return true;
				}
				if (json.kind != Json::Number || !isIntegerText(json.text) || json.text[0] == '-')
					return fail(json, "expected a non-negative integer");
				const char* begin = json.text.data();
				const char* end = begin + json.text.size();
				const auto r = std::from_chars(begin, end, out);
				if (r.ec != std::errc() || r.ptr != end)
					return fail(json, "integer out of range");
				return true;
			}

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

			/// Points each wanted slot at the object member of its name; a member of another name fails
			/// with "unknown <what> member". Slots of absent members stay null.
			bool takeMembers(const Json& json, std::initializer_list<std::pair<const char*, const Json**>> wanted, const char* what)
			{
				for (const auto& [name, member] : json.members)
				{
					const auto slot = std::find_if(wanted.begin(), wanted.end(), [&name = name](const auto& s) { return name == s.first; });
					if (slot == wanted.end())
						return fail(member, std::string("unknown ") + what + " member \"" + name + "\"");
					*slot->second = &member;
				}
				return true;
			}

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
				if (!takeMembers(json,
						{{"key", &key}, {"type", &type}, {"value", &value}, {"default", &def}, {"paramType", &paramType}, {"attributes", &attributes}},
						"parameter"))
					return false;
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
					Value d;
					if (def->kind == Json::Object)
					{
						// a default of another type: {"type": ..., "value": ...}
						const Json* dType = nullptr;
						const Json* dValue = nullptr;
						if (!takeMembers(*def, {{"type", &dType}, {"value", &dValue}}, "default"))
							return false;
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

			bool readBlock(const Json& json, Properties& out)
			{
				if (json.kind != Json::Object)
					return fail(json, "a block must be an object");
				const Json* name = nullptr;
				const Json* attributes = nullptr;
				const Json* params = nullptr;
				const Json* blocks = nullptr;
				if (!takeMembers(json, {{"name", &name}, {"attributes", &attributes}, {"params", &params}, {"blocks", &blocks}}, "block"))
					return false;
				if (!name)
					return fail(json, "a block needs a \"name\"");
				if (name->kind != Json::String)
					return fail(*name, "\"name\" must be a string");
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
						auto sub = std::make_unique<Properties>();
						if (!readBlock(b, *sub))
							return false;
						out.addSubProperties(std::move(sub));
					}
				}
				return true;
			}

			ReadError m_error;
		};
	}

	std::unique_ptr<Properties> read(std::string_view text, ReadError& error)
	{
		Json json;
		auto block = std::make_unique<Properties>();
		if (!parseDocument(text, json, error) || !BlockReader().read(json, *block, error))
			return nullptr;
		return block;
	}
}
