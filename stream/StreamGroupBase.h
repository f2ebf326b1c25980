#pragma once

#include "host/core/CompoundData.h"
#include "host/core/NotCopyable.h"
#include "host/core/Signal.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	class CompoundStreamData;
	class Stream;
	class StreamData;
	class SubstreamBase;

	/// Interface of every stream group: one stream, the proxy stream, that owns further streams,
	/// its members, and can deliver their frames together.
	///
	/// To the host's data model a group is a compound data object whose children are the
	/// streams of its members. `signalChildAdded` is emitted on the thread that adds a member
	/// (members are added on the GUI thread); `signalChildAboutToBeRemoved` always on the GUI thread.
	///
	/// The proxy stream and its members call back on the group's producer; what a slot there may do
	/// to them is the contract of docs/architecture.md, "Ending an owner from its own callback".
	class StreamGroupBase
		: public Utils::NotCopyable
		, public CompoundData
		, public SignalReceiver
	{
	public:
		StreamGroupBase();
		~StreamGroupBase() override;

		/// The stream of every member, in the order they were added.
		DataList children() const override = 0;

		/// The group's own stream.
		virtual Stream* proxyStream() = 0;
		/// A copy of the list of the members' streams, in the order they were added.
		virtual std::vector<Stream*> substreams() const = 0;
		/// Takes a member over; false (with a warning) when the member belongs to another group.
		virtual bool addSubstream(std::unique_ptr<SubstreamBase> substream) = 0;
		/// Removes the member standing for `stream`; the removal itself runs on the GUI thread.
		/// False (with a warning) when `stream` is no member.
		virtual bool removeSubstream(Stream* stream) = 0;

		/// One emission per compound frame, on the producer's thread.
		SignalImpl<true, std::shared_ptr<const CompoundStreamData>> signalNewCompoundData;

	protected:
		/// What a removal handed to the GUI thread holds instead of the group itself: the group
		/// clears `alive` (under `mutex`) when it goes, and the removal runs only while it is set.
		struct Lifeline
		{
			std::mutex mutex;
			bool alive = true;
		};

		/// Announces one member record of a compound frame on the `signalNewData` of its stream.
		/// A tracking record meant for a tracking substream first brings the substream's
		/// instruments up to date (with their signals). An exception from a receiver is logged
		/// and goes no further.
		static void announceSubstreamData(const std::shared_ptr<const StreamData>& record);

		/// Emits the proxy stream's record on its `signalNewData`; exceptions of receivers are logged.
		static void announceProxyData(Stream* proxy, const std::shared_ptr<const StreamData>& record);

		/// Emits the frame on `signalNewCompoundData`; exceptions of receivers are logged.
		void announceCompoundData(const std::shared_ptr<const CompoundStreamData>& frame);

		/// Logs the warning of a rejected member.
		static void logForeignSubstream();
		/// Logs the warning of a removal of a stream that is no member.
		static void logUnknownSubstream();
	};
}
