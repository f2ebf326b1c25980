/*
 * Lets the user choose a location and runs an IO algorithm with it. Browsing only fills the
 * location field; the button, or a call queued by init, starts the run, which moves the output of
 * a successful load into the main window's data model and then asks for the algorithm to be
 * closed.
 */
#include "host/gui/IoController.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/gui/MainWindowBase.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace Quellmar
{
	IoController::IoController(IoAlgorithm* algorithm, bool showFailureMessage, bool runOnInit)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_ioAlgorithm(algorithm)
		, m_showFailureMessage(showFailureMessage)
		, m_runOnInit(runOnInit)
	{
		auto* layout = new QVBoxLayout(this);
		auto* row = new QHBoxLayout();
		m_location = new QLineEdit(this);
		m_location->setPlaceholderText(tr("Location"));
		auto* browseButton = new QToolButton(this);
		browseButton->setText(QStringLiteral("..."));
		row->addWidget(m_location, 1);
		row->addWidget(browseButton);
		layout->addLayout(row);
		// Without an algorithm the button reads "Open", and pressing it does nothing because run
		// returns at once.
		const bool input = !m_ioAlgorithm || m_ioAlgorithm->ioMode() == IoAlgorithm::Input;
		m_runButton = new QPushButton(input ? tr("Open") : tr("Save"), this);
		layout->addWidget(m_runButton);
		layout->addStretch(1);
		connect(browseButton, &QToolButton::clicked, this, &IoController::browse);
		connect(m_runButton, &QPushButton::clicked, this, &IoController::run);
		if (m_ioAlgorithm)
			m_location->setText(QString::fromStdString(m_ioAlgorithm->location()));
	}

	IoController::~IoController() { disconnectAll(); }

	void IoController::init()
	{
		// MainWindowBase::addAlgorithm calls init and goes on using the controller afterwards.
		// Since run ends by closing the algorithm, it is queued rather than called from here.
		if (m_runOnInit)
			QtHelpers::postTo(this, [this]() { run(); });
	}

	void IoController::browse()
	{
		if (!m_ioAlgorithm)
			return;
		// The algorithm's factory name is part of the key, so algorithms with different names use
		// different keys.
		const QString key = QStringLiteral("IoController/%1/openFile").arg(QString::fromStdString(m_ioAlgorithm->factoryInfo().name));
		const bool input = m_ioAlgorithm->ioMode() == IoAlgorithm::Input;
		const QString path = input ? QtHelpers::getOpenFilename(mainWindow() ? static_cast<QWidget*>(mainWindow()) : this, key, tr("Load data"))
								   : QtHelpers::getSaveFilename(mainWindow() ? static_cast<QWidget*>(mainWindow()) : this, key, tr("Save data"));
		if (!path.isEmpty())
			m_location->setText(path);
	}

	void IoController::run()
	{
		if (!m_ioAlgorithm)
			return;
		// An empty field leaves the algorithm's own location untouched instead of clearing it.
		if (!m_location->text().isEmpty())
			m_ioAlgorithm->setLocation(m_location->text().toStdString());
		m_ioAlgorithm->compute();
		if (m_ioAlgorithm->ioMode() == IoAlgorithm::Input)
		{
			if (m_ioAlgorithm->status() != Algorithm::StatusSuccess)
			{
				QLM_LOG_WARN("IoController", "Could not load data with " + title() + " (status " + std::to_string(m_ioAlgorithm->status()) + ")");
				if (m_showFailureMessage && !m_ioAlgorithm->location().empty())
					QMessageBox::information(mainWindow() ? static_cast<QWidget*>(mainWindow()) : this, tr("Load data"), tr("Could not load data"), QMessageBox::Ok);
			}
			else if (mainWindow() && mainWindow()->dataModel())
				mainWindow()->dataModel()->add(m_ioAlgorithm->takeOutput());
		}
		// This is reached after a failed load too, so the panel closes on either outcome.
		closeAlgorithm(true);
	}
}
