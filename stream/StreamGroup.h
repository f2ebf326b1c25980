#pragma once

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "stream/CompoundStreamData.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"
#include "stream/StreamGroupBase.h"
#include "stream/SubstreamBase.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// The group part of a concrete stream group `T`.
	///
	/// `T` derives first from its stream class (ultimately `Stream`) and then from
	/// `StreamGroup<T>`; the `T` object is the group's proxy stream. Because of that order the
	/// group part, and with it every member, is destroyed while the proxy stream still exists.
	///
	/// Members are added on the GUI thread and removed only there: `removeSubstream` from
	/// another thread hands the removal to the GUI thread. A removed member is no longer
	/// listed, but lives on until the end of the next `emitMainAndSubSignals` (on the
	/// producer's thread) or until the group goes, so that a producer that took its list of
	/// members before the removal never reaches a destroyed stream. Producers therefore take
	/// the list afresh for every frame.
	///
	/// The list mutex is held for list operations and copies only: no signal is emitted and
	/// no member is destroyed while it is held, so receivers may call back into the group.
	///
	/// The proxy's and the members' frames come on the group's producer (its worker), each through
	/// the gate of the stream that emits it. What a slot there may do to the group or to a member
	/// (stop or close it, wait for that, destroy it) is the contract of the streams of the stream
	/// core (docs/architecture.md, "Ending an owner from its own callback").
	template <typename T>
	class StreamGroup : public StreamGroupBase
	{
	public:
		StreamGroup()
			: m_lifeline(std::make_shared<Lifeline>())
		{
		}

		/// Destroys the removed members, then the others in the order they were added; each
		/// closes its stream and waits for the close. A removal still queued for the GUI
		/// thread does nothing once the group has begun to go. Nothing else may use the group
		/// while it is destroyed; the concrete group stops its producer before this runs.
		~StreamGroup() override
		{
			{
				// Waits for a removal that is running on the GUI thread right now.
				std::lock_guard<std::mutex> lock(m_lifeline->mutex);
				m_lifeline->alive = false;
			}
			std::vector<std::unique_ptr<SubstreamBase>> removed;
			std::vector<std::unique_ptr<SubstreamBase>> owned;
			{
				std::lock_guard<std::mutex> lock(m_substreamsMutex);
				removed.swap(m_removedSubstreams);
				owned.swap(m_ownedSubstreams);
				m_substreamStreams.clear();
			}
			destroyInOrder(removed);
			destroyInOrder(owned);
		}

		/// The `T` object.
		Stream* proxyStream() override { return static_cast<T*>(this); }

		DataList children() const override
		{
			DataList list;
			std::lock_guard<std::mutex> lock(m_substreamsMutex);
			for (Stream* stream : m_substreamStreams)
				list.add(stream);
			return list;
		}

		std::vector<Stream*> substreams() const override
		{
			std::lock_guard<std::mutex> lock(m_substreamsMutex);
			return m_substreamStreams;
		}

		/// Takes the member over and announces its stream on `signalChildAdded` (on the calling
		/// thread). A member whose parent is another group, or none, is refused with a warning
		/// and destroyed with the argument.
		bool addSubstream(std::unique_ptr<SubstreamBase> substream) override
		{
			if (!substream || substream->parent() != static_cast<StreamGroupBase*>(this))
			{
				logForeignSubstream();
				return false;
			}
			Stream* stream = substream->stream();
			{
				std::lock_guard<std::mutex> lock(m_substreamsMutex);
				m_ownedSubstreams.push_back(std::move(substream));
				m_substreamStreams.push_back(stream);
			}
			signalChildAdded.emitSignal(stream);
			return true;
		}

		/// On the GUI thread the member is taken out at once; from any other thread the removal
		/// is scheduled on the GUI thread and true means it was scheduled (the member stays
		/// listed until the GUI thread has run it).
		bool removeSubstream(Stream* stream) override
		{
			if (!isListed(stream))
			{
				logUnknownSubstream();
				return false;
			}
			if (QtHelpers::isMainThread())
			{
				removeSubstreamImpl(stream);
				return true;
			}
			// The queued removal holds the lifeline, not the group: it runs only while the
			// group exists, and the group waits for it to finish before it goes.
			std::shared_ptr<Lifeline> lifeline = m_lifeline;
			QtHelpers::runOnMainThread(
				[lifeline, this, stream] {
					std::lock_guard<std::mutex> lock(lifeline->mutex);
					if (lifeline->alive)
						removeSubstreamImpl(stream);
				},
				0);
			return true;
		}

		/// The part of a removal that runs on the GUI thread: announces the stream on
		/// `signalChildAboutToBeRemoved`, then moves the member out of the lists into the
		/// removed members, which the next compound frame (or the group's end) destroys.
		/// A stream that is no longer a member (removed twice) is neither announced nor touched.
		void removeSubstreamImpl(Stream* stream)
		{
			if (!isListed(stream))
				return;
			try
			{
				signalChildAboutToBeRemoved.emitSignal(stream);
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("StreamGroup", std::string("A receiver of a substream removal threw an exception: ") + e.what());
			}
			catch (...)
			{
				QLM_LOG_ERROR("StreamGroup", "A receiver of a substream removal threw an unknown exception.");
			}

			std::lock_guard<std::mutex> lock(m_substreamsMutex);
			m_substreamStreams.erase(std::remove(m_substreamStreams.begin(), m_substreamStreams.end(), stream), m_substreamStreams.end());
			auto taken = std::stable_partition(m_ownedSubstreams.begin(), m_ownedSubstreams.end(),
											   [stream](const std::unique_ptr<SubstreamBase>& member) { return member->stream() != stream; });
			for (auto it = taken; it != m_ownedSubstreams.end(); ++it)
				m_removedSubstreams.push_back(std::move(*it));
			m_ownedSubstreams.erase(taken, m_ownedSubstreams.end());
		}

		/// Announces one compound frame, synchronously on the calling thread (the producer):
		/// the proxy record on the proxy stream's `signalNewData` (when there is one), the
		/// frame on `signalNewCompoundData`, then, with `emitSubstreamData`, every member record
		/// in the frame's order on its stream's `signalNewData` (a tracking substream's
		/// instruments are brought up to date first). Members removed before this call are
		/// destroyed at its end, after every record has been announced.
		void emitMainAndSubSignals(std::shared_ptr<const CompoundStreamData> frame, bool emitSubstreamData)
		{
			if (frame)
			{
				announceProxyData(proxyStream(), frame->proxyStreamData());
				announceCompoundData(frame);
				if (emitSubstreamData)
					for (const std::shared_ptr<const StreamData>& record : frame->substreamsStreamData())
						announceSubstreamData(record);
			}
			else
				QLM_LOG_WARN("StreamGroup", "A stream group was given no frame to announce.");

			// Taken out under the lock, destroyed after it: a member's close may run slots that
			// call back into the group.
			std::vector<std::unique_ptr<SubstreamBase>> removed;
			{
				std::lock_guard<std::mutex> lock(m_substreamsMutex);
				removed.swap(m_removedSubstreams);
			}
			destroyInOrder(removed);
		}

	private:
		bool isListed(Stream* stream) const
		{
			std::lock_guard<std::mutex> lock(m_substreamsMutex);
			return stream && std::find(m_substreamStreams.begin(), m_substreamStreams.end(), stream) != m_substreamStreams.end();
		}

		static void destroyInOrder(std::vector<std::unique_ptr<SubstreamBase>>& members)
		{
			for (std::unique_ptr<SubstreamBase>& member : members)
				member.reset();
			members.clear();
		}

		/// Guards the three lists below.
		mutable std::mutex m_substreamsMutex;
		/// The members, in the order they were added.
		std::vector<std::unique_ptr<SubstreamBase>> m_ownedSubstreams;
		/// The stream of each member, in the same order; not owning.
		std::vector<Stream*> m_substreamStreams;
		/// Members taken out of the group, in the order of removal, waiting to be destroyed.
		std::vector<std::unique_ptr<SubstreamBase>> m_removedSubstreams;
		/// Shared with removals queued for the GUI thread.
		std::shared_ptr<Lifeline> m_lifeline;
	};
}
