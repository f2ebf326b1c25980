/*
 * Shows one stream's registration, instrument calibrations and main instrument, and writes edits
 * straight back to the stream. `init` takes a snapshot of the three values, builds the form and
 * connects both directions: the matrix editors call `updateCal` and `updateReg`, while stream
 * signals go through `requestUpdate` to `updateGUI`. Cancel and Reset replay the snapshot with
 * `resetValues`. Closing goes through `finish`, which clears `m_algorithmProperties`; that pointer
 * is the path to the stream and also tells whether the window is still open.
 */
#include "display/TrackingStreamProperties.h"

#include "display/TrackingStreamPropertiesAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "processing/StreamGUIHelpers.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStream.h"

#include "ui_TrackingStreamProperties.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamPropertiesCategory = "TrackingStreamProperties";
	}

	// Only stores the algorithm and allocates the form. The form's widgets do not exist until
	// `init` has called `setupUi`, so `init` must run before anything that touches them.
	TrackingStreamProperties::TrackingStreamProperties(TrackingStreamPropertiesAlgorithm* algorithm)
		: QDialog(nullptr, Qt::Tool)
		, AlgorithmController(algorithm)
		, m_algorithmProperties(algorithm)
		, m_ui(std::make_unique<Ui_TrackingStreamProperties>())
	{
	}

	TrackingStreamProperties::~TrackingStreamProperties()
	{
		// Nothing of the stream reaches the window while it goes.
		disconnectAll();
	}

	int TrackingStreamProperties::preferredLocation() const
	{
		return LocationNone;
	}

	std::vector<int> TrackingStreamProperties::supportedLocations() const
	{
		return {LocationNone};
	}

	TransformationMatrixWidget* TrackingStreamProperties::createCalibrationMatrixWidget(QWidget* parent)
	{
		return new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), parent, 1, "Tracker", "Image", 3, 14);
	}

	// Null once `finish` has cleared the algorithm or the algorithm has lost its stream. Callers
	// therefore ask afresh each time and test the result instead of keeping the pointer.
	TrackingStream* TrackingStreamProperties::stream() const
	{
		return m_algorithmProperties ? m_algorithmProperties->trackingStream() : nullptr;
	}

	void TrackingStreamProperties::init()
	{
		// The flag is passed again because a widget given a parent without window flags would be
		// embedded in it instead of staying a window.
		if (MainWindowBase* main = mainWindow())
			setParent(main, Qt::Tool);
		m_ui->setupUi(this);

		TrackingStream* s = stream();
		setWindowTitle(QCoreApplication::translate("TrackingStreamProperties", "Properties of %1").arg(QString::fromStdString(s ? s->name() : std::string())));

		m_calibrationWidget = createCalibrationMatrixWidget(m_ui->tabCal);
		m_registrationWidget = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), m_ui->tabReg, 1, "World", "Camera", 3, 14);

		// The window edits neither temporal offsets nor active flags.
		m_ui->groupBoxTemporalCalibration->hide();
		m_ui->labelActive->hide();
		m_ui->checkBoxActive->hide();

		m_ui->calibBox->layout()->addWidget(m_calibrationWidget);
		m_ui->verticalLayout_5->insertWidget(0, m_registrationWidget);

		if (s)
		{
			// A copy, not a reference: live edits change the stream's own component, and
			// `resetValues` needs the content from before them.
			m_initialCalibration = std::make_unique<InstrumentCalibrationDataComponent>(s->components().getOrCreate<InstrumentCalibrationDataComponent>());
			m_initialRegistration = s->matrix();
			m_initialMainInstrument = s->mainInstrumentId();

			m_ui->comboBoxTrackingInstrument->initFromTrackingStream(s, 255, true);
			m_ui->comboBoxTrackingInstrument->selectInstrument(m_initialMainInstrument);
			connectCalibration();
		}
		// Connected after the initial selection above, so that selection does not trigger an
		// update of a form that is still being set up.
		m_ui->comboBoxTrackingInstrument->signalSelectedInstrumentChanged.connect(this, [this](const std::string&) { requestUpdate(); });
		connect(m_calibrationWidget, &TransformationMatrixWidget::matrixChanged, this, &TrackingStreamProperties::updateCal);
		connect(m_registrationWidget, &TransformationMatrixWidget::matrixChanged, this, &TrackingStreamProperties::updateReg);

		// The check box only displays whether the chosen instrument is the main one; the button
		// next to it makes the change.
		m_ui->checkBoxMainInstrument->setEnabled(false);
		if (s && s->supportsMainInstrumentSelection())
			connect(m_ui->pushButtonSetMain, &QPushButton::pressed, this, [this]() {
				if (TrackingStream* current = stream())
					current->setMainInstrumentById(m_ui->comboBoxTrackingInstrument->selectedInstrument());
				updateGUI();
			});
		else
		{
			m_ui->pushButtonSetMain->setEnabled(false);
			m_ui->pushButtonSetMain->setToolTip(QCoreApplication::translate("TrackingStreamProperties", "This tracking stream does not support external selection of main instrument"));
		}

		adjustSize();
		show();
		updateGUI();

		if (s)
		{
			s->signalTransformationChanged.connect(this, [this](const Data* data) { onTransformationChanged(data); });
			s->signalMainInstrumentChanged.connect(this, [this](const std::string&) { requestUpdate(); });
		}
	}

	// Stream signals may arrive on other threads, but Qt widgets may be touched only on the GUI
	// thread.
	void TrackingStreamProperties::requestUpdate()
	{
		if (QtHelpers::isMainThread())
			updateGUI();
		else
			QtHelpers::postTo(this, [this]() { updateGUI(); });
	}

	void TrackingStreamProperties::connectCalibration()
	{
		// Without dropping the old connection, a second call could leave two connections, and each
		// calibration change would refresh the form twice.
		if (m_calibrationConnection)
			m_calibrationConnection->disconnect();
		m_calibrationConnection.reset();
		if (TrackingStream* s = stream())
			m_calibrationConnection = s->components().getOrCreate<InstrumentCalibrationDataComponent>().signalCalibrationChanged.connect(
				this, [this](const std::string&, const InstrumentCalibrationDataComponent::Calibration&) { requestUpdate(); });
	}

	void TrackingStreamProperties::onTransformationChanged(const Data*)
	{
		requestUpdate();
	}

	// Copies the stream's current state into the form for the instrument chosen in the box. It
	// reads everything anew, so it does not matter which signal asked for it or how many requests
	// were queued.
	void TrackingStreamProperties::updateGUI()
	{
		TrackingStream* s = stream();
		if (!s || !m_calibrationWidget || !m_registrationWidget)
			return;
		auto& calibration = s->components().getOrCreate<InstrumentCalibrationDataComponent>();
		const std::string id = m_ui->comboBoxTrackingInstrument->selectedInstrument();
		{
			const QSignalBlocker blocker(m_ui->checkBoxMainInstrument);
			m_ui->checkBoxMainInstrument->setChecked(id == s->mainInstrumentId());
		}
		if (const auto entry = calibration.calibration(id))
			m_calibrationWidget->setMatrix(entry->spatial);
		else
		{
			QLM_LOG_DEBUG(kTrackingStreamPropertiesCategory, "No calibration found for instrument" + id);
			// The identity is only displayed here. Nothing is stored for the instrument until the
			// user edits the matrix and `updateCal` runs.
			m_calibrationWidget->setMatrix(Eigen::Matrix4d::Identity());
		}
		m_calibrationWidget->setEnabled(m_ui->comboBoxTrackingInstrument->count() > 0);
		m_registrationWidget->setMatrix(s->matrix());
	}

	void TrackingStreamProperties::updateCal(const Eigen::Matrix4d& matrix)
	{
		TrackingStream* s = stream();
		if (!s)
			return;
		// The chosen instrument as the box knows it; "<no instrument>" has no calibration to edit.
		const std::string id = m_ui->comboBoxTrackingInstrument->selectedInstrument();
		if (id.empty())
			return;
		auto& calibration = s->components().getOrCreate<InstrumentCalibrationDataComponent>();
		// The window cannot show the temporal offset, so it keeps the one stored.
		double temporal = 0.0;
		// An instrument without an entry is stored with the offset 0.0 set above.
		if (const auto entry = calibration.calibration(id))
			temporal = entry->temporal;
		calibration.setCalibration(id, matrix, temporal);
		updateDisplay();
	}

	void TrackingStreamProperties::updateReg(const Eigen::Matrix4d& matrix)
	{
		if (TrackingStream* s = stream())
			s->setMatrix(matrix);
	}

	void TrackingStreamProperties::updateDisplay()
	{
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	void TrackingStreamProperties::buttonBoxClicked(QAbstractButton* button)
	{
		if (!m_ui->buttonBox)
			return;
		// `standardButton` gives `NoButton` for a button that is not a standard one of this box,
		// which ends in the default case.
		switch (m_ui->buttonBox->standardButton(button))
		{
		case QDialogButtonBox::Ok:
			accept();
			break;
		case QDialogButtonBox::Cancel:
			reject();
			break;
		case QDialogButtonBox::Reset:
			reset();
			break;
		default:
			break;
		}
	}

	void TrackingStreamProperties::accept()
	{
		// `finish` clears this pointer, so a second OK, or a Cancel after OK, stops here and
		// cannot undo the accepted edits.
		if (!m_algorithmProperties)
			return;
		finish();
		QDialog::accept();
	}

	void TrackingStreamProperties::reject()
	{
		if (!m_algorithmProperties)
			return;
		// Must come before `finish`: `stream()` goes through the pointer that `finish` clears, so
		// in the other order nothing would be restored.
		resetValues();
		finish();
		QDialog::reject();
	}

	void TrackingStreamProperties::finish()
	{
		// The local keeps the address for the main window, while both members are cleared first so
		// that a call arriving during the closing finds no algorithm. In the case without an
		// owner, `deleteLater` waits for the event loop, so the `QDialog` call that follows in
		// `accept` or `reject` still has a live object.
		Algorithm* algorithm = m_algorithmProperties;
		m_algorithmProperties = nullptr;
		m_algorithm = nullptr;
		MainWindowBase* main = mainWindow();
		// The main window that made the window owns it with the algorithm and destroys both;
		// a window nobody owns goes by itself.
		if (main && main->controller(algorithm) == this)
			main->closeAlgorithm(algorithm, false);
		else
			deleteLater();
	}

	void TrackingStreamProperties::reset()
	{
		resetValues();
		updateGUI();
		updateDisplay();
	}

	// Writes the snapshot from `init` back to the stream. It does not refresh the form, which
	// `reject` does not need and `reset` does itself.
	void TrackingStreamProperties::resetValues()
	{
		TrackingStream* s = stream();
		if (!s)
			return;
		s->setMatrix(m_initialRegistration);
		if (m_initialCalibration)
		{
			// The stream gets a copy of the snapshot, so the snapshot stays intact for another
			// Reset or a later Cancel.
			s->components().add(std::make_unique<InstrumentCalibrationDataComponent>(*m_initialCalibration));
			// Taking the copied content dropped the component's connections.
			connectCalibration();
		}
		if (s->supportsMainInstrumentSelection() && !m_initialMainInstrument.empty() && s->mainInstrumentId() != m_initialMainInstrument)
			s->setMainInstrumentById(m_initialMainInstrument);
	}
}
