/*
 * Pins down the JSON-like text format of Properties blocks from both sides. Blocks built in memory
 * are written, read back and compared as a whole, while literal texts fix the exact output, the
 * accepted variations and the refused input. A refused text gives a null block and a logged error,
 * so many tests hold a LogCapture while they load and then look at its entries. The later tests
 * stress the reader with truncated, garbled, deeply nested and large texts, and finally go through
 * real files and a Python client.
 */
#include "host/core/PropertiesIO.h"

#include "support/LogCapture.h"

#include <QTemporaryDir>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <sstream>

#include <unistd.h>

using namespace Quellmar;
using PropertiesDetail::Attribute;
using PropertiesDetail::Value;

namespace
{
	using Format = PropertiesIO::Format;

	// All 16 elements differ, so swapped rows and columns would show: m(1,2) is 2e10 - 0.05 but
	// m(2,1) is 1e10 + 0.05. The mix of large and small terms also needs nearly all digits of a
	// double.
	Eigen::Matrix4d sampleMatrix()
	{
		Eigen::Matrix4d m;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				m(r, c) = (r - 1.5) * 0.1 + c * 1e10;
		return m;
	}

	/// A block using every value type, defaults, type hints, attributes, awkward texts and
	/// nested, repeated sub-blocks.
	Properties fullBlock()
	{
		// Where setParam gets a third argument, it is the default value. Many values sit at the
		// limits of their type, where a detour through a narrower type or a rounded text would
		// change them.
		const double inf = std::numeric_limits<double>::infinity();
		Properties root("root \"name\" {with} [brackets]");
		root.setAttribute("label", "Stream");
		root.setAttribute("", "attribute without name");
		root.setParam("bool", true, false);
		root.setParam("int", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
		root.setParam("int64", std::numeric_limits<long long>::min());
		root.setParam("uint16", static_cast<unsigned short>(65535));
		root.setParam("uint32", 4294967295u);
		root.setParam("uint64", std::numeric_limits<unsigned long long>::max(), 0ULL);
		root.setParam("double", 0.1, -0.0);
		root.setParam("denormal", std::numeric_limits<double>::denorm_min());
		root.setParam("largest", std::numeric_limits<double>::max());
		root.setParam("third", 1.0 / 3.0);
		// A NaN is unequal to itself under ==, so the whole-block comparisons in the tests hold
		// only because block equality treats two NaNs as the same value.
		root.setParam("nan", std::numeric_limits<double>::quiet_NaN());
		root.setParam("inf", inf, -inf);
		root.setParam("empty", std::string());
		root.setParam("quotes", std::string("quote \" backslash \\ slash / single '"));
		root.setParam("lines", std::string("line\nbreak\r\ttab\b\f"));
		root.setParam("syntax", std::string("{\"name\":\"fake\"}, [1,2], key: value"));
		root.setParam("unicode", std::string("äöü € 日本 \xF0\x9D\x84\x9E"));
		root.setParam("control", std::string("\x01\x1f\x7f", 3));
		// The length is given because a plain literal would end at the NUL and leave just "a".
		root.setParam("nul", std::string("a\0b", 3));
		root.setParam("Increment/x", 4);
		root.setParam("vec2d", Eigen::Vector2d(-0.5, 1e-300));
		root.setParam("vec3d", Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.25, 0.41, 0.95));
		root.setParam("vec4d", Eigen::Vector4d(1, inf, 3, 4));
		root.setParam("vec2i", Eigen::Vector2i(std::numeric_limits<int>::min(), 0));
		root.setParam("vec3i", Eigen::Vector3i(1, -2, 3));
		root.setParam("vec4i", Eigen::Vector4i(1, 2, 3, std::numeric_limits<int>::max()));
		root.setParam("spatial", sampleMatrix(), Eigen::Matrix4d::Identity());
		root.setParam("optEmpty", std::optional<int>(), std::optional<int>(3));
		root.setParam("optSet", std::optional<int>(-8), std::optional<int>());
		// The value is an int and its default a string, so the text has to carry the type of the
		// default separately.
		root.setParamValue("mixedDefault", Value(1), Value(std::string("one")));
		// Type hints are set after the parameters they belong to. Enumeration is a named hint,
		// while -5 and 123456 are plain numbers that must come back unchanged.
		root.setParamType("int", PropertiesDetail::Enumeration);
		root.setParamType("uint16", -5);
		root.setParamType("vec3d", 123456);
		root.setParamAttributes("int", std::vector<Attribute>{{"values", "None, Limited, Unlimited"}, {"label", "History \"3D\""}, {"x", ""}});
		root.setParamAttributes("bool", std::vector<Attribute>{{"tooltip", "line\nbreak"}});

		Properties* calibration = root.addSubProperties("Calibration0");
		calibration->setParam("spatial", Eigen::Matrix4d::Identity());
		calibration->setParam("temporal", 0.0);
		calibration->setParam("instrument", std::string("tool"));
		root.addSubProperties("Mesh")->setParam("renderMode", 1);
		// A second sibling with the same name. Sub-block names may repeat, unlike parameter keys,
		// so neither "Mesh" may replace the other.
		Properties* mesh2 = root.addSubProperties("Mesh");
		mesh2->setAttribute("label", "second");
		// Each call returns the new child, so the chain descends three levels and ends in a block
		// with an empty name. Its text value consists of closing brackets, which must not be taken
		// for the end of a list or block.
		Properties* deep = mesh2->addSubProperties("level1")->addSubProperties("level2")->addSubProperties("");
		deep->setParam("deepest", std::string("}}]]"));
		root.addSubProperties("");
		return root;
	}

	// Reads in binary so that no byte is translated. A file that can't be opened yields an empty
	// string, which the reader then refuses like other malformed text.
	std::string readFile(const std::string& path)
	{
		std::ifstream f(path, std::ios::binary);
		std::ostringstream s;
		s << f.rdbuf();
		return s.str();
	}
}

TEST(PropertiesIO, EveryPartOfABlockSurvivesTheTextRoundTrip)
{
	const Properties block = fullBlock();
	for (const std::string indent : {"", "\t", "  "})
	{
		SCOPED_TRACE("indent '" + indent + "'");
		Quellmar::Test::LogCapture cap;
		const std::string text = PropertiesIO::saveToString(block, Format::Text, indent);
		ASSERT_FALSE(text.empty());
		// Only indented output has line breaks. The block contains a text with a real line break,
		// so this also shows that the writer escapes it instead of copying it into compact text.
		EXPECT_EQ(text.find('\n') == std::string::npos, indent.empty());
		const auto loaded = PropertiesIO::loadFromString(text, Format::Text);
		ASSERT_NE(loaded, nullptr) << cap.dump();
		EXPECT_EQ(*loaded, block);
		// written again, the text is the same
		EXPECT_EQ(PropertiesIO::saveToString(*loaded, Format::Text, indent), text);
		// Neither saving nor loading a valid block may log anything, not even below the error
		// level.
		EXPECT_TRUE(cap.entries().empty()) << cap.dump();

		// Starts at 1 so that a read which stored nothing would be noticed. The sign needs its own
		// check because -0.0 == 0.0 is true, so comparing values can't tell them apart.
		double negativeZero = 1;
		ASSERT_TRUE(loaded->paramDefault("double", negativeZero));
		EXPECT_TRUE(std::signbit(negativeZero));
		EXPECT_EQ(loaded->findParam("uint16")->type, static_cast<PropertiesDetail::ParamType>(-5));
		EXPECT_EQ(loaded->findParam("mixedDefault")->defaultValue->type(), PropertiesDetail::ValueType::String);
		EXPECT_EQ(loaded->subPropertiesAll("Mesh").size(), 2u);
	}
}

TEST(PropertiesIO, TextsWithArbitraryBytesRoundTrip)
{
	// Covers NUL, control characters, the quote, the backslash and bytes that are not valid UTF-8.
	// The same string then serves as block name, key, value, attribute name and attribute value,
	// so each of these places has to escape it.
	std::string bytes;
	for (int i = 0; i < 256; ++i)
		bytes += static_cast<char>(i);
	Properties block(bytes);
	block.setParam(bytes, bytes);
	block.setAttribute(bytes, bytes);
	const auto loaded = PropertiesIO::loadFromString(PropertiesIO::saveToString(block));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, block);
}

TEST(PropertiesIO, CompactTextIsTheDocumentedWireSyntax)
{
	Properties request("setGain");
	request.setParam("value", 30);
	// The format is given by its number, which ties the value 1 to this syntax. Empty lists are
	// left out: this block has parameters but no "attributes" or "blocks" member, and the block
	// below shrinks to its name.
	EXPECT_EQ(PropertiesIO::saveToString(request, PropertiesIO::Format(1), ""),
		R"({"name":"setGain","params":[{"key":"value","type":"int","value":30}]})");
	EXPECT_EQ(PropertiesIO::saveToString(Properties("NotImplemented"), PropertiesIO::Format(1), ""), R"({"name":"NotImplemented"})");

	Properties reply("");
	reply.setParam("value", 2.5);
	reply.setParam("on", false, true);
	reply.setParamType("on", 8);
	reply.setParamAttributes("on", std::vector<Attribute>{{"label", "On"}});
	reply.setAttribute("label", "Stream");
	reply.addSubProperties("sub")->setParam("opt", std::optional<int>());
	// The writer keeps a fixed member order: name, attributes, params, blocks, and within a
	// parameter key, type, value, default, paramType, attributes. Optional members appear only
	// when set, so "value" has no default while "on" has all six. An empty optional int becomes
	// null, and its type "optint" is what lets the reader restore it.
	EXPECT_EQ(PropertiesIO::saveToString(reply),
		R"({"name":"","attributes":[["label","Stream"]],"params":[{"key":"value","type":"double","value":2.5},)"
		R"({"key":"on","type":"bool","value":false,"default":true,"paramType":8,"attributes":[["label","On"]]}],)"
		R"("blocks":[{"name":"sub","params":[{"key":"opt","type":"optint","value":null}]}]})");

	// With an indent, each nesting level adds one copy of it and a space follows each colon. There
	// is no line break after the last brace.
	EXPECT_EQ(PropertiesIO::saveToString(request, Format::Text, "\t"),
		"{\n\t\"name\": \"setGain\",\n\t\"params\": [\n\t\t{\n\t\t\t\"key\": \"value\",\n\t\t\t\"type\": \"int\",\n\t\t\t\"value\": 30\n\t\t}\n\t]\n}");
}

TEST(PropertiesIO, ReadsHandWrittenText)
{
	// The reader is more lenient than the writer: members come in another order with the name
	// last, white space is free, and an empty attribute list or a paramType of 0 may be spelled
	// out. A double also accepts the infinity as the string "inf".
	const std::string text = R"(  {
		"blocks" : [ { "name" : "child" } ],
		"params": [
			{"value": 1E2, "type": "double", "key": "d"},
			{"key": "i", "type": "int", "value": -0},
			{"key": "s", "type": "string", "value": "\u00e4\ud834\udd1e\/\"\\\n"},
			{"key": "n", "type": "double", "value": NaN},
			{"key": "ni", "type": "double", "value": -Infinity},
			{"key": "ns", "type": "double", "value": "inf"},
			{"key": "o", "type": "optint", "value": null},
			{"key": "v", "type": "vec3d", "value": [1, 2.5, -3e-2]},
			{"key": "m", "type": "mat4d", "value": [[1,0,0,5],[0,1,0,6],[0,0,1,7],[0,0,0,1]]},
			{"key": "a", "type": "uint64", "value": 18446744073709551615, "attributes": [], "paramType": 0}
		],
		"attributes": [["label", "L"]],
		"name": "x"
	}
	)";
	Quellmar::Test::LogCapture cap;
	const auto block = PropertiesIO::loadFromString(text);
	ASSERT_NE(block, nullptr) << cap.dump();
	EXPECT_EQ(block->name(), "x");
	EXPECT_EQ(block->attribute("label"), "L");
	double d = 0;
	ASSERT_TRUE(block->param("d", d));
	EXPECT_EQ(d, 100.0);
	// Starts at a value other than the expected 0, so the check proves that the parameter was
	// really stored. The optional below starts at 5 for the same reason.
	int i = 1;
	ASSERT_TRUE(block->param("i", i));
	EXPECT_EQ(i, 0);
	std::string s;
	ASSERT_TRUE(block->param("s", s));
	EXPECT_EQ(s, "\xC3\xA4\xF0\x9D\x84\x9E/\"\\\n");
	ASSERT_TRUE(block->param("n", d));
	EXPECT_TRUE(std::isnan(d));
	ASSERT_TRUE(block->param("ni", d));
	EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
	ASSERT_TRUE(block->param("ns", d));
	EXPECT_EQ(d, std::numeric_limits<double>::infinity());
	std::optional<int> o = 5;
	ASSERT_TRUE(block->param("o", o));
	EXPECT_FALSE(o.has_value());
	Eigen::Vector3d v;
	ASSERT_TRUE(block->param("v", v));
	EXPECT_EQ(v, Eigen::Vector3d(1, 2.5, -3e-2));
	Eigen::Matrix4d m;
	ASSERT_TRUE(block->param("m", m));
	// A matrix is a list of rows, so the 5 at the end of the first row is row 0, column 3. If it
	// were read by columns, it would turn up at (3, 0), which is checked to be 0.
	EXPECT_EQ(m(0, 3), 5.0);
	EXPECT_EQ(m(2, 3), 7.0);
	EXPECT_EQ(m(3, 0), 0.0);
	// This is 2^64 - 1. A double has 53 bits of precision and would round it to 2^64, so the
	// reader must keep integers out of floating point.
	unsigned long long a = 0;
	ASSERT_TRUE(block->param("a", a));
	EXPECT_EQ(a, std::numeric_limits<unsigned long long>::max());
	ASSERT_NE(block->subProperties("child"), nullptr);
	EXPECT_TRUE(cap.entries().empty());
}

TEST(PropertiesIO, MalformedTextIsRefusedWithALoggedError)
{
	// Opens a block and its parameter list. The cases that start with it add a parameter and close
	// everything again, so the parameter is the only reason for the refusal.
	const std::string p = R"({"name":"a","params":[)";
	// The numeric cases lie just past a limit: 2147483648 is one more than the largest int, 65536
	// one more than the largest uint16. An integer must also be written as one, so 1e2 is refused
	// although it equals 100. The texts with a NUL are given by length, because a plain literal
	// would stop at the NUL and the first of them would become a valid block.
	const std::string cases[] = {
		"",
		"   ",
		"a",
		"{",
		"{}",
		"null",
		R"([{"name":"a"}])",
		R"({"name":1})",
		R"({"name":"a","extra":1})",
		R"({"name":"a","name":"b"})",
		R"({"name":"a"} x)",
		R"({"name":"a"}{"name":"b"})",
		R"({"name":"a",})",
		R"({"name":"a" "params":[]})",
		R"({"name":"a","params":{}})",
		R"({"name":"a","blocks":[1]})",
		R"({"name":"a","blocks":[{}]})",
		R"({"name":"a","attributes":[["a"]]})",
		R"({"name":"a","attributes":[["a","1"],["a","2"]]})",
		R"({"name":"a","attributes":[["a",1]]})",
		R"({"name":"a","attributes":{"a":"1"}})",
		p + R"({"key":"k","value":1}]})",
		p + R"({"key":"k","type":"int"}]})",
		p + R"({"type":"int","value":1}]})",
		p + R"({"key":1,"type":"int","value":1}]})",
		p + R"({"key":"k","type":"int8","value":1}]})",
		p + R"({"key":"k","type":"int","value":1.5}]})",
		p + R"({"key":"k","type":"int","value":1e2}]})",
		p + R"({"key":"k","type":"int","value":2147483648}]})",
		p + R"({"key":"k","type":"int64","value":9223372036854775808}]})",
		p + R"({"key":"k","type":"uint16","value":65536}]})",
		p + R"({"key":"k","type":"uint32","value":4294967296}]})",
		p + R"({"key":"k","type":"uint64","value":-1}]})",
		p + R"({"key":"k","type":"uint64","value":18446744073709551616}]})",
		p + R"({"key":"k","type":"bool","value":1}]})",
		p + R"({"key":"k","type":"string","value":1}]})",
		p + R"({"key":"k","type":"double","value":"1.5"}]})",
		p + R"({"key":"k","type":"double","value":1e400}]})",
		p + R"({"key":"k","type":"vec3d","value":[1,2]}]})",
		p + R"({"key":"k","type":"vec3i","value":[1,2,3.5]}]})",
		p + R"({"key":"k","type":"vec2i","value":[1,2147483648]}]})",
		p + R"({"key":"k","type":"mat4d","value":[[1,0,0,0],[0,1,0,0],[0,0,1,0]]}]})",
		p + R"({"key":"k","type":"mat4d","value":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}]})",
		p + R"({"key":"k","type":"optint","value":"x"}]})",
		p + R"({"key":"k","type":"int","value":1},{"key":"k","type":"int","value":2}]})",
		p + R"({"key":"k","type":"int","value":1,"default":"x"}]})",
		p + R"({"key":"k","type":"int","value":1,"default":{"type":"string"}}]})",
		p + R"({"key":"k","type":"int","value":1,"paramType":1.5}]})",
		p + R"({"key":"k","type":"int","value":1,"paramType":99999999999}]})",
		p + R"({"key":"k","type":"int","value":1,"colour":"red"}]})",
		p + R"({"key":"k","type":"int","value":01}]})",
		p + R"({"key":"k","type":"int","value":+1}]})",
		p + R"({"key":"k","type":"double","value":.5}]})",
		p + R"({"key":"k","type":"double","value":1.}]})",
		p + R"({"key":"k","type":"double","value":1e}]})",
		p + R"({"key":"k","type":"double","value":-}]})",
		p + R"({"key":"k","type":"double","value":Nan}]})",
		p + R"({"key":"k","type":"bool","value":tru}]})",
		p + R"({"key":"k","type":"optint","value":nul}]})",
		"{\"name\":\"a\x01\"}",
		R"({"name":"\q"})",
		R"({"name":"\ud800"})",
		R"({"name":"\ud800\u0041"})",
		R"({"name":"\udc00"})",
		R"({"name":"\u12"})",
		R"({"name":"\u12g4"})",
		R"({"name":"unterminated)",
		// a byte-order mark is not white space
		"\xEF\xBB\xBF{\"name\":\"bom\"}",
		// a lone low surrogate also as a key, in an attribute and after a pair
		R"({"\udc00":"a","name":"a"})",
		R"({"name":"a","attributes":[["x","\ud834\udd1e\udfff"]]})",
		// the tokens are NaN, Infinity and -Infinity only
		p + R"({"key":"k","type":"double","value":Inf}]})",
		p + R"({"key":"k","type":"double","value":-Inf}]})",
		p + R"({"key":"k","type":"double","value":-NaN}]})",
		p + R"({"key":"k","type":"double","value":NaN.5}]})",
		p + R"({"key":"k","type":"double","value":Infinity1}]})",
		p + R"({"key":"k","type":"double","value":Infe1}]})",
		p + R"({"key":"k","type":"int","value":NaN}]})",
		// an object of this format has at most six members
		p + R"({"key":"k","type":"int","value":1,"paramType":0,"attributes":[],"default":1,"x":1}]})",
		// nothing may follow the block, a NUL byte included
		std::string("{\"name\":\"a\"}\0", 13),
		std::string("{\"name\":\"a\"}\0{\"name\":\"b\"}", 25),
		std::string("{\"name\":\"a\0\"}", 13),
		std::string("\0", 1),
	};
	for (const std::string& text : cases)
	{
		SCOPED_TRACE(text);
		Quellmar::Test::LogCapture cap;
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr);
		// Exactly one error is expected for each text, so the reader has to stop at the first
		// problem and report it once.
		const auto errors = cap.atLeast(Log::Error);
		ASSERT_EQ(errors.size(), 1u) << cap.dump();
		EXPECT_EQ(errors[0].category, "PropertiesIO");
		// rfind with start position 0 can match only at the beginning, which makes this a test for
		// the prefix. What follows the prefix may vary from case to case.
		EXPECT_EQ(errors[0].message.rfind("Could not read properties text: ", 0), 0u) << errors[0].message;
	}
}

// Tokens at the edge of the syntax, each decided on purpose (docs/properties-format.md).
TEST(PropertiesIO, EdgeTokensReadAsDocumented)
{
	// Puts a raw token in place of the value: read("int", "-0") loads a block "a" whose parameter
	// "k" has the type int and the value -0. The token is not quoted or escaped.
	const auto read = [](const std::string& type, const std::string& value) {
		return PropertiesIO::loadFromString(R"({"name":"a","params":[{"key":"k","type":")" + type + R"(","value":)" + value + "}]}");
	};
	Quellmar::Test::LogCapture cap;
	// "-0" is zero for every integer type, and the negative zero for doubles (what the writer
	// writes for it)
	for (const std::string type : {"int", "int64", "uint16", "uint32", "uint64", "optint"})
	{
		SCOPED_TRACE(type);
		const auto block = read(type, "-0");
		ASSERT_NE(block, nullptr) << cap.dump();
		// One wide variable serves all six types, since param() converts a stored integer, or a
		// set optional, to long long.
		long long v = 1;
		ASSERT_TRUE(block->param("k", v));
		EXPECT_EQ(v, 0);
	}
	for (const std::string text : {"-0", "-0.0", "-0e5"})
	{
		const auto block = read("double", text);
		ASSERT_NE(block, nullptr) << text << cap.dump();
		double d = 1;
		ASSERT_TRUE(block->param("k", d));
		// This holds for both zeros, so the sign bit below is what tells -0.0 from 0.0.
		EXPECT_EQ(d, 0.0);
		EXPECT_TRUE(std::signbit(d)) << text;
	}
	// vectors take the tokens too
	const auto tokens = read("vec3d", "[NaN, Infinity, -Infinity]");
	ASSERT_NE(tokens, nullptr) << cap.dump();
	Eigen::Vector3d v;
	ASSERT_TRUE(tokens->param("k", v));
	EXPECT_TRUE(std::isnan(v[0]));
	EXPECT_EQ(v[1], std::numeric_limits<double>::infinity());
	EXPECT_EQ(v[2], -std::numeric_limits<double>::infinity());
	// full precision: the shortest texts of neighbouring doubles read back exactly
	for (const double d : {0.1, 0.30000000000000004, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308, 9007199254740993.0})
	{
		// fmt writes the shortest decimal text that identifies the double. 0.30000000000000004 is
		// a neighbour of 0.3, and 5e-324 is the smallest positive double, so a reader that rounds
		// carelessly would miss them.
		const auto block = read("double", fmt::format("{}", d));
		ASSERT_NE(block, nullptr);
		double back = 0;
		ASSERT_TRUE(block->param("k", back));
		EXPECT_EQ(back, d);
	}
	EXPECT_TRUE(cap.atLeast(Log::Error).empty()) << cap.dump();

	// a paired surrogate escape is a character; the same bytes as a lone escape are refused, but
	// raw in the text (not valid UTF-8, passed through) they are kept
	const auto pair = PropertiesIO::loadFromString(R"({"name":"\ud800\udc00"})");
	ASSERT_NE(pair, nullptr);
	// The lowest surrogate pair gives the first character above U+FFFF, 0x10000, which takes four
	// bytes in UTF-8.
	EXPECT_EQ(pair->name(), "\xF0\x90\x80\x80");
	const auto raw = PropertiesIO::loadFromString("{\"name\":\"\xED\xB0\x80 \\u00e4\"}");
	ASSERT_NE(raw, nullptr);
	// ED B0 80 is how U+DC00 would look as three bytes. It stays as it is, while the escape beside
	// it is decoded to C3 A4.
	EXPECT_EQ(raw->name(), "\xED\xB0\x80 \xC3\xA4");
	// The raw bytes come first and the lone escape second, so accepting the former must not make
	// the reader accept the latter.
	EXPECT_EQ(PropertiesIO::loadFromString("{\"name\":\"\xED\xB0\x80\\udc00\"}"), nullptr);
}

// The offset in the message points at what was refused, and so do its line and column (counted
// from 1, a column in characters) for a reader with an editor.
TEST(PropertiesIO, ErrorsNameTheOffsetOfTheRefusedPart)
{
	// Offsets count bytes from 0, so in the first line offset 55 is column 56. In the last case
	// the third line starts at offset 27 and 14 bytes precede the refused part at 41. Two of them
	// form one character, which makes 13 characters and therefore column 14.
	const std::pair<std::string, std::string> cases[] = {
		{R"({"name":"a","params":[{"key":"k","type":"int","value": 1.5}]})", "expected an integer (at offset 55, line 1, column 56)"},
		{R"({"name":"a", "name":"b"})", "duplicate member \"name\" (at offset 13, line 1, column 14)"},
		{R"({"name":"a","params":[{"key":"k","type":"double","value":Inf}]})", "invalid number (at offset 57, line 1, column 58)"},
		{R"({"name":"a\u0041\udc00"})", "unpaired surrogate in \\u escape (at offset 16, line 1, column 17)"},
		{R"({"name":"a"}  x)", "unexpected text after the block (at offset 14, line 1, column 15)"},
		{R"({"name":"a")", "unexpected end of text (at offset 11, line 1, column 12)"},
		{R"({"name":"a","blocks":[{"name":"b"},{"nome":"c"}]})", "unknown block member \"nome\" (at offset 43, line 1, column 44)"},
		// A file as people write it: the line of the missing comma, its column after a tab and a
		// two-byte character.
		{"{\"name\": \"a\",\n\t\"params\": [\n\t{\"key\": \"\xC3\xA4\" \"type\": \"string\", \"value\": \"\"}]}",
			"(at offset 41, line 3, column 14)"},
	};
	for (const auto& [text, expected] : cases)
	{
		SCOPED_TRACE(text);
		Quellmar::Test::LogCapture cap;
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr);
		// Compares a fragment only, so the last case can check the position without fixing the
		// wording of the message.
		EXPECT_TRUE(cap.containsFragment(expected)) << cap.dump();
	}
}

TEST(PropertiesIO, UnknownFormatsAndMissingBlocksAreRefused)
{
	Quellmar::Test::LogCapture cap;
	EXPECT_EQ(PropertiesIO::saveToString(Properties("a"), PropertiesIO::Format(0)), "");
	EXPECT_EQ(PropertiesIO::loadFromString(R"({"name":"a"})", PropertiesIO::Format(2)), nullptr);
	// The cast selects the overload that takes a pointer. A null block gives an empty text and an
	// error, just like an unknown format.
	EXPECT_EQ(PropertiesIO::saveToString(static_cast<const Properties*>(nullptr)), "");
	EXPECT_EQ(cap.atLeast(Log::Error).size(), 3u) << cap.dump();
}

TEST(PropertiesIO, TruncatedAndGarbledTextNeverCrashes)
{
	// one parameter of each value type, with default, type hint and attributes, and nested blocks
	Properties block("fuzz");
	block.setAttribute("label", "L");
	block.setParam("b", true, false);
	block.setParam("i", -1, 2);
	block.setParam("i64", -5LL);
	block.setParam("u16", static_cast<unsigned short>(3));
	block.setParam("u32", 4u);
	block.setParam("u64", 5ULL);
	block.setParam("d", 0.5, std::numeric_limits<double>::infinity());
	block.setParam("s", std::string("a\"\\\n\x01\xC3\xA4"));
	block.setParam("v2", Eigen::Vector2d(1, 2));
	block.setParam("v3i", Eigen::Vector3i(1, 2, 3));
	block.setParam("m", Eigen::Matrix4d::Identity());
	block.setParam("o", std::optional<int>(), std::optional<int>(1));
	block.setParamType("i", 8);
	block.setParamAttributes("i", std::vector<Attribute>{{"values", "A, B"}});
	block.addSubProperties("sub")->addSubProperties("inner")->setParam("x", 1);
	block.addSubProperties("sub");
	const std::string text = PropertiesIO::saveToString(block);
	ASSERT_NE(PropertiesIO::loadFromString(text), nullptr);

	Quellmar::Test::LogCapture cap(Log::Fatal);   // keep the thousands of expected errors quiet
	// Even the longest prefix lacks the closing brace of the block, so none of them may load. The
	// views are not NUL-terminated at their end, which means the reader has to respect the length
	// it is given.
	for (size_t length = 0; length < text.size(); ++length)
		ASSERT_EQ(PropertiesIO::loadFromString(std::string_view(text).substr(0, length)), nullptr) << length;

	// The fixed seed makes a failure come back when the test is run again.
	std::mt19937 random(20240611);
	const std::string alphabet = "{}[]\":,\\ -0123456789.eE+nultrfasx\x01\xff";
	int accepted = 0;
	for (int round = 0; round < 1500; ++round)
	{
		std::string garbled = text;
		const int edits = 1 + static_cast<int>(random() % 4);
		for (int e = 0; e < edits; ++e)
		{
			// The remainder keeps the position inside the text, which requires that the text is
			// not empty. One round makes 1 to 4 edits: overwrite a byte, erase up to 8, insert
			// one, or copy up to 15 from elsewhere in the text.
			const size_t at = random() % garbled.size();
			switch (random() % 4)
			{
				case 0: garbled[at] = alphabet[random() % alphabet.size()]; break;
				case 1: garbled.erase(at, 1 + random() % 8); break;
				case 2: garbled.insert(at, 1, alphabet[random() % alphabet.size()]); break;
				default: garbled.insert(at, garbled.substr(random() % garbled.size(), random() % 16)); break;
			}
			// Erasing can leave nothing, and the next edit would then compute a remainder by zero.
			if (garbled.empty())
				garbled = "{";
		}
		const auto block = PropertiesIO::loadFromString(garbled);
		if (block)
		{
			// whatever was accepted is a consistent block that round-trips itself
			++accepted;
			const auto again = PropertiesIO::loadFromString(PropertiesIO::saveToString(*block));
			ASSERT_NE(again, nullptr);
			EXPECT_EQ(*again, *block);
		}
	}
	// Some edits leave valid text, for example one digit changed to another, so no exact count is
	// expected. If nothing at all were refused, the garbling would have had no effect.
	EXPECT_LT(accepted, 1500);
}

TEST(PropertiesIO, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
	Quellmar::Test::LogCapture cap;
	// A reader that calls itself for each level would need a stack frame per bracket, so it has to
	// give up at a fixed depth.
	EXPECT_EQ(PropertiesIO::loadFromString(std::string(200000, '[')), nullptr);
	std::string blocks;
	for (int i = 0; i < 100000; ++i)
		blocks += R"({"name":"n","blocks":[)";
	// These blocks are nested correctly but never closed, so a null result alone would prove
	// little. The fragment checked next shows that the depth was reported and not just the missing
	// end.
	EXPECT_EQ(PropertiesIO::loadFromString(blocks), nullptr);
	EXPECT_TRUE(cap.containsFragment("nesting too deep")) << cap.dump();

	// nesting well within the limit is fine
	Properties root("0");
	// Points at the innermost block so far. Together with the root, the loop builds a single chain
	// of 100 levels.
	Properties* current = &root;
	for (int i = 1; i < 100; ++i)
		current = current->addSubProperties(std::to_string(i));
	const auto loaded = PropertiesIO::loadFromString(PropertiesIO::saveToString(root));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, root);
}

TEST(PropertiesIO, LargeBlocksLoad)
{
	// A repeated key makes a text invalid, so the reader has to check each of the 5000 keys
	// against those before it.
	Properties block("large");
	for (int i = 0; i < 5000; ++i)
		block.setParam("key" + std::to_string(i), i);
	const auto loaded = PropertiesIO::loadFromString(PropertiesIO::saveToString(block));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, block);
}

TEST(PropertiesIO, FilesRoundTripAndMissingFilesAreReported)
{
	QTemporaryDir folder;
	ASSERT_TRUE(folder.isValid());
	const std::string dir = folder.path().toStdString();
	const std::string path = dir + "/block.json";
	const Properties block = fullBlock();
	ASSERT_TRUE(PropertiesIO::saveToFile(block, path));
	const auto loaded = PropertiesIO::loadFromFile(path);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, block);

	// Created after the successful round trip, so it records only the failures below.
	Quellmar::Test::LogCapture cap;
	EXPECT_EQ(PropertiesIO::loadFromFile(dir + "/missing.json"), nullptr);
	// Saving does not create missing folders; it returns false.
	EXPECT_FALSE(PropertiesIO::saveToFile(block, dir + "/no/such/folder/block.json"));
	EXPECT_GE(cap.atLeast(Log::Error).size(), 2u);

	// The stream is a temporary that closes at the end of the statement, so the text is on disk
	// before it is loaded. The error has to name the file, since the text alone would not tell a
	// user where to look.
	std::ofstream(dir + "/broken.json") << "{\"name\":";
	EXPECT_EQ(PropertiesIO::loadFromFile(dir + "/broken.json"), nullptr);
	EXPECT_TRUE(cap.containsFragment("broken.json")) << cap.dump();

	// rmdir removes only an empty folder, so the files have to go first.
	std::remove(path.c_str());
	std::remove((dir + "/broken.json").c_str());
	::rmdir(dir.c_str());
}

// A Python client reads the text with the standard json module, adds to it and writes it back;
// the result reads as the block with the additions.
TEST(PropertiesIOPeer, PythonJsonClientReadsAndWritesTheFormat)
{
	QTemporaryDir folder;
	ASSERT_TRUE(folder.isValid());
	const std::string dir = folder.path().toStdString();
	Properties block = fullBlock();
	block.removeParam("nul");   // fine for JSON, but keep the script's comparison simple
	std::ofstream(dir + "/in.json", std::ios::binary) << PropertiesIO::saveToString(block);
	// Python's json module accepts and writes the NaN and Infinity tokens, and its integers have
	// no upper limit, so uint64 values stay exact. By default json.dump escapes characters outside
	// ASCII, so the result tests the reader with escapes, including surrogate pairs, where the
	// block was written with raw UTF-8.
	std::ofstream(dir + "/client.py") << R"PY(
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    block = json.load(f)
assert block["name"] == 'root "name" {with} [brackets]'
params = {p["key"]: p for p in block["params"]}
assert params["uint64"]["value"] == 18446744073709551615
assert params["unicode"]["value"] == "äöü € 日本 \U0001D11E"
assert params["spatial"]["type"] == "mat4d" and len(params["spatial"]["value"]) == 4
block["params"].append({"key": "fromPython", "type": "string", "value": "ä\"\n{}"})
block["params"].append({"key": "gain", "type": "double", "value": 0.1})
block["blocks"].append({"name": "Mesh", "params": [{"key": "renderMode", "type": "int", "value": 2}]})
with open(sys.argv[2], "w", encoding="ascii") as f:
    json.dump(block, f)
)PY";
	const std::string command = "/usr/bin/python3 " + dir + "/client.py " + dir + "/in.json " + dir + "/out.json";
	// A failed assert ends the script with a nonzero status, so the checks made in Python also
	// decide this test.
	ASSERT_EQ(std::system(command.c_str()), 0) << command;

	const auto loaded = PropertiesIO::loadFromString(readFile(dir + "/out.json"));
	ASSERT_NE(loaded, nullptr);
	// Repeats the three additions of the script in the same order. The new "Mesh" joins the two
	// that exist, and the bytes C3 A4 are the "ä" that Python wrote as an escape.
	Properties expected = block;
	expected.setParam("fromPython", std::string("\xC3\xA4\"\n{}"));
	expected.setParam("gain", 0.1);
	expected.addSubProperties("Mesh")->setParam("renderMode", 2);
	EXPECT_EQ(*loaded, expected);

	for (const char* name : {"/in.json", "/out.json", "/client.py"})
		std::remove((dir + name).c_str());
	::rmdir(dir.c_str());
}
