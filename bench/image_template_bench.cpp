// Matching a live 640 x 480 8-bit frame against five templates of the same size: the template
// matcher's zero-mean normalised cross-correlation against OpenCV's matchTemplate with
// TM_CCOEFF_NORMED (the same measure; a template of the frame's size gives one score) and against
// the measure built from OpenCV's vectorised sums and dot products, on the same images in the same
// run. All report frames per second (five scores each).
#include "host/image/ImageTemplate.h"
#include "host/image/TypedImage.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kWidth = 640;
	constexpr int kHeight = 480;
	constexpr int kTemplates = 5;

	std::unique_ptr<MemImage> pattern(int seed)
	{
		auto image = TypedImage<std::uint8_t>::create(kWidth, kHeight, 1, 1, nullptr);
		std::uint8_t* p = image->pointer();
		std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				state ^= state << 13;
				state ^= state >> 17;
				state ^= state << 5;
				// Smooth gradients plus noise: a plausible frame, different per seed.
				p[y * kWidth + x] = static_cast<std::uint8_t>((x * (seed + 1) + y * (3 - seed % 3)) / 4 + (state & 31));
			}
		return image;
	}

	struct Images
	{
		std::unique_ptr<MemImage> frame = pattern(0);
		std::vector<std::unique_ptr<ImageTemplate>> templates;
		cv::Mat cvFrame;
		std::vector<cv::Mat> cvTemplates;

		Images()
		{
			cvFrame = cv::Mat(kHeight, kWidth, CV_8UC1, frame->data());
			for (int k = 0; k < kTemplates; ++k)
			{
				auto image = pattern(k + 1);
				cvTemplates.push_back(cv::Mat(kHeight, kWidth, CV_8UC1, image->data()).clone());
				templates.push_back(std::make_unique<ImageTemplate>(std::move(image), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 0.0));
			}
		}
	};

	Images& images()
	{
		static Images shared;
		return shared;
	}

	void BM_ImageTemplateMatch(benchmark::State& state)
	{
		Images& im = images();
		double best = -2.0;
		for (auto _ : state)
		{
			best = -2.0;
			for (const auto& t : im.templates)
				best = std::max(best, t->match(*im.frame));
			benchmark::DoNotOptimize(best);
		}
		state.SetItemsProcessed(state.iterations());   // frames
		state.counters["best"] = best;
	}

	void BM_OpenCvMatchTemplateCcoeffNormed(benchmark::State& state)
	{
		Images& im = images();
		cv::Mat result;
		double best = -2.0;
		for (auto _ : state)
		{
			best = -2.0;
			for (const cv::Mat& t : im.cvTemplates)
			{
				cv::matchTemplate(im.cvFrame, t, result, cv::TM_CCOEFF_NORMED);
				best = std::max(best, static_cast<double>(result.at<float>(0, 0)));
			}
			benchmark::DoNotOptimize(best);
		}
		state.SetItemsProcessed(state.iterations());
		state.counters["best"] = best;
	}

	/// The same measure from OpenCV's vectorised primitives: for a template of the frame's size
	/// this is OpenCV at its best (matchTemplate correlates through a DFT, made for sliding a small
	/// template over a large image).
	void BM_OpenCvPrimitivesZncc(benchmark::State& state)
	{
		Images& im = images();
		const double n = double(kWidth) * kHeight;
		double best = -2.0;
		for (auto _ : state)
		{
			best = -2.0;
			const double sumFrame = cv::sum(im.cvFrame)[0];
			const double frameSquares = im.cvFrame.dot(im.cvFrame);
			for (const cv::Mat& t : im.cvTemplates)
			{
				const double sumTemplate = cv::sum(t)[0];
				const double cross = im.cvFrame.dot(t) - sumFrame * sumTemplate / n;
				const double varFrame = frameSquares - sumFrame * sumFrame / n;
				const double varTemplate = t.dot(t) - sumTemplate * sumTemplate / n;
				best = std::max(best, cross / std::sqrt(varFrame * varTemplate));
			}
			benchmark::DoNotOptimize(best);
		}
		state.SetItemsProcessed(state.iterations());
		state.counters["best"] = best;
	}

	/// Both measure the same thing: the scores agree (OpenCV computes in single precision).
	void BM_ScoresAgree(benchmark::State& state)
	{
		Images& im = images();
		cv::Mat result;
		for (auto _ : state)
			for (int k = 0; k < kTemplates; ++k)
			{
				cv::matchTemplate(im.cvFrame, im.cvTemplates[k], result, cv::TM_CCOEFF_NORMED);
				const double ours = im.templates[k]->match(*im.frame);
				if (std::abs(ours - result.at<float>(0, 0)) > 1e-3)
				{
					state.SkipWithError("the two scores differ");
					return;
				}
			}
	}
}

BENCHMARK(BM_ImageTemplateMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvMatchTemplateCcoeffNormed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvPrimitivesZncc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoresAgree)->Iterations(1);
