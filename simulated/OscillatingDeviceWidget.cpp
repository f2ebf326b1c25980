/*
 * Adds centre, axis and minimum quality rows to the common device editor and carries their values
 * to and from a Properties block, under the same keys in both directions.
 */
#include "simulated/OscillatingDeviceWidget.h"

#include "host/core/Properties.h"
#include "host/gui/Vec3Widget.h"

#include <QDoubleSpinBox>

namespace Quellmar
{
	OscillatingDeviceWidget::OscillatingDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
		: DeviceWidget(stream, "OscillatingDevice", parent)
	{
		m_center = addVectorRow("Center");
		m_axis = addVectorRow("Axis");
		m_minimumQuality = addDoubleRow("Minimum quality");
		// The device's quality swings between 1 and this minimum, so 0 gives the full swing and 1
		// a constant quality.
		m_minimumQuality->setRange(0.0, 1.0);
		m_minimumQuality->setSingleStep(0.1);
	}

	OscillatingDeviceWidget::~OscillatingDeviceWidget() = default;

	void OscillatingDeviceWidget::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// The base handles the settings shared by the device editors.
		DeviceWidget::configure(properties);
		loadVector(*properties, "center", m_center);
		loadVector(*properties, "axis", m_axis);
		loadDouble(*properties, "minimumQuality", m_minimumQuality);
	}

	void OscillatingDeviceWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		DeviceWidget::configuration(properties);
		properties->setParam("center", m_center->value());
		properties->setParam("axis", m_axis->value());
		properties->setParam("minimumQuality", valueOf(m_minimumQuality));
	}
}
