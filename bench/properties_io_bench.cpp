// Reading a 5 MB properties text (the settings-file layout): the library's reader, on RapidJSON,
// against the hand-written recursive-descent parser it replaced (kept in baseline/ for this).
#include "host/core/PropertiesIO.h"

#include "baseline/HandWrittenPropertiesReader.h"

#include <benchmark/benchmark.h>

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

	void BM_ReadRapidJson(benchmark::State& state)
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

	void BM_ReadHandWrittenBaseline(benchmark::State& state)
	{
		const std::string& text = fiveMegabyteText();
		QuellmarBench::HandWrittenPropertiesReader::ParseError error{"", 0};
		for (auto _ : state)
		{
			auto block = QuellmarBench::HandWrittenPropertiesReader::read(text, error);
			if (!block)
				std::abort();
			benchmark::DoNotOptimize(block);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
		state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
	}

	// both readers give the same block
	void BM_SameBlock(benchmark::State& state)
	{
		const std::string& text = fiveMegabyteText();
		QuellmarBench::HandWrittenPropertiesReader::ParseError error{"", 0};
		for (auto _ : state)
		{
			const auto a = PropertiesIO::loadFromString(text);
			const auto b = QuellmarBench::HandWrittenPropertiesReader::read(text, error);
			if (!a || !b || *a != *b)
				state.SkipWithError("the readers disagree");
		}
	}
}

BENCHMARK(BM_ReadHandWrittenBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameBlock)->Unit(benchmark::kMillisecond)->Iterations(1);
