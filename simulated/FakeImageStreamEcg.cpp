/*
 * Builds a repeating heartbeat curve from Gaussian bumps and cuts it into timed samples, with the
 * caller holding the time of the newest sample so that successive calls join up.
 */
#include "simulated/FakeImageStreamEcg.h"

#include <chrono>
#include <cmath>

namespace Quellmar::FakeImageStreamEcg
{
	namespace
	{
		double bump(double x, double centre, double width)
		{
			const double t = (x - centre) / width;
			return std::exp(-(t * t));
		}

		VitalsDataComponent::Sample sampleAt(std::int64_t nanoseconds, double phase)
		{
			const VitalsDataComponent::TimePoint time{std::chrono::nanoseconds(nanoseconds)};
			return {time, ecg_waveform(static_cast<double>(nanoseconds) / 1e9 + phase)};
		}
	}

	double ecg_waveform(double x)
	{
		// Keeps only the position within the beat: 2.22 becomes 0.22, where r is 1 and the q and s
		// terms take off about 0.05 and 0.07.
		x = std::fmod(x, 1.0);
		const double p = bump(x, 0.1, 0.025);
		const double q = bump(x, 0.2, 0.016);
		const double r = bump(x, 0.22, 0.012);
		const double s = bump(x, 0.24, 0.016);
		const double t = bump(x, 0.4, 0.05);
		return ((((-0.25 * q) + 0.15 * p) + r) + (-0.35 * s)) + 0.25 * t;
	}

	VitalsDataComponent::TimeSeries samplesUpTo(std::optional<std::int64_t>& lastSampleTime, std::int64_t now, double period, double phase)
	{
		VitalsDataComponent::TimeSeries series;
		if (!lastSampleTime || now < *lastSampleTime || now - *lastSampleTime > maxCatchUpNanoseconds)
		{
			series.push_back(sampleAt(now, phase));
			lastSampleTime = now;
			return series;
		}
		const double step = 1e9 * period;
		// With the last sample at 0, now at 10,000,000 and 300 samples per second, this yields
		// 3333333, 6666666 and 9999999.
		std::int64_t next = static_cast<std::int64_t>(static_cast<double>(*lastSampleTime) + step);
		while (next < now)
		{
			series.push_back(sampleAt(next, phase));
			next = static_cast<std::int64_t>(static_cast<double>(next) + step);
		}
		// Stores the newest sample's time, not now, so the unused remainder counts towards the
		// next call.
		if (!series.empty())
			lastSampleTime = series.back().first.time_since_epoch().count();
		return series;
	}
}
