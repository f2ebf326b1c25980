#pragma once

#include "host/capture/CaptureFake.h"
#include "host/core/Properties.h"
#include "stream/Stream.h"
#include "video/VideoCameraStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	class SignalConnection;
}

namespace Quellmar::CameraTest
{
	/// Registers the camera backend "OpenPNP" as the plug-in's start-up does (once per process).
	void ensureOpenPnpBackend();
	/// True when the capture library lists a real camera (tests that need none then skip).
	bool realCamerasPresent();

	/// A fake device with these formats, delivering `deliveryFps` frames a second (0: unlimited).
	CaptureFake::Device fakeDevice(const std::string& uniqueId, const std::vector<CaptureFake::Format>& formats, double deliveryFps = 30.0,
								   const std::string& name = "Test Camera");
	CaptureFake::Format format(std::uint32_t width, std::uint32_t height, std::uint32_t fps, const char* codec = "YUY2");

	/// Registers the backend; removes the fake devices after each test.
	class CameraTestBase : public ::testing::Test
	{
	protected:
		void SetUp() override;
		void TearDown() override;
	};

	/// One frame of a camera as the tests look at it.
	struct CameraFrame
	{
		std::chrono::steady_clock::time_point received;
		std::uint64_t deviceTimestamp = 0;
		std::uint64_t arrivalTimestamp = 0;
		int width = 0;
		int height = 0;
		int channels = 0;
		std::uint32_t number = 0;   ///< the fake device's frame number
	};

	/// Records every frame and every end notice of a stream.
	class CameraRecorder
	{
	public:
		explicit CameraRecorder(Stream& stream);
		~CameraRecorder();

		std::vector<CameraFrame> frames() const;
		std::size_t count() const;
		int ended() const;
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
		bool waitForEnded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

	private:
		std::shared_ptr<SignalConnection> m_data;
		std::shared_ptr<SignalConnection> m_ended;
		mutable std::mutex m_mutex;
		mutable std::condition_variable m_changed;
		std::vector<CameraFrame> m_frames;
		int m_endedCount = 0;
	};

	/// A camera without hardware whose settings live in a properties block: "exposure" (double,
	/// 1 to 100; the block names no maximum) at the top and a sub-block "Image" with "gain"
	/// (double, 0 to 10) and "brightness" (int, -50 to 50). Applied values are clamped to these
	/// ranges, unknown keys are ignored, and
	/// both apply calls return the settings as they are afterwards. It records every block it is
	/// sent and the threads that read its configuration. Settings and records are guarded by a
	/// mutex, so a test may change them on one thread while the GUI thread reads them.
	class SettingsBlockCamera : public VideoCameraStream
	{
	public:
		/// `withSettings` false: a camera with an empty configuration.
		explicit SettingsBlockCamera(const std::string& deviceName = "Test Camera", bool withSettings = true);
		~SettingsBlockCamera() override;

		void configuration(Properties* properties) const override;
		Properties tryApplySettings(const Properties* settings) override;
		Properties forceApplySettings(const Properties* settings) override;

		/// Changes one setting as the device itself would ("key" or "block/key"); emits nothing.
		void setSetting(const std::string& path, double value);
		/// The setting's value; NaN when there is none.
		double setting(const std::string& path) const;

		std::vector<Properties> tryCalls() const;
		std::vector<Properties> forceCalls() const;
		std::vector<std::thread::id> configurationThreads() const;

		/// When set, every apply call emits `signalParametersChanged` before it returns (on the
		/// caller's thread), as a camera does whose settings travel to a remote host.
		std::atomic<bool> emitOnApply{false};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }

	private:
		Properties apply(const Properties* settings, std::vector<Properties>& calls);
		/// Sets the parameter at `path` from `value` (clamped); false when there is none.
		bool setLocked(const std::string& path, const Properties::Value& value);

		mutable std::mutex m_mutex;
		Properties m_settings;
		std::vector<Properties> m_tryCalls;
		std::vector<Properties> m_forceCalls;
		mutable std::vector<std::thread::id> m_configurationThreads;
	};
}
