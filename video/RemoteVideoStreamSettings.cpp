/*
 * Reads and sets the remote camera's framerate, gain, exposure and region by exchanging named
 * property blocks with the server. A request goes out together with a filter that picks the
 * fitting reply, and the result lands in a cache guarded by a mutex. The getters answer from that
 * cache without contacting the server, so `refresh` has to succeed before the limits mean
 * anything.
 */
#include "video/RemoteVideoStreamDetail.h"

#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"

namespace Quellmar::RemoteVideoStreamInternal
{
	std::string propertiesText(const Properties& block) { return PropertiesIO::saveToString(block, PropertiesIO::Format::Text, ""); }

	RemoteVideoStream::ReplyFilter setReply(const std::string& command)
	{
		// For "setGain" this accepts "setGainSuccess" and "setGainFailed". Letting the failure
		// through ends the wait with a clear refusal, which callers tell from success by the name.
		return [command](const Properties& reply) { return reply.name() == command + "Success" || reply.name() == command + "Failed"; };
	}

	RemoteStreamSettingsBase::RemoteStreamSettingsBase(RemoteVideoStream* stream, const char* name)
		: m_stream(stream)
		, m_name(name)
	{
	}

	bool RemoteStreamSettingsBase::refresh()
	{
		const std::string command = m_name + "Settings";
		// For the name "Gain" the request is "GainSettings". No lock is held during the exchange,
		// so getters are not blocked while the server answers.
		auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(Properties(command)), 2000, readReply<double>({"value"}, {"minimum", "maximum"}));
		if (!reply)
			return false;
		// The filter guarantees a numeric "value", but the limits may be absent; they are then
		// stored as 0 and count as set.
		double value = 0, minimum = 0, maximum = 0;
		reply->param("value", value);
		reply->param("maximum", maximum);
		reply->param("minimum", minimum);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_value = value;
		m_minimum = minimum;
		m_maximum = maximum;
		m_valueSet = m_minimumSet = m_maximumSet = true;
		return true;
	}

	bool RemoteStreamSettingsBase::setRemote(double v)
	{
		const std::string command = "set" + m_name;
		Properties request(command);
		request.setParam("value", v);
		auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(request), 300, setReply(command));
		// No reply and a "Failed" reply both give false.
		const bool accepted = reply && reply->name() == command + "Success";
		// A refused value is not the camera's: the cache keeps the previous one.
		if (accepted)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_value = v;
			m_valueSet = true;
		}
		return accepted;
	}

	// Takes references so that number and flag are read under the lock and not at the call. An
	// unset number logs an error and is still returned, as its initial -1.
	double RemoteStreamSettingsBase::cached(const double& number, const bool& isSet, const char* what) const
	{
		double result = 0;
		bool known = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			result = number;
			known = isSet;
		}
		if (!known)
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, std::string(" RemoteStream ") + what);
		return result;
	}

	double RemoteStreamSettingsBase::valueCached() const { return cached(m_value, m_valueSet, " value is not set, use setLocal before calling"); }
	double RemoteStreamSettingsBase::minimumCached() const { return cached(m_minimum, m_minimumSet, " min value is not set, use setLocal before calling"); }
	double RemoteStreamSettingsBase::maximumCached() const { return cached(m_maximum, m_maximumSet, " max value is not set, use setLocal before calling"); }

	bool ROISettings::refresh()
	{
		// Only the region itself is required. A limit key may be missing, but one that is present
		// and not an integer makes the filter reject the reply.
		auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(Properties("roiSettings")), 2000,
			readReply<int>({"x", "y", "w", "h"}, {"Increment/x", "Increment/y", "Increment/w", "Increment/h", "Maximum/x", "Maximum/y",
													  "Maximum/w", "Maximum/h", "Minimum/x", "Minimum/y", "Minimum/w", "Minimum/h"}));
		if (!reply)
			return false;
		// The prefix selects the group: "Maximum/" reads "Maximum/x" through "Maximum/h", and the
		// empty prefix reads the region.
		auto read = [&](const std::string& prefix) {
			ROI roi;   // a missing key reads 0
			reply->param(prefix + "x", roi.x);
			reply->param(prefix + "y", roi.y);
			reply->param(prefix + "w", roi.w);
			reply->param(prefix + "h", roi.h);
			return roi;
		};
		// One lock covers all four regions, so a getter cannot see a half-written one.
		std::lock_guard<std::mutex> lock(m_mutex);
		m_value = read("");
		m_increment = read("Increment/");
		m_maximum = read("Maximum/");
		m_minimum = read("Minimum/");
		m_limitsSet = true;
		return true;
	}

	bool ROISettings::set(ROI& roi)
	{
		Properties request("setRoiSettings");
		request.setParam("x", roi.x);
		request.setParam("y", roi.y);
		request.setParam("w", roi.w);
		request.setParam("h", roi.h);
		auto reply = m_stream->sendMessageAndWaitForReply(propertiesText(request), 300, setReply("setRoiSettings"));
		const bool accepted = reply && reply->name() == "setRoiSettingsSuccess";
		// Only the region is cached here; the limits stay unknown until a `refresh` succeeds.
		if (accepted)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_value = roi;
		}
		return accepted;
	}

	ROISettings::ROI ROISettings::value() const
	{
		// Unlike the limits, an unread region is returned without a log entry, with -1 in its four
		// fields.
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_value;
	}

	ROISettings::ROI ROISettings::limit(const ROI& roi, const char* message) const
	{
		ROI result;
		bool known = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			result = roi;
			known = m_limitsSet;
		}
		// Logging happens after the lock is released, on the copied flag; the caller still gets
		// the unset region.
		if (!known)
			QLM_LOG_ERROR(kRemoteVideoStreamCategory, message);
		return result;
	}
}
