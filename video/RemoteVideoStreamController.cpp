/*
 * Drives the panel that connects and disconnects one remote stream and shows its rates. A click
 * changes the button at once and starts a short timer, whose slot then makes the blocking call to
 * the stream. State changes arrive by signal and are queued to the GUI thread, where the form is
 * filled again from the stream. A one-second timer refreshes the rates. Slots test the stream
 * pointer first, because it becomes null when the stream is deleted.
 */
#include "video/RemoteVideoStreamController.h"

#include "host/core/ByteSize.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "video/RemoteVideoStream.h"

#include "ui_RemoteVideoStreamController.h"

#include <QMetaObject>
#include <QSignalBlocker>
#include <QTimer>

namespace Quellmar
{
	namespace
	{
		const char* const kRemoteVideoStreamControllerCategory = "Stream.RemoteVideoStreamController";
	}

	RemoteVideoStreamController::RemoteVideoStreamController(RemoteVideoStream* stream)
		: QWidget(nullptr)
		, DataController(DataList{stream})
		, m_ui(std::make_unique<Ui_RemoteVideoStreamController>())
	{
		m_ui->setupUi(this);
		// The stream must be set before `updateUI`, which disables the whole panel while there is
		// none.
		watch(stream);
		updateUI();
		connect(m_ui->pushButtonStart, SIGNAL(clicked()), this, SLOT(onStartStop()));
		// As a child of the panel, the timer is deleted with it.
		m_timer = new QTimer(this);
		connect(m_timer, SIGNAL(timeout()), this, SLOT(updateStats()));
		m_timer->start(1000);
	}

	RemoteVideoStreamController::~RemoteVideoStreamController()
	{
		// Disconnecting waits for a running emission; calls already queued die with the panel.
		unwatch();
	}

	// With a null `out` this is a pure test and nothing is created. An empty list, two streams or
	// another data type give false and leave `*out` untouched.
	bool RemoteVideoStreamController::createCompatible(const DataList& data, DataController** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<RemoteVideoStream*>(data[0]);
		if (!stream)
			return false;
		if (out)
			*out = new RemoteVideoStreamController(stream);
		return true;
	}

	void RemoteVideoStreamController::watch(RemoteVideoStream* stream)
	{
		// Dropping the old connections first keeps a previous stream from driving the panel after
		// a switch. A null stream therefore just stops the watching.
		unwatch();
		m_stream = stream;
		if (!m_stream)
			return;
		// State changes come from the stream's worker (or the requesting thread): the panel
		// follows them on the GUI thread.
		m_stateConnection = m_stream->signalStateChanged.connect([this](Stream::StateChange) {
			// Queuing matters because `disconnect` blocks the GUI thread until the stream has
			// closed; a handler that waited for that thread would hold up the closing.
			QtHelpers::postTo(
				this,
				[this] {
					// A connect or disconnect of the panel in progress sets the button itself.
					if (m_ui->pushButtonStart->isEnabled())
						updateUI();
				});
		});
		// Forgetting the pointer here turns later timer ticks and pending single shots into
		// no-ops.
		m_deletedConnection = m_stream->signalDeleted.connect([this](const Data*) {
			m_stateConnection.reset();
			m_stream = nullptr;
			setEnabled(false);
		});
	}

	void RemoteVideoStreamController::unwatch()
	{
		if (m_stateConnection)
			m_stateConnection->disconnect();
		if (m_deletedConnection)
			m_deletedConnection->disconnect();
		m_stateConnection.reset();
		m_deletedConnection.reset();
	}

	void RemoteVideoStreamController::init()
	{
		connect(m_ui->checkBoxUseHardwareAcceleration, SIGNAL(toggled(bool)), this, SLOT(onHardwareAccelerationToggled(bool)));
		// The box shows the stream's choice (set in `updateUI`); opening the panel changes nothing.
		if (m_stream)
			QtHelpers::setSilent(m_ui->checkBoxUseHardwareAcceleration, m_stream->useHardwareAcceleration());
	}

	void RemoteVideoStreamController::onHardwareAccelerationToggled(bool on)
	{
		if (on)
			QLM_LOG_WARN(kRemoteVideoStreamControllerCategory, "Current build does NOT support CUDA based color conversion! HW Decoding might be slower than the CPU based one.");
		if (m_stream)
			m_stream->setUseHardwareAcceleration(on);
	}

	void RemoteVideoStreamController::updateUI()
	{
		if (!m_stream)
		{
			setEnabled(false);
			return;
		}
		setEnabled(true);
		m_ui->lineEditHost->setText(QString::fromStdString(m_stream->host()));
		m_ui->spinBoxVideoPort->setValue(m_stream->videoPort());
		m_ui->spinBoxControlPort->setValue(m_stream->controlPort());
		// Set silently, since a `toggled` signal would write the value straight back to the
		// stream.
		QtHelpers::setSilent(m_ui->checkBoxUseHardwareAcceleration, m_stream->useHardwareAcceleration());
		m_ui->pushButtonStart->setEnabled(true);
		// Starting counts as running, so a stream that is still coming up already offers "Stop"
		// and keeps its form locked.
		const bool running = m_stream->isStateOneOf({Stream::Starting, Stream::Running});
		setDisabledForms(running);
		m_ui->pushButtonStart->setText(running ? tr("Stop") : tr("Start"));
	}

	// The start button is left out on purpose of this group: it has to stay usable for stopping
	// while the inputs are locked.
	void RemoteVideoStreamController::setDisabledForms(bool disabled)
	{
		m_ui->spinBoxVideoPort->setDisabled(disabled);
		m_ui->spinBoxControlPort->setDisabled(disabled);
		m_ui->lineEditHost->setDisabled(disabled);
		m_ui->checkBoxUseHardwareAcceleration->setDisabled(disabled);
	}

	void RemoteVideoStreamController::onStartStop()
	{
		if (!m_stream)
			return;
		// The disabled button blocks a second click and also tells the queued state handler to
		// leave the text alone until the request is done.
		m_ui->pushButtonStart->setEnabled(false);
		// The delay lets the new text be painted before the blocking work begins.
		if (m_stream->isStateOneOf({Stream::Starting, Stream::Running}))
		{
			m_ui->pushButtonStart->setText(tr("aborting ..."));
			QTimer::singleShot(10, this, SLOT(disconnect()));
		}
		else
		{
			setDisabledForms(true);
			m_ui->pushButtonStart->setText(tr("Connecting ..."));
			QTimer::singleShot(10, this, SLOT(checkConnection()));
		}
	}

	// Runs from the single shot of `onStartStop`, with the inputs already locked. The stream may
	// have been deleted during the delay, hence the new check.
	void RemoteVideoStreamController::checkConnection()
	{
		if (!m_stream)
			return;
		// The choice is handed over before connecting, so that it is in place when the connection
		// is made.
		m_stream->setUseHardwareAcceleration(m_ui->checkBoxUseHardwareAcceleration->isChecked());
		const bool connected = m_stream->tryConnect(m_ui->lineEditHost->text().toUtf8().toStdString(), m_ui->spinBoxVideoPort->value(),
			m_ui->spinBoxControlPort->value());
		if (connected)
			m_ui->pushButtonStart->setText(tr("Stop"));
		else
		{
			// After a failure the inputs are unlocked for another try; after a success they stay
			// locked until the stream stops.
			setDisabledForms(false);
			m_ui->pushButtonStart->setText(tr("Start"));
		}
		m_ui->pushButtonStart->setEnabled(true);
	}

	void RemoteVideoStreamController::disconnect()
	{
		if (!m_stream)
			return;
		// `get` blocks the GUI thread until the close has finished, so the state read below is the
		// one after the attempt.
		if (!m_stream->closeAsync().get())
			QLM_LOG_ERROR(kRemoteVideoStreamControllerCategory, "The remote video stream could not be closed; it is " + Stream::stateToString(m_stream->currentState()));
		// The form shows the state the stream is in (still running when the close was refused).
		updateUI();
	}

	void RemoteVideoStreamController::updateStats()
	{
		if (!m_stream)
			return;
		// A stream that stopped (its server vanished) shows no rates of the past.
		const bool receiving = m_stream->isStateOneOf({Stream::Starting, Stream::Running});
		m_ui->labelFPS->setText(fpsText(receiving ? m_stream->estimatedFPS() : 0.0));
		m_ui->labelBytesPerSecond->setText(bytesPerSecondText(receiving ? m_stream->estimatedBytesPerSeconds() : 0));
	}

	QString RemoteVideoStreamController::fpsText(double fps)
	{
		// Truncates, so 29.97 shows "29" and 0.8 shows "---".
		const int whole = static_cast<int>(fps);
		return whole != 0 ? QString::number(whole) : QStringLiteral("---");
	}

	QString RemoteVideoStreamController::bytesPerSecondText(std::uint64_t bytes)
	{
		return bytes != 0 ? QString::fromStdString(ByteSize::toString(bytes) + "/s") : QStringLiteral("---");
	}

	void RemoteVideoStreamController::onSelectedDataChanged(const DataList& data)
	{
		// Later streams in the list are ignored. A selection without a remote stream leaves the
		// panel on its current one.
		for (Data* item : data)
			if (auto* stream = dynamic_cast<RemoteVideoStream*>(item))
			{
				// Selecting the same stream again keeps its connections and just refreshes the
				// form.
				if (stream != m_stream)
					watch(stream);
				updateUI();
				return;
			}
	}
}
