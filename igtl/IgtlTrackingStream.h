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
	/// the connection's receiver thread while the stream is `Running`.
	///
	/// Names: a message name without ":" must equal the device name. With ":", TDATA needs the part
	/// before it to equal the device name; TRANSFORM and TRACKING_QLM accept the device name or its
	/// first five characters (what the tracking out-stream writes), and a non-empty item name after
	/// it, which names the instrument.
	///
	/// Instruments: a TDATA message carries every instrument, "igtl-0", "igtl-1", ... in element
	/// order, and replaces the device list. A TRANSFORM or TRACKING_QLM message carries one; each
	/// item name gets "igtl-" + the order in which the stream first saw it, and the device list holds
	/// the latest instrument of every item, in that order. At most `maxItems` item names are kept;
	/// messages of further names are refused with a logged error.
	///
	/// The callback is registered at construction; the destructor closes the stream and then
	/// releases the binding, which waits for a callback still running on the receiver thread.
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

		/// Whether a received name (the whole header name) is one this device takes for its type.
		bool acceptsName(const std::string& fullName) const;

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
