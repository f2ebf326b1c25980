/*
 * Turns a tree of property blocks into JSON text, appending to one output string in a single
 * depth-first pass. The entry point starts the writer at level 0, and each nested block is written
 * by the same method two levels deeper. Commas and line breaks go through shared helpers that take
 * a per-container "first" flag and a nesting level, so a container's opening, elements and closing
 * must agree on both. An empty indent string switches the whole output to the compact form.
 */
#include "host/core/PropertiesText.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace Quellmar::PropertiesText
{
	namespace
	{
		using PropertiesDetail::Attribute;
		using PropertiesDetail::Param;
		using PropertiesDetail::Value;
		using PropertiesDetail::ValueType;

		class Writer
		{
		public:
			explicit Writer(const std::string& indent)
				: m_indent(indent)
				, m_pretty(!indent.empty())
			{
			}

			// Moves the text out, so it is meant as the last call on a writer.
			std::string take() { return std::move(m_out); }

			// At level 0 the members sit at level 1, entries of the lists at level 2 and a
			// parameter's own members at level 3. The name is written unconditionally; the lists
			// are left out when empty, so a reader must take a missing list as an empty one.
			void block(const Properties& p, int level)
			{
				m_out += '{';
				bool first = true;
				member(first, level + 1, "name");
				string(p.name());
				if (!p.attributes().empty())
				{
					member(first, level + 1, "attributes");
					attributes(p.attributes(), level + 1);
				}
				if (!p.params().empty())
				{
					member(first, level + 1, "params");
					m_out += '[';
					bool firstParam = true;
					for (const Param& param : p.params())
					{
						element(firstParam, level + 2);
						// The loop variable hides the method of the same name, hence the explicit
						// this.
						this->param(param, level + 2);
					}
					close(']', level + 1);
				}
				if (p.subPropertiesCount() > 0)
				{
					member(first, level + 1, "blocks");
					m_out += '[';
					bool firstBlock = true;
					for (const Properties* sub : p.subProperties())
					{
						element(firstBlock, level + 2);
						block(*sub, level + 2);
					}
					close(']', level + 1);
				}
				close('}', level);
			}

		private:
			void newline(int level)
			{
				if (!m_pretty)
					return;
				m_out += '\n';
				for (int i = 0; i < level; ++i)
					m_out += m_indent;
			}

			// The comma goes before an element rather than after it, so the last one needs no
			// special handling. The flag belongs to one container; sharing it with a nested one
			// would misplace commas.
			void element(bool& first, int level)
			{
				if (!first)
					m_out += ',';
				first = false;
				newline(level);
			}

			void member(bool& first, int level, const char* name)
			{
				element(first, level);
				string(name);
				m_out += m_pretty ? ": " : ":";
			}

			void close(char c, int level)
			{
				newline(level);
				m_out += c;
			}

			void param(const Param& p, int level)
			{
				m_out += '{';
				bool first = true;
				member(first, level + 1, "key");
				string(p.key);
				member(first, level + 1, "type");
				string(PropertiesDetail::valueTypeName(p.value.type()));
				member(first, level + 1, "value");
				value(p.value);
				if (p.defaultValue)
				{
					member(first, level + 1, "default");
					// a default of another type than the value keeps its own type
					if (p.defaultValue->type() == p.value.type())
						value(*p.defaultValue);
					else
					{
						// Values are otherwise written as scalars, strings, arrays or null, so an
						// object here marks a differing type. An int value with the string default
						// "3" gives {"type":"string","value":"3"}, without line breaks even in the
						// indented form.
						m_out += '{';
						m_out += "\"type\":";
						string(PropertiesDetail::valueTypeName(p.defaultValue->type()));
						m_out += ",\"value\":";
						value(*p.defaultValue);
						m_out += '}';
					}
				}
				// None is expressed by absence. Other kinds are written as their number, so
				// renumbering the enumerators changes the meaning of text already written.
				if (p.type != PropertiesDetail::None)
				{
					member(first, level + 1, "paramType");
					m_out += std::to_string(static_cast<std::int32_t>(p.type));
				}
				if (!p.attributes.empty())
				{
					member(first, level + 1, "attributes");
					attributes(p.attributes, level + 1);
				}
				close('}', level);
			}

			// Writes name/value pairs as two-element arrays instead of object members, which
			// preserves the list order.
			void attributes(const std::vector<Attribute>& list, int level)
			{
				m_out += '[';
				bool first = true;
				for (const Attribute& a : list)
				{
					element(first, level + 1);
					m_out += '[';
					string(a.name);
					m_out += m_pretty ? ", " : ",";
					string(a.value);
					m_out += ']';
				}
				close(']', level);
			}

			// JSON has no literals for NaN and the infinities, so they are written as quoted
			// strings.
			void number(double d)
			{
				if (std::isnan(d))
					m_out += "\"nan\"";
				else if (std::isinf(d))
					m_out += d > 0 ? "\"inf\"" : "\"-inf\"";
				else
					m_out += fmt::format("{}", d);
			}

			void numberList(const std::vector<double>& values, size_t from, size_t count)
			{
				m_out += '[';
				for (size_t i = 0; i < count; ++i)
				{
					if (i > 0)
						m_out += m_pretty ? ", " : ",";
					number(values[from + i]);
				}
				m_out += ']';
			}

			void value(const Value& v)
			{
				switch (v.type())
				{
					case ValueType::Bool:
						m_out += v.boolValue() ? "true" : "false";
						return;
					case ValueType::Int:
					case ValueType::Int64:
						m_out += std::to_string(v.signedValue());
						return;
					case ValueType::UInt16:
					case ValueType::UInt32:
					case ValueType::UInt64:
						m_out += std::to_string(v.unsignedValue());
						return;
					case ValueType::Double:
						number(v.doubleValue());
						return;
					case ValueType::String:
						string(v.stringValue());
						return;
					case ValueType::Vector2d:
					case ValueType::Vector3d:
					case ValueType::Vector4d:
					{
						const auto d = v.doubles();
						numberList(d, 0, d.size());
						return;
					}
					case ValueType::Vector2i:
					case ValueType::Vector3i:
					case ValueType::Vector4i:
					{
						m_out += '[';
						const auto ints = v.integers();
						for (size_t i = 0; i < ints.size(); ++i)
						{
							if (i > 0)
								m_out += m_pretty ? ", " : ",";
							m_out += std::to_string(ints[i]);
						}
						m_out += ']';
						return;
					}
					case ValueType::Matrix4d:
					{
						const auto d = v.doubles();
						m_out += '[';
						// Four rows of four numbers; row 2 starts at index 8 of the flat list.
						for (size_t r = 0; r < 4; ++r)
						{
							if (r > 0)
								m_out += m_pretty ? ", " : ",";
							numberList(d, r * 4, 4);
						}
						m_out += ']';
						return;
					}
					case ValueType::OptionalInt:
					{
						const auto& o = v.optionalValue();
						m_out += o ? std::to_string(*o) : "null";
						return;
					}
				}
				m_out += "null";
			}

			void string(const std::string& s)
			{
				m_out += '"';
				for (const char ch : s)
				{
					// Where char is signed, a byte such as 0xC3 would be negative and pass the
					// control character test below. Unsigned, it is copied unchanged, which keeps
					// UTF-8 sequences intact.
					const auto c = static_cast<unsigned char>(ch);
					switch (c)
					{
						case '"': m_out += "\\\""; break;
						case '\\': m_out += "\\\\"; break;
						case '\n': m_out += "\\n"; break;
						case '\r': m_out += "\\r"; break;
						case '\t': m_out += "\\t"; break;
						case '\b': m_out += "\\b"; break;
						case '\f': m_out += "\\f"; break;
						default:
							if (c < 0x20)
								m_out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
							else
								m_out += ch;
					}
				}
				m_out += '"';
			}

			std::string m_indent;
			bool m_pretty;
			std::string m_out;
		};
	}

	std::string write(const Properties& block, const std::string& indent)
	{
		Writer writer(indent);
		writer.block(block, 0);
		return writer.take();
	}
}
