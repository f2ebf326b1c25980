/*
 * Turns incoming OpenIGTLink messages into tracking packets. The constructor registers `receive`
 * with the device binding; `receive` filters by type and name, converts the message to instruments
 * and hands them to `handleIncomingTrackingInformation`, which updates the device list and emits
 * the packet. The item table and the device list are guarded by `m_mutex`, which is released
 * before the packet is emitted, so a slot can call `devices()` without deadlock.
 */
#include "igtl/IgtlTrackingStream.h"

#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/IgtlCompat.h"
#include "igtl/TrackingMessage.h"
#include "stream/TrackingStreamData.h"

#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <algorithm>
#include <cmath>

namespace Quellmar::IGTL
{
	namespace
	{
		/// Whole milliseconds of a header time. The header holds seconds in 32-bit fixed point, so a
		/// time sent as whole milliseconds comes back a fraction of a nanosecond short of it: the
		/// value is taken to the nearest microsecond first, then truncated.
		std::uint64_t headerMilliseconds(double milliseconds)
		{
			// A sent time of 1500 ms may arrive as 1499.9999998: times 1000 and rounded it is
			// 1500000, divided again 1500. Truncating the raw value would give 1499.
			return truncatedMilliseconds(std::round(milliseconds * 1000.0) / 1000.0);
		}
	}

	IgtlTrackingStream::IgtlTrackingStream(Connection& connection, const std::string& name, const std::string& igtlType)
		: TrackingStream(name)
		, Device(&connection, name, igtlType, supportedIgtlTypes())
	{
		if (m_impl)
			m_impl->addCallback([this](const ParsedMessage& message) { return receive(message); });
	}

	IgtlTrackingStream::~IgtlTrackingStream()
	{
		// Both calls belong in this destructor's body: the callback captures `this` and uses
		// `m_mutex`, `m_items` and `m_devices`, which are gone by the time the base destructors
		// run.
		closeForDestruction();
		releaseBinding();
	}

	std::vector<std::string> IgtlTrackingStream::supportedIgtlTypes()
	{
		return {SupportedTypes::TRACKING_QLM, SupportedTypes::TDATA, SupportedTypes::TRANSFORM};
	}

	Data::Kind IgtlTrackingStream::kind() const { return Data::Kind::TrackingStream; }

	bool IgtlTrackingStream::supportsInstrumentRenaming() const { return false; }

	// Packets are pushed from `receive`, so the open, close, start and stop hooks have nothing to
	// do but report success.
	bool IgtlTrackingStream::openImpl() { return true; }
	bool IgtlTrackingStream::closeImpl() { return true; }
	bool IgtlTrackingStream::startImpl() { return true; }
	bool IgtlTrackingStream::stopImpl() { return true; }

	Stream::WorkResult IgtlTrackingStream::doWork() { return WorkResult{std::nullopt, false}; }

	std::vector<TrackingInstrument> IgtlTrackingStream::devices() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_devices;
	}

	bool IgtlTrackingStream::acceptsName(const std::string& devicePart, const std::string& itemName) const
	{
		const std::string& device = deviceName();
		if (devicePart == device)
			return true;
		if (igtlType() == SupportedTypes::TDATA)
			return false;
		// With the device name "Tracker01", the part "Track" and the item "Probe" are accepted,
		// while "Track" with an empty item is refused. An exact device name has already passed
		// above, even without an item.
		return !itemName.empty() && String::startsWith(device, devicePart);
	}

	std::string IgtlTrackingStream::itemIdLocked(const std::string& item)
	{
		// The lookup comes before the limit check, so known names keep working when the table is
		// full. Entries are not removed, which keeps each ID stable: "A", "B", "A" give "igtl-0",
		// "igtl-1", "igtl-0".
		const auto found = std::find(m_items.begin(), m_items.end(), item);
		if (found != m_items.end())
			return "igtl-" + std::to_string(found - m_items.begin());
		if (m_items.size() >= maxItems)
			return {};
		m_items.push_back(item);
		return "igtl-" + std::to_string(m_items.size() - 1);
	}

	bool IgtlTrackingStream::receive(const ParsedMessage& message)
	{
		if (!message.message)
			return false;
		const std::string type = Compat::GetMessageType(*message.message);
		if (type != igtlType())
			return false;
		if (!acceptsName(message.deviceName, message.itemName))
			return false;

		std::vector<TrackingInstrument> instruments;
		if (type == SupportedTypes::TRANSFORM || type == SupportedTypes::TRACKING_QLM)
		{
			// A TRANSFORM message takes this full quality; only TRACKING_QLM replaces it with its
			// own value.
			double quality = 1.0;
			igtl::TransformMessage* transform = nullptr;
			if (type == SupportedTypes::TRACKING_QLM)
			{
				auto* own = dynamic_cast<TrackingMessage*>(message.message);
				if (!own)
					return false;
				quality = static_cast<double>(own->quality);
				transform = own;
			}
			else
			{
				transform = dynamic_cast<igtl::TransformMessage*>(message.message);
				// A TRACKING_QLM object under the TRANSFORM name would pass the cast: the class must be the type's.
				if (!transform || dynamic_cast<TrackingMessage*>(message.message))
					return false;
			}
			std::string id;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				id = itemIdLocked(message.itemName);
				if (id.empty() && !m_itemLimitLogged)
				{
					m_itemLimitLogged = true;
					QLM_LOG_ERROR("IgtlTrackingStream", name() + ": more than " + std::to_string(maxItems) +
															" instrument names; messages of further names are refused.");
				}
			}
			if (id.empty())
				return false;
			instruments.emplace_back(TrackerID(id, "", message.itemName), IGTL::igtlToMatrix(*transform), quality,
									 headerMilliseconds(message.deviceTimestampMs), 0, true);
		}
		else if (type == SupportedTypes::TDATA)
		{
			auto* tdata = dynamic_cast<igtl::TrackingDataMessage*>(message.message);
			if (!tdata)
				return false;
			instruments = IGTL::igtlToInstruments(*tdata);
		}

		if (instruments.empty())
		{
			QLM_LOG_ERROR("IgtlTrackingStream", "Failed to parse incoming message");
			return false;
		}
		handleIncomingTrackingInformation(std::move(instruments), message.arrivalTime);
		return true;
	}

	void IgtlTrackingStream::handleIncomingTrackingInformation(std::vector<TrackingInstrument> instruments,
																 const std::chrono::system_clock::time_point& arrival)
	{
		// Checked before the device list is touched, so a dropped message leaves `devices()`
		// unchanged. `receive` has already assigned its item ID by then.
		if (currentState() != Running)
			return;
		// Passed without a move, because the timestamp and the device list below still need the
		// instruments.
		auto packet = std::make_shared<TrackingStreamData>(this, instruments);
		if (!instruments.empty())
			packet->setTimestampDevice(instruments.front().timestamp);
		packet->setTimestampArrival(arrival);
		const bool perItem = igtlType() != SupportedTypes::TDATA;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!perItem)
				m_devices = std::move(instruments);
			else
			{
				for (TrackingInstrument& instrument : instruments)
				{
					auto same = std::find_if(m_devices.begin(), m_devices.end(),
											 [&](const TrackingInstrument& held) { return held.id.ID() == instrument.id.ID(); });
					if (same != m_devices.end())
						*same = std::move(instrument);
					else
						m_devices.push_back(std::move(instrument));
				}
				// Appending alone does not give ID order: an item first seen while the stream was
				// stopped has a low number but may be appended late. The number after the five
				// characters "igtl-" is compared, since as text "igtl-10" would sort before
				// "igtl-2". `std::stoul` throws on an ID without digits there.
				std::sort(m_devices.begin(), m_devices.end(), [](const TrackingInstrument& a, const TrackingInstrument& b) {
					return std::stoul(a.id.ID().substr(5)) < std::stoul(b.id.ID().substr(5));
				});
			}
		}
		// A slot may have stopped, closed or destroyed the stream: nothing of it is touched then.
		if (!emitNewData(std::shared_ptr<const StreamData>(std::move(packet))))
			return;
	}
}
