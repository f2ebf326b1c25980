#include "network/ConnectionLatencyMeasuringController.h"

#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/gui/PropertiesWidget.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"

#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace Quellmar::Network
{
	namespace
	{
		bool equalIgnoringCase(const std::string& a, const std::string& b)
		{
			return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
				return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
			});
		}
	}

	ConnectionLatencyMeasuringController::ConnectionLatencyMeasuringController(ConnectionLatencyMeasuringAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(), false, false)
		, m_algorithm(algorithm)
	{
	}

	ConnectionLatencyMeasuringController::~ConnectionLatencyMeasuringController()
	{
		// The slots touch the buttons: no emission may reach them once destruction began.
		disconnectAll();
	}

	void ConnectionLatencyMeasuringController::init()
	{
		DefaultAlgorithmController::init();
		if (m_algorithm)
			m_shownProtocol = m_algorithm->connectionProtocol.value();
		connect(propertiesWidget(), &PropertiesWidget::parameterChanged, this,
			[this](const std::string& name) { onFormParameterChanged(name); }, Qt::DirectConnection);

		m_startButton = new QPushButton(QStringLiteral("Start Test"), this);
		m_stopButton = new QPushButton(QStringLiteral("Stop Test"), this);
		m_startButton->setEnabled(false);
		m_stopButton->setEnabled(false);
		QPushButton* start = m_startButton;
		QPushButton* stop = m_stopButton;
		ConnectionLatencyMeasuringAlgorithm* algorithm = m_algorithm;
		connect(start, &QPushButton::clicked, this, [start, stop, algorithm]() {
			start->setEnabled(false);
			stop->setEnabled(true);
			if (algorithm)
				algorithm->start();
		}, Qt::DirectConnection);
		connect(stop, &QPushButton::clicked, this, [start, algorithm]() {
			if (algorithm)
				algorithm->stop();
			start->setEnabled(true);
		}, Qt::DirectConnection);

		if (algorithm)
		{
			algorithm->signalConnectionCreated.connect(this, [this, start, stop]() {
				start->setEnabled(true);
				stop->setEnabled(false);
				hideComputeButton(true);
			});
			// On the I/O thread: the panel lives while the slot runs (the signals are thread-safe,
			// so the panel's disconnect waits for it), and what is posted to it dies with it.
			algorithm->signalPeerStarted.connect(this, [this]() { postStartEnabled(false); });
			algorithm->signalPeerStopped.connect(this, [this]() { postStartEnabled(true); });
		}

		mainLayout()->addWidget(m_startButton);
		mainLayout()->addWidget(m_stopButton);
	}

	void ConnectionLatencyMeasuringController::postStartEnabled(bool enabled)
	{
		// The newest state waits; a call is queued only when none waits already.
		if (m_startEnabledPending.exchange(enabled ? 1 : 0) != -1)
			return;
		QtHelpers::callOn(
			this, [this] {
				const int pending = m_startEnabledPending.exchange(-1);
				if (pending != -1 && m_startButton)
					m_startButton->setEnabled(pending == 1);
			});
	}

	void ConnectionLatencyMeasuringController::onFormParameterChanged(const std::string& name)
	{
		if (!m_algorithm || !equalIgnoringCase(name, "connectionProtocol"))
			return;
		Properties values;
		propertiesWidget()->configuration(&values);
		std::string chosen;
		if (!values.param("connectionProtocol", chosen) || chosen == m_shownProtocol)
			return;
		// The generic panel has already applied the form to the algorithm, the old protocol's
		// settings block included: the new protocol starts from its own defaults instead.
		m_algorithm->connectionProtocol.setValue(chosen);
		m_algorithm->loadProtocolDefaults();
		m_shownProtocol = chosen;
		updatePropertiesWidget();
	}
}
