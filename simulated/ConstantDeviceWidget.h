/*
 * Extends the device editor with two row widgets, created in the constructor, which the configure
 * override fills and the configuration override reads.
 */
#pragma once

#include "simulated/DeviceWidget.h"

namespace Quellmar
{
	/// The editor of the constant device: centre and quality.
	class ConstantDeviceWidget : public DeviceWidget
	{
	public:
		ConstantDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
		~ConstantDeviceWidget() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		Vec3Widget* m_center = nullptr;
		QDoubleSpinBox* m_quality = nullptr;
	};
}
