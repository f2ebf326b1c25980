#pragma once

#include "host/core/VitalsDataComponent.h"

#include <cstdint>
#include <optional>

/// The simulated ECG of the simulated image stream: a synthetic one-beat-per-second curve sampled
/// on the system clock.
namespace Quellmar::FakeImageStreamEcg
{
	/// Step between samples in seconds (300 samples per second).
	constexpr double samplePeriod = 1.0 / 300.0;

	/// Longest gap that is caught up sample by sample; after a longer pause the series restarts
	/// with a single sample, as it does when the clock went back.
	constexpr std::int64_t maxCatchUpNanoseconds = 10'000'000'000;

	/// The ECG value at phase x (whole beats; the R peak is close to 1.0): five Gaussian bumps.
	double ecg_waveform(double x);

	/// The samples due up to time `now` (nanoseconds on the system clock), continuing the series
	/// whose newest sample is at `lastSampleTime`, which is updated:
	/// - no earlier sample, a clock that went back (now before the last sample) or a gap of more
	///   than `maxCatchUpNanoseconds`: the single sample at `now`;
	/// - otherwise every step of `period` seconds after the last sample and before `now` (maybe none).
	/// The curve's argument is the sample time in seconds plus `phase`.
	VitalsDataComponent::TimeSeries samplesUpTo(std::optional<std::int64_t>& lastSampleTime, std::int64_t now, double period, double phase);
}
