#pragma once

#include "host/capture/CaptureFake.h"
#include "stream/Stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
}
