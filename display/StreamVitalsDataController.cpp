/*
 * Merges ECG samples arriving with a stream's frames into one rolling series and draws it over the
 * display's first 2D and 3D view. Frames enter through onStreamData, which merges under
 * m_vitalsMutex, leaves a copy in m_pendingVitals and queues handOver, which passes that copy to
 * the overlay. Changes of the visible data or the deletion of the stream lead to resetPlot, which
 * reads m_currentStream, so that pointer has to be set first. The constructor already connects the
 * stream, while init attaches the overlay to the views.
 */
#include "display/StreamVitalsDataController.h"

#include "host/core/Data.h"
#include "host/core/QtHelpers.h"
#include "host/core/VitalsDataComponent.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlVitalsOverlay.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/InteractiveOverlay.h"
#include "host/gui/View.h"
#include "stream/ImageStream.h"
#include "stream/StreamData.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <cstdint>

namespace Quellmar
{
	namespace
	{
		constexpr auto kEcg = VitalsDataComponent::Kind::Ecg;
		const VitalsDataComponent::Kind kAllKinds[] = {VitalsDataComponent::Kind::Ecg, VitalsDataComponent::Kind::PulseOximetry,
			VitalsDataComponent::Kind::Respiration, VitalsDataComponent::Kind::BloodPressure};

		// system_clock ticks differ between platforms, so the value is cast to nanoseconds, the
		// unit in which samples are shifted.
		VitalsDataComponent::TimePoint now()
		{
			return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
		}
	}

	StreamVitalsDataController::StreamVitalsDataController(ImageStream& stream)
		: DataController(DataList{&stream})
		, m_vitalsOverlay(std::make_unique<GlVitalsOverlay>(kEcg))
		, m_guiContext(std::make_unique<QObject>())
	{
		// Connecting comes last: a frame may arrive at once on another thread and needs the
		// members built above.
		follow(&stream);
	}

	StreamVitalsDataController::~StreamVitalsDataController()
	{
		// No frame is merged any more, and no queued hand-over runs.
		disconnectAll();
		m_guiContext.reset();
		// The views' wrappers hold a raw pointer to the overlay, so they are taken out and
		// destroyed before the overlay itself goes.
		if (DisplayWidgetMulti* display = displayWidget())
			for (GUI::View* view : display->views(DisplayWidgetMulti::AllViews))
				view->takeInteractiveOverlay(m_vitalsOverlay.get()).reset();
		m_accumulatedVitals.reset();
		m_vitalsOverlay.reset();
	}

	bool StreamVitalsDataController::createCompatible(const DataList& data, DataController** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data[0]);
		if (!stream)
			return false;
		if (out)
			*out = new StreamVitalsDataController(*stream);
		return true;
	}

	std::string StreamVitalsDataController::title() const { return "Base;Vitals Signal Stream Display"; }

	void StreamVitalsDataController::init()
	{
		m_vitalsOverlay->setSize(2000, 100);
		DisplayWidgetMulti* display = displayWidget();
		if (!display)
			return;
		// The casts give both pointers one type, which the braced list needs; a view that is null
		// is skipped.
		for (GUI::View* view : {static_cast<GUI::View*>(display->view2D(0)), static_cast<GUI::View*>(display->view3D(0))})
			if (view)
				view->addInteractiveOverlay(std::make_unique<GUI::InteractiveOverlay>(m_vitalsOverlay.get(), 5), -1);
		display->update();
	}

	void StreamVitalsDataController::follow(ImageStream* stream)
	{
		m_currentStream = stream;
		if (!stream)
			return;
		stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
		stream->signalDeleted.connect(this, [this](const Data* data) { onStreamDeleted(data); });
	}

	void StreamVitalsDataController::onVisibleDataChanged(const DataList& visible)
	{
		// If nothing matches, the last failed cast leaves this null, as does an empty list.
		ImageStream* shown = nullptr;
		for (Data* data : visible)
			if ((shown = dynamic_cast<ImageStream*>(data)))
				break;
		if (!shown)
		{
			if (!m_currentStream)
				return;
			disconnectAll();
			m_currentStream = nullptr;
		}
		else if (shown == m_currentStream)
			return;
		else
		{
			// The old connections go first, so that frames of two streams are not merged into one
			// series.
			disconnectAll();
			follow(shown);
		}
		resetPlot();
	}

	void StreamVitalsDataController::onStreamDeleted(const Data* data)
	{
		if (data != m_currentStream)
			return;
		// Dropping the connections inside the deletion signal is allowed; the stream emits no
		// frame any more at this point.
		disconnectAll();
		// The captured pointer is just compared, never dereferenced, because the stream may be
		// gone when this runs. If another stream is followed by then, nothing is reset.
		auto forget = [this, data]() {
			if (m_currentStream != data)
				return;
			m_currentStream = nullptr;
			resetPlot();
		};
		if (isGuiThread())
			forget();
		else if (m_guiContext)
			QtHelpers::postTo(m_guiContext.get(), forget);
	}

	void StreamVitalsDataController::resetPlot()
	{
		m_vitalsOverlay->setVisible(m_currentStream != nullptr);
		{
			std::lock_guard<std::mutex> lock(m_vitalsMutex);
			m_vitalsOverlay->clearSignal();
			// A hand-over already queued then finds nothing to pass on, so old samples do not
			// return to the cleared plot.
			m_pendingVitals.reset();
			if (m_accumulatedVitals)
				m_accumulatedVitals->trim(now());
		}
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	void StreamVitalsDataController::onStreamData(std::shared_ptr<const StreamData> data)
	{
		if (!data)
			return;
		const VitalsDataComponent* vitals = data->components().get<VitalsDataComponent>();
		if (!vitals || vitals->numTimeSeries(kEcg) == 0)
			return;
		// Device clock to arrival clock.
		const std::int64_t shiftMs = static_cast<std::int64_t>(data->timestampArrival()) - static_cast<std::int64_t>(data->timestampDevice());
		// With arrival 10500 and device time 10200 the shift is 300 ms, so a sample at 10180 moves
		// to 10480. A device clock that runs ahead gives a negative shift.
		const std::chrono::nanoseconds shift = std::chrono::milliseconds(shiftMs);

		std::lock_guard<std::mutex> lock(m_vitalsMutex);
		// Runs once per controller, since resetPlot trims the series but keeps the object. Later
		// frames add to the first ECG series alone.
		if (!m_accumulatedVitals)
		{
			// The first frame is taken whole, on the arrival clock like every later one.
			m_accumulatedVitals = std::make_unique<VitalsDataComponent>();
			for (const VitalsDataComponent::Kind kind : kAllKinds)
				for (const VitalsDataComponent::TimeSeries& series : vitals->timeSeries(kind))
				{
					VitalsDataComponent::TimeSeries shifted = series;
					for (VitalsDataComponent::Sample& sample : shifted)
						sample.first += shift;
					m_accumulatedVitals->addTimeSeries(std::move(shifted), kind);
				}
		}
		else
		{
			for (const VitalsDataComponent::Sample& sample : vitals->timeSeries(kEcg).front())
			{
				const VitalsDataComponent::TimePoint t = sample.first + shift;
				const auto& held = m_accumulatedVitals->timeSeries(kEcg);
				// The comparison is strict: with the last held sample at 100, incoming 90 and 100
				// are dropped and 110 is added. An empty series, as after a reset, accepts the
				// first sample.
				const bool newer = held.empty() || held.front().empty() || held.front().back().first < t;
				if (newer)
					m_accumulatedVitals->add(t, sample.second, kEcg, 0);
			}
			const auto window = std::chrono::milliseconds(static_cast<std::int64_t>(m_windowSeconds * 1000.0));
			// The cutoff is counted back from the system clock, not from the newest sample: 5.0
			// seconds give 5000 ms.
			m_accumulatedVitals->trim(now() - window);
		}

		// The plot lives on the GUI thread: it gets the newest series there.
		m_pendingVitals = std::make_unique<VitalsDataComponent>(*m_accumulatedVitals);
		// If three frames arrive before the GUI thread gets its turn, one call is queued and it
		// finds the third frame's copy.
		if (!m_handOverQueued && m_guiContext)
		{
			m_handOverQueued = true;
			QtHelpers::postTo(m_guiContext.get(), [this]() { handOver(); });
		}
	}

	void StreamVitalsDataController::handOver()
	{
		std::unique_ptr<VitalsDataComponent> vitals;
		{
			std::lock_guard<std::mutex> lock(m_vitalsMutex);
			// Clearing the flag and taking the series under one lock means that a frame merged
			// afterwards queues a new call, so its samples are not left waiting.
			m_handOverQueued = false;
			vitals = std::move(m_pendingVitals);
		}
		if (!vitals)
			return;
		// The plot is updated outside the lock, so the producing thread can go on merging
		// meanwhile.
		m_vitalsOverlay->updateSignal(*vitals, m_windowSeconds);
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	std::unique_ptr<VitalsDataComponent> StreamVitalsDataController::accumulatedVitals() const
	{
		std::lock_guard<std::mutex> lock(m_vitalsMutex);
		// Copied under the lock, so the caller's series stays unchanged while frames go on being
		// merged.
		return m_accumulatedVitals ? std::make_unique<VitalsDataComponent>(*m_accumulatedVitals) : nullptr;
	}

	bool StreamVitalsDataController::isGuiThread() const { return m_guiContext && QThread::currentThread() == m_guiContext->thread(); }
}
