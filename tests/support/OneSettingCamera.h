#pragma once

#include "host/core/Properties.h"
#include "video/VideoCameraStream.h"

#include <string>

namespace Quellmar::Test
{
	/// A camera with one setting ("Gain") and no device, for the camera settings inspector. It
	/// writes the passive stream's hooks out again: the camera's virtual image stream base rules
	/// out inheriting them.
	class OneSettingCamera : public VideoCameraStream
	{
	public:
		OneSettingCamera(const std::string& name, const std::string& deviceName)
			: ImageStream(name)
			, VideoCameraStream(name)
		{
			deviceInfo.name = deviceName;
		}
		~OneSettingCamera() override { closeForDestruction(); }
		ThreadingMode threadingMode() const override { return NoWorkerThread; }
		void configuration(Properties* properties) const override
		{
			if (properties)
				properties->setParam("Gain", 1.0);
		}

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return {}; }
	};
}
