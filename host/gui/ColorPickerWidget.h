#pragma once

#include <QColor>
#include <QWidget>

class QPushButton;
class QSlider;
class QSpinBox;

namespace Quellmar
{
	/// Picks a colour: a swatch button that opens the colour dialog, red, green and blue spin
	/// boxes (0 to 255) and an opacity slider (0 to 255), which can be hidden. `colorChanged`
	/// announces every change of the colour, by the user or by `setColor`. GUI thread.
	class ColorPickerWidget : public QWidget
	{
		Q_OBJECT

	public:
		explicit ColorPickerWidget(QWidget* parent = nullptr);
		~ColorPickerWidget() override;

		QColor color() const { return m_color; }
		/// Shows the colour; emits `colorChanged` when it differs from the current one. An invalid
		/// colour is ignored.
		void setColor(const QColor& color);

		/// Shows or hides the opacity slider (shown at first). While hidden, the alpha of the
		/// colour stays as it is.
		void showOpacitySlider(bool show);
		bool isOpacitySliderShown() const;

		QSpinBox* redBox() const { return m_channels[0]; }
		QSpinBox* greenBox() const { return m_channels[1]; }
		QSpinBox* blueBox() const { return m_channels[2]; }
		QSlider* opacitySlider() const { return m_opacity; }

	signals:
		void colorChanged(const QColor& color);

	private:
		void fromControls();
		void showColor();
		void pickWithDialog();

		QColor m_color = QColor(255, 255, 255);
		QPushButton* m_swatch = nullptr;
		QSpinBox* m_channels[3] = {nullptr, nullptr, nullptr};
		QSlider* m_opacity = nullptr;
		bool m_updating = false;
	};
}
