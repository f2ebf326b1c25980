/*
 * Builds a form of spin box and vector rows and translates between those rows and a device's
 * property block. Each row helper wires its widget's change signal to onDeviceChanged, which emits
 * deviceChanged with the current device ID. Loading goes through silent setters and, for spin
 * boxes, also records the exact value in m_loaded, which valueOf consults when the block is
 * written back. A derived editor appends its rows in its constructor and extends configure and
 * configuration.
 */
#include "simulated/DeviceWidget.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/gui/CompactDoubleSpinBox.h"
#include "host/gui/Vec3Widget.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include <cmath>
#include <limits>

namespace Quellmar
{
	namespace
	{
		const char* const kDeviceWidgetCategory = "FakeTrackingStreamController";
	}

	DeviceWidget::DeviceWidget(FakeTrackingStream* stream, const QString& title, QWidget* parent)
		: QWidget(parent)
		, m_stream(stream)
	{
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		auto* group = new QGroupBox(title, this);
		layout->addWidget(group);
		m_form = new QFormLayout(group);
		m_form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
		// Speeds may be negative and need more than two decimals.
		m_speed = addDoubleRow("Speed");
	}

	DeviceWidget::~DeviceWidget() = default;

	QDoubleSpinBox* DeviceWidget::addDoubleRow(const QString& label)
	{
		auto* box = new CompactDoubleSpinBox(this);
		const double limit = std::numeric_limits<double>::max();
		box->setRange(-limit, limit);
		box->setDecimals(3);
		m_form->addRow(label, box);
		connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double) { onDeviceChanged(); });
		return box;
	}

	Vec3Widget* DeviceWidget::addVectorRow(const QString& label)
	{
		auto* widget = new Vec3Widget(Qt::Horizontal, this);
		m_form->addRow(label, widget);
		connect(widget, &Vec3Widget::valueChanged, this, [this](Eigen::Vector3d) { onDeviceChanged(); });
		return widget;
	}

	// A missing, unreadable or non-finite value leaves the box and its m_loaded entry as they
	// were; a missing key is not logged.
	void DeviceWidget::loadDouble(const Properties& properties, const std::string& key, QDoubleSpinBox* box)
	{
		if (!properties.hasParam(key))
			return;
		double value = 0.0;
		if (!properties.param(key, value) || !std::isfinite(value))
		{
			QLM_LOG_ERROR(kDeviceWidgetCategory, "Cannot show \"" + key + "\": not a finite number");
			return;
		}
		QtHelpers::setSilent(box, value);
		// The box is read back after setting because it may have rounded or clamped: 0.12345 with
		// three decimals gives the pair {0.123, 0.12345}.
		m_loaded[box] = {box->value(), value};
	}

	void DeviceWidget::loadVector(const Properties& properties, const std::string& key, Vec3Widget* widget)
	{
		if (!properties.hasParam(key))
			return;
		Eigen::Vector3d value = Eigen::Vector3d::Zero();
		if (!properties.param(key, value) || !value.allFinite())
		{
			QLM_LOG_ERROR(kDeviceWidgetCategory, "Cannot show \"" + key + "\": not a finite 3-vector");
			return;
		}
		QtHelpers::setSilent(widget, value);
	}

	// For a loaded 0.12345 shown as 0.123, an untouched box yields 0.12345, while an edit to 0.5
	// no longer matches and yields 0.5.
	double DeviceWidget::valueOf(const QDoubleSpinBox* box) const
	{
		const auto it = m_loaded.find(box);
		if (it != m_loaded.end() && box->value() == it->second.first)
			return it->second.second;
		return box->value();
	}

	void DeviceWidget::configure(const Properties* properties)
	{
		if (!properties)
			return;
		loadDouble(*properties, "speed", m_speed);
	}

	void DeviceWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("speed", valueOf(m_speed));
	}

	// The ID is read when the signal fires, so rows wired in the constructor work with an ID
	// assigned later.
	void DeviceWidget::onDeviceChanged() { emit deviceChanged(deviceId); }
}
