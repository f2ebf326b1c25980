#include "network/ConnectionLatencyMeasuringController.h"

#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/gui/PropertiesWidget.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"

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
		m_self = this;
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
			// On the thread that computes or on the I/O thread: the panel lives while a slot runs
			// (the signals are thread-safe, so the panel's disconnect waits for it), and what is
			// posted to it dies with it.
			algorithm->signalConnectionCreated.connect(this, [this]() { postChange(EnableStart | ConnectionCreated); });
			algorithm->signalPeerStarted.connect(this, [this]() { postChange(DisableStart); });
			algorithm->signalPeerStopped.connect(this, [this]() { postChange(EnableStart); });
		}

		mainLayout()->addWidget(m_startButton);
		mainLayout()->addWidget(m_stopButton);
	}

	void ConnectionLatencyMeasuringController::postChange(int change)
	{
		// The newest state of Start Test replaces the waiting one; a created connection stays
		// until applied (what it does to Stop Test and Compute no later change undoes). A call is
		// queued only when none waits already.
		const int startBits = DisableStart | EnableStart;
		int waiting = m_pendingChanges.load();
		int merged = 0;
		do
			merged = (change & startBits ? (waiting & ~startBits) | change : waiting | change);
		while (!m_pendingChanges.compare_exchange_weak(waiting, merged));
		if (waiting != 0)
			return;
		// On the GUI thread the change is applied at once, as a click's would be. From another
		// thread it is handed to the GUI thread, where the guarded pointer tells whether the panel
		// still lives (it is destroyed there).
		QtHelpers::runOnMainThread([panel = m_self] {
			if (panel)
				panel->applyPendingChanges();
		});
	}

	void ConnectionLatencyMeasuringController::applyPendingChanges()
	{
		const int changes = m_pendingChanges.exchange(0);
		if (changes & ConnectionCreated)
		{
			if (m_stopButton)
				m_stopButton->setEnabled(false);
			hideComputeButton(true);
		}
		if (m_startButton && (changes & (DisableStart | EnableStart)))
			m_startButton->setEnabled((changes & EnableStart) != 0);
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
