#pragma once

#include "host/core/VitalsDataComponent.h"
#include "host/gui/GlOverlay.h"

#include <optional>

namespace Quellmar
{
	/// A live plot of a vital sign: the first series of one kind of a `VitalsDataComponent`,
	/// drawn as a trace over time, newest sample at the right edge, the shown time span across
	/// the width and the values scaled between their minimum and maximum. Used on the GUI thread.
	class GlVitalsOverlay : public GlOverlay
	{
	public:
		explicit GlVitalsOverlay(VitalsDataComponent::Kind kind = VitalsDataComponent::Kind::Ecg);
		~GlVitalsOverlay() override;

		/// Takes a copy of the first series of the overlay's kind (an empty trace when `vitals`
		/// has none). `spanSeconds`: the time shown across the width; without it (or when it is
		/// not positive) the trace's own duration.
		void updateSignal(const VitalsDataComponent& vitals, std::optional<double> spanSeconds = std::nullopt);
		/// Forgets the trace.
		void clearSignal();

		/// The trace drawn now.
		const VitalsDataComponent::TimeSeries& trace() const { return m_trace; }
		/// The span given with the last update (none after `clearSignal`).
		std::optional<double> span() const { return m_span; }
		/// Number of `updateSignal` calls (diagnostics and tests).
		int updateCount() const { return m_updateCount; }

		void paint(QPainter& painter, const QRect& area) const override;

	private:
		VitalsDataComponent::Kind m_kind;
		VitalsDataComponent::TimeSeries m_trace;
		std::optional<double> m_span;
		int m_updateCount = 0;
	};
}
