#pragma once

// What a row of EndedInItsOwnCallbackNet offers for the way "ended and started again beside its
// last record" (`EndedAndStartedBesideItsLastRecord`): an owner whose own thread ends a pass, held
// there at the pass's last record (after it took that record, before it passes the owner's gate),
// and what the suite counts of its records.

#include "host/core/PlaybackTimer.h"
#include "stream/Stream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace Quellmar::Test
{
	/// The hold at the last record of a pass and the records counted, for the rows of that way.
	class LastRecordHold
	{
	public:
		virtual ~LastRecordHold() = default;
		/// At the next pass's last record, on the owner's thread, calls `held` (once) and goes on when
		/// it returns.
		virtual void holdAtLastRecord(std::function<void()> held) = 0;
		/// While held: whether the end asked for from outside now waits for the held record.
		virtual bool endWaitsForTheHeldRecord() const = 0;
		/// The records emitted so far.
		virtual int records() const = 0;
		/// The records a start made now plays before its pass ends.
		virtual int recordsOfTheNextPass() const = 0;
		/// Whether the owner is at rest after a pass that ended by itself.
		virtual bool endedByItself() const = 0;
	};

	/// The hold of a playback row: its timer's callback of the pass's last index, held inside the
	/// timer's pass of its gate, before it reaches the stream's gate (where the stream's stop waits
	/// for it; `PlaybackTimer::setHookForTesting`).
	class PlaybackLastRecordHold : public LastRecordHold
	{
	public:
		void holdAtLastRecord(std::function<void()> held) override
		{
			auto armed = std::make_shared<std::atomic<bool>>(true);
			m_timer->setHookForTesting([this, armed, held = std::move(held)](int index, bool inPass) {
				if (!inPass || index != m_passLength - 1 || !armed->exchange(false))
					return;
				m_heldRun = m_timer->runCount();
				held();
			});
		}
		bool endWaitsForTheHeldRecord() const override { return m_timer->runCount() != m_heldRun.load(); }
		int records() const override { return m_records.load(); }
		int recordsOfTheNextPass() const override { return m_passLength - m_index(); }
		bool endedByItself() const override { return m_stream->currentState() == Stream::Open; }

	protected:
		/// The playback (its stream, timer and index), whose passes are `passLength` records long.
		void watchPlayback(Stream& stream, Threading::PlaybackTimer& timer, int passLength, std::function<int()> index)
		{
			m_stream = &stream;
			m_timer = &timer;
			m_passLength = passLength;
			m_index = std::move(index);
			stream.signalNewData.connect([this](std::shared_ptr<const StreamData>) { ++m_records; });
		}

	private:
		Stream* m_stream = nullptr;
		Threading::PlaybackTimer* m_timer = nullptr;
		int m_passLength = 0;
		std::function<int()> m_index;
		std::atomic<int> m_records{0};
		std::atomic<std::uint64_t> m_heldRun{0};
	};
}
