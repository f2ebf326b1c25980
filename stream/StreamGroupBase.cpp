/*
 * Delivers the parts of one compound frame to their receivers and keeps a throwing receiver from
 * stopping the rest. The group template calls the announcers in turn on the producer's thread: the
 * proxy record, the whole frame, then, if asked, the member records. Each announcer passes its
 * emission as a lambda to one shared wrapper, which runs it and logs what it throws. Two further
 * helpers log the template's refusals to add or remove a member.
 */
#include "stream/StreamGroupBase.h"

#include "host/core/Log.h"
#include "stream/CompoundStreamData.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"
#include "stream/TrackingStreamData.h"
#include "stream/TrackingSubstream.h"

#include <exception>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamGroupBaseCategory = "StreamGroup";

		/// Runs one announcement; an exception of a receiver is logged, so that the remaining
		/// records of the frame are still announced and removed members still released.
		template <typename F>
		void announceGuarded(const char* what, F&& announce)
		{
			try
			{
				// Runs before this function returns, so the callers' lambdas may capture their
				// locals by reference.
				announce();
			}
			catch (const std::exception& e)
			{
				// Asked first so that the message string is built only when it will be logged.
				if (Log::isAccepted(Log::Error, kStreamGroupBaseCategory))
					Log::log(Log::Error, kStreamGroupBaseCategory, std::string("A receiver of ") + what + " threw an exception: " + e.what(), "", -1);
			}
			catch (...)
			{
				if (Log::isAccepted(Log::Error, kStreamGroupBaseCategory))
					Log::log(Log::Error, kStreamGroupBaseCategory, std::string("A receiver of ") + what + " threw an unknown exception.", "", -1);
			}
		}
	}

	StreamGroupBase::StreamGroupBase() = default;

	StreamGroupBase::~StreamGroupBase() = default;

	void StreamGroupBase::announceSubstreamData(const std::shared_ptr<const StreamData>& record)
	{
		if (!record)
			return;
		// The record itself names its target; one without a stream is skipped silently.
		Stream* stream = record->stream();
		if (!stream)
			return;
		// A tracking substream learns the frame's instruments (and announces their changes)
		// before the record itself reaches its receivers.
		if (const auto* tracking = dynamic_cast<const TrackingStreamData*>(record.get()))
			if (auto* substream = dynamic_cast<TrackingSubstream*>(stream))
				announceGuarded("a substream's instrument change", [&] { substream->setInstruments(tracking->instruments()); });
		// Guarded separately, so the record still goes out when the instrument change above threw.
		announceGuarded("a substream frame", [&] { stream->emitNewData(record); });
	}

	void StreamGroupBase::announceProxyData(Stream* proxy, const std::shared_ptr<const StreamData>& record)
	{
		// A frame may carry no proxy record, so this is no error.
		if (!proxy || !record)
			return;
		announceGuarded("a proxy stream frame", [&] { proxy->emitNewData(record); });
	}

	void StreamGroupBase::announceCompoundData(const std::shared_ptr<const CompoundStreamData>& frame)
	{
		announceGuarded("a compound frame", [&] { signalNewCompoundData.emitSignal(frame); });
	}

	void StreamGroupBase::logForeignSubstream()
	{
		QLM_LOG_WARN(kStreamGroupBaseCategory, "Substream parent must be equivalent to this stream group");
	}

	void StreamGroupBase::logUnknownSubstream()
	{
		QLM_LOG_WARN(kStreamGroupBaseCategory, "Removal of substream failed. Substream not found.");
	}
}
