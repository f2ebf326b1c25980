#include "igtl/CreateDeviceController.h"

#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "igtl/Connection.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "processing/StreamForwarder.h"
#include "stream/Stream.h"
#include "ui_IgtlCreateDeviceController.h"

#include <QMetaObject>

namespace Quellmar
{
	QStringList std2Qt(const std::vector<std::string>& strings)
	{
		QStringList list;
		list.reserve(static_cast<int>(strings.size()));
		for (const std::string& text : strings)
			list.append(QString::fromStdString(text));
		return list;
	}
}

namespace Quellmar::IGTL
{
	CreateDeviceController::CreateDeviceController(CreateDeviceAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_form(std::make_unique<Ui_IgtlCreateDeviceController>())
		, m_createAlgorithm(algorithm)
	{
		m_form->setupUi(this);
	}

	// `outputReady` is connected with the panel as receiver: `WholePanel` ends it, with the panel's
	// other connections, before this destructor runs (waiting for a slot under way on a link
	// thread); a queued `updateData` dies with the widget.
	CreateDeviceController::~CreateDeviceController() = default;

	void CreateDeviceController::init()
	{
		if (!m_createAlgorithm)
			return;
		initGui();
		if (m_createAlgorithm->status() == Algorithm::StatusIncomplete)
			hide();
		if (m_listening)
			return;
		m_listening = true;
		m_createAlgorithm->outputReady.connect(static_cast<const SignalReceiver*>(this),
											   [this]() { QtHelpers::callOn(this, [this]() { updateData(); }); });
	}

	void CreateDeviceController::initGui()
	{
		// The connection the device is made on, by its name in the data list.
		if (const Connection* connection = m_createAlgorithm->connection())
			m_form->connectionNameLabel->setText(QString::fromStdString(connection->name()));
		// The lists are filled after the panel was first shown: each box grows with its items,
		// so every entry reads whole (a panel wider than its column scrolls).
		for (QComboBox* box : {m_form->deviceTypeComboBox, m_form->IgtlDataTypeComboBox, m_form->deviceNameComboBox})
			box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
		m_form->deviceNameComboBox->setEditable(true);
		m_form->deviceTypeComboBox->addItems(std2Qt(m_createAlgorithm->getSupportedIgtlDevices()));
		connect(m_form->deviceTypeComboBox, &QComboBox::currentTextChanged, this, [this](const QString&) { reloadAvailableTypes(); },
				Qt::DirectConnection);
		connect(m_form->IgtlDataTypeComboBox, &QComboBox::currentTextChanged, this, [this](const QString&) { reloadAvailableDeviceNames(); },
				Qt::DirectConnection);

		m_form->deviceTypeComboBox->setCurrentText(QString::fromStdString(m_createAlgorithm->streamType.value()));
		reloadAvailableTypes();
		m_form->IgtlDataTypeComboBox->setCurrentText(QString::fromStdString(m_createAlgorithm->type.value()));
		reloadAvailableDeviceNames();

		const QString stored = QString::fromStdString(m_createAlgorithm->deviceName.value());
		if (m_form->deviceNameComboBox->findText(stored, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
			m_form->deviceNameComboBox->addItem(stored);
		m_form->deviceNameComboBox->setCurrentText(stored);

		connect(m_form->computeButton, &QPushButton::clicked, this, [this]() { onCompute(); });
	}

	void CreateDeviceController::reloadAvailableTypes() const
	{
		const std::string deviceType = m_form->deviceTypeComboBox->currentText().toStdString();
		m_form->IgtlDataTypeComboBox->clear();
		m_form->IgtlDataTypeComboBox->addItems(std2Qt(CreateDeviceAlgorithm::getSupportedIgtlTypes(deviceType)));
	}

	void CreateDeviceController::reloadAvailableDeviceNames() const
	{
		// Asked with the device type, which is no message type: every name the link has seen.
		const std::string deviceType = m_form->deviceTypeComboBox->currentText().toStdString();
		const QString typed = m_form->deviceNameComboBox->currentText();
		m_form->deviceNameComboBox->clear();
		m_form->deviceNameComboBox->addItems(std2Qt(m_createAlgorithm->getConnectedDevices(deviceType)));
		// A name the user typed stays.
		if (!typed.isEmpty())
			m_form->deviceNameComboBox->setCurrentText(typed);
	}

	void CreateDeviceController::executeAlgorithm() const
	{
		m_createAlgorithm->streamType.setValue(m_form->deviceTypeComboBox->currentText().toUtf8().toStdString());
		m_createAlgorithm->type.setValue(m_form->IgtlDataTypeComboBox->currentText().toUtf8().toStdString());
		m_createAlgorithm->deviceName.setValue(m_form->deviceNameComboBox->currentText().toUtf8().toStdString());
		m_createAlgorithm->compute();
	}

	void CreateDeviceController::onCompute()
	{
		executeAlgorithm();
		addDataToDataModel();
	}

	void CreateDeviceController::updateData()
	{
		QLM_LOG_INFO("", "data received even from slot");
		addDataToDataModel();
	}

	void CreateDeviceController::addDataToDataModel()
	{
		OwningDataList outputs = m_createAlgorithm->takeOutput();
		const int status = m_createAlgorithm->status();
		if (outputs.size() != 1 && status == Algorithm::StatusIncomplete)
		{
			hide();
			return;
		}
		// Read now: the removal below closes the algorithm and this panel.
		MainWindowBase* main = mainWindow();
		DisplayWidgetMulti* display = displayWidget();
		Algorithm* algorithm = m_createAlgorithm;
		Data* input = m_createAlgorithm->inputData();

		if (status != Algorithm::StatusSuccess)
		{
			QLM_LOG_ERROR("", "Failed to compute algorithm: IGTLinkCreateDeviceAlgorithm");
			if (main)
				main->closeAlgorithm(algorithm, true);
			return;
		}
		if (outputs.size() != 1)
		{
			// An output data device that sent the input once and was not kept.
			if (main)
				main->closeAlgorithm(algorithm, false);
			return;
		}
		Data* device = outputs.get(0);
		addToDataAndAnnotationModels(std::move(outputs));
		std::unique_ptr<StreamForwarder> forwarder(input ? getStreamForwarder(input, device) : nullptr);
		if (main)
			main->closeAlgorithm(algorithm, false);
		if (forwarder && main)
		{
			main->addAlgorithm(std::move(forwarder), false);
			if (display)
				display->update();
		}
	}

	StreamForwarder* CreateDeviceController::getStreamForwarder(Data* input, Data* output)
	{
		const DataList data{dynamic_cast<Stream*>(input), dynamic_cast<Stream*>(output)};
		for (AlgorithmFactory* factory : FactoryRegistry::get().getAlgorithmFactories())
		{
			const std::string id = factory->algorithmId<StreamForwarder>();
			if (id.empty())
				continue;
			std::unique_ptr<Algorithm> made = factory->instantiateAlgorithm(id, data);
			if (auto* forwarder = dynamic_cast<StreamForwarder*>(made.get()))
			{
				made.release();
				forwarder->compute();
				return forwarder;
			}
		}
		return nullptr;
	}
}
