#pragma once

#include "host/core/QtHelpers.h"

#include <Eigen/Core>
#include <QWidget>

#include <array>

class QDoubleSpinBox;

namespace Quellmar
{
	/// Edits a 3-vector of doubles in three spin boxes, side by side or stacked.
	///
	/// The boxes take any finite value (no clamping) and show three decimals. A value set with
	/// `setValue` is kept exactly: `value` answers it unchanged until the user edits a component,
	/// so showing a value with fewer decimals never alters it.
	class Vec3Widget : public QWidget
	{
		Q_OBJECT

	public:
		explicit Vec3Widget(Qt::Orientation orientation, QWidget* parent = nullptr);
		~Vec3Widget() override;

		/// The vector: the exact value last set, with the components the user edited since.
		Eigen::Vector3d value() const;
		/// Shows `value`; emits `valueChanged` when the shown vector changed.
		void setValue(const Eigen::Vector3d& value);

		void setDecimals(int decimals);
		void setSingleStep(double step);
		void setRange(double minimum, double maximum);
		/// The spin box of component 0, 1 or 2 (null otherwise).
		QDoubleSpinBox* spinBox(int component) const;

	signals:
		/// Emitted after the user or `setValue` changed the vector; carries `value()`.
		void valueChanged(Eigen::Vector3d value);

	private:
		friend void QtHelpers::setSilent(Vec3Widget* widget, const Eigen::Vector3d& value);
		/// Shows `value` in the boxes without their signals and keeps it exactly.
		void load(const Eigen::Vector3d& value);
		void onComponentChanged();

		std::array<QDoubleSpinBox*, 3> m_boxes{};
		/// The value last set, and what the boxes showed for it.
		Eigen::Vector3d m_exact = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_shown = Eigen::Vector3d::Zero();
	};
}
