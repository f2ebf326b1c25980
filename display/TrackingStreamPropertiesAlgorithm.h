#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/SignalReceiver.h"

namespace Quellmar
{
	class DataList;
	class Properties;
	class TrackingStream;

	/// Carries one tracking stream for its properties window and stores three of the stream's
	/// properties in configurations: "registration" (the stream's matrix), "Components" (a
	/// sub-block holding the stream's instrument calibrations under
	/// "InstrumentCalibrationDataComponent") and "mainInstrument" (the main instrument's ID).
	/// Computes nothing.
	///
	/// The algorithm forgets its stream when the stream is deleted (`trackingStream` is null
	/// from then on and configuration does nothing). Used on the GUI thread.
	class TrackingStreamPropertiesAlgorithm
		: public Algorithm
		, public SignalReceiver
	{
	public:
		explicit TrackingStreamPropertiesAlgorithm(TrackingStream* stream);
		~TrackingStreamPropertiesAlgorithm() override;

		/// True exactly for a list of one tracking stream; then `out`, when given, receives a new
		/// algorithm for it.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Success; nothing else.
		void compute() override;

		/// Applies a stored block, all of it or, when any key is unusable (a registration that is
		/// not a matrix of finite numbers, a calibration block that cannot be read, a key of the
		/// wrong type), nothing: the request is refused with an error naming the key. A block
		/// without "Components" leaves the stream's calibrations as they are.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		TrackingStream* trackingStream() const { return m_stream; }

	private:
		TrackingStream* m_stream = nullptr;
	};
}
