/*
 * Keeps a generated form and an algorithm's configuration in step and runs the algorithm on
 * request. Values travel as a Properties block: an edit goes from the form to configure, an
 * announced change goes from configuration to updateControls. Two atomic flags guard these paths,
 * one against the echo of the form's own edit, the other against reloads piling up. The
 * constructor leaves the form without properties; init loads them.
 */
#include "host/gui/DefaultAlgorithmController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/DataModel.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace Quellmar
{
	DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const QString& name, bool showStatus, bool addOutputToDataModel)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_name(name)
		, m_showStatus(showStatus)
		, m_addOutput(addOutputToDataModel)
	{
		m_layout = new QVBoxLayout(this);
		m_propertiesWidget = new PropertiesWidget(nullptr, nullptr, this);
		m_layout->addWidget(m_propertiesWidget);
		m_computeButton = new QPushButton(tr("Compute"), this);
		m_layout->addWidget(m_computeButton);
		m_statusLabel = new QLabel(this);
		m_statusLabel->setVisible(m_showStatus);
		m_layout->addWidget(m_statusLabel);
		m_layout->addStretch(1);
		connect(m_computeButton, &QPushButton::clicked, this, &DefaultAlgorithmController::compute);
		// A text-based connection is matched by signature at run time, so a renamed signal or
		// changed argument type would still compile and just not connect.
		connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(onParameterChanged()));
	}

	DefaultAlgorithmController::~DefaultAlgorithmController() { disconnectAll(); }

	void DefaultAlgorithmController::init() { updatePropertiesWidget(); }

	std::string DefaultAlgorithmController::title() const
	{
		return m_name.isEmpty() ? AlgorithmController::title() : m_name.toStdString();
	}

	void DefaultAlgorithmController::hideComputeButton(bool hide) { m_computeButton->setVisible(!hide); }

	void DefaultAlgorithmController::updatePropertiesWidget()
	{
		if (!m_algorithm)
			return;
		Properties block;
		m_algorithm->configuration(&block);
		m_propertiesWidget->setProperties(&block);
	}

	void DefaultAlgorithmController::onAlgorithmParametersChanged()
	{
		// The form's own change coming back is skipped; a change made meanwhile on another thread
		// still refreshes the form.
		if (m_applying.load() && QThread::currentThread() == thread())
			return;
		// May come from any thread, as often as a worker changes a parameter: the form is
		// refreshed on the GUI thread, with one reload waiting there at a time.
		if (!m_reloadPending.exchange(true))
			QtHelpers::callOn(this, [this]() { reloadFromAlgorithm(); });
	}

	void DefaultAlgorithmController::reloadFromAlgorithm()
	{
		// Cleared before the values are read: a change announced from here on queues another reload.
		m_reloadPending.store(false);
		if (!m_algorithm)
			return;
		Properties block;
		m_algorithm->configuration(&block);
		m_propertiesWidget->updateControls(block);
	}

	// Sends the whole form, not just the edited parameter. The flag has to span the configure
	// call, because a change announced from within it would otherwise reload the form during the
	// edit.
	void DefaultAlgorithmController::onParameterChanged()
	{
		if (!m_algorithm)
			return;
		Properties block;
		m_propertiesWidget->configuration(&block);
		m_applying.store(true);
		m_algorithm->configure(&block);
		m_applying.store(false);
	}

	// Runs in the calling thread, so a click holds up the GUI until the algorithm returns. The
	// output is taken whatever the status, but not at all when m_addOutput is off.
	void DefaultAlgorithmController::compute()
	{
		if (!m_algorithm)
			return;
		m_algorithm->compute();
		const int status = m_algorithm->status();
		if (m_showStatus)
		{
			m_statusLabel->setText(status == Algorithm::StatusSuccess ? tr("Computation successful")
																	   : tr("Computation failed (status %1)").arg(status));
		}
		// isAccepted is asked first so that the message is built only when it will be logged.
		if (status != Algorithm::StatusSuccess && Log::isAccepted(Log::Info, "DefaultAlgorithmController"))
			Log::log(Log::Info, "DefaultAlgorithmController", title() + ": compute ended with status " + std::to_string(status), "", -1);
		if (!m_addOutput)
			return;
		OwningDataList output = postprocessOutput(m_algorithm->takeOutput());
		if (output.empty())
			return;
		if (mainWindow() && mainWindow()->dataModel())
			mainWindow()->dataModel()->add(std::move(output));
		else
			QLM_LOG_WARN("DefaultAlgorithmController", "No data model to take the output of " + title());
	}
}
