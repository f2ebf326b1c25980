#pragma once

#include "igtl/Device.h"
#include "stream/TrackingStream.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// A tracking stream fed by the TDATA, TRANSFORM or TRACKING_QLM messages (the one type it was
	/// made for) that arrive on a connection. Every accepted message becomes one packet, emitted on
	/// the connection's link thread while the stream is `Running`.
	///
	/// Names: a message's device-name part is its name up to the first ":", its item name the text
	/// after it (the whole name without ":"). TDATA needs the device-name part to equal the device
	/// name. TRANSFORM and TRACKING_QLM take it when it equals the device name, or when the item name
	/// is not empty and the device name starts with it: the tracking out-stream writes only the
	/// first five characters of its device name, and peers may name their tools with shorter
	/// prefixes still. The item name names the instrument.
	///
	/// Instruments: a TDATA message carries every instrument, "igtl-0", "igtl-1", ... in element
	/// order, and replaces the device list. A TRANSFORM or TRACKING_QLM message carries one; each
	/// item name gets "igtl-" + the order in which the stream first saw it, and the device list holds
	/// the latest instrument of every item, in that order. At most `maxItems` item names are kept;
	/// messages of further names are refused with a logged error.
	///
	/// The callback is registered at construction; the destructor closes the stream and then
	/// releases the binding, which waits for a callback still running on the link thread.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of its packets, on the link thread, may stop or close the stream, wait
	/// for that, or destroy it, with or without its connection; the packets pass the stream's gate
	/// and the receive callback the device's (`Device`). Nothing is refused.
	class IgtlTrackingStream
		: public TrackingStream
		, public Device
	{
	public:
		static constexpr std::size_t maxItems = 1024;

		IgtlTrackingStream(Connection& connection, const std::string& name, const std::string& igtlType);
		~IgtlTrackingStream() override;

		/// {"TRACKING_QLM", "TDATA", "TRANSFORM"}.
		static std::vector<std::string> supportedIgtlTypes();

		Data::Kind kind() const override;
		/// The instruments of the last packet (TDATA) or the latest of every item (TRANSFORM,
		/// TRACKING_QLM); empty before the first packet. Any thread.
		std::vector<TrackingInstrument> devices() const override;
		bool supportsInstrumentRenaming() const override;

		/// The message callback: true when the message was taken (also when the stream is not
		/// running and the packet is dropped).
		bool receive(const ParsedMessage& message);
		/// Publishes one packet of the instruments while the stream is `Running`; otherwise drops it.
		void handleIncomingTrackingInformation(std::vector<TrackingInstrument> instruments,
											   const std::chrono::system_clock::time_point& arrival);

		/// Whether this device takes a message of its type with that device-name part and item name
		/// (as the connection splits the header's name).
		bool acceptsName(const std::string& devicePart, const std::string& itemName) const;

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		WorkResult doWork() override;

	private:
		/// The ID of an item name (assigning the next one on first sight); empty once `maxItems`
		/// names are known. Under `m_mutex`.
		std::string itemIdLocked(const std::string& item);

		mutable std::mutex m_mutex;
		std::vector<TrackingInstrument> m_devices;
		/// Item names in first-seen order; the position is the ID's number.
		std::vector<std::string> m_items;
		bool m_itemLimitLogged = false;
	};
}
