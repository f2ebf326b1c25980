/*
 * Listens to one stream and holds on to its newest matching packet, so that a reader on another
 * thread can fetch a private copy. Each packet replaces the one before it and is then announced,
 * with a mutex guarding the exchange between both sides.
 */
#include "display/PolyDataStreamVisualizationAlgorithm.h"

#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"

namespace Quellmar
{
	PolyDataStreamVisualizationAlgorithm::PolyDataStreamVisualizationAlgorithm(PolyDataStream* stream)
		: m_stream(stream)
	{
		if (m_stream)
			m_stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
	}

	PolyDataStreamVisualizationAlgorithm::~PolyDataStreamVisualizationAlgorithm()
	{
		// No packet arrives any more once this returns.
		disconnectAll();
		std::lock_guard<std::mutex> lock(m_dataMutex);
		m_latestData.reset();
	}

	bool PolyDataStreamVisualizationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<PolyDataStream*>(data[0]);
		if (!stream)
			return false;
		if (out)
			*out = new PolyDataStreamVisualizationAlgorithm(stream);
		return true;
	}

	void PolyDataStreamVisualizationAlgorithm::compute() { setStatus(StatusSuccess); }

	void PolyDataStreamVisualizationAlgorithm::onStreamData(std::shared_ptr<const StreamData> data)
	{
		// Packets of another type end here and leave the stored one in place.
		auto packet = std::dynamic_pointer_cast<const PolyDataStreamData>(data);
		if (!packet)
			return;
		{
			std::lock_guard<std::mutex> lock(m_dataMutex);
			m_latestData = std::move(packet);
		}
		// Emitted after the lock is released: a receiver may call `polyDataStreamData` from its
		// handler, which locks the same non-recursive mutex.
		signalOutputChanged.emitSignal();
	}

	std::unique_ptr<PolyDataStreamData> PolyDataStreamVisualizationAlgorithm::polyDataStreamData() const
	{
		std::lock_guard<std::mutex> lock(m_dataMutex);
		if (!m_latestData)
			return nullptr;
		return std::make_unique<PolyDataStreamData>(*m_latestData);
	}
}
