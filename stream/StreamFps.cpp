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
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		if (frames == m_numberOfFrames.load(std::memory_order_relaxed))
			return;
		m_numberOfFrames.store(frames, std::memory_order_relaxed);
		requestClear();
	}

	int StreamFps::numberOfFrames() const
	{
		return m_numberOfFrames.load(std::memory_order_relaxed);
	}

	void StreamFps::setRounding(int decimals)
	{
		m_rounding.store(decimals, std::memory_order_relaxed);
	}

	int StreamFps::rounding() const
	{
		return m_rounding.load(std::memory_order_relaxed);
	}

	void StreamFps::setUpdateInterval(double seconds)
	{
		m_updateIntervalMs.store(seconds * 1000.0, std::memory_order_relaxed);
	}

	void StreamFps::setUseDeviceTimestamp(bool useDeviceTimestamp)
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		if (useDeviceTimestamp == m_useDeviceTimestamp.load(std::memory_order_relaxed))
			return;
		m_useDeviceTimestamp.store(useDeviceTimestamp, std::memory_order_relaxed);
		requestClear();
	}

	bool StreamFps::useDeviceTimestamp() const
	{
		return m_useDeviceTimestamp.load(std::memory_order_relaxed);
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
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		requestClear();
	}

	void StreamFps::requestClear()
	{
		// The count after the settings: a recording that sees it sees them too. The 0 after
		// the count (see update for why).
		m_clearRequests.fetch_add(1, std::memory_order_seq_cst);
		m_currentFps.store(0.0, std::memory_order_seq_cst);
	}

	inline void StreamFps::update()
	{
		double rate = 0.0;
		const size_t ringSize = static_cast<size_t>(m_ringFrames) + 1;
		if (m_timestamps.size() == ringSize)
		{
			const size_t newest = m_ringIndex == 0 ? static_cast<size_t>(m_ringFrames) : static_cast<size_t>(m_ringIndex) - 1;
			const size_t oldest = static_cast<size_t>(m_ringIndex);
			const std::uint64_t span = m_timestamps[newest] - m_timestamps[oldest];
			if (span != 0)
			{
				rate = m_ringFrames * 1000.0 / static_cast<double>(span);
				const int rounding = m_rounding.load(std::memory_order_relaxed);
				if (static_cast<unsigned>(rounding) <= 10u)
				{
					// Exact powers of ten, without a call to pow on every frame.
					static constexpr double powersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
					const double p = powersOfTen[rounding];
					rate = std::round(rate * p) / p;
				}
			}
		}
		const double previous = m_currentFps.load(std::memory_order_relaxed);
		if (rate != previous)
		{
			// A clear asked for while this rate was computed must not be undone by it: the
			// store and the second look at the count are ordered against the clear's count
			// and its store of 0, so that either the clear's 0 comes last or this sees the
			// clear and puts the 0 back.
			m_currentFps.store(rate, std::memory_order_seq_cst);
			m_changedFlag.store(true, std::memory_order_release);
			if (m_clearRequests.load(std::memory_order_seq_cst) != m_clearsSeen)
				m_currentFps.store(0.0, std::memory_order_seq_cst);
		}
		else
			m_changedFlag.store(false, std::memory_order_release);
	}

	void StreamFps::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		if (!data)
			return;
		const unsigned clears = m_clearRequests.load(std::memory_order_acquire);
		if (clears != m_clearsSeen)
		{
			m_clearsSeen = clears;
			clearRing();
		}
		const std::uint64_t t = m_useDeviceTimestamp.load(std::memory_order_relaxed) ? data->timestampDevice() : data->timestampArrival();
		const size_t ringSize = static_cast<size_t>(m_ringFrames) + 1;
		if (m_timestamps.size() >= ringSize)
		{
			m_timestamps[static_cast<size_t>(m_ringIndex)] = t;
			if (static_cast<size_t>(++m_ringIndex) == ringSize)
				m_ringIndex = 0;
		}
		else
			m_timestamps.push_back(t);

		const double intervalMs = m_updateIntervalMs.load(std::memory_order_relaxed);
		if (intervalMs <= 0.0 || static_cast<double>(t - m_lastUpdateTimestamp) >= intervalMs)
		{
			m_lastUpdateTimestamp = t;
			update();
		}
	}

	void StreamFps::clearRing()
	{
		m_ringFrames = m_numberOfFrames.load(std::memory_order_relaxed);
		m_timestamps.clear();
		m_timestamps.reserve(static_cast<size_t>(m_ringFrames) + 1);
		m_ringIndex = 0;
	}
}
