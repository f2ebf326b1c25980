/*
 * Builds a small form over the display options that a tracking stream carries as a component. The
 * constructor reads the component to fill the controls, and afterwards a handler on each control
 * writes its value back. These handlers share `m_options` with the destruction signal, which sets
 * it to null, so a late edit writes nothing. Each control gets its initial value before its
 * handler is connected, so filling the form does not write to the component.
 */
#include "display/TrackingStreamDisplayOptionsWidget.h"

#include "display/TrackingStreamDisplayOptions.h"
#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/TrackingSequenceDisplayOptionsWidget.h"
#include "stream/TrackingStream.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>

namespace Quellmar
{
	TrackingStreamDisplayOptionsWidget::TrackingStreamDisplayOptionsWidget(TrackingStream& stream, const TrackingStreamDisplayHandler::Records& records,
		GUI::DisplayBase* display, GUI::View* /*view*/)
		: QWidget(nullptr)
		, m_records(records)
	{
		auto* layout = new QGridLayout(this);
		layout->addWidget(new QLabel(tr("Tracking History:"), this), 0, 0);
		m_history = new QComboBox(this);
		// The index is cast to `TrackingHistory` and back, so the entries must stand in the order
		// of that enum's values.
		m_history->addItems({tr("None"), tr("Limited"), tr("Infinite")});
		layout->addWidget(m_history, 0, 1);
		m_lengthLabel = new QLabel(tr("Number of displayed trackings:"), this);
		layout->addWidget(m_lengthLabel, 1, 0);
		m_length = new QSpinBox(this);
		// A stored length outside this range is only shown clamped, for example 0 as 1; the
		// component keeps its value until the user edits the box.
		m_length->setRange(1, 9999);
		layout->addWidget(m_length, 1, 1);
		layout->addWidget(new QLabel(tr("Matrix convention:"), this), 2, 0);
		m_convention = new QComboBox(this);
		// As with the history box, the order must match the values of `MatrixConvention`.
		m_convention->addItems({tr("Raw matrix"), tr("Calibration Only"), tr("Registration Only"), tr("Calibration and Registration")});
		layout->addWidget(m_convention, 2, 1);

		TrackingStreamDisplayOptions& options = stream.components().getOrCreate<TrackingStreamDisplayOptions>();
		// A stream without a record has no renderers to point at the options; the form still edits
		// the component.
		const auto record = m_records.find(&stream);
		if (record != m_records.end())
			for (const TrackingInstrument& instrument : stream.devices())
				record->second.setDisplayOptions(instrument.id.ID(), &options.sequenceDisplayOptions);

		if (display)
		{
			m_sequenceWidget = new TrackingSequenceDisplayOptionsWidget(options.sequenceDisplayOptions, *display, this);
			layout->addWidget(m_sequenceWidget, 3, 0, 1, 2);
		}

		m_options = &options;
		m_destroyed = options.sequenceDisplayOptions.signalDestroyed.connect([this] {
			// the stream and its options go before the editor
			m_options = nullptr;
			setEnabled(false);
		});

		const auto limited = [this](int index) {
			const bool enabled = index == static_cast<int>(TrackingStreamDisplayOptions::TrackingHistory::Limited);
			m_lengthLabel->setEnabled(enabled);
			m_length->setEnabled(enabled);
		};
		m_history->setCurrentIndex(static_cast<int>(options.trackingHistory.value()));
		connect(m_history, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, display, limited](int index) {
			// Qt reports -1 when the box has no current entry, and that is no history mode.
			if (index < 0 || !m_options)
				return;
			m_options->trackingHistory.setValue(static_cast<TrackingStreamDisplayOptions::TrackingHistory>(index));
			limited(index);
			if (display)
				display->update();
		});
		limited(static_cast<int>(options.trackingHistory.value()));
		m_length->setValue(options.historyLength.value());
		connect(m_length, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
			if (m_options)
				m_options->historyLength.setValue(value);
		});
		m_convention->setCurrentIndex(static_cast<int>(options.matrixConvention.value()));
		connect(m_convention, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
			if (index >= 0 && m_options)
				m_options->matrixConvention.setValue(static_cast<TrackingStreamDisplayOptions::MatrixConvention>(index));
		});
	}

	TrackingStreamDisplayOptionsWidget::~TrackingStreamDisplayOptionsWidget()
	{
		// The connected lambda captures this widget, and the component can outlive it, so the
		// connection must be cut here.
		if (m_destroyed)
			m_destroyed->disconnect();
	}
}
