/*
 * Edits a vector in three spin boxes while keeping the digits they cannot show. load() stores the
 * exact vector in m_exact and what the boxes made of it in m_shown; value() compares the boxes
 * with m_shown to tell which components were edited since. Any change to how the boxes round or
 * clamp must therefore be followed by load().
 */
#include "host/gui/Vec3Widget.h"

#include "host/core/QtHelpers.h"
#include "host/gui/CompactDoubleSpinBox.h"

#include <QBoxLayout>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>

#include <limits>

namespace Quellmar
{
	Vec3Widget::Vec3Widget(Qt::Orientation orientation, QWidget* parent)
		: QWidget(parent)
	{
		auto* layout = new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
		layout->setContentsMargins(0, 0, 0, 0);
		const double limit = std::numeric_limits<double>::max();
		for (std::size_t i = 0; i < m_boxes.size(); ++i)
		{
			auto* box = new CompactDoubleSpinBox(this);
			// A spin box starts with the range 0 to 99.99 and would clamp most values, so the
			// range is opened to all finite doubles.
			box->setRange(-limit, limit);
			box->setDecimals(3);
			box->setSingleStep(1.0);
			box->setValue(0.0);
			box->setObjectName(QString("component%1").arg(i));
			layout->addWidget(box);
			connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double) { onComponentChanged(); });
			m_boxes[i] = box;
		}
	}

	Vec3Widget::~Vec3Widget() = default;

	Eigen::Vector3d Vec3Widget::value() const
	{
		Eigen::Vector3d result;
		for (int i = 0; i < 3; ++i)
		{
			const double shown = m_boxes[static_cast<std::size_t>(i)]->value();
			// After loading 1.23456 the box shows 1.235, equal to m_shown, and the exact 1.23456
			// is returned. Once the user enters 2, the box differs and 2 is returned.
			result[i] = shown == m_shown[i] ? m_exact[i] : shown;
		}
		return result;
	}

	void Vec3Widget::load(const Eigen::Vector3d& value)
	{
		m_exact = value;
		for (int i = 0; i < 3; ++i)
		{
			QDoubleSpinBox* box = m_boxes[static_cast<std::size_t>(i)];
			QtHelpers::setSilent(box, value[i]);
			// Read back from the box rather than computed, so that it includes the box's own
			// rounding and clamping.
			m_shown[i] = box->value();
		}
	}

	void Vec3Widget::setValue(const Eigen::Vector3d& value)
	{
		const Eigen::Vector3d before = this->value();
		load(value);
		// Compares exact vectors, so a change too small to be seen in the boxes is announced too,
		// and a NaN counts as a change. The boxes were filled silently, which leaves one signal
		// for all three components.
		if (!(before.array() == value.array()).all())
			emit valueChanged(this->value());
	}

	void Vec3Widget::setDecimals(int decimals)
	{
		// Must be read before the boxes change: fewer decimals round their values, and value()
		// would take the difference from m_shown for an edit. Reloading also brings digits back
		// when the decimals grow again.
		const Eigen::Vector3d kept = value();
		for (QDoubleSpinBox* box : m_boxes)
		{
			const QSignalBlocker blocker(box);
			box->setDecimals(decimals);
		}
		load(kept);
	}

	void Vec3Widget::setSingleStep(double step)
	{
		for (QDoubleSpinBox* box : m_boxes)
			box->setSingleStep(step);
	}

	void Vec3Widget::setRange(double minimum, double maximum)
	{
		// Same order as in setDecimals(), since clamping to the new range alters the boxes as
		// well.
		const Eigen::Vector3d kept = value();
		for (QDoubleSpinBox* box : m_boxes)
		{
			const QSignalBlocker blocker(box);
			box->setRange(minimum, maximum);
		}
		load(kept);
	}

	QDoubleSpinBox* Vec3Widget::spinBox(int component) const
	{
		if (component < 0 || component > 2)
			return nullptr;
		return m_boxes[static_cast<std::size_t>(component)];
	}

	void Vec3Widget::onComponentChanged() { emit valueChanged(value()); }

	namespace QtHelpers
	{
		void setSilent(Vec3Widget* widget, const Eigen::Vector3d& value)
		{
			if (!widget)
				return;
			const QSignalBlocker blocker(widget);
			// Calls load() directly because setValue() would emit valueChanged.
			widget->load(value);
		}
	}
}
