#pragma once

#include <QWidget>

class QHBoxLayout;
class QSlider;

namespace Quellmar
{
	/// Base of the adjusters: a horizontal slider beside a spin box that the subclass adds,
	/// kept in step with each other. GUI thread.
	class AdjusterWidgetBase : public QWidget
	{
		Q_OBJECT

	public:
		explicit AdjusterWidgetBase(QWidget* parent = nullptr);
		~AdjusterWidgetBase() override;

		QSlider* slider() const { return m_slider; }

	protected:
		/// Places the subclass's spin box right of the slider.
		void addSpinBox(QWidget* spinBox);

		QSlider* m_slider = nullptr;

	private:
		QHBoxLayout* m_layout = nullptr;
	};
}
