/*
 * Adds centre and quality rows to the shared device editor and moves both between their widgets
 * and a property block, after the base class has handled its own key.
 */
#include "simulated/ConstantDeviceWidget.h"

#include "host/core/Properties.h"
#include "host/gui/Vec3Widget.h"

#include <QDoubleSpinBox>

namespace Quellmar
{
	ConstantDeviceWidget::ConstantDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
		: DeviceWidget(stream, "ConstantDevice", parent)
	{
		m_center = addVectorRow("Center");
		m_quality = addDoubleRow("Quality");
		// The range limits what the box shows, not what is saved: a loaded 1.5 shows as 1.0, and
		// valueOf still returns 1.5 until the box is edited.
		m_quality->setRange(0.0, 1.0);
		m_quality->setSingleStep(0.1);
	}

	ConstantDeviceWidget::~ConstantDeviceWidget() = default;

	void ConstantDeviceWidget::configure(const Properties* properties)
	{
		if (!properties)
			return;
		DeviceWidget::configure(properties);
		loadVector(*properties, "center", m_center);
		loadDouble(*properties, "quality", m_quality);
	}

	void ConstantDeviceWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		DeviceWidget::configuration(properties);
		properties->setParam("center", m_center->value());
		properties->setParam("quality", valueOf(m_quality));
	}
}
