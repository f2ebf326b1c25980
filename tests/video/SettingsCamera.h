#pragma once

// A camera stream offering the four camera settings, shared by the live-streaming and the remote
// video tests.
#include "VideoTestUtils.h"

#include "host/core/Properties.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "video/VideoCameraStream.h"

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::VideoTest
{
	/// A number setting within [minimum, maximum]; counts the accepted sets.
	class NumberSetting
		: public VideoStreamSettings::Framerate
		, public VideoStreamSettings::Gain
		, public VideoStreamSettings::Exposure
	{
	public:
		NumberSetting(double value, double minimum, double maximum)
			: m_value(value), m_min(minimum), m_max(maximum)
		{
		}
		bool set(double v) override
		{
			if (v < m_min || v > m_max)
				return false;
			m_value = v;
			++sets;
			return true;
		}
		double value() const override { return m_value; }
		double minimum() const override { return m_min; }
		double maximum() const override { return m_max; }
		std::atomic<int> sets{0};

	private:
		std::atomic<double> m_value;
		double m_min, m_max;
	};

	/// A region within 640 x 480 of at least 16 x 16; counts every set, accepted or not.
	class RoiSetting : public VideoStreamSettings::RegionOfInterest
	{
	public:
		bool set(ROI& roi) override
		{
			++sets;
			if (roi.w > 640 || roi.h > 480 || roi.w < 16 || roi.h < 16)
				return false;
			std::lock_guard<std::mutex> lock(m_mutex);
			m_value = roi;
			return true;
		}
		ROI value() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_value;
		}
		ROI increment() const override { return {2, 2, 4, 4}; }
		ROI maximum() const override { return {624, 464, 640, 480}; }
		ROI minimum() const override { return {0, 0, 16, 16}; }
		std::atomic<int> sets{0};

	private:
		mutable std::mutex m_mutex;
		ROI m_value{0, 0, 640, 480};
	};

	/// A camera with the four settings (frame rate 30 in 1 to 60, gain 1 in -10 to 10, exposure
	/// 5 in 1 to 100, region 0 0 640 480) emitting 640 x 480 RGB frames at 30 fps. Applying
	/// settings takes "Image/gain" only and answers with what it took.
	class SettingsCamera : public VideoCameraStream
	{
	public:
		/// `noise`: frames of random pixels (four in turn), which encode into large packets.
		explicit SettingsCamera(bool noise = false)
			: ImageStream("Test Settings Camera")
			, VideoCameraStream("Test Settings Camera")
		{
			if (!noise)
			{
				m_images.push_back(makePatternImage(640, 480, 3, 0));
				return;
			}
			std::uint32_t state = 12345;
			for (int i = 0; i < 4; ++i)
			{
				auto image = makePatternImage(640, 480, 3, i);
				auto* bytes = static_cast<std::uint8_t*>(image->data());
				for (std::size_t b = 0; b < 640u * 480u * 3u; ++b)
				{
					state = state * 1664525u + 1013904223u;
					bytes[b] = static_cast<std::uint8_t>(state >> 24);
				}
				m_images.push_back(std::move(image));
			}
		}
		~SettingsCamera() override { closeForDestruction(); }

		std::any getSettings(const std::string& name) override
		{
			if (name == "Framerate")
				return static_cast<VideoStreamSettings::Framerate*>(&framerate);
			if (name == "Gain")
				return static_cast<VideoStreamSettings::Gain*>(&gain);
			if (name == "Exposure")
				return static_cast<VideoStreamSettings::Exposure*>(&exposure);
			if (name == "RegionOfInterest")
				return static_cast<VideoStreamSettings::RegionOfInterest*>(&roi);
			return std::any();
		}
		Properties tryApplySettings(const Properties* settings) override
		{
			Properties result;
			double value = 0;
			if (settings && settings->param("Image/gain", value) && gain.set(value))
				result.setParam("Image/gain", value);
			return result;
		}

		NumberSetting framerate{30, 1, 60};
		NumberSetting gain{1, -10, 10};
		NumberSetting exposure{5, 1, 100};
		RoiSetting roi;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			using namespace std::chrono_literals;
			const auto t0 = std::chrono::system_clock::now();
			auto frame = std::make_shared<ImageStreamData>(this,
				std::make_unique<SharedImage>(std::shared_ptr<Image>(m_images[m_next++ % m_images.size()]->clone())));
			frame->setTimestampArrival(t0);
			frame->setTimestampDevice(frame->timestampArrival());
			signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
			WorkResult result;
			result.keepWorking = true;
			result.nextCall = t0 + 33ms;
			return result;
		}

	private:
		std::vector<std::unique_ptr<MemImage>> m_images;
		std::size_t m_next = 0;
	};
}
