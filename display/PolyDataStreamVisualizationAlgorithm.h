#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/DataList.h"
#include "host/core/SignalReceiver.h"

#include <memory>
#include <mutex>

namespace Quellmar
{
	class PolyDataStream;
	class PolyDataStreamData;
	class StreamData;

	/// Follows one poly-data stream and keeps its newest packet for the visualization panel,
	/// announcing each packet on `signalOutputChanged` (on the producing thread). It produces
	/// no data for the data model.
	class PolyDataStreamVisualizationAlgorithm
		: public Algorithm
		, public SignalReceiver
	{
	public:
		/// Follows `stream` (may be null) from now on.
		explicit PolyDataStreamVisualizationAlgorithm(PolyDataStream* stream);
		~PolyDataStreamVisualizationAlgorithm() override;

		/// True exactly when `data` is one poly-data stream; `*out` (when given) then receives a
		/// new algorithm over it.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Succeeds (status 0) and does nothing else: the algorithm follows its stream anyway.
		void compute() override;

		/// Keeps the packet when it is a poly-data packet and announces it (producing thread).
		void onStreamData(std::shared_ptr<const StreamData> data);

		/// A deep copy of the newest packet; null before the first.
		std::unique_ptr<PolyDataStreamData> polyDataStreamData() const;

		PolyDataStream* stream() const { return m_stream; }

	private:
		PolyDataStream* m_stream = nullptr;
		std::shared_ptr<const PolyDataStreamData> m_latestData;
		mutable std::mutex m_dataMutex;
	};
}
