/*
 * Connects the controls of a small form to the setters of one simulated stream. The constructor
 * only builds the form and watches for the stream's deletion; init then wires the controls and
 * pushes their start values. After that each change by the user travels through a slot or lambda
 * to the stream, as long as m_stream is not null.
 */
#include "simulated/FakePolyDataDataController.h"

#include "host/core/Log.h"
#include "simulated/FakePolyDataStream.h"

#include "ui_FakePolyDataDataController.h"

#include <string>

namespace Quellmar
{
	FakePolyDataDataController::FakePolyDataDataController(FakePolyDataStream* stream)
		: QWidget(nullptr)
		, DataController(DataList{stream})
		, m_stream(stream)
		, m_form(std::make_unique<Ui_FakePolyDataDataController>())
	{
		m_form->setupUi(this);
		// The stream belongs to the data model and may go while the panel is shown.
		if (m_stream)
			m_stream->signalDeleted.connect(this, [this](const Data*) {
				m_stream = nullptr;
				updateGUI();
			});
		updateGUI();
	}

	FakePolyDataDataController::~FakePolyDataDataController() { disconnectAll(); }

	bool FakePolyDataDataController::createCompatible(const DataList& data, DataController** out)
	{
		if (data.size() != 1)
			return false;
		// The cast also turns away a null entry, so the panel made below always starts with a
		// stream.
		auto* stream = dynamic_cast<FakePolyDataStream*>(data.getFirst());
		if (!stream)
			return false;
		if (out)
			*out = new FakePolyDataDataController(stream);
		return true;
	}

	void FakePolyDataDataController::init()
	{
		// Qt resolves these names at run time, so renaming the slot still compiles but breaks the
		// connection.
		connect(m_form->sb_fps, SIGNAL(valueChanged(int)), this, SLOT(onFPSChanged(int)));
		connect(m_form->cb_dataType, &QComboBox::currentTextChanged, this, &FakePolyDataDataController::onDataTypeChanged);
		connect(
			m_form->checkBox_normals, &QCheckBox::toggled, m_form->checkBox_normals,
			[this](bool on) {
				if (m_stream)
					m_stream->enableNormals(on);
			},
			Qt::DirectConnection);
		connect(
			m_form->checkBox_colors, &QCheckBox::toggled, m_form->checkBox_colors,
			[this](bool on) {
				if (m_stream)
					m_stream->enableColors(on);
			},
			Qt::DirectConnection);
		if (m_stream)
		{
			// The form got its values before the connections existed, so no signal carried them to
			// the stream and they are pushed by hand.
			m_stream->enableColors(m_form->checkBox_colors->isChecked());
			m_stream->enableNormals(m_form->checkBox_normals->isChecked());
			m_stream->setFPS(m_form->sb_fps->value());
		}
	}

	void FakePolyDataDataController::updateGUI() { setEnabled(m_stream != nullptr); }

	void FakePolyDataDataController::onFPSChanged(int fps)
	{
		QLM_LOG_INFO("", "PolyData Stream FPS: " + std::to_string(fps));
		if (m_stream)
			m_stream->setFPS(fps);
	}

	void FakePolyDataDataController::onDataTypeChanged(const QString& dataType)
	{
		// The text must equal the combo box entry exactly; a renamed or translated entry ends in
		// the error branch and the stream keeps its type.
		if (dataType == QLatin1String("Mesh"))
		{
			if (m_stream)
				m_stream->setDataType(FakePolyDataStream::PolyDataType::Mesh);
		}
		else if (dataType == QLatin1String("Point Cloud"))
		{
			if (m_stream)
				m_stream->setDataType(FakePolyDataStream::PolyDataType::PointCloud);
		}
		else
			QLM_LOG_ERROR("FakeMeshDataController::onDataTypeChanged", "Incorrect string data type.");
	}
}
