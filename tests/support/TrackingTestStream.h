#pragma once

#include "host/core/Log.h"
#include "host/core/ThreadName.h"
#include "stream/TrackingStream.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	/// A tracking stream without a worker whose hooks succeed; the test drives its store, by hand
	/// or through a producer thread that emits packets at a chosen rate.
	class TestTrackingStream : public TrackingStream
	{
	public:
		/// Changes the store before packet `n` (counted from 0) and returns what it changed.
		using PacketUpdate = std::function<Flags<InstrumentModification>(ThreadSafeInstrumentsBase& store, std::uint64_t n)>;

		explicit TestTrackingStream(const std::string& name = "Tracking test stream")
			: TrackingStream(name)
		{
		}
		/// Closes the stream first, as every concrete stream does, then stops the producer
		/// before anything it uses goes.
		~TestTrackingStream() override
		{
			closeForDestruction();
			stopProducing();
		}

		ThreadingMode threadingMode() const override { return NoWorkerThread; }

		std::vector<TrackingInstrument> devices() const override
		{
			if (deviceList)
				return *deviceList;
			return TrackingStream::devices();
		}
		bool supportsMainInstrumentSelection() const override { return selection; }
		bool supportsInstrumentRenaming() const override { return renaming; }

		ThreadSafeInstrumentsBase& store() const { return instrumentStore(); }

		/// Creates `count` instruments with the IDs prefix + 0, 1, ... (names "Instrument 0", ...,
		/// model number "M" + index), active, and announces them.
		void addInstruments(int count, const std::string& prefix = "tool")
		{
			Flags<InstrumentModification> changed;
			for (int i = 0; i < count; ++i)
				changed |= store().create(TrackerID(prefix + std::to_string(i), "M" + std::to_string(i), "Instrument " + std::to_string(i)), true);
			emitSignals(changed);
		}

		/// The update of the default producer: instrument i of packet n gets the quality
		/// ((n + i) mod 1000) / 1000, the time stamp n and a pose translated by n along x.
		static Flags<InstrumentModification> defaultUpdate(ThreadSafeInstrumentsBase& store, std::uint64_t n)
		{
			Flags<InstrumentModification> changed;
			std::uint64_t i = 0;
			for (const TrackingInstrument& instrument : store.instruments())
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose(0, 3) = static_cast<double>(n);
				const double quality = static_cast<double>((n + i) % 1000) / 1000.0;
				changed |= store.update(instrument.id.ID(), pose, quality, n, 0);
				++i;
			}
			return changed;
		}

		/// Starts a thread that `rate` times per second runs `update` (default: `defaultUpdate`) on
		/// the store and announces what it changed, as a producer of a real stream does: instrument
		/// and main-instrument changes first, then a packet when data changed. A producer already
		/// running is stopped first.
		void startProducing(double rate, PacketUpdate update = {})
		{
			stopProducing();
			if (!update)
				update = &TestTrackingStream::defaultUpdate;
			const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
			{
				std::lock_guard<std::mutex> lock(m_producerMutex);
				m_stopProducer = false;
			}
			m_producer = std::thread([this, period, update]() { produce(period, update); });
		}

		/// Stops the producer thread and waits for it; nothing is emitted afterwards.
		void stopProducing()
		{
			{
				std::lock_guard<std::mutex> lock(m_producerMutex);
				m_stopProducer = true;
			}
			m_producerCondition.notify_all();
			if (m_producer.joinable())
				m_producer.join();
		}

		/// Number of packets the producer emitted.
		std::uint64_t packetsProduced() const
		{
			std::lock_guard<std::mutex> lock(m_producerMutex);
			return m_packetsProduced;
		}

		/// The newest packet the producer emitted; null before the first.
		std::shared_ptr<const TrackingStreamData> lastPacket() const
		{
			std::lock_guard<std::mutex> lock(m_producerMutex);
			return m_lastPacket;
		}

		/// Waits until the producer emitted at least `count` packets; false after the time-out.
		bool waitForPackets(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
		{
			std::unique_lock<std::mutex> lock(m_producerMutex);
			return m_packetsCondition.wait_for(lock, timeout, [&] { return m_packetsProduced >= count; });
		}

		/// Instruments kept outside the store, when set.
		std::optional<std::vector<TrackingInstrument>> deviceList;
		bool selection = true;
		bool renaming = true;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }

	private:
		void produce(std::chrono::steady_clock::duration period, const PacketUpdate& update)
		{
			try
			{
				Threading::setCurrentThreadName("TrackingTestProducer");
				auto next = std::chrono::steady_clock::now();
				for (std::uint64_t n = 0;; ++n)
				{
					{
						std::unique_lock<std::mutex> lock(m_producerMutex);
						if (m_producerCondition.wait_until(lock, next, [this] { return m_stopProducer; }))
							return;
					}
					const Flags<InstrumentModification> changed = update(store(), n);
					Flags<InstrumentModification> announce = changed;
					announce.reset(InstrumentModification::DataChanged);
					emitSignals(announce);
					if (changed.test(InstrumentModification::DataChanged))
					{
						std::shared_ptr<const TrackingStreamData> packet(createTrackingStreamData());
						signalNewData.emitSignal(packet);
						{
							std::lock_guard<std::mutex> lock(m_producerMutex);
							m_lastPacket = packet;
							++m_packetsProduced;
						}
						m_packetsCondition.notify_all();
					}
					// Paced on a fixed grid: a late wake-up is made up by the next packets, but
					// after a longer stall (50 periods) it starts again from now instead of
					// emitting all the missed packets in a burst.
					next += period;
					const auto now = std::chrono::steady_clock::now();
					if (next + 50 * period < now)
						next = now;
				}
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("Core.Threading.StoppableThread", std::string("Caught unhandled exception in thread: ") + e.what());
			}
			catch (...)
			{
				QLM_LOG_ERROR("Core.Threading.StoppableThread", "Caught unhandled exception in thread.");
			}
		}

		mutable std::mutex m_producerMutex;
		std::condition_variable m_producerCondition;
		mutable std::condition_variable m_packetsCondition;
		bool m_stopProducer = false;
		std::uint64_t m_packetsProduced = 0;
		std::shared_ptr<const TrackingStreamData> m_lastPacket;
		std::thread m_producer;
	};
}
