/*
 * Ties a GUI panel to the stream that an algorithm produces. `init` finds that stream, either in
 * an output already taken or in a fresh `compute`, whose output goes to the main window's data
 * model. The properties widget and the action buttons then work on the stream and the algorithm.
 * The shared state is `m_controlledStream`: null means there is nothing to show, configure or
 * delete, so the other methods test it first. It is cleared before the calls that delete the
 * stream or close the algorithm, since these can lead back into the panel.
 */
#include "processing/StreamControllerBase.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/DataModel.h"
#include "host/core/DataGroup.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "processing/StreamAlgorithm.h"
#include "processing/StreamIoAlgorithm.h"
#include "stream/Stream.h"

#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamControllerBaseCategory = "StreamControllerBase";

		Algorithm* hostAlgorithm(StreamAlgorithm* algorithm) { return algorithm; }
		Algorithm* hostAlgorithm(StreamIoAlgorithm* algorithm) { return algorithm; }
	}

	StreamControllerBase::StreamControllerBase(StreamAlgorithm* algorithm, bool autoGenerate)
		: QWidget(nullptr)
		, AlgorithmController(hostAlgorithm(algorithm))
		, m_streamAlgorithm(algorithm)
	{
		if (autoGenerate)
			autoGenerateUi();
	}

	StreamControllerBase::StreamControllerBase(StreamIoAlgorithm* algorithm, bool autoGenerate)
		: QWidget(nullptr)
		, AlgorithmController(hostAlgorithm(algorithm))
		, m_streamAlgorithm(algorithm)
	{
		if (autoGenerate)
			autoGenerateUi();
	}

	StreamControllerBase::~StreamControllerBase()
	{
		if (m_controlledStream)
		{
			// Kept in a local because the member is already null when `deleteData` needs the
			// pointer.
			Stream* stream = m_controlledStream;
			MainWindowBase* main = mainWindow();
			if (main && m_algorithm)
				main->updateRegisteredAlgorithm(*m_algorithm);
			// Cleared first: the removal announced below must not close the algorithm again.
			m_controlledStream = nullptr;
			if (main && main->dataWidget())
				main->dataWidget()->deleteData(DataList{stream});
			else
				QLM_LOG_WARN(kStreamControllerBaseCategory, "The panel has no main window: its stream stays where it is");
		}
		disconnectAll();
	}

	void StreamControllerBase::init()
	{
		MainWindowBase* main = mainWindow();
		if (!main || !m_streamAlgorithm || !m_algorithm)
		{
			QLM_LOG_ERROR(kStreamControllerBaseCategory, "Cannot initialise the stream panel without main window or algorithm");
			return;
		}

		// An output taken earlier already has an owner, so only the pointers are looked up;
		// nothing is computed or added to the model a second time.
		if (m_streamAlgorithm->isOutputTaken())
		{
			m_controlledStream = m_streamAlgorithm->stream();
			m_controlledGroup = m_streamAlgorithm->dataGroup();
		}
		else
		{
			m_algorithm->compute();
			OwningDataList output = m_algorithm->takeOutput();
			const DataList items = output.dataListView();
			Stream* stream = nullptr;
			// A stream at the top level wins over one inside a group: for an output of a group
			// followed by a stream, the stream is taken and `m_controlledGroup` stays as it was.
			for (Data* d : items)
			{
				if (auto* s = dynamic_cast<Stream*>(d))
				{
					stream = s;
					break;
				}
			}
			if (stream)
				m_controlledStream = stream;
			else
			{
				for (Data* d : items)
				{
					if (auto* group = dynamic_cast<DataGroup*>(d))
					{
						m_controlledGroup = group;
						// A designated member that is no stream gives null here; the panel then
						// keeps the group but has no stream to show.
						m_controlledStream = dynamic_cast<Stream*>(group->designatedMember());
						break;
					}
				}
			}
			main->dataModel()->add(std::move(output), std::string(), nullptr);
		}

		// One registration and one connection per panel, however often `init` runs.
		if (!main->isAlgorithmRegistered(*m_algorithm))
			main->registerAlgorithm(*m_algorithm);
		DataItemModel* model = main->dataItemModel();
		if (model && m_followedModel != model)
		{
			if (m_followedModel)
				disconnect(m_followedModel, SIGNAL(dataAboutToBeRemoved(Data*)), this, SLOT(onDataDeleting(Data*)));
			connect(model, SIGNAL(dataAboutToBeRemoved(Data*)), this, SLOT(onDataDeleting(Data*)), Qt::UniqueConnection);
			m_followedModel = model;
		}
		updatePropertiesWidget();
	}

	void StreamControllerBase::autoGenerateUi()
	{
		if (m_propertiesWidget)
			return;
		m_propertiesWidget = new PropertiesWidget(nullptr, nullptr, this);
		m_mainLayout = new QVBoxLayout();
		setLayout(m_mainLayout);
		m_mainLayout->addWidget(m_propertiesWidget);
		connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(onParameterChanged()));
		if (!m_algorithm)
			return;
		for (const Algorithm::Action& action : m_algorithm->actions())
		{
			if (action.id == "compute" || action.hidden)
				continue;
			auto* button = new QPushButton(QString::fromStdString(action.name), this);
			const std::string id = action.id;
			// The lambda holds its own copy of the ID, because `action` is gone when the button is
			// clicked.
			connect(button, &QPushButton::clicked, this, [this, id]() { runActionOf(id); });
			m_mainLayout->addWidget(button);
		}
	}

	void StreamControllerBase::runActionOf(const std::string& id)
	{
		if (!m_algorithm)
			return;
		const int code = m_algorithm->runAction(id);
		// Codes 7, 1000 and -2 go on to the box, while -1, 0 and 1001 end silently.
		if (code == -1 || code == 0 || code > 1000)
			return;
		QMessageBox::information(mainWindow(), QString::fromStdString(m_algorithm->factoryInfo().name),
			QString::fromStdString("The action " + id + " has failed (Error " + std::to_string(code) + ")"), QMessageBox::Ok, QMessageBox::NoButton);
	}

	void StreamControllerBase::updatePropertiesWidget()
	{
		if (!m_propertiesWidget || !m_controlledStream)
			return;
		Properties block;
		m_controlledStream->configuration(&block);
		m_propertiesWidget->setProperties(&block);
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	void StreamControllerBase::onParameterChanged()
	{
		if (!m_propertiesWidget || !m_controlledStream)
			return;
		Properties block;
		m_propertiesWidget->configuration(&block);
		m_controlledStream->configure(&block);
	}

	void StreamControllerBase::onDataDeleting(Data* data)
	{
		// Without a controlled stream any `data` differs from null and the call ends here, which
		// is how the destructor's own deletion passes through without closing anything.
		if (!data || data != m_controlledStream)
			return;
		if (MainWindowBase* main = mainWindow(); main && m_algorithm)
			main->updateRegisteredAlgorithm(*m_algorithm);
		// Cleared before the close, so that a destructor run as a result finds no stream and does
		// not ask the model to delete one already being removed.
		m_controlledStream = nullptr;
		closeAlgorithm(false);
	}
}
