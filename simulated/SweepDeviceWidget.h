#pragma once

#include "simulated/DeviceWidget.h"

namespace Quellmar
{
	/// The editor of the sweep device: centre, rotation and translation axes, translation amplitude and the two
	/// angles in degrees as the device block holds them (suffix "º").
	class SweepDeviceWidget : public DeviceWidget
	{
	public:
		SweepDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
		~SweepDeviceWidget() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		Vec3Widget* m_center = nullptr;
		Vec3Widget* m_rotationAxis = nullptr;
		Vec3Widget* m_translationAxis = nullptr;
		QDoubleSpinBox* m_translationAmplitude = nullptr;
		QDoubleSpinBox* m_angleAmplitude = nullptr;
		QDoubleSpinBox* m_baseAngle = nullptr;
	};
}
