/*
 * Holds a packet's own copy of the instrument states and derives its device time from them. The
 * constructor stamps from the first instrument; createTrackingStreamData and update then call
 * stampFromInstruments to prefer the main one. Lookups scan the list in order and return copies.
 */
#include "stream/TrackingStreamData.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "stream/TrackingStream.h"

namespace Quellmar
{
	TrackingStreamData::TrackingStreamData(Stream* stream, std::vector<TrackingInstrument> instruments)
		: StreamData(stream)
		, m_instruments(std::move(instruments))
	{
		if (const TrackingStream* tracking = trackingStream())
		{
			const int expected = tracking->numInstruments(false);
			// A count of 0 is no mismatch, because a stream may keep its instruments outside the
			// store. A store of 3 with a packet of 2 logs the warning.
			if (expected != 0 && static_cast<size_t>(expected) != m_instruments.size())
				QLM_LOG_WARN("TrackingStreamData", "Number of instruments does not match the number of instruments of the TrackingStream");
		}
		if (!m_instruments.empty())
			StreamData::setTimestampDevice(m_instruments.front().timestamp);
	}

	TrackingStreamData::TrackingStreamData(const TrackingStreamData& other) = default;

	TrackingStreamData::~TrackingStreamData() = default;

	std::unique_ptr<StreamData> TrackingStreamData::clone() const
	{
		// The copy constructor is protected, so std::make_unique could not call it.
		return std::unique_ptr<StreamData>(new TrackingStreamData(*this));
	}

	std::vector<TrackingInstrument> TrackingStreamData::instruments() const
	{
		return m_instruments;
	}

	std::optional<TrackingInstrument> TrackingStreamData::instrument(const std::string& id) const
	{
		for (const TrackingInstrument& instrument : m_instruments)
			if (instrument.id.ID() == id)
				return instrument;
		return std::nullopt;
	}

	std::optional<TrackingInstrument> TrackingStreamData::instrumentByName(const std::string& name) const
	{
		for (const TrackingInstrument& instrument : m_instruments)
			if (instrument.id.name() == name)
				return instrument;
		return std::nullopt;
	}

	TrackingStream* TrackingStreamData::trackingStream() const
	{
		return dynamic_cast<TrackingStream*>(stream());
	}

	void TrackingStreamData::update(const TrackingStreamData* other)
	{
		if (!other)
		{
			QLM_LOG_ERROR("TrackingStreamData", "update: no packet given");
			return;
		}
		// Updating a packet from itself copies nothing but still renews the time stamp.
		if (other != this)
			m_instruments = other->m_instruments;

		std::optional<std::string> mainId;
		// The main instrument is that of this packet's stream, not of the stream `other` came
		// from.
		if (const TrackingStream* tracking = trackingStream())
			if (std::optional<TrackingInstrument> main = tracking->mainInstrument())
				mainId = main->id.ID();
		stampFromInstruments(mainId);

		if (other != this)
			updateComponents(other->components());
	}

	void TrackingStreamData::updateComponents(const DataComponentList& components)
	{
		if (&components != &this->components())
			this->components().assign(components);
	}

	void TrackingStreamData::stampFromInstruments(const std::optional<std::string>& mainId)
	{
		if (m_instruments.empty())
			return;
		if (mainId)
		{
			for (const TrackingInstrument& instrument : m_instruments)
			{
				if (instrument.id.ID() == *mainId)
				{
					if (instrument.active)
					{
						setTimestampDevice(instrument.timestamp);
						return;
					}
					// An inactive main instrument ends the search and leaves the choice to the
					// first entry, whose active flag is not checked. With A at time 5 and main
					// instrument B at 7, the stamp is 7 if B is active, else 5.
					break;
				}
			}
		}
		setTimestampDevice(m_instruments.front().timestamp);
	}
}
