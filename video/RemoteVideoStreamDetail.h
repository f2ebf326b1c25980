#pragma once

// What the source files of the remote video stream share. RemoteVideoStream.cpp holds the
// connection, the callbacks and the requests; RemoteVideoChannels.cpp the channels through the
// stream's life cycle; RemoteVideoStreamSettings.cpp the remote camera's settings as `getSettings`
// hands them out: proxies that read and set their values through the control channel and keep
// the last values read. Internal: include only from those .cpp files.

#include "host/core/Properties.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoStreamSettings.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::RemoteVideoStreamInternal
{
	inline const char* const kRemoteVideoStreamCategory = "Stream.RemoteVideoStream";

	/// The steady clock in nanoseconds (the heartbeat watch's time).
	inline std::int64_t steadyNowNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	/// A block as the text the control channel carries.
	std::string propertiesText(const Properties& block);

	/// A reply to a "set..." command: its Success or Failed block.
	RemoteVideoStream::ReplyFilter setReply(const std::string& command);

	/// A reply to a read: a block without a name whose keys `required` all read as numbers of type
	/// T, and whose keys `optional` do when present.
	template <typename T>
	RemoteVideoStream::ReplyFilter readReply(std::vector<std::string> required, std::vector<std::string> optional = {})
	{
		return [required = std::move(required), optional = std::move(optional)](const Properties& reply) {
			if (!reply.name().empty())
				return false;
			T value{};
			for (const std::string& key : required)
				if (!reply.param(key, value))
					return false;
			for (const std::string& key : optional)
				if (reply.hasParam(key) && !reply.param(key, value))
					return false;
			return true;
		};
	}

	/// The shared part of the three numeric proxies.
	class RemoteStreamSettingsBase
	{
	public:
		RemoteStreamSettingsBase(RemoteVideoStream* stream, const char* name);

		/// Reads value and limits from the server; false (cache unchanged) without a fitting reply.
		bool refresh();

	protected:
		bool setRemote(double v);
		double valueCached() const;
		double minimumCached() const;
		double maximumCached() const;

	private:
		double cached(const double& number, const bool& isSet, const char* what) const;

		RemoteVideoStream* m_stream;
		std::string m_name;
		mutable std::mutex m_mutex;
		// "Not set" is a flag of its own: negative gains and exposures are valid values.
		double m_value = -1.0;
		double m_minimum = -1.0;
		double m_maximum = -1.0;
		bool m_valueSet = false;
		bool m_minimumSet = false;
		bool m_maximumSet = false;
	};

	class RemoteStreamFramerate
		: public virtual VideoStreamSettings::Framerate
		, public RemoteStreamSettingsBase
	{
	public:
		explicit RemoteStreamFramerate(RemoteVideoStream* stream)
			: RemoteStreamSettingsBase(stream, "Framerate")
		{
		}
		~RemoteStreamFramerate() override = default;
		bool set(double v) override { return setRemote(v); }
		double value() const override { return valueCached(); }
		double minimum() const override { return minimumCached(); }
		double maximum() const override { return maximumCached(); }
	};

	class RemoteStreamGain
		: public VideoStreamSettings::Gain
		, public RemoteStreamSettingsBase
	{
	public:
		explicit RemoteStreamGain(RemoteVideoStream* stream)
			: RemoteStreamSettingsBase(stream, "Gain")
		{
		}
		~RemoteStreamGain() override = default;
		bool set(double v) override { return setRemote(v); }
		double value() const override { return valueCached(); }
		double minimum() const override { return minimumCached(); }
		double maximum() const override { return maximumCached(); }
	};

	class RemoteStreamExposure
		: public VideoStreamSettings::Exposure
		, public RemoteStreamSettingsBase
	{
	public:
		explicit RemoteStreamExposure(RemoteVideoStream* stream)
			: RemoteStreamSettingsBase(stream, "Exposure")
		{
		}
		~RemoteStreamExposure() override = default;
		bool set(double v) override { return setRemote(v); }
		double value() const override { return valueCached(); }
		double minimum() const override { return minimumCached(); }
		double maximum() const override { return maximumCached(); }
	};

	class ROISettings : public VideoStreamSettings::RegionOfInterest
	{
	public:
		explicit ROISettings(RemoteVideoStream* stream)
			: m_stream(stream)
		{
		}
		~ROISettings() override = default;

		/// Reads the region and its limits from the server; false (cache unchanged) without a
		/// fitting reply.
		bool refresh();
		bool set(ROI& roi) override;
		ROI value() const override;
		ROI increment() const override { return limit(m_increment, "increment ROI is not set, use setLocal before calling"); }
		ROI minimum() const override { return limit(m_minimum, "minimum ROI is not set, use setLocal before calling"); }
		ROI maximum() const override { return limit(m_maximum, "maximum ROI is not set, use setLocal before calling"); }

	private:
		ROI limit(const ROI& roi, const char* message) const;

		static constexpr ROI notSet{-1, -1, -1, -1};
		RemoteVideoStream* m_stream;
		mutable std::mutex m_mutex;
		ROI m_value = notSet;
		ROI m_increment = notSet;
		ROI m_maximum = notSet;
		ROI m_minimum = notSet;
		bool m_limitsSet = false;
	};
}
