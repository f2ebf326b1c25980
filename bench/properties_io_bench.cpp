// Reading a 5 MB properties text (the settings-file layout): the library's reader, on RapidJSON,
// against the floor of that library, RapidJSON parsing the same text into its own document (with
// the reader's parse flags) and building no block.
#include "host/core/PropertiesIO.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>

using namespace Quellmar;

namespace
{
	/// Sub-blocks of parameters of every type, like many streams' saved settings, about 5 MB.
	const std::string& fiveMegabyteText()
	{
		static const std::string text = [] {
			Properties root("settings");
			root.setAttribute("label", "Saved streams");
			for (int b = 0; b < 1300; ++b)
			{
				Properties* block = root.addSubProperties("Stream" + std::to_string(b));
				block->setAttribute("label", "Stream \"" + std::to_string(b) + "\" \xC3\xA4");
				for (int i = 0; i < 6; ++i)
				{
					const std::string n = std::to_string(i);
					block->setParam("fps" + n, 29.97 + b * 0.001 + i, 30.0);
					block->setParam("count" + n, b * 1000 + i);
					block->setParam("serial" + n, 18446744073709551000ULL + static_cast<unsigned>(i));
					block->setParam("name" + n, std::string("Imager at port ") + std::to_string(b) + "\twith \"quotes\"\n");
					block->setParam("spacing" + n, Eigen::Vector3d(0.1 * i, 0.25, 1e-3 * b));
					block->setParam("on" + n, i % 2 == 0);
				}
				block->setParam("pose", Eigen::Matrix4d::Identity() * (1.0 + b / 3.0));
				block->setParamType("count0", 8);
				block->setParamAttributes("count0", "values: 'None, Limited, Unlimited', label: Count");
				block->addSubProperties("descriptor")->setParam("width", 640);
			}
			return PropertiesIO::saveToString(root, PropertiesIO::Format::Text, "\t");
		}();
		return text;
	}

	void BM_ReadProperties(benchmark::State& state)
	{
		const std::string& text = fiveMegabyteText();
		for (auto _ : state)
		{
			auto block = PropertiesIO::loadFromString(text);
			if (!block)
				std::abort();
			benchmark::DoNotOptimize(block);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
		state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
	}

	/// The floor: RapidJSON's own document of the same text, parsed with the flags the reader
	/// uses (iterative, numbers kept as text, NaN and infinities allowed, one value).
	void BM_ReadRapidJsonDocument(benchmark::State& state)
	{
		constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
			rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag;
		const std::string& text = fiveMegabyteText();
		for (auto _ : state)
		{
			rapidjson::Document document;
			document.Parse<flags>(text.data(), text.size());
			if (document.HasParseError() || !document.IsObject())
				std::abort();
			benchmark::DoNotOptimize(document);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
		state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
	}
}

BENCHMARK(BM_ReadRapidJsonDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadProperties)->Unit(benchmark::kMillisecond);
