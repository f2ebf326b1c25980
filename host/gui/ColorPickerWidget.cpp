/*
 * Keeps one colour in m_color and mirrors it in the swatch, three spin boxes and the opacity
 * slider. A user's edit goes from a control through fromControls, the dialog's choice through
 * pickWithDialog, and both end in setColor, which stores the colour, writes it back to the
 * controls and emits colorChanged once. The flag m_updating breaks the loop that this writing back
 * would otherwise start.
 */
#include "host/gui/ColorPickerWidget.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

namespace Quellmar
{
	ColorPickerWidget::ColorPickerWidget(QWidget* parent)
		: QWidget(parent)
	{
		auto* layout = new QGridLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		m_swatch = new QPushButton(this);
		m_swatch->setObjectName("swatch");
		m_swatch->setFixedSize(28, 22);
		m_swatch->setToolTip(tr("Choose a color"));
		layout->addWidget(m_swatch, 0, 0);
		const QString names[3] = {tr("Red"), tr("Green"), tr("Blue")};
		for (int i = 0; i < 3; ++i)
		{
			// Compact (typed, wheel or arrow keys), so that the picker fits narrow panels.
			auto* box = new QSpinBox(this);
			box->setRange(0, 255);
			box->setButtonSymbols(QAbstractSpinBox::NoButtons);
			box->setToolTip(names[i]);
			m_channels[i] = box;
			layout->addWidget(box, 0, i + 1);
			connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this] { fromControls(); });
		}
		m_opacity = new QSlider(Qt::Horizontal, this);
		m_opacity->setRange(0, 255);
		m_opacity->setToolTip(tr("Opacity"));
		layout->addWidget(m_opacity, 1, 0, 1, 4);
		connect(m_opacity, &QSlider::valueChanged, this, [this] { fromControls(); });
		connect(m_swatch, &QPushButton::clicked, this, [this] { pickWithDialog(); });
		// The controls are already connected here; m_updating keeps this first fill with white
		// from reaching setColor.
		showColor();
	}

	ColorPickerWidget::~ColorPickerWidget() = default;

	void ColorPickerWidget::setColor(const QColor& color)
	{
		if (!color.isValid() || color == m_color)
			return;
		m_color = color;
		showColor();
		emit colorChanged(m_color);
	}

	void ColorPickerWidget::showOpacitySlider(bool show) { m_opacity->setVisible(show); }

	// Asks isHidden, not isVisible: a child of a window that is not yet open is invisible without
	// having been hidden.
	bool ColorPickerWidget::isOpacitySliderShown() const { return !m_opacity->isHidden(); }

	void ColorPickerWidget::fromControls()
	{
		if (m_updating)
			return;
		QColor next(m_channels[0]->value(), m_channels[1]->value(), m_channels[2]->value(), m_opacity->value());
		// A value set by code on the hidden slider must not reach the colour, so the alpha comes
		// from m_color.
		if (m_opacity->isHidden())
			next.setAlpha(m_color.alpha());
		setColor(next);
	}

	void ColorPickerWidget::showColor()
	{
		m_updating = true;
		m_channels[0]->setValue(m_color.red());
		m_channels[1]->setValue(m_color.green());
		m_channels[2]->setValue(m_color.blue());
		m_opacity->setValue(m_color.alpha());
		// QColor::name gives "#rrggbb" without alpha, so the swatch stays opaque at any opacity.
		m_swatch->setStyleSheet(QString("background-color: %1;").arg(m_color.name()));
		m_updating = false;
	}

	void ColorPickerWidget::pickWithDialog()
	{
		QColorDialog::ColorDialogOptions options;
		if (!m_opacity->isHidden())
			options |= QColorDialog::ShowAlphaChannel;
		const QColor picked = QColorDialog::getColor(m_color, this, tr("Choose a color"), options);
		// A cancelled dialog returns an invalid colour, which leaves everything as it was.
		if (picked.isValid())
			setColor(m_opacity->isHidden() ? QColor(picked.red(), picked.green(), picked.blue(), m_color.alpha()) : picked);
	}
}
