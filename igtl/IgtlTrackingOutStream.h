#pragma once

#include "igtl/Device.h"
#include "stream/OutStream.h"

#include <string>
#include <vector>

namespace Quellmar
{
	class TrackingStreamData;
	struct TrackingInstrument;
}

namespace Quellmar::IGTL
{
	class Connection;

	/// An out-stream that sends tracking packets over one connection in the form fixed at creation:
	/// "TDATA" (one message per packet), "TRANSFORM" or "TRACKING_QLM" (one message per instrument,
	/// named by `instrumentsNames`). It starts itself in its constructor and sends only while
	/// `Running` and connected, on the caller's thread, through its device binding.
	///
	/// A start that fails in the constructor is logged and leaves the out-stream `Closed`
	/// (`currentState()`), so that its creator can drop it.
	class IgtlTrackingOutStream
		: public OutStream
		, public Device
	{
	public:
		IgtlTrackingOutStream(Connection& connection, const std::string& deviceName, const std::string& igtlType);
		~IgtlTrackingOutStream() override;

		/// {"TRACKING_QLM", "TDATA", "TRANSFORM"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// 9, a tracking stream's kind.
		Data::Kind kind() const override;

		/// Sends a tracking packet in the configured form; logs "Failed to send data" once when any
		/// of its messages was not sent. Other records are skipped with a debug line.
		void sendStreamData(const StreamData& data) const override;
		/// Sends the packet in the configured form; false when a message was not sent or the type is
		/// none of the three.
		bool sendPacket(const TrackingStreamData& packet) const;

		/// One TDATA message of every instrument; the connection's send result.
		bool sendTDataMessage(const TrackingStreamData* packet, const std::string& deviceName) const;
		/// One TRANSFORM message per instrument; every instrument is sent, false when any failed.
		bool sendTransformMessage(const TrackingStreamData* packet, const std::string& deviceName) const;
		/// One TRACKING_QLM message per instrument; as `sendTransformMessage`.
		bool sendTrackingQlmMessage(const TrackingStreamData* packet, const std::string& deviceName) const;

		/// One message name per instrument: the device name's first five characters, ":", the
		/// instrument's name ("instr" when empty), at most 20 characters. Names that would repeat
		/// within the list get a suffix "-1", "-2", ... (the name cut to leave room for it) until
		/// every name of the list is unique.
		static std::vector<std::string> instrumentsNames(const std::vector<TrackingInstrument>& instruments, std::string deviceName);

	private:
		bool sendPerInstrument(const TrackingStreamData* packet, const std::string& deviceName, bool withQuality) const;
	};
}
