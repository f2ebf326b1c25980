/*
 * Builds the editor rows of the sweep device and moves their values to and from a property block.
 * The constructor creates the rows in display order; configure() fills them and configuration()
 * writes them back under the same six keys, so a key renamed in one must be renamed in the other.
 * Both let the base class handle its own part first.
 */
#include "simulated/SweepDeviceWidget.h"

#include "host/core/Properties.h"
#include "host/gui/Vec3Widget.h"

#include <QDoubleSpinBox>

namespace Quellmar
{
	SweepDeviceWidget::SweepDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
		: DeviceWidget(stream, "SweepDevice", parent)
	{
		m_center = addVectorRow("Center");
		m_rotationAxis = addVectorRow("Rotation");
		m_translationAxis = addVectorRow("Translation");
		m_translationAmplitude = addDoubleRow("Trans. Amplitude");
		// Angles in degrees, as the device block holds them; any angle, not only -180 to 180.
		m_angleAmplitude = addDoubleRow("Angle Amplitude");
		m_angleAmplitude->setSuffix(QString(QChar(0x00BA)));
		m_baseAngle = addDoubleRow("Base Angle");
		m_baseAngle->setSuffix(QString(QChar(0x00BA)));
	}

	SweepDeviceWidget::~SweepDeviceWidget() = default;

	void SweepDeviceWidget::configure(const Properties* properties)
	{
		// A null block leaves the rows, and the base class's part, as they were.
		if (!properties)
			return;
		DeviceWidget::configure(properties);
		loadVector(*properties, "center", m_center);
		loadVector(*properties, "rotationAxis", m_rotationAxis);
		loadVector(*properties, "translationAxis", m_translationAxis);
		loadDouble(*properties, "translationAmplitude", m_translationAmplitude);
		loadDouble(*properties, "angleAmplitude", m_angleAmplitude);
		loadDouble(*properties, "baseAngle", m_baseAngle);
	}

	void SweepDeviceWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		DeviceWidget::configuration(properties);
		// The rows are used without a null check, which holds because the constructor creates all
		// six.
		properties->setParam("center", m_center->value());
		properties->setParam("rotationAxis", m_rotationAxis->value());
		properties->setParam("translationAxis", m_translationAxis->value());
		properties->setParam("translationAmplitude", valueOf(m_translationAmplitude));
		properties->setParam("angleAmplitude", valueOf(m_angleAmplitude));
		properties->setParam("baseAngle", valueOf(m_baseAngle));
	}
}
