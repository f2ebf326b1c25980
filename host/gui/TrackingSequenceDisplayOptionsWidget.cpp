/*
 * Keeps a form of fields and a DisplayOptions object in step in both directions. An edit runs
 * store(), which writes the fields, except the colour, into the options and asks the display to
 * redraw; a change signal from the options runs load(), which refills the form. The colour takes
 * its own path through chooseColor() and setIndicatorColor(). m_loading keeps the two directions
 * from triggering each other, and m_options turns null when the options are destroyed, after which
 * these methods return at once.
 */
#include "host/gui/TrackingSequenceDisplayOptionsWidget.h"

#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidget.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		QComboBox* comboBox(const QStringList& items, const char* name, QWidget* parent)
		{
			auto* box = new QComboBox(parent);
			box->addItems(items);
			box->setObjectName(name);
			return box;
		}

		QDoubleSpinBox* sequenceSpinBox(double minimum, double maximum, double step, const char* name, QWidget* parent)
		{
			auto* box = new QDoubleSpinBox(parent);
			box->setRange(minimum, maximum);
			box->setDecimals(2);
			box->setSingleStep(step);
			box->setObjectName(name);
			return box;
		}

		// Forces each channel into 0..1 before Qt sees it. Infinite and NaN channels become 0, as
		// std::clamp would let a NaN through: (1.5, NaN, 0.25) gives (1, 0, 0.25).
		QColor toColor(const Eigen::Vector3d& c)
		{
			const auto channel = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
			return QColor::fromRgbF(channel(c[0]), channel(c[1]), channel(c[2]));
		}
	}

	TrackingSequenceDisplayOptionsWidget::TrackingSequenceDisplayOptionsWidget(GlTrackingSequence::DisplayOptions& options, GUI::DisplayBase& display, QWidget* parent)
		: QWidget(parent)
		, m_options(&options)
		, m_display(display)
	{
		auto* layout = new QFormLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		m_showZeroQuality = new QCheckBox(tr("Show samples of zero quality"), this);
		m_showZeroQuality->setObjectName("showZeroQuality");
		m_medianSkip = new QCheckBox(tr("Median filter"), this);
		m_medianSkip->setObjectName("medianSkip");
		// load() and store() cast between the item index and the enum value, so the items of this
		// and the other combo boxes must stay in the order of their enumerators.
		m_indicatorType = comboBox({tr("None"), tr("Camera Cone"), tr("Coordinate System")}, "indicatorType", this);
		m_indicatorVisibility = comboBox({tr("Focused sample"), tr("Every sample")}, "indicatorVisibility", this);
		m_indicatorScale = sequenceSpinBox(0.0, 1000.0, 0.1, "indicatorScale", this);
		m_indicatorColor = new QPushButton(this);
		m_indicatorColor->setObjectName("indicatorColor");
		m_lineWidth = sequenceSpinBox(0.0, 50.0, 0.5, "lineWidth", this);
		m_colorOption = comboBox({tr("Uniform"), tr("Quality"), tr("Time")}, "colorOption", this);
		layout->addRow(m_showZeroQuality);
		layout->addRow(m_medianSkip);
		layout->addRow(tr("Indicator:"), m_indicatorType);
		layout->addRow(tr("Indicator visibility:"), m_indicatorVisibility);
		layout->addRow(tr("Indicator scale:"), m_indicatorScale);
		layout->addRow(tr("Indicator color:"), m_indicatorColor);
		layout->addRow(tr("Line width:"), m_lineWidth);
		layout->addRow(tr("Path color:"), m_colorOption);
		load();

		connect(m_showZeroQuality, &QCheckBox::toggled, this, [this] { store(); });
		connect(m_medianSkip, &QCheckBox::toggled, this, [this] { store(); });
		connect(m_indicatorType, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { store(); });
		connect(m_indicatorVisibility, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { store(); });
		connect(m_indicatorScale, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { store(); });
		connect(m_lineWidth, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { store(); });
		connect(m_colorOption, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { store(); });
		connect(m_indicatorColor, &QPushButton::clicked, this, [this] { chooseColor(); });

		m_changed = options.signalParametersChanged.connect([this] {
			if (!m_loading)
				load();
		});
		// The handler must not touch the options beyond this point: it clears the pointer that the
		// other methods test and drops the m_changed handle, which the destructor then skips.
		m_destroyed = options.signalDestroyed.connect([this] {
			m_options = nullptr;
			m_changed.reset();
			setEnabled(false);
		});
	}

	// Both handlers capture `this`, and the options may outlive the widget, so the connections are
	// cut here; a later signal would otherwise call into a destroyed object.
	TrackingSequenceDisplayOptionsWidget::~TrackingSequenceDisplayOptionsWidget()
	{
		if (m_changed)
			m_changed->disconnect();
		if (m_destroyed)
			m_destroyed->disconnect();
	}

	void TrackingSequenceDisplayOptionsWidget::load()
	{
		if (!m_options)
			return;
		m_loading = true;
		// Setting a field would emit its change signal and so lead to store(). The blockers last
		// until the method returns and also keep other listeners of the fields from taking a
		// refill for an edit.
		const QSignalBlocker blocks[] = {QSignalBlocker(m_showZeroQuality), QSignalBlocker(m_medianSkip), QSignalBlocker(m_indicatorType),
			QSignalBlocker(m_indicatorVisibility), QSignalBlocker(m_indicatorScale), QSignalBlocker(m_lineWidth), QSignalBlocker(m_colorOption)};
		m_showZeroQuality->setChecked(m_options->showZeroQuality.value());
		m_medianSkip->setChecked(m_options->medianSkip.value());
		m_indicatorType->setCurrentIndex(static_cast<int>(m_options->indicatorType.value()));
		m_indicatorVisibility->setCurrentIndex(static_cast<int>(m_options->indicatorVisibility.value()));
		m_indicatorScale->setValue(m_options->indicatorScale.value());
		m_lineWidth->setValue(m_options->lineWidth.value());
		m_colorOption->setCurrentIndex(static_cast<int>(m_options->colorOption.value()));
		const QColor color = toColor(m_options->indicatorColor.value());
		m_indicatorColor->setText(color.name());
		// The text colour follows the background's lightness to stay readable: white (1.0) gets
		// black text, a dark red of (0.5, 0, 0) with lightness 0.25 gets white.
		m_indicatorColor->setStyleSheet(QString("background-color: %1; color: %2").arg(color.name(), color.lightnessF() > 0.5 ? "black" : "white"));
		m_loading = false;
	}

	void TrackingSequenceDisplayOptionsWidget::store()
	{
		if (!m_options || m_loading)
			return;
		// A change signal raised by one of the writes below must not reach load() halfway: it
		// would reset the fields not yet written to the old option values, and the user's edit
		// would be lost.
		m_loading = true;
		m_options->showZeroQuality.setValue(m_showZeroQuality->isChecked());
		m_options->medianSkip.setValue(m_medianSkip->isChecked());
		// A combo box without a selection has index -1; std::max turns that into the first entry,
		// so no negative value is cast to the enum.
		m_options->indicatorType.setValue(static_cast<GlTrackingSequence::IndicatorType>(std::max(0, m_indicatorType->currentIndex())));
		m_options->indicatorVisibility.setValue(
			static_cast<GlTrackingSequence::IndicatorVisibility>(std::max(0, m_indicatorVisibility->currentIndex())));
		m_options->indicatorScale.setValue(m_indicatorScale->value());
		m_options->lineWidth.setValue(m_lineWidth->value());
		m_options->colorOption.setValue(static_cast<GlTrackingSequence::ColorOptions>(std::max(0, m_colorOption->currentIndex())));
		m_loading = false;
		m_display.update();
	}

	void TrackingSequenceDisplayOptionsWidget::setIndicatorColor(const QColor& color)
	{
		if (!m_options || !color.isValid())
			return;
		// m_loading stays false here, unlike in store(), so that a change signal from this write
		// runs load() and the button takes on the new colour.
		m_options->indicatorColor.setValue(Eigen::Vector3d(color.redF(), color.greenF(), color.blueF()));
		m_display.update();
	}

	void TrackingSequenceDisplayOptionsWidget::chooseColor()
	{
		if (!m_options)
			return;
		// The dialog runs its own event loop, during which the options may be destroyed, so
		// setIndicatorColor() tests m_options again. A cancelled dialog returns an invalid colour,
		// which is ignored there.
		const QColor color = QColorDialog::getColor(toColor(m_options->indicatorColor.value()), this, tr("Indicator color"));
		setIndicatorColor(color);
	}
}
