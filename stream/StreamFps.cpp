#include "stream/StreamFps.h"

#include "stream/Stream.h"
#include "stream/StreamData.h"

#include <cmath>

namespace Quellmar
{
	StreamFps::StreamFps() = default;

	StreamFps::~StreamFps()
	{
		// End the connections before the members go: an emission on another thread may
		// otherwise still reach the slots while this object is half destroyed.
		disconnectAll();
	}

	void StreamFps::setNumberOfFrames(int frames)
	{
		if (frames < 1)
			frames = 1;
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		if (frames == m_numberOfFrames)
			return;
		m_numberOfFrames = frames;
		clear();
	}

	int StreamFps::numberOfFrames() const
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		return m_numberOfFrames;
	}

	void StreamFps::setRounding(int decimals)
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		m_rounding = decimals;
	}

	int StreamFps::rounding() const
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		return m_rounding;
	}

	void StreamFps::setUpdateInterval(double seconds)
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		m_updateIntervalMs = seconds * 1000.0;
	}

	void StreamFps::setUseDeviceTimestamp(bool useDeviceTimestamp)
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		if (useDeviceTimestamp == m_useDeviceTimestamp)
			return;
		m_useDeviceTimestamp = useDeviceTimestamp;
		clear();
	}

	bool StreamFps::useDeviceTimestamp() const
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		return m_useDeviceTimestamp;
	}

	double StreamFps::fps()
	{
		// The flag first: a rate computed meanwhile sets it again, so no change goes unseen.
		m_changedFlag.store(false, std::memory_order_relaxed);
		return m_currentFps.load(std::memory_order_acquire);
	}

	bool StreamFps::changed() const
	{
		return m_changedFlag.load(std::memory_order_acquire);
	}

	void StreamFps::connect(Stream* stream)
	{
		if (!stream)
			return;
		stream->signalNewData.connect(this, &StreamFps::onStreamData);
		stream->signalStateChanged.connect(this, [this](Stream::StateChange) { reset(); });
	}

	void StreamFps::disconnect(Stream* stream)
	{
		if (!stream)
			return;
		stream->signalNewData.disconnect(static_cast<const SignalReceiver*>(this));
		stream->signalStateChanged.disconnect(static_cast<const SignalReceiver*>(this));
	}

	void StreamFps::reset()
	{
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		clear();
	}

	void StreamFps::onStreamData(std::shared_ptr<const StreamData> data)
	{
		if (!data)
			return;
		std::lock_guard<std::mutex> lock(m_fpsMutex);
		const std::uint64_t t = m_useDeviceTimestamp ? data->timestampDevice() : data->timestampArrival();
		const size_t ringSize = static_cast<size_t>(m_numberOfFrames) + 1;
		if (m_timestamps.size() >= ringSize)
		{
			m_timestamps[static_cast<size_t>(m_ringIndex)] = t;
			m_ringIndex = static_cast<int>((static_cast<size_t>(m_ringIndex) + 1) % ringSize);
		}
		else
			m_timestamps.push_back(t);

		if (m_updateIntervalMs <= 0.0 || static_cast<double>(t - m_lastUpdateTimestamp) >= m_updateIntervalMs)
		{
			m_lastUpdateTimestamp = t;
			update();
		}
	}

	void StreamFps::clear()
	{
		m_timestamps.clear();
		m_timestamps.reserve(static_cast<size_t>(m_numberOfFrames) + 1);
		m_ringIndex = 0;
		m_currentFps.store(0.0, std::memory_order_release);
	}

	void StreamFps::update()
	{
		double rate = 0.0;
		const size_t ringSize = static_cast<size_t>(m_numberOfFrames) + 1;
		if (m_timestamps.size() == ringSize)
		{
			const size_t newest = m_ringIndex == 0 ? static_cast<size_t>(m_numberOfFrames) : static_cast<size_t>(m_ringIndex) - 1;
			const size_t oldest = static_cast<size_t>(m_ringIndex);
			const double span = static_cast<double>(m_timestamps[newest] - m_timestamps[oldest]);
			if (span != 0.0)
			{
				rate = m_numberOfFrames * 1000.0 / span;
				if (static_cast<unsigned>(m_rounding) <= 10u)
				{
					// Exact powers of ten, without a call to pow on every frame.
					static constexpr double powersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
					const double p = powersOfTen[m_rounding];
					rate = std::round(rate * p) / p;
				}
			}
		}
		const double previous = m_currentFps.load(std::memory_order_relaxed);
		if (rate != previous)
		{
			m_currentFps.store(rate, std::memory_order_release);
			m_changedFlag.store(true, std::memory_order_release);
		}
		else
			m_changedFlag.store(false, std::memory_order_release);
	}
}
