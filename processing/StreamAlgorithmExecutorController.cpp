/*
 * Connects the form to the executor in both directions. Edits go through the slots into the
 * executor's parameters, and parameter changes come back through `onAlgorithmParametersChanged`
 * and `updateGUI`. `onStart` names the per-frame algorithm; once the executor reports that it was
 * created, `onOutputChanged` hides the choice and builds that algorithm's own panel. Notices from
 * the executor may come from other threads and are passed to the GUI thread before they touch a
 * widget.
 */
#include "processing/StreamAlgorithmExecutorController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/MainWindowBase.h"
#include "processing/StreamAlgorithmExecutor.h"

#include "ui_StreamAlgorithmExecutorController.h"

#include <QMetaObject>

namespace Quellmar
{
	StreamAlgorithmExecutorController::StreamAlgorithmExecutorController(StreamAlgorithmExecutor* executor)
		: StreamControllerBase(executor, false)
		, m_ui(std::make_unique<Ui_StreamAlgorithmExecutorController>())
		, m_executor(executor)
	{
		m_ui->setupUi(this);
		updateGUI();
	}

	void StreamAlgorithmExecutorController::onAlgorithmParametersChanged()
	{
		// Any thread: the form is refreshed on the GUI thread, one refresh waiting at a time.
		if (m_refreshPending.exchange(true))
			return;
		QtHelpers::callOn(this, [this]() {
			// Cleared before the values are read. A change that arrives during the refresh then
			// queues another one; clearing afterwards could lose it.
			m_refreshPending.store(false);
			updateGUI();
		});
	}

	StreamAlgorithmExecutorController::~StreamAlgorithmExecutorController()
	{
		// No executor signal may reach the panel from here on (a running emission ends first).
		disconnectAll();
		m_outputChangedConnection.reset();
		// Done in the destructor body, while the main window can still be asked to let go of the
		// panel.
		removeDependentController();
	}

	void StreamAlgorithmExecutorController::init()
	{
		if (!m_executor)
			return;
		// On the first call the slots are not connected yet, so filling the form writes nothing
		// back to the executor.
		m_ui->spinBox_queueSize->setValue(m_executor->queueSize.value());
		m_ui->checkBox_gpu->setChecked(m_executor->processOnGpu.value());
		m_ui->checkBox_blocking->setChecked(m_executor->forceBlocking.value());

		// Unique: a second `init` adds nothing.
		connect(m_ui->spinBox_queueSize, QOverload<int>::of(&QSpinBox::valueChanged), this, &StreamAlgorithmExecutorController::onQueueSizeChanged,
			Qt::UniqueConnection);
		connect(m_ui->checkBox_gpu, &QCheckBox::toggled, this, &StreamAlgorithmExecutorController::onRunOnGPUChanged, Qt::UniqueConnection);
		connect(m_ui->checkBox_blocking, &QCheckBox::toggled, this, &StreamAlgorithmExecutorController::onBlockingChanged, Qt::UniqueConnection);
		connect(m_ui->pushButton_start, &QPushButton::clicked, this, &StreamAlgorithmExecutorController::onStart, Qt::UniqueConnection);

		// `Qt::UniqueConnection` does not cover this signal of the host, so the old connection is
		// cut by hand. Otherwise a second `init` would make each notice rebuild the dependent
		// panel twice.
		if (m_outputChangedConnection)
			m_outputChangedConnection->disconnect();
		m_outputChangedConnection = m_executor->signalOutputChanged.connect(
			this, [this]() { QtHelpers::callOn(this, [this]() { onOutputChanged(); }); });

		// An executor that runs already (its output handed out before, or a configured name whose
		// algorithm the first frame created before this panel listened) is shown at once.
		if (m_executor->streamAlgorithm())
			onOutputChanged();
	}

	void StreamAlgorithmExecutorController::updateGUI()
	{
		if (!m_executor)
			return;
		QtHelpers::setSilent(m_ui->spinBox_queueSize, m_executor->queueSize.value());
		QtHelpers::setSilent(m_ui->checkBox_gpu, m_executor->processOnGpu.value());
		QtHelpers::setSilent(m_ui->checkBox_blocking, m_executor->forceBlocking.value());
		const std::string name = m_executor->streamAlgorithmName();
		// Without a name the current choice stays, so a refresh does not wipe what the user has
		// selected or typed.
		if (name.empty())
			return;
		const QString text = QString::fromStdString(name);
		// Case matters: "Blur" and "blur" count as two entries. An unknown name is appended and
		// selected; with three entries before, the count becomes 4 and the index 3.
		int index = m_ui->comboBox_alg->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
		if (index < 0)
		{
			m_ui->comboBox_alg->addItem(text);
			index = m_ui->comboBox_alg->count() - 1;
		}
		m_ui->comboBox_alg->setCurrentIndex(index);
	}

	// Sets the parameter and nothing else; the executor's own handler for the value change passes
	// the new size to its queue. The other two slots work the same way, through the executor's
	// atomics.
	void StreamAlgorithmExecutorController::onQueueSizeChanged(int value)
	{
		if (m_executor)
			m_executor->queueSize.setValue(value);
	}

	void StreamAlgorithmExecutorController::onRunOnGPUChanged(bool value)
	{
		if (m_executor)
			m_executor->processOnGpu.setValue(value);
	}

	void StreamAlgorithmExecutorController::onBlockingChanged(bool value)
	{
		if (m_executor)
			m_executor->forceBlocking.setValue(value);
	}

	void StreamAlgorithmExecutorController::onStart()
	{
		if (!m_executor)
			return;
		// The name is set before the output is published, as an executor without name and
		// algorithm cannot process a frame.
		m_executor->setStreamAlgorithmName(m_ui->comboBox_alg->currentText().toUtf8().toStdString());
		StreamControllerBase::init();
	}

	void StreamAlgorithmExecutorController::onOutputChanged()
	{
		// The choice has no further use: an algorithm that processes frames stays until the
		// executor is destroyed.
		m_ui->label_alg->hide();
		m_ui->comboBox_alg->hide();
		m_ui->pushButton_start->hide();
		createDependentController();
		StreamControllerBase::init();
	}

	void StreamAlgorithmExecutorController::removeDependentController()
	{
		if (!m_dependentController)
			return;
		// Taken out of the window before it is destroyed, so that the window is not left with a
		// pointer to a dead panel.
		if (MainWindowBase* main = mainWindow())
			main->removeControllerPanel(m_dependentController.get());
		m_dependentController.reset();
	}

	void StreamAlgorithmExecutorController::createDependentController()
	{
		// Removing first keeps it at one panel when this runs again, and leaves none when the
		// executor has no algorithm.
		removeDependentController();
		if (!m_executor)
			return;
		Algorithm* perFrame = m_executor->streamAlgorithm();
		if (!perFrame)
			return;
		// The controller owns the new panel. A null result means there is no panel to show; the
		// algorithm runs regardless.
		m_dependentController.reset(FactoryRegistry::get().createAlgorithmController(perFrame));
		if (!m_dependentController)
			return;
		MainWindowBase* main = mainWindow();
		if (!main)
			return;
		main->addControllerPanel(m_dependentController.get());
		if (DefaultControllerDecorator* decorator = m_dependentController->getDecorator())
		{
			decorator->setClosable(false);
			// An algorithm named "Blur" gets the title "Stream: Blur", which sets its panel apart
			// from that of a normal "Blur".
			decorator->setTitleOverride(tr("Stream: ") + QString::fromStdString(perFrame->factoryInfo().name));
		}
	}
}
