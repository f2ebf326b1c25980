/*
 * Builds a Qt panel around one FakeTrackingStream and keeps the two in step. `init` has to run
 * first: it binds the stream, builds the widgets once and connects the stream's signals. User
 * actions go straight to the stream, and the panel then follows what the stream and the instrument
 * table announce. A selection in the table replaces the device editor, and an edit there is
 * written back as a Properties block. Handlers get the stream from `fakeTrackingStream` and check
 * it for null, since the stream can go away before the panel does.
 */
#include "simulated/FakeTrackingStreamController.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "processing/TrackingInstrumentTable.h"
#include "simulated/ConstantDeviceWidget.h"
#include "simulated/DeviceWidget.h"
#include "simulated/FakeTrackingStream.h"
#include "simulated/OscillatingDeviceWidget.h"
#include "simulated/SweepDeviceWidget.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <vector>

namespace Quellmar
{
	namespace
	{
		const char* const kFakeTrackingStreamControllerCategory = "FakeTrackingStreamController";
	}

	FakeTrackingStreamController::FakeTrackingStreamController(CreateStreamIoFakeTracking* algorithm, bool addDefaultDevice)
		: StreamControllerBase(algorithm, false)
		, m_addDefaultDevice(addDefaultDevice)
	{
		setObjectName("FakeTrackingStreamController");
	}

	FakeTrackingStreamController::~FakeTrackingStreamController()
	{
		// No handler of the stream may reach the panel from here on.
		disconnectAll();
		m_stream = nullptr;
		m_streamData = nullptr;
	}

	void FakeTrackingStreamController::init()
	{
		StreamControllerBase::init();
		// Without this, a repeated `init` would leave the old stream's handlers connected beside
		// the new ones.
		unbind();

		auto* stream = dynamic_cast<FakeTrackingStream*>(m_controlledStream);
		if (!stream)
		{
			QLM_LOG_ERROR(kFakeTrackingStreamControllerCategory, "Input stream must be a FakeTrackingStream");
			return;
		}
		m_stream = stream;
		m_streamData = stream;

		if (!m_generalBox)
			setupGUI();
		// Whatever changes the stream's parameters, the box shows the rate without sending it back.
		stream->signalParametersChanged.connect(this, [this]() {
			if (FakeTrackingStream* s = fakeTrackingStream())
				QtHelpers::setSilent(m_frequencyBox, s->fps.value());
		});
		QtHelpers::setSilent(m_frequencyBox, stream->fps.value());

		// Selecting needs the table, so the device is added after `setupGUI`. The count keeps a
		// second `init`, or a stream that came with instruments, from getting another one.
		if (m_addDefaultDevice && stream->numInstruments(false) == 0)
			selectAddedInstrument(stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault()));

		// The signal arrives on the thread that changed the state, so the widgets are updated
		// through a call on the panel's thread.
		stream->signalStateChanged.connect(this, [this](Stream::StateChange) {
			QtHelpers::callOn(this, [this]() { updateGUI(); });
		});
		// The stream announces its deletion on the deleting thread, after its own parts are gone.
		stream->signalDeleted.connect(this, [this](const Data* data) {
			// Only the base part of the stream is left by now, so the comparison uses the `Data`
			// pointer stored while it was whole. Clearing both pointers here makes
			// `fakeTrackingStream` return null before the posted update runs, and keeps `unbind`
			// from touching a deleted object.
			if (data != m_streamData)
				return;
			m_stream = nullptr;
			m_streamData = nullptr;
			QtHelpers::postTo(this, [this]() { updateGUI(); });
		});
		updateGUI();
	}

	FakeTrackingStream* FakeTrackingStreamController::fakeTrackingStream() const
	{
		// The base clears its pointer as soon as the stream leaves the data model.
		if (!m_stream || !m_controlledStream || m_controlledStream != static_cast<const Stream*>(m_stream))
			return nullptr;
		return m_stream;
	}

	void FakeTrackingStreamController::unbind()
	{
		// Uses `m_stream` and not `fakeTrackingStream`, because the handlers must be dropped even
		// if the base has already let go of the stream.
		if (m_stream)
		{
			m_stream->signalStateChanged.disconnect(this);
			m_stream->signalDeleted.disconnect(this);
			m_stream->signalParametersChanged.disconnect(this);
		}
		m_stream = nullptr;
		m_streamData = nullptr;
	}

	void FakeTrackingStreamController::setupGUI()
	{
		// The table takes the stream by reference and the box starts from its rate, so nothing is
		// built without one. An existing box means that the panel is already there.
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream || m_generalBox)
			return;

		auto* layout = new QVBoxLayout(this);

		m_generalBox = new QGroupBox(tr("General"), this);
		m_generalBox->setObjectName("groupGeneral");
		auto* grid = new QGridLayout(m_generalBox);
		m_initButton = new QPushButton(tr("Init"), m_generalBox);
		m_initButton->setObjectName("buttonInit");
		grid->addWidget(m_initButton, 0, 0);
		m_startStopButton = new QPushButton(tr("Start"), m_generalBox);
		m_startStopButton->setObjectName("buttonStartStop");
		grid->addWidget(m_startStopButton, 0, 1);
		connect(m_initButton, &QPushButton::clicked, this, [this](bool) { onInitClicked(); });
		connect(m_startStopButton, &QPushButton::clicked, this, [this](bool) { onStartClicked(); });
		layout->addWidget(m_generalBox);

		// The stream refuses rates outside 1 to 1000, so the box offers only those.
		auto* frequencyRow = new QHBoxLayout();
		frequencyRow->addWidget(new QLabel(tr("Frequency [Hz]:"), this));
		m_frequencyBox = new QDoubleSpinBox(this);
		m_frequencyBox->setObjectName("spinFrequency");
		m_frequencyBox->setRange(1.0, 1000.0);
		m_frequencyBox->setSingleStep(1.0);
		// The rounding affects the display only: a rate of 29.97 shows as 30.0, and the stream
		// keeps 29.97 until the user changes the box.
		m_frequencyBox->setDecimals(1);
		// Set before `valueChanged` is connected, so that the rounded start value is not sent to
		// the stream.
		m_frequencyBox->setValue(stream->fps.value());
		frequencyRow->addWidget(m_frequencyBox);
		layout->addLayout(frequencyRow);
		connect(m_frequencyBox, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double value) {
			if (FakeTrackingStream* s = fakeTrackingStream())
				s->fps.setValue(value);
		}, Qt::DirectConnection);

		layout->addLayout(new QVBoxLayout());

		auto* buttonRow = new QHBoxLayout();
		m_addButton = new QToolButton(this);
		m_addButton->setObjectName("buttonAdd");
		m_addButton->setText("Add");
		m_addButton->setPopupMode(QToolButton::InstantPopup);
		m_addButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
		auto* menu = new QMenu(m_addButton);
		connect(menu->addAction("Oscillating"), &QAction::triggered, this, [this](bool) { addDeviceOfKind("OscillatingDevice"); });
		connect(menu->addAction("Sweep"), &QAction::triggered, this, [this](bool) { addDeviceOfKind("SweepDevice"); });
		connect(menu->addAction("Constant"), &QAction::triggered, this, [this](bool) { addDeviceOfKind("ConstantDevice"); });
		m_addButton->setMenu(menu);
		buttonRow->addWidget(m_addButton);
		m_removeButton = new QPushButton("Remove", this);
		m_removeButton->setObjectName("buttonRemove");
		m_removeButton->setEnabled(false);
		connect(m_removeButton, &QPushButton::clicked, this, [this](bool) { onRemoveClicked(); });
		buttonRow->addWidget(m_removeButton);
		layout->addLayout(buttonRow);

		m_table = new TrackingInstrumentTable(*stream, Flags<InstrumentTableConfiguration>(0xffff), this);
		m_table->signalSelectedInstrumentChanged.connect(this, [this](const std::string& id) { onSelectedInstrumentChanged(id); });
		// Names and qualities read whole; the panel column scrolls when the panel is too wide.
		m_table->setKeepsColumnsWhole(true);
		layout->addWidget(m_table);

		// A layout of its own keeps the editor below the table each time it is replaced.
		m_editorLayout = new QVBoxLayout();
		layout->addLayout(m_editorLayout);

		updateGUI();
	}

	void FakeTrackingStreamController::updateGUI()
	{
		if (!m_startStopButton)
			return;
		FakeTrackingStream* stream = fakeTrackingStream();
		setEnabled(stream != nullptr);
		m_startStopButton->setText(stream && stream->currentState() == Stream::Running ? tr("Stop") : tr("Start"));
	}

	void FakeTrackingStreamController::onInitClicked() {}

	void FakeTrackingStreamController::onStartClicked()
	{
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream)
			return;
		// Not waited for: the caption follows through the state change. A request refused changes
		// no state, so the caption goes on showing the state the stream is in.
		if (stream->currentState() == Stream::Running)
			stream->stopAsync();
		else
			stream->startAsync();
	}

	void FakeTrackingStreamController::addDeviceOfKind(const std::string& kind)
	{
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream)
			return;
		// An unknown kind has no effect: it gives a null device, which gives an empty ID, which
		// selects nothing.
		selectAddedInstrument(stream->addDevice(FakeTrackingStream::createDefaultDevice(kind)));
	}

	// `selectInstrument` also returns false for an instrument that is already selected, so the
	// error is logged only if the table's selection really differs from `id`.
	void FakeTrackingStreamController::selectAddedInstrument(const std::string& id)
	{
		if (id.empty() || !m_table)
			return;
		// The table announces the selection, which rebuilds the editor.
		if (!m_table->selectInstrument(id) && m_table->selectedInstrument() != id)
			QLM_LOG_ERROR(kFakeTrackingStreamControllerCategory, "Failed to select instrument " + id);
	}

	void FakeTrackingStreamController::selectLastInstrument()
	{
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream || !m_table)
			return;
		const std::vector<TrackingInstrument> instruments = stream->instruments();
		if (instruments.empty())
			return;
		if (!m_table->selectInstrument(instruments.back().id.ID()))
			QLM_LOG_ERROR(kFakeTrackingStreamControllerCategory, "Failed to select last instrument");
	}

	void FakeTrackingStreamController::onSelectedInstrumentChanged(const std::string& id)
	{
		if (m_deviceWidget)
		{
			// Taking the widget out of the layout neither hides nor deletes it, hence the separate
			// steps. Deletion waits for the event loop, so an editor whose own signal led here is
			// not destroyed in the middle of its handler. The null pointer makes `onDeviceChanged`
			// ignore anything it still emits.
			m_editorLayout->removeWidget(m_deviceWidget);
			m_deviceWidget->hide();
			m_deviceWidget->deleteLater();
			m_deviceWidget = nullptr;
		}
		FakeTrackingStream* stream = fakeTrackingStream();
		if (stream && !id.empty())
		{
			// For an unknown ID the block stays untouched, so its name matches no kind and no
			// editor is made.
			Properties block;
			stream->configurationDevice(id, &block);
			DeviceWidget* editor = nullptr;
			if (block.name() == "OscillatingDevice")
				editor = new OscillatingDeviceWidget(stream, this);
			else if (block.name() == "SweepDevice")
				editor = new SweepDeviceWidget(stream, this);
			else if (block.name() == "ConstantDevice")
				editor = new ConstantDeviceWidget(stream, this);
			if (editor)
			{
				// ID and values go in before the connection, so that a `deviceChanged` emitted
				// while loading does not write the same values back to the stream.
				editor->deviceId = id;
				editor->configure(&block);
				m_editorLayout->addWidget(editor);
				connect(editor, &DeviceWidget::deviceChanged, this, &FakeTrackingStreamController::onDeviceChanged);
				m_deviceWidget = editor;
			}
		}
		if (m_removeButton)
			m_removeButton->setEnabled(!id.empty());
	}

	void FakeTrackingStreamController::onDeviceChanged(std::string id)
	{
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream || !m_deviceWidget)
			return;
		// The device keeps its value for each of its keys that the editor leaves out of the block.
		Properties block;
		m_deviceWidget->configuration(&block);
		stream->configureDevice(id, &block);
	}

	void FakeTrackingStreamController::onRemoveClicked()
	{
		FakeTrackingStream* stream = fakeTrackingStream();
		if (!stream || !m_table)
			return;
		// After the last instrument is removed there is no main one, so the selection becomes
		// empty and `onSelectedInstrumentChanged` disables the button. A failed removal leaves the
		// selection alone.
		if (stream->removeDevice(m_table->selectedInstrument()))
			m_table->selectInstrument(stream->mainInstrumentId());
	}
}
