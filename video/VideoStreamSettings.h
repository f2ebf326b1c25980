#pragma once

#include <cstdint>

/// Typed settings of a camera, handed out by a `VideoCameraStream` by name (`getSettings`,
/// `settings<T>`). The objects are owned by the camera and live as long as it does; a camera
/// without a setting hands out none.
namespace Quellmar::VideoStreamSettings
{
	class VideoStreamSettingsBase
	{
	public:
		virtual ~VideoStreamSettingsBase() = default;
	};

	/// A setting of one number with its range.
	class VideoCameraSettingDouble : public VideoStreamSettingsBase
	{
	public:
		~VideoCameraSettingDouble() override = default;
		/// True when the camera accepted the value.
		virtual bool set(double value) = 0;
		virtual double value() const = 0;
		virtual double minimum() const = 0;
		virtual double maximum() const = 0;
	};

	/// The frame rate in frames per second.
	class Framerate : public virtual VideoCameraSettingDouble
	{
	};

	/// The sensor gain.
	class Gain : public virtual VideoCameraSettingDouble
	{
	};

	/// The exposure.
	class Exposure : public virtual VideoCameraSettingDouble
	{
	};

	/// The part of the sensor that is read out.
	class RegionOfInterest : public VideoStreamSettingsBase
	{
	public:
		/// A rectangle: top-left corner and size in pixels.
		struct ROI
		{
			std::int32_t x = 0;
			std::int32_t y = 0;
			std::int32_t w = 0;
			std::int32_t h = 0;
		};

		~RegionOfInterest() override = default;
		/// True when the camera accepted the region.
		virtual bool set(ROI& roi) = 0;
		virtual ROI value() const = 0;
		/// The step of each of the four values.
		virtual ROI increment() const = 0;
		virtual ROI minimum() const = 0;
		virtual ROI maximum() const = 0;
	};

	/// The name under which a camera hands out settings of type T.
	template <typename T>
	struct SettingsName;
	template <>
	struct SettingsName<RegionOfInterest>
	{
		static constexpr const char* value = "RegionOfInterest";
	};
	template <>
	struct SettingsName<Framerate>
	{
		static constexpr const char* value = "Framerate";
	};
	template <>
	struct SettingsName<Gain>
	{
		static constexpr const char* value = "Gain";
	};
	template <>
	struct SettingsName<Exposure>
	{
		static constexpr const char* value = "Exposure";
	};
}
