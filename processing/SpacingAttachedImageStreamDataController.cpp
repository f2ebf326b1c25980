/*
 * Connects a form to the settings of one spacing stream. init() fills the form from the stream;
 * afterwards a radio button leads to switchMode(), which reloads the two number boxes for the
 * chosen mode, while the check boxes and number boxes lead to onUpdate(), which reads the whole
 * form. Both write in a single modifySettings() call, so the frame thread sees a change complete.
 * The two number boxes serve both modes, spacing and dimensions. Once the stream is deleted, the
 * slots return without effect.
 */
#include "processing/SpacingAttachedImageStreamDataController.h"

#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "processing/SpacingAttachedImageStream.h"

#include "ui_SpacingAttachedImageStreamDataController.h"

#include <QSignalBlocker>

namespace Quellmar
{
	SpacingAttachedImageStreamDataController::SpacingAttachedImageStreamDataController(SpacingAttachedImageStream* stream)
		: QWidget(nullptr)
		, DataController(DataList{stream})
		, m_stream(stream)
		, m_ui(std::make_unique<Ui_SpacingAttachedImageStreamDataController>())
	{
		m_ui->setupUi(this);
		setContentsMargins(9, 9, 9, 9);
		// The stream belongs to the data model and may go while the panel is shown.
		if (m_stream)
			m_stream->signalDeleted.connect(this, [this](const Data*) {
				m_stream = nullptr;
				setEnabled(false);
			});
	}

	SpacingAttachedImageStreamDataController::~SpacingAttachedImageStreamDataController() { disconnectAll(); }

	bool SpacingAttachedImageStreamDataController::createCompatible(const DataList& data, DataController** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<SpacingAttachedImageStream*>(data.getFirst(Data::Kind::ImageStream));
		if (!stream)
			return false;
		if (out)
			*out = new SpacingAttachedImageStreamDataController(stream);
		return true;
	}

	void SpacingAttachedImageStreamDataController::init()
	{
		// The slots take no argument, so a radio button calls its slot when it is turned off as
		// well as on.
		connect(m_ui->radioButton_spacing, SIGNAL(toggled(bool)), this, SLOT(onSwitchSpacing()));
		connect(m_ui->radioButton_depth, SIGNAL(toggled(bool)), this, SLOT(onSwitchDimension()));
		connect(m_ui->checkBox_metric, SIGNAL(toggled(bool)), this, SLOT(onUpdate()));
		connect(m_ui->checkBox_flipX, SIGNAL(toggled(bool)), this, SLOT(onUpdate()));
		connect(m_ui->checkBox_flipY, SIGNAL(toggled(bool)), this, SLOT(onUpdate()));
		connect(m_ui->doubleSpinBox_x, SIGNAL(valueChanged(double)), this, SLOT(onUpdate()));
		connect(m_ui->doubleSpinBox_y, SIGNAL(valueChanged(double)), this, SLOT(onUpdate()));

		if (!m_stream)
		{
			setEnabled(false);
			return;
		}
		const SpacingAttachedImageStream::Settings settings = m_stream->settings();
		// The check boxes come first because switchMode() below reads them and writes them back;
		// set later, the form's own state would overwrite the stream's flags.
		QtHelpers::setSilent(m_ui->checkBox_metric, settings.metric);
		QtHelpers::setSilent(m_ui->checkBox_flipX, settings.flipX);
		QtHelpers::setSilent(m_ui->checkBox_flipY, settings.flipY);

		// Both buttons are blocked, as checking one can uncheck the other, and each toggle would
		// run switchMode() again.
		const QSignalBlocker blockSpacing(m_ui->radioButton_spacing);
		const QSignalBlocker blockDepth(m_ui->radioButton_depth);
		if (settings.useDimensions)
		{
			m_ui->radioButton_depth->setChecked(true);
			onSwitchDimension();
		}
		else
		{
			m_ui->radioButton_spacing->setChecked(true);
			onSwitchSpacing();
		}
	}

	void SpacingAttachedImageStreamDataController::onSwitchSpacing() { switchMode(false); }

	void SpacingAttachedImageStreamDataController::onSwitchDimension() { switchMode(true); }

	void SpacingAttachedImageStreamDataController::switchMode(bool useDimensions)
	{
		if (!m_stream)
			return;
		m_ui->label_x->setText(useDimensions ? tr("Width:") : tr("X:"));
		m_ui->label_y->setText(useDimensions ? tr("Height:") : tr("Y:"));
		const SpacingAttachedImageStream::Settings settings = m_stream->settings();
		const Eigen::Vector2d shown = useDimensions ? settings.dimensions : settings.spacing;
		{
			// Unblocked, going from spacing (1, 1) to dimensions (50, 50) would run onUpdate()
			// after the first setValue(), with 50 beside the old 1.
			const QSignalBlocker blockX(m_ui->doubleSpinBox_x);
			const QSignalBlocker blockY(m_ui->doubleSpinBox_y);
			m_ui->doubleSpinBox_x->setValue(shown.x());
			m_ui->doubleSpinBox_y->setValue(shown.y());
			m_ui->doubleSpinBox_x->setSingleStep(useDimensions ? 5.0 : 0.1);
			m_ui->doubleSpinBox_y->setSingleStep(useDimensions ? 5.0 : 0.1);
		}
		const bool metric = m_ui->checkBox_metric->isChecked();
		const bool flipX = m_ui->checkBox_flipX->isChecked();
		const bool flipY = m_ui->checkBox_flipY->isChecked();
		// The values are written as the stream had them, not as the boxes rounded them.
		m_stream->modifySettings([&](SpacingAttachedImageStream::Settings& s) {
			s.metric = metric;
			// Only the vector of the chosen mode is written; the other keeps its value for when
			// the user switches back.
			s.useDimensions = useDimensions;
			if (useDimensions)
				s.dimensions = shown;
			else
				s.spacing = shown;
			s.flipX = flipX;
			s.flipY = flipY;
		});
	}

	void SpacingAttachedImageStreamDataController::onUpdate()
	{
		if (!m_stream)
			return;
		// The widgets are read before the settings mutex is taken, so the frame thread is not held
		// up by them.
		const bool metric = m_ui->checkBox_metric->isChecked();
		// Unlike in switchMode(), the values come from the boxes, even when only a check box
		// changed.
		const Eigen::Vector2d values(m_ui->doubleSpinBox_x->value(), m_ui->doubleSpinBox_y->value());
		const bool spacingMode = m_ui->radioButton_spacing->isChecked();
		const bool flipX = m_ui->checkBox_flipX->isChecked();
		const bool flipY = m_ui->checkBox_flipY->isChecked();
		m_stream->modifySettings([&](SpacingAttachedImageStream::Settings& s) {
			if (spacingMode)
				s.spacing = values;
			else
				s.dimensions = values;
			s.useDimensions = !spacingMode;
			s.metric = metric;
			s.flipX = flipX;
			s.flipY = flipY;
		});
	}
}
