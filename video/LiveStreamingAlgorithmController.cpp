/*
 * Fills a panel with a streaming algorithm's current settings, passes the user's changes back to
 * it, and starts or stops its servers from one button. The initial choices are pushed by calling
 * the slots directly, because init fills the widgets before it connects their signals. The combo
 * boxes are read by index, so their entries have to stay in step with the codec list and the
 * preset values. A timer polls the algorithm for the reason why no frame goes out.
 */
#include "video/LiveStreamingAlgorithmController.h"

#include "host/core/Log.h"
#include "ui_LiveStreamingAlgorithmController.h"
#include "video/LiveStreamingAlgorithm.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTimer>

namespace Quellmar
{
	LiveStreamingAlgorithmController::LiveStreamingAlgorithmController(LiveStreamingAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_form(std::make_unique<Ui_LiveStreamingAlgorithmController>())
		, m_streamingAlgorithm(algorithm)
	{
		m_form->setupUi(this);
		m_form->labelStatus->setVisible(false);
	}

	LiveStreamingAlgorithmController::~LiveStreamingAlgorithmController()
	{
		// The servers stop first, while the panel is still whole; this blocks the GUI thread until
		// they are gone.
		if (m_streamingAlgorithm)
			m_streamingAlgorithm->stopServers();
		m_codecs.clear();
		// Frees only the struct of widget pointers: the widgets are children of this panel and are
		// deleted by QWidget's destructor.
		m_form.reset();
	}

	void LiveStreamingAlgorithmController::init()
	{
		if (!m_streamingAlgorithm)
			return;
		m_form->spinBoxVideoPort->setValue(m_streamingAlgorithm->videoTransferPort());
		m_form->spinBoxControlPort->setValue(m_streamingAlgorithm->controlTransferPort());

		// The first IPv4 address listed replaces the host the algorithm had; with none listed,
		// onHostChanged(0) finds an empty box and the old host stays.
		for (const QHostAddress& address : QNetworkInterface::allAddresses())
			if (address.protocol() == QAbstractSocket::IPv4Protocol)
				m_form->comboBoxHost->addItem(address.toString());
		m_form->comboBoxHost->setCurrentIndex(0);
		onHostChanged(0);

		// Entry i of the box is m_codecs[i], which is how onEncoderIdChanged finds the codec.
		m_codecs = VideoEncoder::availableCodecs();
		for (VideoEncoder::Codec codec : m_codecs)
			m_form->comboBoxEncoder->addItem(tr(VideoEncoder::codecName(codec).c_str()));
		if (!m_codecs.empty())
			onEncoderIdChanged(0);
		else
		{
			QLM_LOG_ERROR("Stream.LiveStreamingAlgorithmController", "could not find Encoder to use for video compression");
			m_form->pushButtonStart->setEnabled(false);
		}

		// The index is cast to the preset, so these entries must follow the enum's values:
		// choosing the third stores value 2.
		m_form->comboBoxPreset->addItem(tr("Low Latency"));
		m_form->comboBoxPreset->addItem(tr("Balanced"));
		m_form->comboBoxPreset->addItem(tr("High Quality"));
		const int preset = static_cast<int>(m_streamingAlgorithm->preset());
		m_form->comboBoxPreset->setCurrentIndex(preset);
		onPresetChanged(preset);

		connect(m_form->pushButtonStart, &QPushButton::clicked, this, &LiveStreamingAlgorithmController::onStartStop);
		// The lambdas hold this plain pointer; their connections end with the panel, so the
		// algorithm has to outlive it.
		LiveStreamingAlgorithm* algorithm = m_streamingAlgorithm;
		connect(m_form->spinBoxVideoPort, qOverload<int>(&QSpinBox::valueChanged), this, [algorithm](int port) { algorithm->setVideoTransferPort(port); });
		connect(m_form->spinBoxControlPort, qOverload<int>(&QSpinBox::valueChanged), this, [algorithm](int port) { algorithm->setControlTransferPort(port); });
		connect(m_form->comboBoxHost, qOverload<int>(&QComboBox::currentIndexChanged), this, &LiveStreamingAlgorithmController::onHostChanged);
		connect(m_form->comboBoxPreset, qOverload<int>(&QComboBox::currentIndexChanged), this, &LiveStreamingAlgorithmController::onPresetChanged);
		connect(m_form->comboBoxEncoder, qOverload<int>(&QComboBox::currentIndexChanged), this, &LiveStreamingAlgorithmController::onEncoderIdChanged);

		auto* statusTimer = new QTimer(this);
		connect(statusTimer, &QTimer::timeout, this, &LiveStreamingAlgorithmController::updateStatus);
		statusTimer->start(500);
		// Shows the status at once instead of after the first 500 ms.
		updateStatus();
	}

	void LiveStreamingAlgorithmController::updateStatus()
	{
		const std::string problem = m_streamingAlgorithm ? m_streamingAlgorithm->streamingProblem() : std::string();
		if (problem.empty())
		{
			m_form->labelStatus->clear();
			m_form->labelStatus->setVisible(false);
			return;
		}
		m_form->labelStatus->setText(tr("No frame is sent: %1").arg(QString::fromStdString(problem)));
		m_form->labelStatus->setVisible(true);
	}

	void LiveStreamingAlgorithmController::setSettingsEnabled(bool enabled)
	{
		m_form->spinBoxVideoPort->setEnabled(enabled);
		m_form->spinBoxControlPort->setEnabled(enabled);
		m_form->comboBoxPreset->setEnabled(enabled);
		m_form->comboBoxHost->setEnabled(enabled);
		m_form->comboBoxEncoder->setEnabled(enabled);
	}

	void LiveStreamingAlgorithmController::onStartStop()
	{
		if (!m_streamingAlgorithm)
			return;
		// The algorithm's state decides, not the button's text.
		if (m_streamingAlgorithm->isServerRunning())
		{
			setSettingsEnabled(true);
			m_form->pushButtonStart->setText(tr("Start"));
			m_streamingAlgorithm->stopServers();
			// Clears a reason such as a missing viewer without waiting for the next tick.
			updateStatus();
		}
		else
		{
			setSettingsEnabled(false);
			m_form->pushButtonStart->setText(tr("Stop"));
			m_streamingAlgorithm->compute();
		}
	}

	void LiveStreamingAlgorithmController::onPresetChanged(int index)
	{
		// Qt reports index -1 when a box has no selection.
		if (m_streamingAlgorithm && index >= 0)
			m_streamingAlgorithm->setPreset(static_cast<VideoEncoder::Preset>(index));
	}

	void LiveStreamingAlgorithmController::onHostChanged(int index)
	{
		if (!m_streamingAlgorithm || index < 0 || index >= m_form->comboBoxHost->count())
			return;
		m_streamingAlgorithm->setHost(m_form->comboBoxHost->itemText(index).toUtf8().toStdString());
	}

	void LiveStreamingAlgorithmController::onEncoderIdChanged(int index)
	{
		if (m_streamingAlgorithm && index >= 0 && index < static_cast<int>(m_codecs.size()))
			m_streamingAlgorithm->setEncoderId(m_codecs[static_cast<std::size_t>(index)]);
	}
}
