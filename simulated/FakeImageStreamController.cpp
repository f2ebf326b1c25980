#include "simulated/FakeImageStreamController.h"

#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/PixelType.h"
#include "simulated/FakeImageStream.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "stream/StreamData.h"

#include "ui_FakeImageStreamController.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <memory>

namespace Quellmar
{
	namespace
	{
		const char* const kFakeImageStreamControllerCategory = "FakeImageStreamController";

		/// Item data of the pixel-type box, by the item's displayed text; 0 when unknown.
		int pixelTypeForText(const QString& text, bool& known)
		{
			known = true;
			if (text == "UByte")
				return PixelTypes::UByte;
			if (text == "Byte")
				return PixelTypes::Byte;
			if (text == "UShort")
				return PixelTypes::UShort;
			if (text == "Short")
				return PixelTypes::Short;
			if (text == "UInt")
				return PixelTypes::UInt;
			if (text == "Int")
				return PixelTypes::Int;
			if (text == "Float")
				return PixelTypes::Float;
			known = false;
			return 0;
		}

		/// Item data of the representation box, by the item's displayed text; 0 when unknown.
		int representationForText(const QString& text, bool& known)
		{
			known = true;
			if (text == "MemImage")
				return static_cast<int>(FakeImageStream::EmittedImageRepresentation::MemImage);
			if (text == "GlImage")
				return static_cast<int>(FakeImageStream::EmittedImageRepresentation::GlImage);
			if (text == "MemImage + GlImage")
				return static_cast<int>(FakeImageStream::EmittedImageRepresentation::MemAndGlImage);
			known = false;
			return 0;
		}

		/// The item's data as an integer; 0 without data or when it is no number.
		int itemValue(const QComboBox* box, int index)
		{
			const QVariant data = box->itemData(index, Qt::UserRole);
			bool ok = false;
			const int value = data.toInt(&ok);
			return ok ? value : 0;
		}

		/// Whether the frame's focused image has the slice count of `kind` (more than one slice for a
		/// volume stream, one otherwise). Frames that tell nothing (no images) and other kinds match.
		bool frameMatchesKind(const FakeImageStream& stream, const StreamData* data, Data::Kind kind)
		{
			if (kind != Data::Kind::ImageStream && kind != Data::Kind::VolumeStream)
				return true;
			const auto* frame = dynamic_cast<const ImageStreamData*>(data);
			if (!frame)
				return false;
			const auto images = frame->images();
			if (images.empty())
				return true;
			int index = stream.focus();
			if (index < 0 || index >= static_cast<int>(images.size()))
				index = 0;
			if (!images[static_cast<std::size_t>(index)])
				return true;
			const bool volume = images[static_cast<std::size_t>(index)]->descriptor().slices > 1;
			return volume == (kind == Data::Kind::VolumeStream);
		}

		/// Selects the first item whose data equals `value`, without signals; no match keeps the selection.
		void setComboBoxToEnumValue(QComboBox* box, int value)
		{
			for (int i = 0; i < box->count(); ++i)
			{
				if (itemValue(box, i) == value)
				{
					QtHelpers::setSilent(box, i);
					return;
				}
			}
		}
	}

	FakeImageStreamController::FakeImageStreamController(CreateStreamIoFakeImage* algorithm)
		: StreamControllerBase(algorithm, false)
		, m_fakeStream(nullptr)
		, m_ui(new Ui_FakeImageStreamController())
	{
		m_ui->setupUi(this);

		for (int i = 0; i < m_ui->comboBoxPixelType->count(); ++i)
		{
			const QString text = m_ui->comboBoxPixelType->itemText(i);
			bool known = false;
			const int type = pixelTypeForText(text, known);
			if (known)
				m_ui->comboBoxPixelType->setItemData(i, type, Qt::UserRole);
			else
				QLM_LOG_ERROR(kFakeImageStreamControllerCategory, "Unhandled pixel type in combobox: " + text.toStdString());
		}
		for (int i = 0; i < m_ui->comboBoxImageType->count(); ++i)
		{
			const QString text = m_ui->comboBoxImageType->itemText(i);
			bool known = false;
			const int representation = representationForText(text, known);
			if (known)
				m_ui->comboBoxImageType->setItemData(i, representation, Qt::UserRole);
			else
				QLM_LOG_ERROR(kFakeImageStreamControllerCategory, "Unhandled image type in combobox: " + text.toStdString());
		}

		connect(m_ui->buttonStartStop, &QPushButton::clicked, this, [this](bool) { onStartStop(); });
		connect(m_ui->buttonApply, &QPushButton::clicked, this, &FakeImageStreamController::onDescriptorApply);
		connect(m_ui->comboBoxPixelType, &QComboBox::currentTextChanged, this, [this](const QString&) { onDescriptorApply(true); });
		connect(m_ui->comboBoxImageType, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
			&FakeImageStreamController::onImageTypeChanged);
		connect(m_ui->checkBoxAddVitals, &QCheckBox::toggled, this, &FakeImageStreamController::onAddVitalsToggled);
		connect(m_ui->spinFramerate, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
			&FakeImageStreamController::onFramerateChanged);
	}

	FakeImageStreamController::~FakeImageStreamController()
	{
		// No handler of the stream may reach the panel from here on.
		disconnectAll();
		m_fakeStream = nullptr;
		m_fakeStreamData = nullptr;
		delete m_ui;
		m_ui = nullptr;
	}

	void FakeImageStreamController::init()
	{
		StreamControllerBase::init();
		unbind();

		auto* stream = dynamic_cast<FakeImageStream*>(m_controlledStream);
		if (!stream)
		{
			QLM_LOG_ERROR(kFakeImageStreamControllerCategory, "Input stream must be a FakeImageStream");
			setEnabled(false);
			return;
		}

		m_fakeStream = stream;
		m_fakeStreamData = stream;
		m_arrangedKind = stream->kind();
		stream->signalStateChanged.connect(this, [this](Stream::StateChange) {
			QtHelpers::callOn(this, [this]() { updateGUI(); });
		});
		// The stream announces its deletion on the deleting thread, after its own parts are gone.
		stream->signalDeleted.connect(this, [this](const Data* data) {
			if (data != m_fakeStreamData)
				return;
			m_fakeStream = nullptr;
			m_fakeStreamData = nullptr;
			QtHelpers::postTo(this, [this]() { updateGUI(); });
		});
		updateGUI();
		// The kind handler runs inside the emission of `signalKindChanged`, which may come from the
		// worker inside an emission of `signalNewData` (the stream follows its frames' slice count):
		// touching `signalNewData` here could wait for a lock the other thread holds while it waits
		// for ours, so the arming is handed to the GUI thread.
		stream->signalKindChanged.connect(this, [this](Data::Kind kind) {
			QtHelpers::postTo(this, [this, kind]() { armViewRearrangement(kind); });
		});
	}

	FakeImageStream* FakeImageStreamController::fakeImageStream() const
	{
		// The base clears its pointer as soon as the stream leaves the data model.
		if (!m_fakeStream || !m_controlledStream || m_controlledStream != static_cast<const Stream*>(m_fakeStream))
			return nullptr;
		return m_fakeStream;
	}

	void FakeImageStreamController::unbind()
	{
		if (m_fakeStream)
		{
			m_fakeStream->signalStateChanged.disconnect(this);
			m_fakeStream->signalKindChanged.disconnect(this);
			m_fakeStream->signalNewData.disconnect(this);
			m_fakeStream->signalDeleted.disconnect(this);
		}
		m_fakeStream = nullptr;
		m_fakeStreamData = nullptr;
	}

	void FakeImageStreamController::updateGUI()
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream)
		{
			setEnabled(false);
			return;
		}
		setEnabled(true);

		const Stream::State state = stream->currentState();
		const bool running = state == Stream::Running || state == Stream::Starting;
		m_ui->buttonStartStop->setText(running ? tr("Stop") : tr("Start"));
		// Only a closed, open or running stream can be started or stopped from here.
		m_ui->buttonStartStop->setEnabled(state == Stream::Closed || state == Stream::Open || state == Stream::Running);

		const ImageDescriptor descriptor = stream->descriptor();
		const auto representation = stream->emittedImageRepresentation();
		setComboBoxToEnumValue(m_ui->comboBoxImageType, static_cast<int>(representation));
		setComboBoxToEnumValue(m_ui->comboBoxPixelType, descriptor.pixelType);

		const int images = stream->size();
		m_ui->spinWidth->setValue(descriptor.width);
		m_ui->spinHeight->setValue(descriptor.height);
		m_ui->spinSlices->setValue(descriptor.slices);
		m_ui->spinChannels->setValue(descriptor.channels);
		m_ui->spinNumImages->setValue(images);
		m_ui->labelCurrentSize->setText(QString("Current size: %1x%2x%3, %4 channels, %5 images")
											.arg(descriptor.width)
											.arg(descriptor.height)
											.arg(descriptor.slices)
											.arg(descriptor.channels)
											.arg(images));

		// Both may report a change, which the slots pass back to the stream.
		m_ui->spinFramerate->setValue(stream->fps.value());
		m_ui->checkBoxAddVitals->setChecked(stream->getEmitVitalsData());
	}

	void FakeImageStreamController::onStartStop()
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream)
			return;
		const Stream::State state = stream->currentState();
		// Not waited for: the form follows through the state change. A request refused changes no
		// state, and the form shows the state the stream is in (set again below).
		if (state == Stream::Running)
			stream->stopAsync();
		else if (state == Stream::Closed || state == Stream::Open)
			stream->startAsync();
		// A stream in transition (starting, stopping, ...) or paused is left alone.
		updateGUI();
	}

	void FakeImageStreamController::onDescriptorApply(bool)
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream)
			return;
		ImageDescriptor descriptor(itemValue(m_ui->comboBoxPixelType, m_ui->comboBoxPixelType->currentIndex()), m_ui->spinWidth->value(),
			m_ui->spinHeight->value(), m_ui->spinSlices->value(), m_ui->spinChannels->value());
		descriptor.setSpacing(1.0, 1.0, 1.0, false);
		descriptor.shift = 0.0;
		descriptor.scale = 1.0;
		stream->setDescriptor(descriptor);
		stream->setNumImages(m_ui->spinNumImages->value());
		updateGUI();
	}

	void FakeImageStreamController::onImageTypeChanged(int index)
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream || index < 0)
			return;
		stream->setEmittedImageRepresentation(
			static_cast<FakeImageStream::EmittedImageRepresentation>(itemValue(m_ui->comboBoxImageType, index)));
		updateGUI();
	}

	void FakeImageStreamController::onFramerateChanged(double)
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream)
			return;
		stream->fps.setValue(m_ui->spinFramerate->value());
		updateGUI();
	}

	void FakeImageStreamController::onAddVitalsToggled(bool checked)
	{
		if (FakeImageStream* stream = fakeImageStream())
			stream->setEmitVitalsData(checked);
	}

	void FakeImageStreamController::armViewRearrangement(Data::Kind kind)
	{
		FakeImageStream* stream = fakeImageStream();
		if (!stream)
			return;
		// A later kind change replaces a re-arrangement that is still waiting for its frame.
		stream->signalNewData.disconnect(this);
		FakeImageStream* armedOn = stream;
		stream->signalNewData.connect(this, [this, armedOn, kind](std::shared_ptr<const StreamData> data) {
			// Runs on the producing thread inside the emission. A frame made before the change
			// (still of the old kind) does not count: the next one of the new kind does.
			if (!frameMatchesKind(*armedOn, data.get(), kind))
				return;
			armedOn->signalNewData.disconnect(this);
			QtHelpers::postTo(this, [this, kind]() { rearrangeViews(kind); });
		});
	}

	void FakeImageStreamController::rearrangeViews(Data::Kind kind)
	{
		DisplayWidgetMulti* display = displayWidget();
		if (!display || !fakeImageStream() || kind == m_arrangedKind)
			return;
		m_arrangedKind = kind;
		display->hideData(m_controlledStream, DisplayWidgetMulti::AllViews);
		// Let the views drop the stream before it is shown again; this may also remove the panel
		// or the stream.
		QPointer<FakeImageStreamController> self(this);
		QCoreApplication::processEvents();
		if (!self || !fakeImageStream() || !(display = displayWidget()))
			return;
		display->showData(m_controlledStream);
		if (kind == Data::Kind::VolumeStream)
		{
			display->showMPRViews(true);
			display->show3DView(true);
		}
		else
			display->show2DView(true);
	}
}
