#pragma once

#include "simulated/DeviceWidget.h"

namespace Quellmar
{
	/// The editor of the oscillating device: centre, axis and minimum quality.
	class OscillatingDeviceWidget : public DeviceWidget
	{
	public:
		OscillatingDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
		~OscillatingDeviceWidget() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		Vec3Widget* m_center = nullptr;
		Vec3Widget* m_axis = nullptr;
		QDoubleSpinBox* m_minimumQuality = nullptr;
	};
}
