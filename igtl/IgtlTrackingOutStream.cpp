/*
 * Sends tracking packets over a connection in one of three message types, chosen by the device's
 * igtlType. The constructor starts the stream itself and waits for the result, so a usable object
 * is Running as soon as it exists. Each packet passes from sendStreamData to sendPacket, which
 * picks the type: TDATA puts all instruments into one message, while the other two send one
 * message per instrument through sendPerInstrument. Those single messages carry the instrument in
 * the device name, which instrumentsNames builds short and unique.
 */
#include "igtl/IgtlTrackingOutStream.h"

#include "host/core/Log.h"
#include "host/tracking/TrackingInstrument.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Conversions.h"
#include "igtl/DeviceImpl.h"
#include "igtl/TrackingMessage.h"
#include "stream/TrackingStreamData.h"

#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <exception>
#include <set>
#include <unordered_map>

namespace Quellmar::IGTL
{
	namespace
	{
		constexpr std::size_t maxNameLength = 20;

		std::string cut(const std::string& text, std::size_t length) { return text.size() > length ? text.substr(0, length) : text; }

		// SetTime takes seconds, while the streams count in milliseconds: 1500 becomes 1.5.
		// Dividing as double keeps the fraction.
		igtl::TimeStamp::Pointer timeStamp(double milliseconds)
		{
			igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
			stamp->SetTime(milliseconds / 1000.0);
			return stamp;
		}

		/// `full` as one name of at most 20 characters, with the suffix "-k" when k > 0.
		std::string withSuffix(const std::string& full, int k)
		{
			if (k == 0)
				return cut(full, maxNameLength);
			const std::string suffix = std::to_string(k);
			// The text gives way to the suffix, so the number is never cut off: k = 2 keeps 18
			// characters plus "-2", k = 10 keeps 17 plus "-10", both at most 20 in total.
			return cut(full, maxNameLength - 1 - suffix.size()) + "-" + suffix;
		}
	}

	IgtlTrackingOutStream::IgtlTrackingOutStream(Connection& connection, const std::string& deviceName, const std::string& igtlType)
		: OutStream(connection, deviceName)
		, Device(&connection, deviceName, igtlType, supportedIgtlTypes())
	{
		bool started = false;
		try
		{
			// Blocks the constructing thread until the start has finished or failed. An exception
			// from it is logged here and does not leave the constructor, so whoever creates the
			// stream must check currentState() afterwards.
			started = startAsync().get();
		}
		catch (const std::exception& error)
		{
			QLM_LOG_ERROR("OpenIGTLinkTrackingOutStream", name() + " could not start: " + error.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR("OpenIGTLinkTrackingOutStream", name() + " could not start.");
		}
		if (!started || currentState() != Running)
		{
			QLM_LOG_ERROR("OpenIGTLinkTrackingOutStream", name() + " did not start; it stays closed.");
			try
			{
				// Its answer changes nothing here: refused, the stream stays as the failed start left
				// it, which the error above reports, and its destruction closes it.
				(void)closeAsync().get();
			}
			catch (...)
			{
			}
		}
	}

	IgtlTrackingOutStream::~IgtlTrackingOutStream()
	{
		closeForDestruction();
		releaseBinding();
	}

	std::vector<std::string> IgtlTrackingOutStream::supportedIgtlTypes()
	{
		return {SupportedTypes::TRACKING_QLM, SupportedTypes::TDATA, SupportedTypes::TRANSFORM};
	}

	Data::Kind IgtlTrackingOutStream::kind() const { return Data::Kind::TrackingStream; }

	void IgtlTrackingOutStream::sendStreamData(const StreamData& data) const
	{
		if (currentState() != Running)
			return;
		// A missing or dropped link is no error here: the packet is skipped without a log line.
		Connection* connection = m_impl ? m_impl->connection() : nullptr;
		if (!connection || !connection->isConnected())
			return;
		const auto* packet = dynamic_cast<const TrackingStreamData*>(&data);
		if (!packet)
		{
			QLM_LOG_DEBUG("OpenIGTLinkTrackingOutStream", name() + " skips a record that is not tracking data.");
			return;
		}
		if (!sendPacket(*packet))
			QLM_LOG_ERROR("OpenIGTLinkTrackingOutStream", "Failed to send data");
	}

	bool IgtlTrackingOutStream::sendPacket(const TrackingStreamData& packet) const
	{
		const std::string& type = igtlType();
		if (type == SupportedTypes::TDATA)
			return sendTDataMessage(&packet, deviceName());
		if (type == SupportedTypes::TRACKING_QLM)
			return sendTrackingQlmMessage(&packet, deviceName());
		if (type == SupportedTypes::TRANSFORM)
			return sendTransformMessage(&packet, deviceName());
		// Reached on every packet when the device was made with a type outside the three;
		// sendStreamData then logs its own error as well.
		QLM_LOG_ERROR("", "The type doesn't correspond with a valid tracking type.");
		return false;
	}

	bool IgtlTrackingOutStream::sendTDataMessage(const TrackingStreamData* packet, const std::string& deviceName) const
	{
		if (!packet || !m_impl)
			return false;
		igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
		message->SetDeviceName(cut(deviceName, maxNameLength).c_str());
		// A packet without instruments still goes out, as a message with no elements; the
		// per-instrument types send nothing in that case.
		for (const TrackingInstrument& instrument : packet->instruments())
		{
			igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
			igtl::Matrix4x4 matrix;
			IGTL::mat4ToIgtlMatrix(instrument.pose, matrix);
			element->SetMatrix(matrix);
			element->SetName(cut(instrument.id.name(), maxNameLength).c_str());
			message->AddTrackingDataElement(element);
		}
		// One message has room for one time stamp, so the packet's device time stands for all
		// instruments; sendPerInstrument uses each instrument's own.
		igtl::TimeStamp::Pointer stamp = timeStamp(static_cast<double>(packet->timestampDevice()));
		message->SetTimeStamp(stamp);
		return m_impl->sendMessage(*message);
	}

	bool IgtlTrackingOutStream::sendTransformMessage(const TrackingStreamData* packet, const std::string& deviceName) const
	{
		return sendPerInstrument(packet, deviceName, false);
	}

	bool IgtlTrackingOutStream::sendTrackingQlmMessage(const TrackingStreamData* packet, const std::string& deviceName) const
	{
		return sendPerInstrument(packet, deviceName, true);
	}

	// Shared by TRANSFORM and TRACKING_QLM, which differ only in the message class and the quality
	// value. True means that no message failed, so a packet without instruments also gives true.
	bool IgtlTrackingOutStream::sendPerInstrument(const TrackingStreamData* packet, const std::string& deviceName, bool withQuality) const
	{
		if (!packet)
			return false;
		const std::vector<TrackingInstrument> instruments = packet->instruments();
		// Runs parallel to instruments: names[n] belongs to instruments[n], which is why
		// instrumentsNames must return exactly one name per instrument, in order.
		const std::vector<std::string> names = instrumentsNames(instruments, deviceName);
		bool allSent = true;
		for (std::size_t n = 0; n < instruments.size(); ++n)
		{
			const TrackingInstrument& instrument = instruments[n];
			igtl::Matrix4x4 matrix;
			IGTL::mat4ToIgtlMatrix(instrument.pose, matrix);
			igtl::TimeStamp::Pointer stamp = timeStamp(static_cast<double>(instrument.timestamp));
			bool sent = false;
			if (withQuality)
			{
				TrackingMessage::Pointer message = TrackingMessage::New();
				message->SetDeviceName(cut(names[n], maxNameLength).c_str());
				message->SetMatrix(matrix);
				message->quality = static_cast<float>(instrument.quality);
				message->SetTimeStamp(stamp);
				sent = m_impl && m_impl->sendMessage(*message);
			}
			else
			{
				igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
				message->SetDeviceName(cut(names[n], maxNameLength).c_str());
				message->SetMatrix(matrix);
				message->SetTimeStamp(stamp);
				sent = m_impl && m_impl->sendMessage(*message);
			}
			// The other instruments are sent in any case.
			allSent = allSent && sent;
		}
		return allSent;
	}

	// Builds prefix, colon and instrument name, with "instr" for an unnamed one. For device
	// "Tracker" and instruments "a", "a" and "" the result is "Track:a", "Track:a-1",
	// "Track:instr". The names depend on the order of the list, so a repeated instrument can swap
	// names with its twin when a packet lists them differently.
	std::vector<std::string> IgtlTrackingOutStream::instrumentsNames(const std::vector<TrackingInstrument>& instruments, std::string deviceName)
	{
		std::vector<std::string> names;
		if (instruments.empty())
			return names;
		names.reserve(instruments.size());
		// Five characters and the colon leave 14 of the 20 for the instrument's own name.
		const std::string prefix = cut(deviceName, 5);
		// Repeats are counted on the uncut name; the result must also differ from every name given
		// before it in this list (a cut or a suffix can meet another instrument's name).
		std::unordered_map<std::string, int> counters;
		std::set<std::string> given;
		for (const TrackingInstrument& instrument : instruments)
		{
			const std::string& own = instrument.id.name();
			const std::string full = prefix + ":" + (own.empty() ? std::string("instr") : own);
			int& counter = counters[full];
			int k = counter;
			std::string result = withSuffix(full, k);
			// Two different names that share their first 14 characters both start at k = 0 and are
			// cut to the same text; the second then moves on to "-1". Each step gives a new
			// ending, so the loop finds a free name.
			while (given.count(result) != 0)
				result = withSuffix(full, ++k);
			// Stores the next number to try, through the reference into the map, so a further
			// repeat of this name does not start again at 0.
			counter = k + 1;
			given.insert(result);
			names.push_back(std::move(result));
		}
		return names;
	}
}
